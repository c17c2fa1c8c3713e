// Internal interface between the parts of the runtime program (main, console, component
// manager, IEC application, PLC program, sockets, web server) and its tests.
// Functions of another part are declared weak: a caller checks `if (&host::Fn)` before
// calling one that may not be linked into a test binary.
#ifndef HOST_H
#define HOST_H

#include <cstdint>
#include <string>
#include <vector>

#include "rts.h"

#define HOST_WEAK __attribute__((weak))

namespace host {

// ---- Runtime functions offered by name (api_table.cpp). Terminated by {nullptr, ...}.
struct ApiEntry {
    const char* name;
    void* function;  // NULL when not linked
    bool iec;        // an IEC library function of the runtime (CMGetAPI2 flag 1)
};
extern const ApiEntry g_runtimeApi[];

// ---- Settings (settings.cpp)
// Loads the INI file; relative paths in it are relative to its folder.
HOST_WEAK bool SettingsLoad(const std::string& path, std::string* error);
HOST_WEAK std::string SettingsGet(const std::string& section, const std::string& key, const std::string& def);
HOST_WEAK int32_t SettingsGetInt(const std::string& section, const std::string& key, int32_t def);
// Path named by a setting, made absolute against the settings file's folder ("" when absent).
HOST_WEAK std::string SettingsPath(const std::string& section, const std::string& key);

// ---- Log (log.cpp)
struct LogEntry {
    uint64_t seq;
    uint32_t timeMs;
    RTS_HANDLE hLog;
    uint32_t cmpId;
    uint32_t classId;
    int32_t errorId;
    std::string text;
    uint64_t thread;
    bool dropped;  // invalid handle or filtered out: kept here only
};
HOST_WEAK void LogInit(const std::string& dir);
HOST_WEAK std::vector<LogEntry> LogSnapshot();
// Host's own lines (component id 0) into the main log.
HOST_WEAK void LogHost(uint32_t classId, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- Heap (sysmem.cpp): leak report per tag at exit.
HOST_WEAK void MemReport();

// ---- Component manager (cm.cpp)
// Loads the components listed in [ComponentManager], runs export, import and start-up hooks.
HOST_WEAK bool CmStart(std::string* error);
// Hook 12 and unload.
HOST_WEAK void CmStop();
HOST_WEAK void* CmFindApi(const char* name, bool iec);
// False for a runtime function that this configuration does not offer (CMGetAPI2 then answers
// "not found"): the six ParameterServer functions without a configured ParameterServer or with
// [ParameterServer] Enabled=0, the password check with [Users] Enabled=0. Defined by parameterserver.cpp.
HOST_WEAK bool ApiOffered(const char* name);

// ---- Events (events.cpp): raise an application event on the calling thread.
HOST_WEAK void EventRaise(uint32_t eventId, void* pParameter);

// ---- IEC application and PLC program (iec*.cpp, plc*.cpp)
// Loads the application description named by [Application] File.
HOST_WEAK bool IecLoadApplication(const std::string& path, std::string* error);
HOST_WEAK void IecUnloadApplication();
// Reads or writes a variable (full path) as JSON text.
HOST_WEAK bool IecReadJson(const std::string& path, std::string* json, std::string* error);
HOST_WEAK bool IecWriteJson(const std::string& path, const std::string& json, std::string* error);
// The application record the events carry.
HOST_WEAK APPLICATION_INFO* IecApplicationInfo();
// PLC tasks and simulation: started after hook 6, stopped before hook 12.
HOST_WEAK void PlcStart();
HOST_WEAK void PlcStop();
// Test controls as text (iec_control.cpp): "interface normal|0|-1", "inject <IecVarAcc function>
// <path|*> <result>" (0 removes), "count <function>", "plccalls on|off" (SysCpuCallIecFuncWithParams
// calls or refuses), "plcstate", "psinject <ParameterServer function> <result>", "psowner <function>".
HOST_WEAK bool IecControl(const std::string& args, std::string* reply);
// Calls an IEC library function exported by a component, with a block given as JSON.
HOST_WEAK bool PlcCallIecFunction(const std::string& name, const std::string& blockJson, std::string* resultJson,
                                  std::string* error);

// ---- Sockets and web server (syssock.cpp, tls.cpp, webserver.cpp)
HOST_WEAK void* SockCreateInstance(RTS_UI32 classId, RTS_RESULT* pResult);
HOST_WEAK RTS_RESULT SockDeleteInstance(RTS_UI32 classId, void* pInstance);
// Closes instances still alive at shutdown.
HOST_WEAK void SockCloseAll();
HOST_WEAK bool WebServerStart(std::string* error);
HOST_WEAK void WebServerStop();

}  // namespace host

#endif
