// Test harness of the OPC UA client component: the test server process, the component
// loaded into the runtime program, and views of the runtime log.
#ifndef UA_HARNESS_H
#define UA_HARNESS_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host.h"
#include "kUA.h"

namespace uatest {

const uint32_t kCmpId = 0x10182063;
extern const char* const kUser;
extern const char* const kPassword;

// The thirteen functions as the main component binds them.
struct KUA {
    decltype(&kUA_Connect) Connect = nullptr;
    decltype(&kUA_Disconnect) Disconnect = nullptr;
    decltype(&kUA_GetValue) GetValue = nullptr;
    decltype(&kUA_ClearValue) ClearValue = nullptr;
    decltype(&kUA_GetValueAndTypeFromHandle) GetValueAndTypeFromHandle = nullptr;
    decltype(&kUA_SetValue) SetValue = nullptr;
    decltype(&kUA_CreateSubscription) CreateSubscription = nullptr;
    decltype(&kUA_RegValue) RegValue = nullptr;
    decltype(&kUA_RegValueChange) RegValueChange = nullptr;
    decltype(&kUA_UnregValue) UnregValue = nullptr;
    decltype(&kUA_Client_run_iterate) Client_run_iterate = nullptr;
    decltype(&kUA_Browse) Browse = nullptr;
    decltype(&kUA_Log) Log = nullptr;
};

// (Re)starts the runtime program's component manager with the component; extra settings lines.
bool StartRuntime(const std::string& extraSettings);
// Stops it (hook 12, unload).
void StopRuntime();
// Loads the component once per process and binds the functions by name.
const KUA& Component();
// Looks a name up in the component manager (nullptr when not registered).
void* FindApi(const char* name);

// The test server as a child process on a loopback port the kernel gave it.
class TestServer {
public:
    TestServer();
    ~TestServer();
    // Starts it on the port (0: one the kernel chooses); false when it does not serve, as on a port
    // another process listens on.
    bool Start(int port = 0);
    // Starts it again on the port it had (false when another process took the port meanwhile).
    bool Restart();
    int Port() const { return port_; }
    // Stops (SIGSTOP) or resumes the process: a server that keeps its connections but never answers.
    void Freeze(bool frozen);
    std::string Url() const;
    // Sends "close-sessions" and waits for the server's confirmation.
    bool CloseSessions();
    // Runs a command ("delay read 500", ...) and waits for its "OK" line.
    bool Command(const std::string& line);
    // The sessions the server holds ("sessions"), once the messages it received so far are handled;
    // -1 when it does not tell.
    int Sessions();
    // The answers of a service ("read", "all", ...) the server sent so far ("answers"); -1 when it does not tell.
    int Answers(const std::string& service);
    // Graceful stop, or SIGKILL when hard.
    void Stop(bool hard = false);
    bool Running() const { return pid_ > 0; }

private:
    // Writes a command line to the server's input.
    bool Send(const std::string& line);
    // Waits for the line; with rest, for a line that starts with it, whose rest goes there.
    bool WaitLine(const std::string& line, int timeoutMs, std::string* rest = nullptr);
    // Sends the command and reads the number of its answer line ("SESSIONS <n>"); -1 when none comes.
    int Count(const std::string& command, const std::string& answer);
    // True once the server's output ended (it exited) within the time.
    bool WaitEnd(int timeoutMs);
    ssize_t ReadOut(std::chrono::steady_clock::time_point end);
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int port_ = 0;  // 0 until it listens (then on the port it printed)
    std::string buffer_;
};

// A port on loopback where nothing listens: it stays bound (not listening) for the life of the process, so
// that a connect to it is refused and no other process takes it meanwhile.
int ClosedPort();
// A port on loopback that nothing used a moment ago, for a listener of this process.
int FreePort();

// Log entries of the component since the mark.
struct LogMark {
    uint64_t seq = 0;
};
LogMark MarkLog();
std::vector<host::LogEntry> ComponentLog(const LogMark& since);
// True when an entry since the mark has this class and exactly this text.
bool HasLine(const LogMark& since, uint32_t classId, const std::string& text);
// Every entry of the whole capture, any component.
std::vector<host::LogEntry> WholeLog();

// Pumps the client until done() holds or the time is up; false on time-out or pump error.
bool PumpUntil(RTS_INTPTR client, const std::function<bool()>& done, int timeoutMs = 10000);

}  // namespace uatest

#endif
