// ParameterServer service cache: namespaces read once from the ParameterServer and kept.
#ifndef CMPBRISA_PARAMSERVICE_H
#define CMPBRISA_PARAMSERVICE_H

#include "rts.h"

#define PARAMSERVICE_NAME_SIZE 81

// One cached namespace; a block of s_hListOfServicesPool (pool block size: sizeof(ParameterService)).
#define PARAMSERVICE_OWNER_SIZE 66

// Cached per owner: what the ParameterServer answers depends on who asks.
struct ParameterService {
    char name[PARAMSERVICE_NAME_SIZE];
    char owner[PARAMSERVICE_OWNER_SIZE];
    ParameterRecord* parameters;  // heap array, NULL while count is 0
    RTS_UI32 count;
};

extern RTS_HANDLE s_hListOfServicesPool;

// Owner of every ParameterServer call: the user for a runtime user (login context 1), else "_VISU_".
const char* ParamOwner(unsigned char loginContext, const char* userName);

ParameterService* GetNewParameterService(int* pResult);
// Cached or newly read namespace of the owner; NULL with *pError 29 (unknown or a name of more than
// PARAMSERVICE_NAME_SIZE - 1 characters), 6 (no memory), 2 (count or list not readable) or the
// ParameterServer's result; a namespace that failed is not kept. Needs ParameterServerGet
// (CmpBrisa_HasParameterServer).
ParameterService* GetServiceByName(const char* pszOwner, const char* pszNamespace, int* pError);
// The reply text of GetServiceByName's error (the reply's nr is the error itself).
const char* NamespaceErrorText(int error);

#endif
