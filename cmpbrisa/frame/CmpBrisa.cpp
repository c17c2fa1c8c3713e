// Component entry of CmpBrisa: init record, export tables, hooks, application events and
// the web server's handler functions.
#include "CmpBrisa.h"

#include <cstring>

#include "CmpBrisaExternals.h"
#include "CmpBrisaImports.h"
#include "CmpBrisaServer.h"
#include "BrisaMessages.h"

// Ties the component to the runtime. ComponentEntry must run first: it hands out the entry points
// and keeps the component manager's functions, which ExportFunctions and ImportFunctions then use.
// HookFunction drives the life cycle: pools, log, events and server are set up in that order,
// CommCycle runs or supervises the server task, and the exit hook takes all of it down.
// EventCallbackFunction turns application events into the shared atomic flags, while the two web
// handlers pass a socket and its raw request text on to the upgrade code.
PF_CMREGISTERAPI s_pfCMRegisterAPI = nullptr;
PF_CMGETAPI s_pfCMGetAPI = nullptr;
PF_CMCALLHOOK s_pfCMCallHook = nullptr;
PF_CMREGISTERCLASS s_pfCMRegisterClass = nullptr;
PF_CMCREATEINSTANCE s_pfCMCreateInstance = nullptr;
PF_CMREGISTERAPI2 s_pfCMRegisterAPI2 = nullptr;
PF_CMGETAPI2 s_pfCMGetAPI2 = nullptr;
PF_CMDELETEINSTANCE2 s_pfCMDeleteInstance2 = nullptr;

// Every CommCycle sets it to 1 again; the only reader here is the PrepareDownload case of
// EventCallbackFunction.
std::atomic<RTS_UI32> bFirtsCommCycle{0};
std::atomic<RTS_UI32> bToDeInit{0};
// Holds one state word for all applications: with two of them, the one that changed last wins.
std::atomic<RTS_UI32> nAppState{0};

namespace {

// These handles are written only through s_Events: OpenEvents fills them and CloseEvents sets them
// back to RTS_INVALID_HANDLE.
RTS_HANDLE s_hEventAppStateChanged = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEventAppException = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEventPrepareDownload = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEventDownloadDone = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEventPrepareOnlineChange = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEventOnlineChangeDone = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEventPrepareDelete = RTS_INVALID_HANDLE;
RTS_HANDLE s_hEventDeleteDone = RTS_INVALID_HANDLE;

// Points to the handle variable instead of holding the handle, so the table itself can stay const
// while the handles change.
struct EventSlot {
    RTS_UI32 eventId;
    RTS_HANDLE* phEvent;
};

// Order of registration at hook 4 and of unregistration at hook 12.
const EventSlot s_Events[] = {
    {EVT_AppStateChanged, &s_hEventAppStateChanged},
    {EVT_AppException, &s_hEventAppException},
    {EVT_PrepareDownload, &s_hEventPrepareDownload},
    {EVT_DownloadDone, &s_hEventDownloadDone},
    {EVT_PrepareOnlineChange, &s_hEventPrepareOnlineChange},
    {EVT_OnlineChangeDone, &s_hEventOnlineChangeDone},
    {EVT_PrepareDelete, &s_hEventPrepareDelete},
    {EVT_DeleteDone, &s_hEventDeleteDone},
};

// The function type is deduced, so a handler of any signature fits a table row. Turning a function
// pointer into void* is something the platform has to support; Linux does.
template <typename F>
void* Fn(F* f) {
    return reinterpret_cast<void*>(f);
}

}  // namespace

// IEC library functions for the PLC program; filled at ExportFunctions.
RTS_EXPORT_ROW s_ExternalsTable[24];

// The null row ends the table, since no row count is passed at registration. A new handler goes
// above it.
RTS_EXPORT_ROW s_ItfTable[] = {
    {Fn(PeltoBrisaHandlerV3), "PeltoBrisaHandlerV3", 0, 0},
    {Fn(BrisaHandlerV3), "BrisaHandlerV3", 0, 0},
    {nullptr, "", 0, 0},
};

