// Component frame of CmpKorvelOPCUAClient: entry, export table, imports, hooks and the
// bridge of open62541's log onto the runtime's log.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <open62541/client.h>

#include "KorvelOPCUAClient.h"

extern "C" {
volatile RTS_HANDLE s_hLog = 0;
// These pointers stay null when the runtime does not offer the function, so each use has to test
// them first.
PF_LOGADD pfLogAdd = nullptr;
PF_LOGADDARG pfLogAddArg = nullptr;
PF_SETTGGETINTVALUE pfSettgGetIntValue = nullptr;
}

namespace {

// Filled by ComponentEntry, which must have run before the export and import functions are called.
PF_CMREGISTERAPI s_pfCMRegisterAPI = nullptr;
PF_CMREGISTERAPI2 s_pfCMRegisterAPI2 = nullptr;
PF_CMGETAPI s_pfCMGetAPI = nullptr;
PF_CMGETAPI2 s_pfCMGetAPI2 = nullptr;
PF_CMCALLHOOK s_pfCMCallHook = nullptr;
PF_CMREGISTERCLASS s_pfCMRegisterClass = nullptr;
PF_CMCREATEINSTANCE s_pfCMCreateInstance = nullptr;

// A row with a null function ends a table, so this one exports nothing.
const RTS_EXPORT_ROW s_ExternalsTable[] = {
    {nullptr, "", 0, 0},
};

// Makes the exported name from the function's own name, so the two cannot drift apart.
#define KUA_ROW(fn) {reinterpret_cast<void*>(&fn), #fn, 0, 0}
const RTS_EXPORT_ROW s_ItfTable[] = {
    KUA_ROW(kUA_Browse),
    KUA_ROW(kUA_Log),
    KUA_ROW(kUA_Client_run_iterate),
    KUA_ROW(kUA_GetValueAndTypeFromHandle),
    KUA_ROW(kUA_ClearValue),
    KUA_ROW(kUA_UnregValue),
    KUA_ROW(kUA_DeleteSubscription),
    KUA_ROW(kUA_RegValueChange),
    KUA_ROW(kUA_RegValue),
    KUA_ROW(kUA_CreateSubscription),
    KUA_ROW(kUA_SetValue),
    KUA_ROW(kUA_GetValue),
    KUA_ROW(kUA_Disconnect),
    KUA_ROW(kUA_Connect),
    {nullptr, "", 0, 0},
};
#undef KUA_ROW

// Returns 3 when ComponentEntry was given no register function. The C functions are registered
// only after the first table was accepted.
RTS_RESULT ExportFunctions() {
    if (!s_pfCMRegisterAPI) return 3;
    RTS_RESULT result = s_pfCMRegisterAPI(s_ExternalsTable, 0, CM_EXPORT_IEC_FUNCTIONS, CMPID_CmpKorvelOPCUAClient);
    if (result != 0) return result;
    return s_pfCMRegisterAPI(s_ItfTable, 0, CM_EXPORT_C_FUNCTIONS, CMPID_CmpKorvelOPCUAClient);
}

// Writes *pf only when a function was found; otherwise the pointer keeps its null.
template <typename T>
void ImportOptional(const char* name, T* pf) {
    if (!s_pfCMGetAPI2) return;
    void* fn = nullptr;
    if (s_pfCMGetAPI2(name, &fn, CM_IMPORT_OPTIONAL, 0, 0) == 0 && fn) *pf = reinterpret_cast<T>(fn);
}

// Succeeds even when none is found, so a missing import does not fail this step.
RTS_RESULT ImportFunctions() {
    ImportOptional("LogAdd", &pfLogAdd);
    ImportOptional("LogAddArg", &pfLogAddArg);
    ImportOptional("SettgGetIntValue", &pfSettgGetIntValue);
    return 0;
}

RTS_UI32 CmpGetVersion() { return CMP_VERSION_CmpKorvelOPCUAClient; }

// The component has no instances: creating gives null and deleting a fixed error code.
void* CreateInstance(RTS_UI32 /*classId*/, RTS_RESULT* /*pResult*/) { return nullptr; }

RTS_RESULT DeleteInstance(void* /*pInstance*/) { return 12; }

RTS_RESULT CmpKorvelOPCUAClient_init3() {
    KUA_LOG(LOG_INFO, "Init OK, open62541 Version: %s, LogLevel: %u", kUA_LinkedVersion(), (unsigned)UA_LOGLEVEL);
    return 0;
}

RTS_RESULT CmpKorvelOPCUAClient_run() { return 0; }

RTS_RESULT CmpKorvelOPCUAClient_exit3() { return 0; }

// Only the result of CH_INIT_TASKS is passed on; other hooks, unknown ones included, return 0.
RTS_RESULT HookFunction(RTS_UI32 hook, RTS_UINTPTR /*param1*/, RTS_UINTPTR /*param2*/) {
    switch (hook) {
        case CH_INIT_TASKS: return CmpKorvelOPCUAClient_init3();
        case CH_EXIT: CmpKorvelOPCUAClient_exit3(); return 0;
        case CH_COMM_CYCLE: CmpKorvelOPCUAClient_run(); return 0;
        default: return 0;
    }
}

// Version from the file name of the loaded library (libopen62541.so.1.4.18), else the headers'.
void ReadLinkedVersion(char* out, size_t size) {
    // Written first, so that each early return below leaves a usable text.
    snprintf(out, size, "%s", UA_OPEN62541_VER_COMMIT);
    Dl_info info;
    // The address of a library function tells which file it was loaded from.
    if (dladdr(reinterpret_cast<void*>(&UA_Client_getConfig), &info) == 0 || !info.dli_fname) return;
    char real[PATH_MAX];
    // The loader often opens a short link such as libopen62541.so.1; only the resolved name
    // carries the full version.
    if (!realpath(info.dli_fname, real)) return;
    const char* so = strstr(real, ".so.");
    if (!so || so[4] < '0' || so[4] > '9') return;
    // Skips the four characters of ".so.", so "libopen62541.so.1.4.18" gives "v1.4.18".
    snprintf(out, size, "v%s", so + 4);
}

}  // namespace

