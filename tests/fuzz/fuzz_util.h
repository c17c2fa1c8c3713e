// Shared set-up of the fuzz targets: the component's imports bound to the runtime program's functions,
// the protocol rows and context, connection records, and sessions kept across inputs.
#ifndef FUZZ_UTIL_H
#define FUZZ_UTIL_H

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "CmpBrisa.h"
#include "CmpBrisaImports.h"
#include "host.h"
#include "kWS.h"
#include "net_internal.h"

extern "C" RTS_RESULT ImportFunctions(void);
extern "C" RTS_RESULT ExportFunctions(void);
extern "C" RTS_RESULT CMRegisterAPI(const RTS_EXPORT_ROW* pTable, RTS_UINTPTR dummy, RTS_UI32 flag, RTS_UI32 cmpId);

namespace fuzz {

// Log lines are formatted as the runtime would, but not kept: what a run leaves behind would make
// every run look like a leak to the fuzzer.
inline RTS_RESULT FormatOnly(RTS_HANDLE, RTS_UI32, RTS_UI32, RTS_RESULT, RTS_UI32, const char* fmt, ...) {
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    return ERR_OK;
}

// Binds every import by name, as the component manager would, and registers the component's exports
// with the runtime program, so that its PLC program finds them; once.
inline void Bind() {
    static bool done = false;
    if (done) return;
    s_pfCMGetAPI2 = CMGetAPI2;
    s_pfCMCreateInstance = CMCreateInstance;
    s_pfCMDeleteInstance2 = CMDeleteInstance2;
    s_pfCMRegisterAPI = CMRegisterAPI;
    ImportFunctions();
    ExportFunctions();
    pfLogAdd = &FormatOnly;
    done = true;
}

// Loads an application description given as JSON text.
inline void LoadApp(const char* json) {
    std::string path = "/tmp/brisa-fuzz-app-" + std::to_string(::getpid()) + ".json";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(json, f);
        std::fclose(f);
    }
    std::string error;
    host::IecLoadApplication(path, &error);
    std::remove(path.c_str());
}

inline int Quiet(kWS_CONTEXT*, kWS_SOCKET**, int, SessionData*, void*, int) { return 0; }

// The protocol table of a target: "http-only" first, then the rows under test, then the end row.
struct Rows {
    kWS_PROTOCOL row[6];
};

inline Rows Protocols(kWS_CALLBACK_FUNCTION http, std::initializer_list<kWS_PROTOCOL> rows) {
    Rows r{};
    r.row[0] = {"http-only", http, 0, 0, 0, nullptr, 0};
    int i = 1;
    for (const kWS_PROTOCOL& p : rows)
        if (i < 5) r.row[i++] = p;
    return r;
}

// Short keep-alive times for Context, so that the writable callback pings and, without answers, closes.
inline void ShortKeepAlive(kWS_SERVER_SETTINGS* s) {
    s->PingTime = 1;
    s->PingInterval = 1;
    s->PingRetry = 3;
}

// The server context over the rows (no listening port), made after the imports are bound; app, when
// given, is loaded first. settings, when given, adjusts the server settings.
inline kWS_CONTEXT* Context(Rows* rows, const char* app = nullptr,
                            void (*settings)(kWS_SERVER_SETTINGS*) = nullptr) {
    Bind();
    if (app != nullptr) LoadApp(app);
    kWS_SERVER_SETTINGS s{};
    s.PortNr = -1;
    s.MaxClients = 30;
    s.protocols = rows->row;
    if (settings != nullptr) settings(&s);
    return kWS_context_create(&s);
}

// The connection record of one run: one record for all runs (it is large), cleared each time.
inline kWS_SOCKET* Record() {
    static kWS_SOCKET* record = static_cast<kWS_SOCKET*>(std::malloc(sizeof(kWS_SOCKET)));
    std::memset(record, 0, sizeof(kWS_SOCKET));
    return record;
}

// The cleared record as an open WebSocket connection of the row, without a socket.
inline kWS_SOCKET* OpenRecord(kWS_PROTOCOL* row) {
    kWS_SOCKET* kws = Record();
    kws->protocol = row;
    kws->state = WSI_STATE_OPEN;
    kws->mode = kWS_MODE_WEBSOCKET;
    kws->hSocket = RTS_INVALID_HANDLE;
    kws->pollPos = -1;
    return kws;
}

// Logged in, so that every command gets past the session check ("tok" is the token).
inline void LogIn(kWS_SOCKET* kws) {
    if (kws == nullptr) return;
    strcpy(kws->sessionToken, "tok");
    strcpy(kws->userName, "fuzz");
}

// A request as the parser delivers it: NUL-terminated in a buffer with room behind.
inline int Receive(kWS_CONTEXT* ctx, kWS_SOCKET** pp, const char* data, size_t size) {
    std::vector<char> text(data, data + size);
    text.resize(size + 2, '\0');
    kWS_SOCKET* kws = *pp;
    return kws->protocol->callback(ctx, pp, kWS_STATE_RECEIVE, &kws->sessionData, text.data(), static_cast<int>(size));
}