namespace {

// Copies the rows in at run time; a second call writes the same values again.
void FillExternalsTable() {
    const RTS_UI32 vNew = 0x03050F14;
    const RTS_UI32 vOld = 0x03050802;
    // The names without the "fc_" prefix carry vNew, those with it vOld. The two sets are not
    // exact twins: "call" has no "fc_" row, and fc_msgonchange and fc_setlasterrorstring have no
    // counterpart among the others.
    const RTS_EXPORT_ROW rows[] = {
        {Fn(setparameterfun), "setparameterfun", 0xDF3B0F24, vNew},
        {Fn(setlasterrorfun), "setlasterrorfun", 0x70D134D5, vNew},
        {Fn(removelocalclientfun), "removelocalclientfun", 0xDE3B14FB, vNew},
        {Fn(removealllocalclientsfun), "removealllocalclientsfun", 0xCD35F1BD, vNew},
        {Fn(registerrpfun), "registerrpfun", 0xE95228FB, vNew},
        {Fn(registercallbackfun), "registercallbackfun", 0xCF0A2177, vNew},
        {Fn(getstatefun), "getstatefun", 0x2E45D36A, vNew},
        {Fn(getparameterfun), "getparameterfun", 0x631D455F, vNew},
        {Fn(getalllocalclientsfun), "getalllocalclientsfun", 0xD2A04FD2, vNew},
        {Fn(call), "call", 0x1DAEFC73, vNew},
        {Fn(addlocalclientfun), "addlocalclientfun", 0xA29BCA1B, vNew},
        {Fn(fc_setparameter), "fc_setparameter", 0x54097977, vOld},
        {Fn(fc_setlasterrorstring), "fc_setlasterrorstring", 0x6149D339, vOld},
        {Fn(fc_setlasterror), "fc_setlasterror", 0x73DEF7CE, vOld},
        {Fn(fc_removelocalclient), "fc_removelocalclient", 0xCB80D222, vOld},
        {Fn(fc_removealllocalclients), "fc_removealllocalclients", 0x372EEBB8, vOld},
        {Fn(fc_registerrp), "fc_registerrp", 0x836510BB, vOld},
        {Fn(fc_registercallback), "fc_registercallback", 0x1054F840, vOld},
        {Fn(fc_msgonchange), "fc_msgonchange", 0x0A84E06F, vOld},
        {Fn(fc_getstate), "fc_getstate", 0x04B0B094, vOld},
        {Fn(fc_getparameter), "fc_getparameter", 0x41241AAD, vOld},
        {Fn(fc_getalllocalclients), "fc_getalllocalclients", 0xD90DF4D2, vOld},
        {Fn(fc_addlocalclient), "fc_addlocalclient", 0xB109C856, vOld},
        {nullptr, "", 0, 0},
    };
    // Both arrays have the same element type, so equal byte sizes mean equal row counts: 11 with
    // vNew, 12 with vOld and the terminator make 24. A row added without enlarging
    // s_ExternalsTable stops the build.
    static_assert(sizeof(rows) == sizeof(s_ExternalsTable), "23 rows and the terminator");
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) s_ExternalsTable[i] = rows[i];
}

// Needs the imported event functions, so it cannot run before ImportFunctions has succeeded.
void OpenEvents() {
    for (const EventSlot& e : s_Events) {
        *e.phEvent = pfEventOpen(e.eventId, 2, nullptr);
        // One callback serves all events and tells them apart by eventId.
        pfEventRegisterCallbackFunction(*e.phEvent, EventCallbackFunction, 0);
    }
}

void CloseEvents() {
    for (const EventSlot& e : s_Events) {
        // Takes the same handle and function pair that OpenEvents registered, so the handle may be
        // reset only after this call.
        pfEventUnregisterCallbackFunction(*e.phEvent, EventCallbackFunction);
        *e.phEvent = RTS_INVALID_HANDLE;
    }
}

// The log import is optional, hence the first test. An event without parameters still leaves a
// line, only without code and name.
void LogAppException(const EventParam* pEventParam) {
    if (pfLogAdd == nullptr) return;
    const EVTPARAM_AppException* p = static_cast<const EVTPARAM_AppException*>(pEventParam->pParameter);
    if (p == nullptr) {
        pfLogAdd(s_hLog, CMPID_CmpBrisa, LOG_EXCEPTION, 0, 0, "Application Exception.");
        return;
    }
    const char* name = (p->pApp != nullptr && p->pApp->pszName != nullptr) ? p->pApp->pszName : "??";
    // The cast makes the variadic argument match %ld, whatever integer type exceptionCode has.
    pfLogAdd(s_hLog, CMPID_CmpBrisa, LOG_EXCEPTION, 0, 0, "Application Exception.(Code: %ld, App: %s)",
             static_cast<long>(p->exceptionCode), name);
}

// An application change: the next service cycle drops every session and cache. What the old
// program registered goes at once, so that the new program's registrations, which may come
// before that cycle, stay.
void ApplicationChanging() {
    // Both tables are emptied before the flag is raised, so a service cycle that sees bToDeInit
    // starts after the old registrations have gone.
    ClearCallbackSlots();
    ClearCallables();
    bToDeInit = 1;
}

