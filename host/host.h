// Internal interface between the parts of the runtime program (main, console, component
// manager, IEC application, PLC program, sockets, web server) and its tests.
// Every function here is defined in the runtime program: a missing one is a link error.
#ifndef HOST_H
#define HOST_H

#include <cstdint>
#include <string>
#include <vector>

#include "rts.h"

namespace host {

// ---- Runtime functions offered by name (api_table.cpp). Terminated by {nullptr, ...}.
struct ApiEntry {
    const char* name;
    void* function;
    bool iec;        // an IEC library function of the runtime (CMGetAPI2 flag 1)
};
extern const ApiEntry g_runtimeApi[];

// ---- Settings (settings.cpp)
// Loads the INI file; relative paths in it are relative to its folder.
bool SettingsLoad(const std::string& path, std::string* error);
std::string SettingsGet(const std::string& section, const std::string& key, const std::string& def);
int32_t SettingsGetInt(const std::string& section, const std::string& key, int32_t def);
// A number that changes whenever a setting does: lets a hot path keep a setting it read.
uint64_t SettingsVersion();
// Path named by a setting, made absolute against the settings file's folder ("" when absent).
std::string SettingsPath(const std::string& section, const std::string& key);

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
void LogInit(const std::string& dir);
std::vector<LogEntry> LogSnapshot();
// Host's own lines (component id 0) into the main log.
void LogHost(uint32_t classId, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- Heap (sysmem.cpp): leak report per tag at exit.
void MemReport();

// ---- Component manager (cm.cpp)
// Loads the components listed in [ComponentManager], runs export, import and start-up hooks.
bool CmStart(std::string* error);
// Hook 12 and unload.
void CmStop();
// While a component's hook runs: the calling thread's name ("CommCycle" for hook 20, "main" for the
// others), the component and the hook.
bool CmHookRunning(std::string* task, std::string* component, uint32_t* hook);
void* CmFindApi(const char* name, bool iec);
// False for a runtime function that this configuration does not offer (CMGetAPI2 then answers
// "not found"): the six ParameterServer functions without a configured ParameterServer or with
// [ParameterServer] Enabled=0, the password check with [Users] Enabled=0. Defined by parameterserver.cpp.
bool ApiOffered(const char* name);

// ---- Events (events.cpp): raise an application event on the calling thread.
void EventRaise(uint32_t eventId, void* pParameter);

// ---- IEC application and PLC program (iec*.cpp, plc*.cpp)
// Loads the application description named by [Application] File.
bool IecLoadApplication(const std::string& path, std::string* error);
void IecUnloadApplication();
// Reads or writes a variable (full path) as JSON text.
bool IecReadJson(const std::string& path, std::string* json, std::string* error);
bool IecWriteJson(const std::string& path, const std::string& json, std::string* error);
// The application record the events carry.
APPLICATION_INFO* IecApplicationInfo();
// PLC tasks and simulation: started after hook 6, stopped before hook 12.
void PlcStart();
void PlcStop();
// Test controls as text (iec_control.cpp), the console's "iec ..." (README): interface, inject,
// typedesc, count, plccalls, plcstate, psinject, psowner.
bool IecControl(const std::string& args, std::string* reply);
// Calls an IEC library function exported by a component, with a block given as JSON.
bool PlcCallIecFunction(const std::string& name, const std::string& blockJson, std::string* resultJson,
                                  std::string* error);

// ---- Sockets and web server (syssock.cpp, tls.cpp, webserver.cpp)
void* SockCreateInstance(RTS_UI32 classId, RTS_RESULT* pResult);
RTS_RESULT SockDeleteInstance(RTS_UI32 classId, void* pInstance);
// Closes instances still alive at shutdown.
void SockCloseAll();
bool WebServerStart(std::string* error);
void WebServerStop();

}  // namespace host

#endif