// Open, one request and close on a record of its own (freed buffers included).
inline void OneRequest(kWS_CONTEXT* ctx, kWS_PROTOCOL* row, const char* data, size_t size,
                       void (*prepare)(kWS_SOCKET*) = nullptr) {
    kWS_SOCKET* kws = OpenRecord(row);
    if (prepare != nullptr) prepare(kws);
    kWS_SOCKET* p = kws;
    row->callback(ctx, &p, kWS_STATE_OPEN, &kws->sessionData, nullptr, 0);
    LogIn(kws);
    Receive(ctx, &p, data, size);
    row->callback(ctx, &p, kWS_STATE_CLOSED, &kws->sessionData, nullptr, 0);
    if (kws->unsentBuf) pfSysMemFreeData("CmpBrisa", kws->unsentBuf);
}

// A session kept across inputs: a record of the component's pool, as the server makes one, whose
// socket is one end of a socket pair; what the component sends is read off the other end and dropped.
// A close by the component (keep-alive, lost OPC UA client) frees the record: the next Open makes
// a new one.
struct Session {
    kWS_SOCKET* kws = nullptr;
    int peer = -1;
    // A request that failed (text that is no JSON, for one) closes the session, as the server would,
    // unless this is set: for sessions that are dear to make again.
    bool keepOnFailure = false;
};

inline void Drain(Session* s) {
    char sink[65536];
    while (s->peer >= 0 && ::recv(s->peer, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
    }
}

// True when the session is open (made now, or still open from an earlier input).
inline bool Open(Session* s, kWS_CONTEXT* ctx, kWS_PROTOCOL* row, void (*prepare)(kWS_SOCKET*) = nullptr) {
    if (s->kws != nullptr) return true;
    if (s->peer >= 0) ::close(s->peer);
    s->peer = -1;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = host::net::SockAdoptFd(fds[0], &r);
    kWS_SOCKET* kws = h != RTS_INVALID_HANDLE ? MemAllocateWSSocket() : nullptr;
    if (kws == nullptr) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    kws->hSocket = reinterpret_cast<RTS_HANDLE>(host::net::SockInstanceForHandle(h));
    kws->protocol = row;
    kws->state = WSI_STATE_OPEN;
    kws->mode = kWS_MODE_WEBSOCKET;
    if (prepare != nullptr) prepare(kws);
    s->kws = kws;
    s->peer = fds[1];
    row->callback(ctx, &s->kws, kWS_STATE_OPEN, &kws->sessionData, nullptr, 0);
    return s->kws != nullptr;
}

// What the server does when the socket is writable: the unsent rest first, else the writable
// callback (pushes, keep-alive); then the peer reads. A failed callback closes, as the server would.
inline void Writable(Session* s, kWS_CONTEXT* ctx) {
    if (s->kws == nullptr) return;
    int r = s->kws->unsentLen ? kWS_handle_POLLOUT_event(ctx, &s->kws, nullptr)
                              : s->kws->protocol->callback(ctx, &s->kws, kWS_STATE_WRITABLE, &s->kws->sessionData,
                                                           nullptr, 0);
    if (r < 0 && s->kws != nullptr) kWS_close_and_free_session(ctx, &s->kws, kWS_CLOSE_KILL);
    Drain(s);
}

// One request on the session; a failed one closes, as the server would.
inline void Request(Session* s, kWS_CONTEXT* ctx, const char* data, size_t size) {
    if (s->kws == nullptr) return;
    if (Receive(ctx, &s->kws, data, size) < 0 && s->kws != nullptr && !s->keepOnFailure)
        kWS_close_and_free_session(ctx, &s->kws, kWS_CLOSE_KILL);
    Drain(s);
}

// Splits an input into requests at each separator byte and runs them on the session, the writable
// callback after each; at most max requests. Each request comes logged in, or not when login is false.
inline void Requests(Session* s, kWS_CONTEXT* ctx, const uint8_t* data, size_t size, uint8_t separator,
                     bool login = true, int max = 16) {
    size_t at = 0;
    for (int n = 0; n < max && at <= size && s->kws != nullptr; n++) {
        const void* cut = std::memchr(data + at, separator, size - at);
        size_t end = cut ? static_cast<size_t>(static_cast<const uint8_t*>(cut) - data) : size;
        if (login) LogIn(s->kws);
        Request(s, ctx, reinterpret_cast<const char*>(data + at), end - at);
        Writable(s, ctx);
        if (!cut) break;
        at = end + 1;
    }
}

// A request text given as a C string.
inline void Request(Session* s, kWS_CONTEXT* ctx, const char* text) { Request(s, ctx, text, std::strlen(text)); }

}  // namespace fuzz

#endif