// Server task supervision on the communication-cycle thread. The status word is copied, so
// that no information record of a task that has ended is read later.
RTS_HANDLE s_hStatusTask = RTS_INVALID_HANDLE;
// Used only when the task information cannot be read, and only together with s_hStatusTask, which
// tells whose status it is.
RTS_UI32 s_lastTaskStatus = 0;

// Works in one of three ways: without a server task it does the service work itself; with readable
// task information it checks the task's health; without that information it falls back on the last
// status seen.
void CommCycle() {
    bFirtsCommCycle = 1;
    RTS_HANDLE hTask = GetBrisaTaskHandle();
    if (hTask == RTS_INVALID_HANDLE) {
        // No separate task exists, so the whole service cycle runs here, on the runtime's
        // communication thread.
        CmpBrisa_run();
        return;
    }
    SYS_TASK_INFO* pInfo = nullptr;
    if (pfSysTaskGetInfo(hTask, &pInfo) == ERR_OK && pInfo != nullptr) {
        gpTaskInfo = pInfo;
        s_hStatusTask = hTask;
        s_lastTaskStatus = SysTaskStatus(pInfo);
        // Two signs of a dead server are combined: what the runtime says about the task, and what
        // the server says about its own loop. Either one is enough for a restart.
        if ((s_lastTaskStatus & (TASK_STATUS_ENDED | TASK_STATUS_EXCEPTION)) != 0 || BrisaThreadIsRunning() == 0)
            RestartCommunicationThread();
        return;
    }
    // Reached only when the information could not be read. The handle comparison keeps a status
    // remembered from an earlier task from resuming a new one.
    if (s_hStatusTask == hTask && (s_lastTaskStatus & TASK_STATUS_SUSPENDED) != 0) pfSysTaskResume(hTask);
}

// The handlers are found before the imports are bound: nothing here may call through an import.
RTS_I32 RequestLength(const char* pszText) {
    // Counts the terminating zero: "GET" gives 4, an empty text 1 and a null pointer 0.
    return pszText == nullptr ? 0 : static_cast<RTS_I32>(strlen(pszText) + 1);
}

// Until the server runs (its context is published after the imports, the own log and the semaphores),
// a handed-over socket is closed and nothing else of the component is read: the web server may call
// a handler on its own thread while the component manager still binds the imports.
bool ServerRuns(const WebServerRequest* pRequest) {
    if (BrisaContext() != nullptr) return true;
    RTS_HANDLE hSocket = reinterpret_cast<RTS_HANDLE>(pRequest->hSocket);
    if (RTS_HANDLE_VALID(hSocket)) SocketCloseUnlogged(hSocket);
    return false;
}

}  // namespace

// Replaced only after a successful read in CommCycle, so a failed read leaves the earlier pointer
// in place.
SYS_TASK_INFO* gpTaskInfo = nullptr;

// C linkage and default visibility keep the plain name findable in the shared library. It only
// stores pointers in both directions and calls nothing, because the manager's functions are not
// known before this point.
extern "C" __attribute__((visibility("default"))) RTS_RESULT ComponentEntry(INIT_STRUCT* pInitStruct) {
    pInitStruct->cmpId = CMPID_CmpBrisa;
    pInitStruct->pfExportFunctions = ExportFunctions;
    pInitStruct->pfImportFunctions = ImportFunctions;
    pInitStruct->pfGetVersion = CmpGetVersion;
    pInitStruct->pfCreateInstance = CreateInstance;
    pInitStruct->pfDeleteInstance = DeleteInstance;
    pInitStruct->pfHookFunction = HookFunction;
    s_pfCMRegisterAPI = pInitStruct->pfCMRegisterAPI;
    s_pfCMGetAPI = pInitStruct->pfCMGetAPI;
    s_pfCMCallHook = pInitStruct->pfCMCallHook;
    s_pfCMRegisterClass = pInitStruct->pfCMRegisterClass;
    s_pfCMCreateInstance = pInitStruct->pfCMCreateInstance;
    s_pfCMRegisterAPI2 = pInitStruct->pfCMRegisterAPI2;
    s_pfCMGetAPI2 = pInitStruct->pfCMGetAPI2;
    s_pfCMDeleteInstance2 = pInitStruct->pfCMDeleteInstance2;
    return ERR_OK;
}

