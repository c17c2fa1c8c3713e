// Requests on a "kWSOPCUA" session connected to the project's OPC UA test server (a child process on
// loopback) through CmpKorvelOPCUAClient: the tokenizer, the command table and each handler against a
// live server, and between the requests the writable callback (the client's iterate, "upd" pushes
// of the registrations, keep-alive).
// An input is one or more requests separated by 0xFF bytes; its first byte decides whether they come
// logged in (odd) or not. The session is kept across inputs with standing registrations; every
// kInputsPerSession inputs it is closed (which unregisters everything and disconnects) and a new one
// is connected.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Brisa.h"
#include "fuzz_util.h"

extern char** environ;

namespace {

fuzz::Rows rows = fuzz::Protocols(callback_http, {{"kWSOPCUA", callback_kWSOPCUA, 0, 1, 0, nullptr, 0}});

const int kInputsPerSession = 256;
const char* const kStanding[] = {
    R"({"uuid":"s1","reg":{"paths":["2|Fast"],"min":10,"authtoken":"tok"}})",
    R"({"uuid":"s2","reg":{"paths":["2|Counter","2|Double"],"authtoken":"tok"}})",
};

std::string g_url;
RTS_INTPTR g_client = -1;

// Starts the test server on a loopback port the kernel picks (it prints "PORT <n>") and waits for its
// "READY". Its stdin stays open for the life of this process: the server stops at EOF, so it ends with
// the fuzzer.
bool StartServer() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char* argv[] = {const_cast<char*>(UA_TEST_SERVER), const_cast<char*>("0"), nullptr};
    pid_t pid = -1;
    int r = posix_spawn(&pid, UA_TEST_SERVER, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (r != 0) return false;
    fcntl(in[1], F_SETFD, FD_CLOEXEC);
    std::string seen;
    pollfd p{out[0], POLLIN, 0};
    while (seen.find("READY\n") == std::string::npos && poll(&p, 1, 20000) == 1) {
        char chunk[256];
        ssize_t n = read(out[0], chunk, sizeof(chunk));
        if (n <= 0) return false;
        seen.append(chunk, static_cast<size_t>(n));
    }
    size_t at = seen.find("PORT ");
    if (at == std::string::npos || seen.find("READY\n") == std::string::npos) return false;
    g_url = "opc.tcp://127.0.0.1:" + std::to_string(atoi(seen.c_str() + at + 5));
    return true;
}

// Loads CmpKorvelOPCUAClient into the runtime program's component manager; its kUA_ functions are
// then bound with the other imports.
bool LoadClientComponent() {
    std::string path = "/tmp/brisa-fuzz-ua-" + std::to_string(getpid()) + ".ini";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fprintf(f, "[ComponentManager]\nComponent.1=CmpKorvelOPCUAClient\nComponent.1.Path=%s\n", UA_COMPONENT);
        std::fclose(f);
    }
    std::string error;
    bool ok = host::SettingsLoad(path, &error) && host::CmStart(&error);
    std::remove(path.c_str());
    if (!ok) std::fprintf(stderr, "fuzz_opcua: %s\n", error.c_str());
    return ok;
}

// Pings every millisecond, so that the writable callback pings between the requests; closes only after
// many unanswered ones, as a reconnect costs more than many inputs.
void KeepAlive(kWS_SERVER_SETTINGS* s) {
    fuzz::ShortKeepAlive(s);
    s->PingRetry = 100;
}

void Quiet(void*, RTS_I32) {}
void QuietInactivity(void*) {}

kWS_CONTEXT* g_ctx = nullptr;
fuzz::Session g_session;

// At the exit: the session closed (its client disconnected), then the component manager stopped, before
// the runtime program's statics go.
void End() {
    if (g_session.kws != nullptr) kWS_close_and_free_session(g_ctx, &g_session.kws, kWS_CLOSE_KILL);
    host::CmStop();
}

kWS_CONTEXT* Setup() {
    if (!StartServer() || !LoadClientComponent()) {
        std::fprintf(stderr, "fuzz_opcua: no OPC UA test server or client component\n");
        std::abort();
    }
    g_ctx = fuzz::Context(&rows, nullptr, KeepAlive);
    if (pfkUA_Connect == nullptr) std::abort();
    std::atexit(End);
    return g_ctx;
}

// The new session's record takes the connected client, as an admitted upgrade would.
void Connected(kWS_SOCKET* kws) {
    std::strcpy(kws->opcua.url, g_url.c_str());
    kws->opcua.hOPCUAClient = g_client;
    kws->loginContext = 2;
}

bool OpenSession(fuzz::Session* s, kWS_CONTEXT* ctx) {
    if (s->kws != nullptr) return true;
    // The close of the last session disconnected its client.
    g_client = pfkUA_Connect(g_url.c_str(), "", "", Quiet, QuietInactivity);
    if (g_client == 0 || g_client == -1) std::abort();
    s->keepOnFailure = true;  // a reconnect costs more than many inputs
    if (!fuzz::Open(s, ctx, &rows.row[1], Connected)) return false;
    for (const char* r : kStanding) {
        fuzz::LogIn(s->kws);
        fuzz::Request(s, ctx, r);
    }
    return s->kws != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kWS_CONTEXT* ctx = Setup();
    static int inputs = 0;
    if (!ctx || size > kWS_SERVICE_BUFFER_SIZE) return 0;
    fuzz::Session* s = &g_session;
    if (!OpenSession(s, ctx)) return 0;
    s->kws->protocol->callback(ctx, &s->kws, kWS_STATE_PONG, &s->kws->sessionData, nullptr, 0);
    bool login = size > 0 && (data[0] & 1);
    if (!login) {
        s->kws->sessionToken[0] = '\0';
        s->kws->userName[0] = '\0';
    }
    fuzz::Requests(s, ctx, data + (size > 0 ? 1 : 0), size > 0 ? size - 1 : 0, 0xFF, login);
    fuzz::Writable(s, ctx);
    if (++inputs % kInputsPerSession == 0 && s->kws != nullptr)
        kWS_close_and_free_session(ctx, &s->kws, kWS_CLOSE_KILL);
    return 0;
}
