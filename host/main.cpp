// brisa-runtime --config FILE: loads the settings, the IEC application and the components,
// runs the console on stdin until "quit" or SIGINT/SIGTERM (EOF on stdin does not stop it),
// then shuts down in order and exits 0. A web server that cannot start ends it with exit code 1.
// A stop not done within [ComponentManager] StopWaitMs of the signal or "quit" (or a task still
// running after it) ends the program at once with exit code 3, after lines naming what did not return.
// SIGINT and SIGTERM are blocked before the first thread starts, so every thread inherits the mask, and
// the guard's thread reads them from a signalfd: no handler runs, none is lost.
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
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
#include <vector>

#include "core_control.h"
#include "host.h"
#include "rts.h"

namespace {

const int kStopWaitMs = 60000;
const int kBoundExitCode = 3;

std::atomic<int> g_signal{0};  // the first SIGINT or SIGTERM taken, 0 before

// The stop's state: the step main is at, until the one decision whether the stop finished. Main takes it
// when its stop is done, the guard when the bound falls first; the other one then leaves the end to it.
enum StopState { kStart, kPlcStop, kWebStop, kCmStop, kFinished, kUnfinished };
const char* const kStepNames[] = {"the start", "the PLC program's stop", "the web server's stop",
                                  "the component manager's stop"};
std::atomic<int> g_stop{kStart};

// The guard's thread takes the signals and keeps the bound; a pipe carries main's notes to it: 's' the
// stop has begun (quit), 'd' main ends.
int g_guardPipe[2] = {-1, -1};
int g_signalFd = -1;
int g_stopWaitMs = kStopWaitMs;
std::thread g_guard;

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void GuardNote(char c) {
    ssize_t r = write(g_guardPipe[1], &c, 1);
    (void)r;
}

// Takes the decision from the step the stop is at; that step, or -1 when the decision was taken before.
int Decide(int outcome) {
    int at = g_stop.load();
    while (at < kFinished)
        if (g_stop.compare_exchange_weak(at, outcome)) return at;
    return -1;
}

// Ends the program without its cleanup: a thread that did not return may still use what it would free.
[[noreturn]] void ExitUnfinished() {
    host::LogHost(LOG_ERROR, "Runtime exits with code %d without its cleanup", kBoundExitCode);
    _exit(kBoundExitCode);
}

// Main's part once the guard has decided: nothing more, the guard ends the program.
[[noreturn]] void AwaitGuardExit() {
    g_guard.join();
    _exit(kBoundExitCode);
}

// Main's move to its next step, unless the guard has decided.
void Step(int next) {
    int at = next - 1;
    if (!g_stop.compare_exchange_strong(at, next)) AwaitGuardExit();
}

// Lines naming the hook that has not returned and every task still running (none: all returned).
std::vector<std::string> Unfinished(const char* prefix) {
    std::vector<std::string> lines;
    std::string task, component;
    uint32_t hook = 0;
    if (host::CmHookRunning(&task, &component, &hook))
        lines.push_back(std::string(prefix) + ": component " + component + " has not returned from hook " +
                        std::to_string(hook) + " (task \"" + task + "\")");
    for (const host::TaskSummary& t : host::TaskList())
        if (!t.foreign && (t.status & TASK_STATUS_RUNNING))
            lines.push_back(std::string(prefix) + ": task \"" + t.name + "\" still running");
    return lines;
}

void LogLines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) host::LogHost(LOG_ERROR, "%s", line.c_str());
}

// Reads the signals taken; true when one was SIGINT or SIGTERM.
bool TakeSignals() {
    bool any = false;
    struct signalfd_siginfo info;
    while (read(g_signalFd, &info, sizeof info) == (ssize_t)sizeof info) {
        if (g_signal.load() == 0) g_signal = (int)info.ssi_signo;
        any = true;
    }
    return any;
}

