// Component manager: init record, export rows, hooks and class instances.
#ifndef RTS_CM_H
#define RTS_CM_H

#include "rts_types.h"

// Hook numbers the runtime calls in this order at start, every cycle and at exit.
#define CH_INIT2 2
#define CH_INIT3 3
#define CH_INIT_TASKS 4
#define CH_INIT_COMM 6
#define CH_EXIT 12
#define CH_COMM_CYCLE 20

// CMGetAPI2 flags.
#define CM_IMPORT_REQUIRED 0
#define CM_IMPORT_IEC_FUNCTION 1
#define CM_IMPORT_OPTIONAL 2
// CMRegisterAPI flag: the table holds IEC library functions (void f(void* block)).
#define CM_EXPORT_C_FUNCTIONS 0
#define CM_EXPORT_IEC_FUNCTIONS 1

// Class ids of the socket objects and the socket interface id.
#define CLASSID_CSysSocket2 309
#define CLASSID_CCmpTls 103
#define ITFID_ISysSocket2 0x130

#ifdef __cplusplus
extern "C" {
#endif

// One row of an export table; a table ends with {NULL, "", 0, 0}.
typedef struct RTS_EXPORT_ROW {
    void* pfFunction;
    const char* pszName;
    RTS_UI32 signatureId;
    RTS_UI32 version;
} RTS_EXPORT_ROW;

// A class instance made by CMCreateInstance. The runtime allocates more behind it.
typedef struct RTS_INSTANCE RTS_INSTANCE;
struct RTS_INSTANCE {
    // Returns the interface with the id (the same pointer on every call), NULL for any other id.
    void* (*QueryInterface)(RTS_INSTANCE* pInstance, RTS_UI32 itfId, RTS_RESULT* pResult);
    RTS_UI32 classId;  // class-id word, written by the creator
    RTS_HANDLE hOs;    // OS handle from create or accept, written by the creator
};

typedef RTS_RESULT (*PF_EXPORTFUNCTIONS)(void);
typedef RTS_RESULT (*PF_IMPORTFUNCTIONS)(void);
typedef RTS_UI32 (*PF_CMPGETVERSION)(void);
typedef void* (*PF_CREATEINSTANCE)(RTS_UI32 classId, RTS_RESULT* pResult);
typedef RTS_RESULT (*PF_DELETEINSTANCE)(void* pInstance);
typedef RTS_RESULT (*PF_HOOKFUNCTION)(RTS_UI32 hook, RTS_UINTPTR param1, RTS_UINTPTR param2);

// The second argument 0 means: walk the table to its terminator.
typedef RTS_RESULT (*PF_CMREGISTERAPI)(const RTS_EXPORT_ROW* pTable, RTS_UINTPTR dummy, RTS_UI32 flag,
                                       RTS_UI32 cmpId);
typedef RTS_RESULT (*PF_CMGETAPI)(const char* pszName, void** ppfFunction, RTS_UI32 signatureId);
typedef RTS_RESULT (*PF_CMCALLHOOK)(RTS_UI32 hook, RTS_UINTPTR param1, RTS_UINTPTR param2, int bReverse);
typedef RTS_RESULT (*PF_CMREGISTERCLASS)(RTS_UI32 cmpId, RTS_UI32 classId);
typedef void* (*PF_CMCREATEINSTANCE)(RTS_UI32 classId, RTS_RESULT* pResult);
typedef RTS_RESULT (*PF_CMREGISTERAPI2)(const char* pszName, void* pfFunction, RTS_UI32 flag, RTS_UI32 signatureId,
                                        RTS_UI32 version);
// 0: found and *ppfFunction set; non-zero (16): not found, *ppfFunction untouched.
typedef RTS_RESULT (*PF_CMGETAPI2)(const char* pszName, void** ppfFunction, RTS_UI32 flags, RTS_UI32 signatureId,
                                   RTS_UI32 version);
typedef RTS_RESULT (*PF_CMDELETEINSTANCE2)(RTS_UI32 classId, void* pInstance);

// The init record handed to ComponentEntry.
typedef struct INIT_STRUCT {
    RTS_UI32 cmpId;
    PF_EXPORTFUNCTIONS pfExportFunctions;
    PF_IMPORTFUNCTIONS pfImportFunctions;
    PF_CMPGETVERSION pfGetVersion;
    PF_CREATEINSTANCE pfCreateInstance;
    PF_DELETEINSTANCE pfDeleteInstance;
    PF_HOOKFUNCTION pfHookFunction;
    PF_CMREGISTERAPI pfCMRegisterAPI;
    PF_CMGETAPI pfCMGetAPI;
    PF_CMCALLHOOK pfCMCallHook;
    PF_CMREGISTERCLASS pfCMRegisterClass;
    PF_CMCREATEINSTANCE pfCMCreateInstance;
    PF_CMREGISTERAPI2 pfCMRegisterAPI2;
    PF_CMGETAPI2 pfCMGetAPI2;
    PF_CMDELETEINSTANCE2 pfCMDeleteInstance2;
} INIT_STRUCT;

// The only symbol the runtime looks up in a component library.
typedef RTS_RESULT (*PF_COMPONENTENTRY)(INIT_STRUCT* pInitStruct);
#define COMPONENT_ENTRY_NAME "ComponentEntry"

// Runtime side.
RTS_RESULT CMRegisterAPI(const RTS_EXPORT_ROW* pTable, RTS_UINTPTR dummy, RTS_UI32 flag, RTS_UI32 cmpId);
RTS_RESULT CMGetAPI2(const char* pszName, void** ppfFunction, RTS_UI32 flags, RTS_UI32 signatureId,
                     RTS_UI32 version);
void* CMCreateInstance(RTS_UI32 classId, RTS_RESULT* pResult);
RTS_RESULT CMDeleteInstance2(RTS_UI32 classId, void* pInstance);

#ifdef __cplusplus
}
#endif

#endif
