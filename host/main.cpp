// brisa-runtime --config FILE: loads the settings, the IEC application and the components,
// runs the console on stdin until "quit" or SIGINT/SIGTERM (EOF on stdin does not stop it),
// then shuts down in order and exits 0. A web server that cannot start ends it with exit code 1.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core_control.h"
#include "host.h"
#include "rts.h"

namespace {

volatile std::sig_atomic_t g_signal = 0;

void OnSignal(int sig) {
    g_signal = sig;
    host::ConsoleWake();
}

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
    InstallSignals();

    std::string err;
    if (!host::SettingsLoad(config, &err)) {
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
        host::IecUnloadApplication();
        return 1;
    }
    if (!host::CmStart(&err)) host::LogHost(LOG_ERROR, "Component manager: %s", err.c_str());
    host::PlcStart();

    host::LogHost(LOG_INFO, "Runtime started");
    std::fprintf(stdout, "Runtime started\n");
    std::fflush(stdout);

    host::ConsoleRun(StopRequested);

    host::LogHost(LOG_INFO, "Runtime stopping%s", g_signal ? " (signal)" : "");
    host::PlcStop();
    host::WebServerStop();
    host::CmStop();
    host::SockCloseAll();
    host::IecUnloadApplication();
    host::MemReport();
    host::LogHost(LOG_INFO, "Runtime stopped");
    return 0;
}