// Waits for the stop to begin (a signal or 's') and then for main's end within the bound; when the bound
// falls first and main has not decided, ends the program with the lines naming what did not return.
void GuardStop() {
    bool begun = false;
    std::chrono::steady_clock::time_point deadline;
    for (;;) {
        int timeout = -1;
        if (begun) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            timeout = (int)left.count();
        }
        struct pollfd p[2] = {{g_guardPipe[0], POLLIN, 0}, {g_signalFd, POLLIN, 0}};
        int n = poll(p, 2, timeout);
        if (n < 0 && errno != EINTR) return;
        if (n <= 0) continue;
        bool stop = false;
        if (p[1].revents && TakeSignals()) {
            stop = true;
            host::ConsoleWake();
        }
        if (p[0].revents) {
            char c = 'd';
            ssize_t r = read(g_guardPipe[0], &c, 1);
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (r <= 0 || c == 'd') return;
            stop = true;
        }
        if (stop && !begun) {
            begun = true;
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_stopWaitMs);
        }
    }
    int at = Decide(kUnfinished);
    if (at < 0) return;
    char prefix[96];
    std::snprintf(prefix, sizeof prefix, "Runtime not stopped within %d ms", g_stopWaitMs);
    host::LogHost(LOG_ERROR, "%s (at %s)", prefix, kStepNames[at]);
    LogLines(Unfinished(prefix));
    ExitUnfinished();
}

// Main's end of the bound: the stop is finished, unless the guard has decided otherwise.
void Finish() {
    if (Decide(kFinished) < 0 && g_stop.load() != kFinished) AwaitGuardExit();
}

// Runs the guard's thread to the end of main.
struct StopGuard {
    bool Start(std::string* err) {
        const sigset_t set = StopSignals();
        g_signalFd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
        if (g_signalFd < 0 || pipe2(g_guardPipe, O_CLOEXEC) != 0) {
            *err = std::string("the stop's signals cannot be taken: ") + std::strerror(errno);
            return false;
        }
        fcntl(g_guardPipe[1], F_SETFL, O_NONBLOCK);
        g_guard = std::thread(GuardStop);
        return true;
    }
    ~StopGuard() {
        if (!g_guard.joinable()) return;
        Finish();
        GuardNote('d');
        g_guard.join();
    }
};

bool StopRequested() { return g_signal.load() != 0; }

// Before any thread: SIGINT and SIGTERM blocked (whatever the parent left them at, they stop the runtime),
// a closed pipe or socket is an error of the write, not the end of the program.
void MaskSignals() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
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
    MaskSignals();
    std::string config;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) config = argv[++i];
        else return Usage();
    }
    if (config.empty()) return Usage();

    std::string err;
    if (!host::SettingsLoad(config, &err)) {
        std::fprintf(stderr, "brisa-runtime: %s\n", err.c_str());
        return 1;
    }
    int stopWait = host::SettingsGetInt("ComponentManager", "StopWaitMs", kStopWaitMs);
    g_stopWaitMs = stopWait > 0 ? stopWait : kStopWaitMs;
    StopGuard guard;
    if (!guard.Start(&err)) {
        std::fprintf(stderr, "brisa-runtime: %s\n", err.c_str());
        return 1;
    }
    StartClock();
    host::LogInit(host::SettingsPath("Log", "Dir"));
    host::LogHost(LOG_INFO, "Runtime starting with %s", config.c_str());

    std::string app = host::SettingsPath("Application", "File");
    if (!app.empty() && !host::IecLoadApplication(app, &err))
        host::LogHost(LOG_ERROR, "Application %s not loaded: %s", app.c_str(), err.c_str());
    if (!host::WebServerStart(&err)) {
        host::LogHost(LOG_ERROR, "Web server not started: %s", err.c_str());
        std::fprintf(stderr, "brisa-runtime: the web server cannot start: %s\n", err.c_str());
        Finish();
        host::IecUnloadApplication();
        return 1;
    }
    if (!host::CmStart(&err)) host::LogHost(LOG_ERROR, "Component manager: %s", err.c_str());
    host::PlcStart();

    host::LogHost(LOG_INFO, "Runtime started");
    std::fprintf(stdout, "Runtime started\n");
    std::fflush(stdout);

    host::ConsoleRun(StopRequested);

    Step(kPlcStop);
    GuardNote('s');
    host::LogHost(LOG_INFO, "Runtime stopping%s", StopRequested() ? " (signal)" : "");
    host::PlcStop();
    Step(kWebStop);
    host::WebServerStop();
    Step(kCmStop);
    host::CmStop();
    // A task that did not end may use the sockets, the application and the heap still.
    std::vector<std::string> unfinished = Unfinished("Runtime stop");
    if (Decide(unfinished.empty() ? kFinished : kUnfinished) < 0) AwaitGuardExit();
    if (!unfinished.empty()) {
        LogLines(unfinished);
        ExitUnfinished();
    }
    // The stop is done: the cleanup has no bound, nothing else runs.
    host::SockCloseAll();
    host::IecUnloadApplication();
    host::MemReport();
    host::LogHost(LOG_INFO, "Runtime stopped");
    return 0;
}
