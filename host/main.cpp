// brisa-runtime --config FILE: loads the settings, the IEC application and the components,
// runs the console on stdin until "quit" or SIGINT/SIGTERM (EOF on stdin does not stop it),
// then shuts down in order and exits 0. A web server that cannot start ends it with exit code 1.
// A stop not done within [ComponentManager] StopWaitMs of the signal or "quit" (or a task still
// running after it) ends the program at once with exit code 3, after lines naming what did not return.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core_control.h"
#include "host.h"
#include "rts.h"

namespace {

volatile std::sig_atomic_t g_signal = 0;

const int kStopWaitMs = 60000;
const int kBoundExitCode = 3;

// The stop's guard: a pipe carries "stop begun" (a signal or main) and "done" (main) to its thread.
int g_guardPipe[2] = {-1, -1};
std::atomic<int> g_stopWaitMs{kStopWaitMs};
std::atomic<const char*> g_step{"the start"};  // what main does now, for the guard's line

void GuardNote(char c) {
    if (g_guardPipe[1] < 0) return;
    ssize_t r = write(g_guardPipe[1], &c, 1);
    (void)r;
}

void OnSignal(int sig) {
    int saved = errno;
    g_signal = sig;
    host::ConsoleWake();
    GuardNote('s');
    errno = saved;
}

// Ends the program without its cleanup: a thread that did not return may still use what it would free.
[[noreturn]] void ExitUnfinished() {
    host::LogHost(LOG_ERROR, "Runtime exits with code %d without its cleanup", kBoundExitCode);
    _exit(kBoundExitCode);
}

// Lines naming the hook that has not returned and every task still running; true when there was one.
bool LogUnfinished(const char* prefix) {
    bool any = false;
    std::string task, component;
    uint32_t hook = 0;
    if (host::CmHookRunning(&task, &component, &hook)) {
        host::LogHost(LOG_ERROR, "%s: component %s has not returned from hook %u (task \"%s\")", prefix,
                      component.c_str(), hook, task.c_str());
        any = true;
    }
    for (const host::TaskSummary& t : host::TaskList())
        if (!t.foreign && (t.status & TASK_STATUS_RUNNING)) {
            host::LogHost(LOG_ERROR, "%s: task \"%s\" still running", prefix, t.name.c_str());
            any = true;
        }
    return any;
}

bool ReadNote(char* c, int timeoutMs) {
    struct pollfd p = {g_guardPipe[0], POLLIN, 0};
    for (;;) {
        int n = poll(&p, 1, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        ssize_t r = read(g_guardPipe[0], c, 1);
        if (r == 1) return true;
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        *c = 'd';  // the pipe is gone
        return true;
    }
}

void GuardStop() {
    char c = 0;
    do {
        if (!ReadNote(&c, -1)) c = 'd';
    } while (c != 's' && c != 'd');
    if (c == 'd') return;
    const int bound = g_stopWaitMs.load();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !ReadNote(&c, (int)left.count() + 1)) break;
        if (c == 'd') return;
    }
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, "Runtime not stopped within %d ms", bound);
    host::LogHost(LOG_ERROR, "%s (at %s)", prefix, g_step.load());
    LogUnfinished(prefix);
    ExitUnfinished();
}

// Runs the guard's thread from the start to the end of main.
struct StopGuard {
    std::thread thread;
    StopGuard() {
        if (pipe2(g_guardPipe, O_CLOEXEC) != 0) return;
        fcntl(g_guardPipe[1], F_SETFL, O_NONBLOCK);
        thread = std::thread(GuardStop);
    }
    ~StopGuard() {
        if (!thread.joinable()) return;
        GuardNote('d');
        thread.join();
    }
};

void Step(const char* what) { g_step = what; }

bool StopRequested() { return g_signal != 0; }

void InstallSignals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

int Usage() {
    std::fprintf(stderr, "usage: brisa-runtime --config FILE\n");
    return 2;
}

void StartClock() {
    std::string start = host::SettingsGet("SysTime", "StartMs", "");
    if (start.empty()) return;
    char* end = nullptr;
    unsigned long long v = std::strtoull(start.c_str(), &end, 0);
    if (end && !*end) host::TimeSetStartMs((uint32_t)v);
}

}  // namespace

int main(int argc, char** argv) {
    std::string config;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) config = argv[++i];
        else return Usage();
    }
    if (config.empty()) return Usage();
    StopGuard guard;
    InstallSignals();

    std::string err;
    if (!host::SettingsLoad(config, &err)) {
        std::fprintf(stderr, "brisa-runtime: %s\n", err.c_str());
        return 1;
    }
    int stopWait = host::SettingsGetInt("ComponentManager", "StopWaitMs", kStopWaitMs);
    g_stopWaitMs = stopWait > 0 ? stopWait : kStopWaitMs;
    StartClock();
    host::LogInit(host::SettingsPath("Log", "Dir"));
    host::LogHost(LOG_INFO, "Runtime starting with %s", config.c_str());

    std::string app = host::SettingsPath("Application", "File");
    if (!app.empty() && !host::IecLoadApplication(app, &err))
        host::LogHost(LOG_ERROR, "Application %s not loaded: %s", app.c_str(), err.c_str());
    if (!host::WebServerStart(&err)) {
        host::LogHost(LOG_ERROR, "Web server not started: %s", err.c_str());
        std::fprintf(stderr, "brisa-runtime: the web server cannot start: %s\n", err.c_str());
        host::IecUnloadApplication();
        return 1;
    }
    if (!host::CmStart(&err)) host::LogHost(LOG_ERROR, "Component manager: %s", err.c_str());
    host::PlcStart();

    host::LogHost(LOG_INFO, "Runtime started");
    std::fprintf(stdout, "Runtime started\n");
    std::fflush(stdout);

    host::ConsoleRun(StopRequested);

    GuardNote('s');
    host::LogHost(LOG_INFO, "Runtime stopping%s", g_signal ? " (signal)" : "");
    Step("the PLC program's stop");
    host::PlcStop();
    Step("the web server's stop");
    host::WebServerStop();
    Step("the component manager's stop");
    host::CmStop();
    // A task that did not end may use the sockets, the application and the heap still.
    if (LogUnfinished("Runtime stop")) ExitUnfinished();
    Step("the cleanup");
    host::SockCloseAll();
    host::IecUnloadApplication();
    host::MemReport();
    host::LogHost(LOG_INFO, "Runtime stopped");
    return 0;
}
