// ParameterServer: device parameters in namespaces.
#ifndef RTS_PARAMETERSERVER_H
#define RTS_PARAMETERSERVER_H

#include "rts_types.h"

#define PARAMETERSERVER_OWNER_VISU "_VISU_"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ParameterRecord {
    char name[81];
    void* value;      // caller's buffer, NULL when size is 0
    RTS_UI32 size;    // bytes of the buffer; never more is written
    RTS_I16 typeClass;
} ParameterRecord;

typedef struct RpcNameValue {
    char name[81];
    char value[81];
} RpcNameValue;

// Neither array nor count: existence; count only: number of parameters; array and count:
// names, sizes, classes and (where value is set) values of the parameters.
RTS_RESULT ParameterServerGet(const char* pszOwner, const char* pszNamespace, ParameterRecord* pRecords,
                              RTS_UI32* pCount);
RTS_RESULT ParameterServerSet(const char* pszOwner, const char* pszNamespace, ParameterRecord* pRecords,
                              RTS_UI32 count, RTS_UI32 flags);
// pszName NULL describes the namespace. *pMin of an ARRAY is the element's type class.
RTS_RESULT ParameterServerGetInfo(const char* pszOwner, const char* pszNamespace, const char* pszName,
                                  RTS_UI16* pAccess, RTS_I16* pTypeClass, RTS_UI32* pSize, RTS_UI32* pLength,
                                  RTS_I32* pMin, RTS_I32* pMax);
RTS_RESULT ParameterServerCall(const char* pszOwner, RTS_UI8 bIsLocal, const char* pszNamespace,
                               const char* pszService, RTS_UI16 numParams, RpcNameValue* pParams,
                               RTS_UI16* pNumValues, RpcNameValue* pValues);
// 16 past the last namespace.
RTS_RESULT ParameterServerGetNamespace(RTS_UI16 index, char* pszName, RTS_UI32* pCapacity);
RTS_RESULT ParameterServerGetCountOfNamespaces(RTS_UI32* pCount);

#ifdef __cplusplus
}
#endif

#endif