// Without a context or a clear function there is nothing to free, so several clients can share it.
UA_Logger g_kUA_Logger = {UA_Log_CoDeSys_Log, nullptr, nullptr};

const char* kUA_LinkedVersion() {
    static char version[64];
    // Looked up on the first call only; a non-empty text is the stored result.
    if (!version[0]) ReadLinkedVersion(version, sizeof(version));
    return version;
}

// Trace lines go out as LOG_INFO, not as LOG_DEBUG; a level outside the list becomes LOG_ALL.
RTS_UI32 kUA_LogClassOfLevel(int level) {
    switch (level) {
        case UA_LOGLEVEL_TRACE: return LOG_INFO;
        case UA_LOGLEVEL_DEBUG: return LOG_DEBUG;
        case UA_LOGLEVEL_INFO: return LOG_INFO;
        case UA_LOGLEVEL_WARNING: return LOG_WARNING;
        case UA_LOGLEVEL_ERROR: return LOG_ERROR;
        case UA_LOGLEVEL_FATAL: return LOG_EXCEPTION;
        default: return LOG_ALL;
    }
}

extern "C" {

void UA_Log_CoDeSys_Log(void* /*logContext*/, UA_LogLevel level, UA_LogCategory /*category*/, const char* msg,
                        va_list args) {
    // Read once, so that the test and the call use the same pointer.
    PF_LOGADDARG logAddArg = pfLogAddArg;
    if (!logAddArg) return;
    int savedErrno = errno;  // the library may read it after a line it logs
    // The runtime takes a pointer to a va_list. Where va_list is an array type, the parameter args
    // has decayed to a pointer and &args would have the wrong type; a local copy has the right
    // one.
    va_list copy;
    va_copy(copy, args);
    logAddArg(s_hLog, CMPID_CmpKorvelOPCUAClient, kUA_LogClassOfLevel(level), 0, 0, msg, &copy);
    va_end(copy);
    errno = savedErrno;
}

RTS_RESULT kUA_Log(RTS_HANDLE hLog) {
    s_hLog = hLog;
    return 0;
}

// Trades function tables with the runtime: the component's entry points go out, the runtime's
// functions are stored. Nothing is registered or imported yet; that happens when the runtime calls
// the functions set here.
__attribute__((visibility("default"))) RTS_RESULT ComponentEntry(INIT_STRUCT* pInitStruct) {
    if (!pInitStruct) return 0;
    pInitStruct->cmpId = CMPID_CmpKorvelOPCUAClient;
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
    return 0;
}

}  // extern "C"
