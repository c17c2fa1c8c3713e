// Component entry of CmpBrisa: identity, the component-manager functions it keeps, and the
// state that the frame shares with the other parts of the component.
#ifndef CMPBRISA_H
#define CMPBRISA_H

#include <atomic>

#include "rts.h"
#include "linux-util.h"

#define CMPID_CmpBrisa 0x10182042u
#define CMP_VERSION_CmpBrisa 0x03051022u
#define CMPBRISA_TAG "CmpBrisa"

extern PF_CMREGISTERAPI s_pfCMRegisterAPI;
extern PF_CMGETAPI s_pfCMGetAPI;
extern PF_CMCALLHOOK s_pfCMCallHook;
extern PF_CMREGISTERCLASS s_pfCMRegisterClass;
extern PF_CMCREATEINSTANCE s_pfCMCreateInstance;
extern PF_CMREGISTERAPI2 s_pfCMRegisterAPI2;
extern PF_CMGETAPI2 s_pfCMGetAPI2;
extern PF_CMDELETEINSTANCE2 s_pfCMDeleteInstance2;

extern "C" RTS_RESULT ImportFunctions(void);

// Own log "BrisaLog"; RTS_INVALID_HANDLE while there is none. Handle 0 is the runtime's log.
extern RTS_HANDLE s_hLog;

// Semaphores of the server (RTS_INVALID_HANDLE while absent). hSemRequest serialises the
// service cycle, the web server's hand-over and the PLC-side functions that read the
// connection table or change the settings copy.
extern RTS_HANDLE hSemRequest;
extern RTS_HANDLE hSemSetValue;

// Flags shared by the event thread, the communication cycle and the server task (no lock).
extern std::atomic<RTS_UI32> bFirtsCommCycle;  // a communication cycle has run
extern std::atomic<RTS_UI32> bToDeInit;        // the next service cycle drops every session and cache
extern std::atomic<RTS_UI32> nAppState;        // state word of the last state-change event

// Request in progress, for the cycle-time watch and the exception log.
extern char gLastRequest[20];
extern char gLastReqPar[256];

// Server task; gpTaskInfo is the runtime's information of it, as hook 20 last read it.
extern SYS_TASK_INFO* gpTaskInfo;
RTS_HANDLE GetBrisaTaskHandle(void);
void StartCommunicationThread(RTS_UI32 priority, RTS_UI32 intervalUs, RTS_UI32 stackSize);
int StopCommunicationThread(void);
void RestartCommunicationThread(void);
int BrisaThreadIsRunning(void);
void CmpBrisa_run(void);
int CmpBrisa_exit(void);
int CmpBrisa_init(void);
const char* GetServerConnectionTypeAsString(RTS_I32 connectionType);

// Own log and registry pools (hooks 2, 3 and 12).
void EnableLogger(void);
void DisableLogger(void);
int CreateResources(void);
int DeleteResources(void);
// Block size of the two registry pools (ParameterService and RpcCall records must fit).
#define BRISA_REGISTRY_BLOCK_SIZE 256u
extern RTS_HANDLE s_hListOfServicesPool;
extern RTS_HANDLE s_hRPCsPool;

// Entry points the runtime calls.
extern "C" {
RTS_RESULT ExportFunctions(void);
RTS_UI32 CmpGetVersion(void);
void* CreateInstance(RTS_UI32 classId, RTS_RESULT* pResult);
RTS_RESULT DeleteInstance(void* pInstance);
RTS_RESULT HookFunction(RTS_UI32 hook, RTS_UINTPTR param1, RTS_UINTPTR param2);
void EventCallbackFunction(EventParam* pEventParam);
RTS_RESULT BrisaHandlerV3(WebServerRequest* pRequest, void* p1, void* p2, void* p3);
RTS_RESULT PeltoBrisaHandlerV3(WebServerRequest* pRequest, void* p1, void* p2, void* p3);

// IEC library functions of the frame.
void fc_getparameter(fc_getparameter_struct* p);
void getparameterfun(fc_getparameter_struct* p);
void fc_setparameter(fc_setparameter_struct* p);
void setparameterfun(fc_setparameter_struct* p);
void fc_getstate(fc_getstate_struct* p);
void getstatefun(fc_getstate_struct* p);
void fc_addlocalclient(fc_localclient_struct* p);
void addlocalclientfun(fc_localclient_struct* p);
void fc_removelocalclient(fc_localclient_struct* p);
void removelocalclientfun(fc_localclient_struct* p);
void fc_removealllocalclients(fc_removealllocalclients_struct* p);
void removealllocalclientsfun(fc_removealllocalclients_struct* p);
void fc_getalllocalclients(fc_getalllocalclients_struct* p);
void getalllocalclientsfun(fc_getalllocalclients_struct* p);
}

#endif
