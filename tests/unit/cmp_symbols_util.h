// Shared set-up of the symbol tests: the runtime functions bound as the import would bind them,
// and a loaded test application.
#ifndef CMP_SYMBOLS_UTIL_H
#define CMP_SYMBOLS_UTIL_H

#include <string>

#include <gtest/gtest.h>

#include "CmpBrisaImports.h"
#include "Symbols.h"
#include "host.h"
#include "iec_app.h"

namespace symtest {

inline void BindRuntime() {
    pfIecVarAccGetNode3 = &IecVarAccGetNode3;
    pfIecVarAccGetTypeClass3 = &IecVarAccGetTypeClass3;
    pfIecVarAccGetTypeNode3 = &IecVarAccGetTypeNode3;
    pfIecVarAccGetSize3 = &IecVarAccGetSize3;
    pfIecVarAccGetValue3 = &IecVarAccGetValue3;
    pfIecVarAccGetAccessRights = &IecVarAccGetAccessRights;
    pfIecVarAccGetTypeDesc = &IecVarAccGetTypeDesc;
    pfIecVarAccGetNodeName = &IecVarAccGetNodeName;
    pfIecVarAccGetTypeNode = &IecVarAccGetTypeNode;
    pfIecVarAccGetSize = &IecVarAccGetSize;
    pfIecVarAccGetClientOffset = &IecVarAccGetClientOffset;
    pfSysUtilConvStringToUTF83 = &SysUtilConvStringToUTF83;
    pfSysUtilConvWStringToUTF8 = &SysUtilConvWStringToUTF8;
    pfCMUtlSafeStrNCpy = &CMUtlSafeStrNCpy;
    pfCMUtlStrICmp = &CMUtlStrICmp;
    pfCMUtlwstrlen = &CMUtlwstrlen;
    pfSysMemAllocData = &SysMemAllocData;
    pfSysMemFreeData = &SysMemFreeData;
    pfstusprintf = &stusprintf;
}

// Loads the application and takes its interface; the data-point cache starts empty.
inline void LoadApp(const std::string& text) {
    BindRuntime();
    std::string err;
    ASSERT_TRUE(host::iec::LoadApplicationText(text, &err)) << err;
    s_hInterface = IecVarAccGetFirstInterface(0);
    ASSERT_TRUE(RTS_HANDLE_VALID(s_hInterface));
    ResetDataPointCache();
}

}  // namespace symtest

#endif
