// Test component Imp: imports, as required functions, the names listed in [TestCmpImp] Imports=
// (comma list) and stops at the first that fails, returning its result. Exports TestImp_Value.
#include <cstring>

#include "../test_component.h"

namespace {

// Runs a caller-chosen import list at load time, so the outcome of the import phase can be set
// from the settings. ComponentEntry must run first: it stores in the frame the register and import
// pointers that the export and import callbacks call through.
testcmp::Frame s_frame{"TestCmpImp", 0x7E570003};
decltype(&SettgGetStringValue) pfSettgGetStringValue = nullptr;

int TestImp_Value(void) { return 44; }

const RTS_EXPORT_ROW s_cTable[] = {{reinterpret_cast<void*>(&TestImp_Value), "TestImp_Value", 0, 0},
                                   {nullptr, "", 0, 0}};

RTS_RESULT ExportFunctions(void) { return s_frame.pfRegister(s_cTable, 0, CM_EXPORT_C_FUNCTIONS, s_frame.cmpId); }

RTS_RESULT ImportFunctions(void) {
    testcmp::Import(s_frame, "LogAdd", &s_frame.pfLogAdd, CM_IMPORT_OPTIONAL);
    RTS_RESULT r = testcmp::Import(s_frame, "SettgGetStringValue", &pfSettgGetStringValue, CM_IMPORT_REQUIRED);
    if (r != ERR_OK) return r;
    char list[512];
    RTS_I32 len = sizeof list - 1;
    pfSettgGetStringValue("TestCmpImp", "Imports", list, &len, "", 0);
    char* save = nullptr;
    // strtok_r cuts the local copy in place and skips empty fields: "A,,B" asks for A and B, and
    // an empty list returns ERR_OK. Blanks stay, so "A, B" asks for " B".
    for (char* name = strtok_r(list, ",", &save); name; name = strtok_r(nullptr, ",", &save)) {
        // The pointer is dropped; only the result counts.
        void* p = nullptr;
        r = s_frame.pfGetApi(name, &p, CM_IMPORT_REQUIRED, 0, 0);
        if (r != ERR_OK) return r;
    }
    return ERR_OK;
}

RTS_RESULT HookFunction(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
    testcmp::EnterHook(s_frame, hook);
    testcmp::LeaveHook(s_frame);
    return ERR_OK;
}

}  // namespace

TESTCMP_EXPORT RTS_RESULT ComponentEntry(INIT_STRUCT* init) {
    testcmp::Entry(s_frame, init, ExportFunctions, ImportFunctions, HookFunction);
    return ERR_OK;
}