// Without a preceding ComponentEntry there is no registration function, and the call fails. If the
// IEC table is refused, the table of web handlers is not offered at all.
extern "C" RTS_RESULT ExportFunctions(void) {
    if (s_pfCMRegisterAPI == nullptr) return ERR_NO_REGISTRATION;
    FillExternalsTable();
    RTS_RESULT r = s_pfCMRegisterAPI(s_ExternalsTable, 0, CM_EXPORT_IEC_FUNCTIONS, CMPID_CmpBrisa);
    if (r != ERR_OK) return r;
    return s_pfCMRegisterAPI(s_ItfTable, 0, CM_EXPORT_C_FUNCTIONS, CMPID_CmpBrisa);
}

extern "C" RTS_UI32 CmpGetVersion(void) { return CMP_VERSION_CmpBrisa; }

// The component has no classes, so there is never an instance; DeleteInstance answers accordingly.
extern "C" void* CreateInstance(RTS_UI32, RTS_RESULT*) { return nullptr; }

extern "C" RTS_RESULT DeleteInstance(void*) { return ERR_NO_CLASSES; }

// Answers ERR_OK for every hook, including those it does not handle; results of the individual
// steps do not reach the runtime.
extern "C" RTS_RESULT HookFunction(RTS_UI32 hook, RTS_UINTPTR, RTS_UINTPTR) {
    switch (hook) {
        case CH_INIT2:
            CreateResources();
            break;
        case CH_INIT3:
            EnableLogger();
            break;
        case CH_INIT_TASKS:
            OpenEvents();
            break;
        case CH_INIT_COMM:
            CmpBrisa_init();
            break;
        case CH_EXIT:
            // The server goes first, while events, pools and log still exist. The log goes last,
            // so the steps before it can still write to it.
            CmpBrisa_exit();
            CloseEvents();
            DeleteResources();
            DisableLogger();
            break;
        case CH_COMM_CYCLE:
            CommCycle();
            break;
        default:
            break;
    }
    return ERR_OK;
}

// Runs for all registered events; the "done" events have no case of their own and end in the
// default branch.
extern "C" void EventCallbackFunction(EventParam* pEventParam) {
    if (pEventParam == nullptr) return;
    switch (pEventParam->eventId) {
        case EVT_AppStateChanged: {
            const EVTPARAM_AppStateChanged* p = static_cast<const EVTPARAM_AppStateChanged*>(pEventParam->pParameter);
            // If the parameter or the application is missing, the previous state stays.
            if (p != nullptr && p->pApp != nullptr) nAppState = p->pApp->state;
            break;
        }
        case EVT_AppException:
            LogAppException(pEventParam);
            break;
        case EVT_PrepareDownload:
            // Before the first communication cycle a download clears nothing, so registrations
            // made during start-up survive. Online change and delete have no such condition.
            if (bFirtsCommCycle == 1) ApplicationChanging();
            break;
        case EVT_PrepareOnlineChange:
        case EVT_PrepareDelete:
            ApplicationChanging();
            break;
        default:
            break;
    }
}

// The request is answered with ERR_OK whatever happens. A missing header is passed on as a null
// text with length 0.
extern "C" RTS_RESULT BrisaHandlerV3(WebServerRequest* pRequest, void*, void*, void*) {
    if (pRequest == nullptr || !ServerRuns(pRequest)) return ERR_OK;
    const char* pszText = pRequest->pHeader != nullptr ? pRequest->pHeader->pszRawRequest : nullptr;
    KorvelWSUpgradeHandle(reinterpret_cast<RTS_HANDLE>(pRequest->hSocket), pszText, RequestLength(pszText),
                          pRequest->peerAddress);
    return ERR_OK;
}

extern "C" RTS_RESULT PeltoBrisaHandlerV3(WebServerRequest* pRequest, void*, void*, void*) {
    // Tested before the log lines, because until the server runs the log pointer and handle may
    // not be ready. A null request skips the test and only produces the two log lines.
    if (pRequest != nullptr && !ServerRuns(pRequest)) return ERR_OK;
    if (pfLogAdd) pfLogAdd(s_hLog, CMPID_CmpBrisa, LOG_INFO, 0, 0, "PeltoWS Server request start");
    if (pRequest != nullptr) {
        const char* pszText = pRequest->pHeader != nullptr ? pRequest->pHeader->pszRawRequest : nullptr;
        PeltoWSUpgradeHandle(reinterpret_cast<RTS_HANDLE>(pRequest->hSocket), pszText, RequestLength(pszText),
                             pRequest->peerAddress);
    }
    if (pfLogAdd) pfLogAdd(s_hLog, CMPID_CmpBrisa, LOG_INFO, 0, 0, "PeltoWS Server request ready");
    return ERR_OK;
}
