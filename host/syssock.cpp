// Socket class instances (309 plain, 103 TLS) and their socket interface over non-blocking POSIX sockets.
// An OS handle (hOs) is a slot index plus a generation, so a stale handle never reaches a reused socket.
// TLS sockets run OpenSSL over memory buffers: the handshake and all TLS I/O happen inside recv, send
// and select without ever waiting. A bind to every address takes [SysSock] BindAddress (default: the
// web server's [CmpWebServer] BindAddress).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "host.h"
#include "net_internal.h"

namespace host {
namespace net {
namespace {

// Serves the socket function table: an operation turns its handle into a shared Sock through the
// slot table, locks that socket's mutex and makes the OS call or takes the TLS path. On the TLS
// path, received bytes go through rbio into OpenSSL, and its output goes through wbio into the out
// queue, which is flushed around each step. The shared pointer keeps the descriptor open while a
// call is using it, even if another thread closes the handle. Slots, instances, lingering sockets
// and test faults have a lock each; where two are held together, g_lingerLock is taken before a
// socket's mutex.
constexpr size_t kTlsOutLimit = 64 * 1024;  // ciphertext queued before send gives 518
constexpr int kTlsWriteChunk = 16 * 1024;
// Bounds one pump so that a fast peer can't keep a caller in the receive loop. It is checked
// before each read, so the total may pass it by less than one 16384-byte buffer.
constexpr size_t kTlsPumpLimit = 64 * 1024;

// State of one OS socket, guarded by m once the socket is in the table. ctx without ssl marks a
// TLS listener, ssl marks a TLS connection, and neither marks a plain socket.
struct Sock {
    std::mutex m;
    int fd = -1;
    RTS_UI32 classId = 0;
    SSL_CTX* ctx = nullptr;  // TLS listener or TLS connection
    SSL* ssl = nullptr;      // TLS connection
    BIO* rbio = nullptr;     // owned by ssl
    BIO* wbio = nullptr;     // owned by ssl
    std::vector<char> out;   // ciphertext not yet sent
    // Start of the unsent part of out. The sent bytes before it stay in the vector until
    // everything is out, then both are reset.
    size_t outOff = 0;
    // peerEof, ioError and tlsFailed are sticky: once set they are not cleared, and they make
    // later TLS calls fail instead of asking the caller to wait.
    bool peerEof = false;
    bool ioError = false;
    bool tlsFailed = false;
    int pendingShutdown = -1;  // OS shutdown mode waiting for the queued ciphertext
    // Largest byte count one send may take; 0 means no cap of its own, and then the global SendCap
    // applies.
    RTS_I32 sendCap = 0;
    // Number of coming sends that answer ERR_WOULD_BLOCK without touching the socket.
    RTS_I32 blockSends = 0;
    RTS_UI32 sendCount = 0;
    // Result for the next recv alone; OpRecv clears it when it is used.
    RTS_RESULT failRecv = 0;

    // Runs when the last shared_ptr goes. SSL_free also frees both BIOs, so they must not be freed
    // here; ctx is this object's own reference, separate from the one ssl holds.
    ~Sock() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
    }
};
using SockPtr = std::shared_ptr<Sock>;

// One table entry. gen outlives the socket, so the next user of the slot gets a different handle.
struct Slot {
    SockPtr sock;
    RTS_UI32 gen = 0;
};

std::mutex g_tableLock;
// Grows but is not shrunk, so an index taken from a valid handle stays in range. Emptied slots are
// reused through g_free.
std::vector<Slot> g_slots;
std::vector<size_t> g_free;

// Closed TLS sockets whose last ciphertext (e.g. a close frame and close_notify) is still queued:
// flushed by later selects, dropped when sent, on error, or after a bound.
struct Linger {
    SockPtr sock;
    std::chrono::steady_clock::time_point deadline;
};
// The bound is tested when ServiceLinger runs, which is at the start of a select, so without
// selects an entry stays until SockCloseAll.
constexpr auto kLingerTime = std::chrono::seconds(5);
std::mutex g_lingerLock;
std::vector<Linger> g_linger;

// Taken with exchange(0), so the cap applies to one connection and is then gone.
std::atomic<RTS_I32> g_nextSendCap{0};  // for the next accepted or handed-over connection

std::once_flag g_faultsLoaded;
std::mutex g_faultLock;
Faults g_faults;

struct SockInstance {
    RTS_INSTANCE base;  // first member: the instance pointer is the SockInstance pointer
    ISysSocket2 itf;
};
// Guards the set of live instances, which lets a delete recognise a foreign or already deleted
// pointer without reading through it.
std::mutex g_instLock;
std::unordered_set<SockInstance*> g_instances;

void SetRes(RTS_RESULT* p, RTS_RESULT r) {
    if (p) *p = r;
}

RTS_RESULT SettingFault(const char* key) {
    return host::SettingsGetInt("NetTest", key, 0);
}

// Runs once, through g_faultsLoaded. It must not call CurrentFaults, which would enter the same
// call_once again. The settings are read into a local first, so g_faultLock is held just for the
// copy.
void LoadFaultSettings() {
    Faults f;
    f.failBind = SettingFault("FailBind");
    f.failListen = SettingFault("FailListen");
    f.failAccept = SettingFault("FailAccept");
    f.failRecv = SettingFault("FailRecv");
    f.failSelect = SettingFault("FailSelect");
    f.failKeepAlive = SettingFault("FailKeepAlive");
    f.failSendBuffer = SettingFault("FailSendBuffer");
    // A negative setting becomes 0, which turns the limit off.
    f.sendCap = std::max(0, SettingFault("SendCap"));
    f.sendBlockEvery = std::max(0, SettingFault("SendBlockEvery"));
    f.peerAddress = host::SettingsGet("NetTest", "PeerAddress", "");
    f.failTlsContext = SettingFault("FailTlsContext");
    std::lock_guard<std::mutex> g(g_faultLock);
    g_faults = f;
}

// Puts the generation above bit 16 and the index plus one below it: slot 0 in generation 1 gives
// 0x10001. The plus one keeps the low half from being 0, which Lookup rejects.
RTS_HANDLE MakeHandle(size_t idx, RTS_UI32 gen) {
    return static_cast<RTS_HANDLE>((static_cast<uintptr_t>(gen) << 16) | (idx + 1));
}

// Checks range, index and generation, then returns a shared pointer, so the socket outlives the
// table lock. For 0x20001 it looks at slot 0 and accepts it only while that slot is in generation
// 2 and occupied.
SockPtr Lookup(RTS_HANDLE h) {
    if (h <= 0 || h > 0x7FFFFFFF) return nullptr;
    size_t idx = static_cast<size_t>(h & 0xFFFF);
    RTS_UI32 gen = static_cast<RTS_UI32>(h >> 16);
    if (idx == 0) return nullptr;
    std::lock_guard<std::mutex> g(g_tableLock);
    if (idx - 1 >= g_slots.size()) return nullptr;
    const Slot& s = g_slots[idx - 1];
    if (s.gen != gen || !s.sock) return nullptr;
    return s.sock;
}

RTS_HANDLE Insert(SockPtr sock) {
    std::lock_guard<std::mutex> g(g_tableLock);
    size_t idx;
    if (!g_free.empty()) {
        idx = g_free.back();
        g_free.pop_back();
    } else {
        // The index plus one must fit in 16 bits, so the table stops at 65535 slots. The caller's
        // socket is then dropped and its descriptor closed.
        if (g_slots.size() >= 0xFFFF) return RTS_INVALID_HANDLE;
        idx = g_slots.size();
        g_slots.emplace_back();
    }
    Slot& s = g_slots[idx];
    // Cycles through 1 to 0x7FFF: a new slot goes from 0 to 1, and 0x7FFF goes back to 1. This
    // keeps handles positive and within the 0x7FFFFFFF that Lookup accepts.
    s.gen = (s.gen % 0x7FFF) + 1;
    s.sock = std::move(sock);
    return MakeHandle(idx, s.gen);
}

// Takes the socket out of the table and hands it to the caller. The found pointer keeps it alive,
// so its destructor doesn't run under g_tableLock.
SockPtr Remove(RTS_HANDLE h) {
    SockPtr found = Lookup(h);
    if (!found) return nullptr;
    std::lock_guard<std::mutex> g(g_tableLock);
    size_t idx = static_cast<size_t>(h & 0xFFFF) - 1;
    Slot& s = g_slots[idx];
    // The table was unlocked between Lookup and here. If another thread has removed the socket
    // meanwhile, the slot is empty or holds a different one, and freeing it twice would corrupt
    // g_free.
    if (s.sock != found) return nullptr;
    s.sock.reset();
    g_free.push_back(idx);
    return found;
}

// ---- TLS over memory buffers

void DrainTlsOut(Sock& s) {
    char buf[4096];
    int n;
    while ((n = BIO_read(s.wbio, buf, sizeof buf)) > 0) s.out.insert(s.out.end(), buf, buf + n);
}

size_t TlsOutPending(const Sock& s) {
    return s.out.size() - s.outOff;
}

// Sends queued ciphertext as far as the socket takes it.
void FlushTlsOut(Sock& s) {
    DrainTlsOut(s);
    while (TlsOutPending(s) > 0 && !s.ioError) {
        ssize_t n = ::send(s.fd, s.out.data() + s.outOff, TlsOutPending(s), MSG_NOSIGNAL);
        if (n > 0) {
            s.outOff += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            s.ioError = true;
        }
    }
    if (s.outOff == s.out.size()) {
        s.out.clear();
        s.outOff = 0;
        // A shutdown asked for while ciphertext was queued is done here, once the last byte has
        // been handed to the socket; doing it sooner would cut off the close_notify. The -1 keeps
        // it from being repeated.
        if (s.pendingShutdown >= 0) ::shutdown(s.fd, s.pendingShutdown);
        s.pendingShutdown = -1;
    }
}

// Called after the handle has left the table. A plain socket, or a TLS socket with nothing left to
// send, is simply let go by the caller; otherwise the linger list takes a reference that keeps the
// descriptor open.
void KeepForFlush(const SockPtr& sock) {
    if (!sock || !sock->ssl) return;
    {
        std::lock_guard<std::mutex> g(sock->m);
        FlushTlsOut(*sock);
        if (TlsOutPending(*sock) == 0 || sock->ioError) return;
    }
    // The socket's mutex is released before this lock is taken. ServiceLinger takes the two in the
    // opposite order, so holding both here could deadlock.
    std::lock_guard<std::mutex> g(g_lingerLock);
    g_linger.push_back(Linger{sock, std::chrono::steady_clock::now() + kLingerTime});
}

void ServiceLinger() {
    // Declared before the lock guard, so it is destroyed after the guard has released
    // g_lingerLock, and the SSL and descriptor cleanup happens then.
    std::vector<SockPtr> done;  // destroyed outside the lock
    std::lock_guard<std::mutex> g(g_lingerLock);
    auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < g_linger.size();) {
        Sock& s = *g_linger[i].sock;
        bool finished;
        {
            std::lock_guard<std::mutex> sg(s.m);
            FlushTlsOut(s);
            finished = TlsOutPending(s) == 0 || s.ioError || now >= g_linger[i].deadline;
        }
        if (finished) {
            done.push_back(std::move(g_linger[i].sock));
            // The erase moves the next entry to position i, so i advances only in the other
            // branch.
            g_linger.erase(g_linger.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

// The fd closes when the last user lets go, a TLS socket's only after its queued ciphertext went out.
void CloseHandle(RTS_HANDLE h) {
    KeepForFlush(Remove(h));
}

// Moves what the socket has into the TLS input buffer; returns the bytes moved.
size_t PumpTlsIn(Sock& s) {
    char buf[16384];
    size_t total = 0;
    while (total < kTlsPumpLimit && !s.peerEof && !s.ioError) {
        ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
        if (n > 0) {
            BIO_write(s.rbio, buf, static_cast<int>(n));
            total += static_cast<size_t>(n);
        } else if (n == 0) {
            s.peerEof = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else {
            s.ioError = true;
        }
    }
    return total;
}

// Marks the connection dead and logs the first failure only. It must run before the error queue is
// cleared; with an empty queue the log gets the default text.
void TlsFailed(Sock& s) {
    if (s.tlsFailed) return;
    s.tlsFailed = true;
    unsigned long e = ERR_peek_last_error();
    char text[256] = "peer closed or reset";
    if (e) ERR_error_string_n(e, text, sizeof text);
    host::LogHost(2, "TLS: connection failed: %s", text);
}

// One TLS step (read, write, handshake) that retries once after taking new input.
// Returns the step's result (> 0 done) or the SSL error code.
template <typename Step>
int TlsStep(Sock& s, Step step, int* pErr) {
    for (int round = 0; round < 2; ++round) {
        // SSL_get_error looks at the thread's error queue, so an old entry from another connection
        // would make this step look failed.
        ERR_clear_error();
        int r = step();
        int e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, r);
        // Handshake replies and alerts can be produced even by a read or a failed step, so the
        // output is sent before the result is judged. The peer may be waiting for it.
        FlushTlsOut(s);
        if (e == SSL_ERROR_WANT_READ && round == 0 && PumpTlsIn(s) > 0) continue;
        *pErr = e;
        // Waiting for data and a close_notify (ZERO_RETURN) are normal outcomes; other error codes
        // end the connection.
        if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE &&
            e != SSL_ERROR_ZERO_RETURN)
            TlsFailed(s);
        ERR_clear_error();
        return r;
    }
    return 0;
}

RTS_I32 TlsRecv(Sock& s, void* buf, RTS_I32 len, RTS_RESULT* pRes) {
    if (s.tlsFailed) return SetRes(pRes, ERR_FAILED), 0;
    int e = SSL_ERROR_NONE;
    int r = TlsStep(s, [&] { return SSL_read(s.ssl, buf, len); }, &e);
    if (r > 0) return SetRes(pRes, ERR_OK), r;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        // OpenSSL wants more input but none can come after an end of file or an error.
        // ERR_WOULD_BLOCK would leave the caller waiting for good.
        if (s.peerEof || s.ioError) return SetRes(pRes, ERR_FAILED), 0;
        return SetRes(pRes, ERR_WOULD_BLOCK), 0;
    }
    return SetRes(pRes, ERR_FAILED), 0;  // close_notify or error
}

// Flushes first, so that room made since the last call counts. An ERR_OK result means the bytes
// were encrypted and queued, not that they have reached the socket; what remains is flushed by
// later TLS calls, selects that ask for reading, or the linger list.
RTS_I32 TlsSend(Sock& s, const void* buf, RTS_I32 len, RTS_RESULT* pRes) {
    FlushTlsOut(s);
    if (s.tlsFailed || s.ioError) return SetRes(pRes, ERR_FAILED), 0;
    if (TlsOutPending(s) >= kTlsOutLimit) return SetRes(pRes, ERR_WOULD_BLOCK), 0;
    int e = SSL_ERROR_NONE;
    // A send may come before any recv, so the handshake is driven from here too. Until it
    // completes, no plaintext is taken and the caller has to try again.
    if (!SSL_is_init_finished(s.ssl)) {
        int r = TlsStep(s, [&] { return SSL_do_handshake(s.ssl); }, &e);
        if (r != 1) {
            if (e == SSL_ERROR_WANT_READ && !s.peerEof && !s.ioError) return SetRes(pRes, ERR_WOULD_BLOCK), 0;
            return SetRes(pRes, ERR_FAILED), 0;
        }
    }
    // Limits how far the queue can pass kTlsOutLimit: with 65535 bytes pending, a send of 100000
    // still takes at most 16384. The caller sees the shorter count and sends the rest itself.
    int n = std::min(len, kTlsWriteChunk);
    int r = TlsStep(s, [&] { return SSL_write(s.ssl, buf, n); }, &e);
    if (r > 0) return SetRes(pRes, ERR_OK), r;
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && !s.peerEof && !s.ioError)
        return SetRes(pRes, ERR_WOULD_BLOCK), 0;
    return SetRes(pRes, ERR_FAILED), 0;
}

// Readable without waiting: plaintext or a close inside the TLS layer.
bool TlsReadyNow(Sock& s) {
    FlushTlsOut(s);
    if (s.tlsFailed || s.peerEof || s.ioError) return true;
    if (SSL_pending(s.ssl) > 0) return true;
    // Nothing is buffered in OpenSSL or rbio, so only new bytes on the descriptor can make the
    // socket readable, and poll reports those.
    if (!SSL_has_pending(s.ssl) && BIO_ctrl_pending(s.rbio) == 0) return false;
    char c;
    ERR_clear_error();
    // Buffered bytes may be half a record or carry no plaintext. Peeking makes OpenSSL process
    // them without consuming data, so the byte is still there for recv.
    int r = SSL_peek(s.ssl, &c, 1);
    int e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, r);
    FlushTlsOut(s);
    if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_ZERO_RETURN)
        TlsFailed(s);
    ERR_clear_error();
    return e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
}

// Sets up the server side of a connection over two memory BIOs. No handshake bytes are exchanged
// yet; later TLS steps do that. On failure ssl may stay set, and the Sock destructor frees it.
bool StartTls(Sock& s, SSL_CTX* ctx) {
    s.ssl = SSL_new(ctx);
    if (!s.ssl) return false;
    s.rbio = BIO_new(BIO_s_mem());
    s.wbio = BIO_new(BIO_s_mem());
    if (!s.rbio || !s.wbio) {
        BIO_free(s.rbio);
        BIO_free(s.wbio);
        s.rbio = s.wbio = nullptr;
        return false;
    }
    // Makes an empty input buffer mean "try again", so OpenSSL reports WANT_READ. Read as an end
    // of file, it would break the connection whenever the peer is slow.
    BIO_set_mem_eof_return(s.rbio, -1);
    // From here ssl owns both BIOs; rbio and wbio remain as plain pointers for pumping and
    // draining.
    SSL_set_bio(s.ssl, s.rbio, s.wbio);
    SSL_set_accept_state(s.ssl);
    return true;
}

// ---- Operations of the socket interface

int NewOsSocket() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
}

// Checks the block for the class, makes the OS socket and puts it in the table. A plain socket may
// come without a block and then gets the default; a TLS socket needs one with mode 2 and a
// context. Early returns let the Sock destructor release whatever was already acquired.
RTS_HANDLE OpCreate(RTS_INSTANCE*, RTS_UI32 classId, const void* pBlock, RTS_RESULT* pRes) {
    std::call_once(g_faultsLoaded, LoadFaultSettings);
    auto sock = std::make_shared<Sock>();
    sock->classId = classId;
    if (classId == CLASSID_CSysSocket2) {
        SOCKET_CREATE_PLAIN def = {1, 2, 1, 0};
        const auto* b = pBlock ? static_cast<const SOCKET_CREATE_PLAIN*>(pBlock) : &def;
        if (b->family != 1 || b->type != 2 || b->protocol != 1) return SetRes(pRes, ERR_PARAMETER), RTS_INVALID_HANDLE;
    } else if (classId == CLASSID_CCmpTls) {
        const auto* b = static_cast<const SOCKET_CREATE_TLS*>(pBlock);
        if (!b || b->mode != 2) return SetRes(pRes, ERR_PARAMETER), RTS_INVALID_HANDLE;
        // The reference obtained here belongs to the Sock, whose destructor frees it. ssl stays
        // null: the context is used by connections accepted from this socket.
        sock->ctx = TlsContextAcquire(b->hTlsContext);
        if (!sock->ctx) return SetRes(pRes, ERR_PARAMETER), RTS_INVALID_HANDLE;
    } else {
        return SetRes(pRes, ERR_PARAMETER), RTS_INVALID_HANDLE;
    }
    sock->fd = NewOsSocket();
    if (sock->fd < 0) return SetRes(pRes, ERR_FAILED), RTS_INVALID_HANDLE;
    RTS_HANDLE h = Insert(std::move(sock));
    SetRes(pRes, h == RTS_INVALID_HANDLE ? ERR_NOMEMORY : ERR_OK);
    return h;
}

// The handle is dead as soon as Remove returns, so a second close gives ERR_PARAMETER even while
// ciphertext is still being flushed.
RTS_RESULT OpClose(RTS_HANDLE hOs) {
    SockPtr s = Remove(hOs);
    if (!s) return ERR_PARAMETER;
    KeepForFlush(s);
    return ERR_OK;
}

// Block {on, retry count, 0, idle time ms, 0, interval ms, 0}; Linux takes the times in whole seconds.
RTS_RESULT KeepAliveBlock(int fd, const RTS_UI32* w) {
    int on = w[0] ? 1 : 0;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return ERR_FAILED;
    if (!on) return ERR_OK;
    int cnt = static_cast<int>(w[1]);
    // Rounds up so that a short time doesn't become 0: 1500 ms gives 2 s and 1 ms gives 1 s. A
    // true 0 stays 0 and leaves the system's value in place.
    int idle = static_cast<int>((w[3] + 999) / 1000);      // ms to s
    int intvl = static_cast<int>((w[5] + 999) / 1000);
    if (cnt > 0 && setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt) != 0) return ERR_FAILED;
    if (idle > 0 && setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) return ERR_FAILED;
    if (intvl > 0 && setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) != 0) return ERR_FAILED;
    return ERR_OK;  // word 2 stays 0: the retry count is supported
}

RTS_RESULT OpSetOption(RTS_HANDLE hOs, RTS_I32 level, RTS_I32 option, const void* pValue, RTS_I32 len) {
    SockPtr s = Lookup(hOs);
    if (!s || !pValue || level != SOCKET_SOL) return ERR_PARAMETER;
    // The faults are copied before the socket's mutex is taken, so the settings are not read under
    // it.
    Faults f = CurrentFaults();
    std::lock_guard<std::mutex> g(s->m);
    int v = 0;
    if (len == 4) std::memcpy(&v, pValue, 4);
    switch (option) {
        case SOCKET_SO_REUSEADDR:
            if (len != 4) return ERR_PARAMETER;
            return setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &v, sizeof v) == 0 ? ERR_OK : ERR_FAILED;
        case SOCKET_SO_KEEPALIVE:
            if (f.failKeepAlive) return f.failKeepAlive;
            // The length selects the form: 4 bytes are a plain on/off value, while the full block
            // also carries the count and times.
            if (len == 4) return setsockopt(s->fd, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v) == 0 ? ERR_OK : ERR_FAILED;
            if (len != SOCKET_KEEPALIVE_BLOCK_WORDS * 4) return ERR_PARAMETER;
            {
                RTS_UI32 w[SOCKET_KEEPALIVE_BLOCK_WORDS];
                std::memcpy(w, pValue, sizeof w);
                return KeepAliveBlock(s->fd, w);
            }
        case SOCKET_SO_SNDBUF:
            if (f.failSendBuffer) return f.failSendBuffer;
            if (len != 4 || v < 0) return ERR_PARAMETER;
            return setsockopt(s->fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v) == 0 ? ERR_OK : ERR_FAILED;
        default:
            return ERR_NOT_SUPPORTED;
    }
}

RTS_RESULT OpGetOption(RTS_HANDLE hOs, RTS_I32 level, RTS_I32 option, void* pValue, RTS_I32* pLen) {
    SockPtr s = Lookup(hOs);
    if (!s || !pValue || !pLen || level != SOCKET_SOL) return ERR_PARAMETER;
    if (*pLen < 4) return ERR_BUFFERSIZE;
    std::lock_guard<std::mutex> g(s->m);
    int name;
    switch (option) {
        case SOCKET_SO_ERROR: name = SO_ERROR; break;
        case SOCKET_SO_SNDBUF: name = SO_SNDBUF; break;
        case SOCKET_SO_REUSEADDR: name = SO_REUSEADDR; break;
        case SOCKET_SO_KEEPALIVE: name = SO_KEEPALIVE; break;
        default: return ERR_NOT_SUPPORTED;
    }
    int v = 0;
    socklen_t l = sizeof v;
    if (getsockopt(s->fd, SOL_SOCKET, name, &v, &l) != 0) return ERR_FAILED;
    // The TLS code meets send and receive errors itself, so the OS may have none left to report.
    // The stored flags stand in for it: EPIPE for an I/O error, which wins if both are set, and
    // EPROTO for a TLS failure.
    if (option == SOCKET_SO_ERROR && v == 0 && (s->ioError || s->tlsFailed)) v = s->ioError ? EPIPE : EPROTO;
    std::memcpy(pValue, &v, 4);
    *pLen = 4;
    return ERR_OK;
}

// Where a bind to every address goes, as a controller's network configuration would have it:
// [SysSock] BindAddress, else the web server's [CmpWebServer] BindAddress, else every address.
bool WildcardBindAddress(in_addr* pAddr, std::string* pText) {
    *pText = host::SettingsGet("SysSock", "BindAddress", host::SettingsGet("CmpWebServer", "BindAddress", "0.0.0.0"));
    if (inet_pton(AF_INET, pText->c_str(), pAddr) == 1) return true;
    host::LogHost(LOG_ERROR, "SysSock: BindAddress %s is not an IPv4 address: the bind fails.", pText->c_str());
    return false;
}

// A specific address is used as given; INADDR_ANY is replaced by the configured one. Port and
// address are in network byte order on both sides and are copied without conversion.
RTS_RESULT OpBind(RTS_HANDLE hOs, const SOCKADDRESS* pAddr, RTS_I32 addrLen) {
    SockPtr s = Lookup(hOs);
    if (!s || !pAddr || addrLen != static_cast<RTS_I32>(sizeof(SOCKADDRESS)) || pAddr->sin_family != SOCKET_AF_INET)
        return ERR_PARAMETER;
    Faults f = CurrentFaults();
    if (f.failBind) return f.failBind;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = pAddr->sin_port;
    a.sin_addr.s_addr = pAddr->sin_addr;
    std::string wildcard;
    if (pAddr->sin_addr == htonl(INADDR_ANY) && !WildcardBindAddress(&a.sin_addr, &wildcard)) return ERR_PARAMETER;
    std::lock_guard<std::mutex> g(s->m);
    if (::bind(s->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ERR_FAILED;
    socklen_t l = sizeof a;
    // wildcard is filled only for a bind to every address, so other binds are not logged. The port
    // is read back because a request for port 0 gets its number from the system.
    if (!wildcard.empty() && getsockname(s->fd, reinterpret_cast<sockaddr*>(&a), &l) == 0)
        host::LogHost(LOG_INFO, "SysSock: port %u bound to %s.", static_cast<unsigned>(ntohs(a.sin_port)),
                      wildcard.c_str());
    return ERR_OK;
}

RTS_RESULT OpListen(RTS_HANDLE hOs, RTS_I32 backlog) {
    SockPtr s = Lookup(hOs);
    if (!s) return ERR_PARAMETER;
    Faults f = CurrentFaults();
    if (f.failListen) return f.failListen;
    std::lock_guard<std::mutex> g(s->m);
    // A backlog of 0 or less asks for the system maximum.
    return ::listen(s->fd, backlog > 0 ? backlog : SOMAXCONN) == 0 ? ERR_OK : ERR_FAILED;
}

void FillAddress(const sockaddr_in& peer, SOCKADDRESS* pAddr, RTS_I32* pLen) {
    // A missing or short buffer just leaves the address out; the accepted connection is still
    // returned to the caller.
    if (!pAddr || !pLen || *pLen < static_cast<RTS_I32>(sizeof(SOCKADDRESS))) return;
    std::memset(pAddr, 0, sizeof *pAddr);
    pAddr->sin_family = SOCKET_AF_INET;
    pAddr->sin_port = peer.sin_port;
    pAddr->sin_addr = PeerAddressRewrite(peer.sin_addr.s_addr);
    *pLen = sizeof(SOCKADDRESS);
}

// Takes one waiting connection from the listener. classId, not the listener's own class, decides
// whether it becomes TLS, and TLS needs a listener that has a context.
RTS_HANDLE OpAccept(ISysSocket2*, RTS_UI32 classId, RTS_HANDLE hOsListener, SOCKADDRESS* pAddr, RTS_I32* pAddrLen,
                    RTS_RESULT* pRes) {
    SockPtr l = Lookup(hOsListener);
    if (!l || (classId != CLASSID_CSysSocket2 && classId != CLASSID_CCmpTls))
        return SetRes(pRes, ERR_PARAMETER), RTS_INVALID_HANDLE;
    Faults f = CurrentFaults();
    if (f.failAccept) return SetRes(pRes, f.failAccept), RTS_INVALID_HANDLE;
    auto sock = std::make_shared<Sock>();
    sock->classId = classId;
    sockaddr_in peer{};
    {
        std::lock_guard<std::mutex> g(l->m);
        if (classId == CLASSID_CCmpTls) {
            if (!l->ctx) return SetRes(pRes, ERR_PARAMETER), RTS_INVALID_HANDLE;
            // The new connection gets its own context reference while the listener is locked, so
            // it can outlive the listener.
            SSL_CTX_up_ref(l->ctx);
            sock->ctx = l->ctx;
        }
        socklen_t len = sizeof peer;
        do {
            sock->fd = ::accept4(l->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        } while (sock->fd < 0 && errno == EINTR);
    }
    if (sock->fd < 0) {
        // ECONNABORTED means that a waiting client gave up before it was accepted. The listener
        // still works, so this counts as nothing to accept.
        bool again = errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED;
        return SetRes(pRes, again ? ERR_WOULD_BLOCK : ERR_FAILED), RTS_INVALID_HANDLE;
    }
    if (sock->ctx && !StartTls(*sock, sock->ctx)) return SetRes(pRes, ERR_NOMEMORY), RTS_INVALID_HANDLE;
    // Taken after the connection is set up, so a failed or empty accept doesn't use up the cap.
    sock->sendCap = g_nextSendCap.exchange(0);
    RTS_HANDLE h = Insert(std::move(sock));
    if (h == RTS_INVALID_HANDLE) return SetRes(pRes, ERR_NOMEMORY), h;
    FillAddress(peer, pAddr, pAddrLen);
    SetRes(pRes, ERR_OK);
    return h;
}

// One socket of a select, merged over the three sets. Its shared pointer keeps the descriptor from
// being closed, and its number reused, while poll runs.
struct PollItem {
    RTS_HANDLE h;
    SockPtr sock;
    bool wantR = false, wantW = false, wantE = false;
    bool readyR = false, readyW = false, readyE = false;
    bool readNow = false;
};

// Adds one set to items, with which as 0 for read, 1 for write and 2 for error. A handle in
// several sets gets one item with several wants. A null set is fine; an oversized set or one stale
// handle fails the whole select.
bool CollectSet(SOCKET_FD_SET* set, int which, std::vector<PollItem>* items) {
    if (!set) return true;
    if (set->fd_count > SOCKET_FD_SETSIZE) return false;
    for (RTS_UI32 i = 0; i < set->fd_count; ++i) {
        RTS_HANDLE h = set->fd_array[i];
        auto it = std::find_if(items->begin(), items->end(), [h](const PollItem& p) { return p.h == h; });
        if (it == items->end()) {
            PollItem p;
            p.h = h;
            p.sock = Lookup(h);
            if (!p.sock) return false;
            items->push_back(std::move(p));
            it = items->end() - 1;
        }
        (which == 0 ? it->wantR : which == 1 ? it->wantW : it->wantE) = true;
    }
    return true;
}

// Compacts the set in place to its ready handles: {A, B, C} with A and C ready becomes {A, C} with
// a count of 2. Writing at n is fine because n never passes i. The search result is used
// unchecked, so CollectSet must have taken in this same set before.
RTS_I32 KeepReady(SOCKET_FD_SET* set, int which, const std::vector<PollItem>& items) {
    if (!set) return 0;
    RTS_UI32 n = 0;
    for (RTS_UI32 i = 0; i < set->fd_count; ++i) {
        RTS_HANDLE h = set->fd_array[i];
        auto it = std::find_if(items.begin(), items.end(), [h](const PollItem& p) { return p.h == h; });
        bool ready = which == 0 ? it->readyR : which == 1 ? it->readyW : it->readyE;
        if (ready) set->fd_array[n++] = h;
    }
    set->fd_count = n;
    return static_cast<RTS_I32>(n);
}

// Null gives -1, which makes poll wait without limit. Parts of a millisecond are cut off, so 1 s
// and 500999 us give 1500; negative times become 0, and very long ones are held to the int range.
int TimeoutMs(const SOCKET_TIMEOUT* to) {
    if (!to) return -1;
    long long ms = static_cast<long long>(to->tv_sec) * 1000 + to->tv_usec / 1000;
    return static_cast<int>(std::clamp(ms, 0LL, 0x7FFFFFFFLL));
}

// Collects the sets, asks the TLS layer what is ready already, polls the descriptors and rewrites
// the sets to the ready handles. Readable on a TLS socket may mean just handshake bytes, so the
// next recv can still give ERR_WOULD_BLOCK. With no sockets and a timeout it works as a sleep.
RTS_RESULT OpSelect(RTS_HANDLE, RTS_I32, SOCKET_FD_SET* pRead, SOCKET_FD_SET* pWrite, SOCKET_FD_SET* pError,
                    const SOCKET_TIMEOUT* pTimeout, RTS_I32* pReady) {
    ServiceLinger();
    Faults f = CurrentFaults();
    if (f.failSelect) return f.failSelect;
    std::vector<PollItem> items;
    if (!CollectSet(pRead, 0, &items) || !CollectSet(pWrite, 1, &items) || !CollectSet(pError, 2, &items))
        return ERR_PARAMETER;
    if (items.empty() && !pTimeout) return ERR_PARAMETER;  // would wait for ever
    std::vector<pollfd> fds;
    bool anyNow = false;
    for (PollItem& p : items) {
        // Locked for the check alone. Holding the mutex through poll would block sends and
        // receives on the socket for the whole wait.
        std::lock_guard<std::mutex> g(p.sock->m);
        if (p.wantR && p.sock->ssl) p.readNow = TlsReadyNow(*p.sock);
        anyNow = anyNow || p.readNow;
        short ev = (p.wantR ? POLLIN : 0) | (p.wantW ? POLLOUT : 0);
        fds.push_back(pollfd{p.sock->fd, ev, 0});
    }
    int r;
    do {
        // If a TLS socket is ready by itself, poll must not wait; it still runs with timeout 0 to
        // get the state of the others.
        r = ::poll(fds.data(), fds.size(), anyNow ? 0 : TimeoutMs(pTimeout));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return ERR_FAILED;
    for (size_t i = 0; i < items.size(); ++i) {
        PollItem& p = items[i];
        short re = fds[i].revents;
        // Hang-ups and errors count as readable, and below as writable, so that the caller makes
        // the call that returns the failure.
        p.readyR = p.wantR && (p.readNow || (re & (POLLIN | POLLHUP | POLLERR)));
        bool roomOut = true;
        if (p.sock->ssl) {
            std::lock_guard<std::mutex> g(p.sock->m);
            // Uses the same limit as TlsSend. Without it, select would report a socket writable
            // whose next send is refused for a full queue.
            roomOut = TlsOutPending(*p.sock) < kTlsOutLimit;
        }
        p.readyW = p.wantW && roomOut && (re & (POLLOUT | POLLERR | POLLHUP));
        p.readyE = p.wantE && (re & POLLERR);
    }
    // A handle is counted once per set, so a socket both readable and writable adds 2.
    RTS_I32 n = KeepReady(pRead, 0, items) + KeepReady(pWrite, 1, items) + KeepReady(pError, 2, items);
    if (pReady) *pReady = n;
    return n > 0 ? ERR_OK : ERR_TIMEOUT;
}

RTS_RESULT OpShutdown(RTS_HANDLE hOs, RTS_I32 how) {
    SockPtr s = Lookup(hOs);
    if (!s || how < 0 || how > 2) return ERR_PARAMETER;
    std::lock_guard<std::mutex> g(s->m);
    // A close_notify is sent only when the write side closes, and only after a completed handshake
    // on a connection that hasn't failed.
    if (s->ssl && how != 0 && SSL_is_init_finished(s->ssl) && !s->tlsFailed) {
        ERR_clear_error();
        SSL_shutdown(s->ssl);  // queues close_notify
        ERR_clear_error();
        FlushTlsOut(*s);
    }
    static const int kHow[] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
    if (s->ssl && TlsOutPending(*s) > 0 && !s->ioError) {
        // Reported as done although it is still to come: FlushTlsOut makes the OS call when the
        // queue is empty.
        s->pendingShutdown = kHow[how];  // after the queued ciphertext
        return ERR_OK;
    }
    return ::shutdown(s->fd, kHow[how]) == 0 ? ERR_OK : ERR_FAILED;
}

// Sockets stay non-blocking: FIONBIO 1 confirms it, 0 is refused.
RTS_RESULT OpIoctl(RTS_HANDLE hOs, RTS_I32 cmd, RTS_I32* pParam) {
    SockPtr s = Lookup(hOs);
    if (!s || !pParam) return ERR_PARAMETER;
    // Receives, sends and accepts run under the socket's mutex, so a blocking descriptor would let
    // one waiting call lock out the others.
    if (cmd != SOCKET_FIONBIO || *pParam == 0) return ERR_NOT_SUPPORTED;
    std::lock_guard<std::mutex> g(s->m);
    int fl = fcntl(s->fd, F_GETFL);
    return fl >= 0 && fcntl(s->fd, F_SETFL, fl | O_NONBLOCK) == 0 ? ERR_OK : ERR_FAILED;
}

RTS_I32 OpFdIsSet(RTS_HANDLE hOs, SOCKET_FD_SET* pSet) {
    if (!pSet) return 0;
    // The count comes from the caller, so it is held to the array size before reading.
    RTS_UI32 n = std::min<RTS_UI32>(pSet->fd_count, SOCKET_FD_SETSIZE);
    for (RTS_UI32 i = 0; i < n; ++i)
        if (pSet->fd_array[i] == hOs) return 1;
    return 0;
}

RTS_RESULT OpFdAdd(RTS_HANDLE hOs, SOCKET_FD_SET* pSet) {
    if (!pSet || !RTS_HANDLE_VALID(hOs) || pSet->fd_count > SOCKET_FD_SETSIZE) return ERR_PARAMETER;
    // Tested before the size, so adding a handle that is already in a full set still succeeds.
    if (OpFdIsSet(hOs, pSet)) return ERR_OK;
    if (pSet->fd_count == SOCKET_FD_SETSIZE) return ERR_BUFFERSIZE;
    pSet->fd_array[pSet->fd_count++] = hOs;
    return ERR_OK;
}

RTS_I32 PlainRecv(Sock& s, void* buf, RTS_I32 len, RTS_RESULT* pRes) {
    for (;;) {
        ssize_t n = ::recv(s.fd, buf, static_cast<size_t>(len), 0);
        if (n > 0) return SetRes(pRes, ERR_OK), static_cast<RTS_I32>(n);
        // OpRecv refuses lengths of 0 or less, so 0 here does mean a close. The caller tells it
        // from ERR_WOULD_BLOCK by the result, as both return 0 bytes.
        if (n == 0) return SetRes(pRes, ERR_FAILED), 0;  // orderly close by the peer
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return SetRes(pRes, ERR_WOULD_BLOCK), 0;
        return SetRes(pRes, ERR_FAILED), 0;
    }
}

RTS_I32 OpRecv(RTS_HANDLE hOs, void* pBuffer, RTS_I32 len, RTS_I32, RTS_RESULT* pRes) {
    SockPtr s = Lookup(hOs);
    if (!s || !pBuffer || len <= 0) return SetRes(pRes, ERR_PARAMETER), 0;
    Faults f = CurrentFaults();
    std::lock_guard<std::mutex> g(s->m);
    // The one-time failure of this socket comes before the global FailRecv, and neither reads from
    // the socket, so waiting data is kept.
    if (s->failRecv) {
        RTS_RESULT r = s->failRecv;
        s->failRecv = 0;
        return SetRes(pRes, r), 0;
    }
    if (f.failRecv) return SetRes(pRes, f.failRecv), 0;
    return s->ssl ? TlsRecv(*s, pBuffer, len, pRes) : PlainRecv(*s, pBuffer, len, pRes);
}

RTS_I32 PlainSend(Sock& s, const void* buf, RTS_I32 len, RTS_RESULT* pRes) {
    for (;;) {
        ssize_t n = ::send(s.fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
        if (n > 0) return SetRes(pRes, ERR_OK), static_cast<RTS_I32>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return SetRes(pRes, ERR_WOULD_BLOCK), 0;
        return SetRes(pRes, ERR_FAILED), 0;
    }
}

// Applies the test limits in order (blocked sends, every n-th send, size cap) and then sends. It
// may take fewer bytes than asked, and the caller must send the rest. A length of 0 succeeds
// without counting as a send.
RTS_I32 OpSend(RTS_HANDLE hOs, const void* pBuffer, RTS_I32 len, RTS_I32, RTS_RESULT* pRes) {
    SockPtr s = Lookup(hOs);
    if (!s || (!pBuffer && len > 0) || len < 0) return SetRes(pRes, ERR_PARAMETER), 0;
    if (len == 0) return SetRes(pRes, ERR_OK), 0;
    Faults f = CurrentFaults();
    std::lock_guard<std::mutex> g(s->m);
    ++s->sendCount;
    if (s->blockSends > 0) {
        --s->blockSends;
        return SetRes(pRes, ERR_WOULD_BLOCK), 0;
    }
    // With SendBlockEvery 3, sends 3, 6 and 9 on this socket are refused. Sends refused through
    // blockSends are counted as well.
    if (f.sendBlockEvery > 0 && s->sendCount % static_cast<RTS_UI32>(f.sendBlockEvery) == 0)
        return SetRes(pRes, ERR_WOULD_BLOCK), 0;
    // The socket's own cap replaces the global one even when it is larger.
    RTS_I32 cap = s->sendCap > 0 ? s->sendCap : f.sendCap;
    if (cap > 0) len = std::min(len, cap);
    return s->ssl ? TlsSend(*s, pBuffer, len, pRes) : PlainSend(*s, pBuffer, len, pRes);
}

void* QueryInterface(RTS_INSTANCE* pInstance, RTS_UI32 itfId, RTS_RESULT* pRes) {
    if (!pInstance || itfId != ITFID_ISysSocket2) return SetRes(pRes, ERR_NOT_SUPPORTED), nullptr;
    SetRes(pRes, ERR_OK);
    // The returned table is part of the instance and becomes invalid when the instance is deleted.
    return &reinterpret_cast<SockInstance*>(pInstance)->itf;
}

// Builds and registers an instance without an OS socket. The create operation ignores its instance
// argument, so it doesn't fill in hOs; a handle stored there is closed when the instance is
// deleted.
SockInstance* NewInstance(RTS_UI32 classId) {
    auto* inst = new SockInstance{};
    inst->base.QueryInterface = QueryInterface;
    inst->base.classId = classId;
    inst->base.hOs = RTS_INVALID_HANDLE;
    ISysSocket2& i = inst->itf;
    i.pObject = &inst->base;
    i.create = OpCreate;
    i.close = OpClose;
    i.setOption = OpSetOption;
    i.getOption = OpGetOption;
    i.bind = OpBind;
    i.listen = OpListen;
    i.accept = OpAccept;
    i.pfUnused = nullptr;
    i.select = OpSelect;
    i.shutdown = OpShutdown;
    i.ioctl = OpIoctl;
    i.fdIsSet = OpFdIsSet;
    i.fdAdd = OpFdAdd;
    i.recv = OpRecv;
    i.send = OpSend;
    std::lock_guard<std::mutex> g(g_instLock);
    g_instances.insert(inst);
    return inst;
}

template <typename Fn>
bool WithSock(RTS_HANDLE h, Fn fn) {
    SockPtr s = Lookup(h);
    if (!s) return false;
    std::lock_guard<std::mutex> g(s->m);
    fn(*s);
    return true;
}

}  // namespace

// Returns a copy, so an operation works with one consistent set even if the faults change
// meanwhile.
Faults CurrentFaults() {
    std::call_once(g_faultsLoaded, LoadFaultSettings);
    std::lock_guard<std::mutex> g(g_faultLock);
    return g_faults;
}

void SetFaults(const Faults& faults) {
    // Forces the load from the settings first. Otherwise the first later use would load them and
    // overwrite the faults set here.
    std::call_once(g_faultsLoaded, LoadFaultSettings);
    std::lock_guard<std::mutex> g(g_faultLock);
    g_faults = faults;
}

Faults GetFaults() {
    return CurrentFaults();
}

void ResetFaults() {
    // Goes to default values, not back to the [NetTest] settings, which are loaded just once.
    SetFaults(Faults{});
}

void SetNextConnectionSendCap(RTS_I32 maxBytes) { g_nextSendCap = std::max(0, maxBytes); }

bool SetSendCap(RTS_HANDLE hOs, RTS_I32 maxBytes) {
    return WithSock(hOs, [&](Sock& s) { s.sendCap = std::max(0, maxBytes); });
}

bool BlockSends(RTS_HANDLE hOs, RTS_I32 n) {
    return WithSock(hOs, [&](Sock& s) { s.blockSends = std::max(0, n); });
}

bool FailNextRecv(RTS_HANDLE hOs, RTS_RESULT result) {
    return WithSock(hOs, [&](Sock& s) { s.failRecv = result; });
}

// Counts sockets that still have a handle; closed ones waiting in the linger list are not
// included.
size_t OpenSocketCount() {
    std::lock_guard<std::mutex> g(g_tableLock);
    return static_cast<size_t>(std::count_if(g_slots.begin(), g_slots.end(), [](const Slot& s) { return !!s.sock; }));
}

size_t InstanceCount() {
    std::lock_guard<std::mutex> g(g_instLock);
    return g_instances.size();
}

// Returns the port in host byte order, or 0 for a stale handle or a failed query.
uint16_t LocalPort(RTS_HANDLE hOs) {
    uint16_t port = 0;
    WithSock(hOs, [&](Sock& s) {
        sockaddr_in a{};
        socklen_t l = sizeof a;
        if (getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &l) == 0) port = ntohs(a.sin_port);
    });
    return port;
}

// Takes and returns network byte order. An empty or unparsable PeerAddress leaves the address as
// it is.
RTS_UI32 PeerAddressRewrite(RTS_UI32 addr) {
    Faults f = CurrentFaults();
    in_addr a{};
    if (!f.peerAddress.empty() && inet_pton(AF_INET, f.peerAddress.c_str(), &a) == 1) return a.s_addr;
    return addr;
}

// Takes ownership of fd at once: if this fails, the Sock destructor closes it, so the caller must
// not close it again.
RTS_HANDLE SockAdoptFd(int fd, RTS_RESULT* pResult) {
    auto sock = std::make_shared<Sock>();
    sock->classId = CLASSID_CSysSocket2;
    sock->fd = fd;
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return SetRes(pResult, ERR_FAILED), RTS_INVALID_HANDLE;
    sock->sendCap = g_nextSendCap.exchange(0);
    RTS_HANDLE h = Insert(std::move(sock));
    SetRes(pResult, h == RTS_INVALID_HANDLE ? ERR_NOMEMORY : ERR_OK);
    return h;
}

// The instance takes over hOs and closes it when deleted. The caller reaches the instance to
// delete through the interface's pObject.
ISysSocket2* SockInstanceForHandle(RTS_HANDLE hOs) {
    SockInstance* inst = NewInstance(CLASSID_CSysSocket2);
    inst->base.hOs = hOs;
    return &inst->itf;
}

}  // namespace net

void* SockCreateInstance(RTS_UI32 classId, RTS_RESULT* pResult) {
    if (classId != CLASSID_CSysSocket2 && classId != CLASSID_CCmpTls) {
        if (pResult) *pResult = ERR_PARAMETER;
        return nullptr;
    }
    if (pResult) *pResult = ERR_OK;
    // Returns the address of base, which is also that of the SockInstance; SockDeleteInstance
    // relies on this when it casts back.
    return &net::NewInstance(classId)->base;
}

// Also closes the instance's OS socket when the owner did not (a stale handle is ignored).
RTS_RESULT SockDeleteInstance(RTS_UI32 classId, void* pInstance) {
    auto* inst = static_cast<net::SockInstance*>(pInstance);
    {
        std::lock_guard<std::mutex> g(net::g_instLock);
        // Membership is tested before anything is read from the pointer, so a second delete gives
        // ERR_PARAMETER. The erase under the same lock lets just one of two racing deletes go on.
        if (!inst || !net::g_instances.count(inst)) return ERR_PARAMETER;
        if (classId != CLASSID_CSysSocket2 && classId != CLASSID_CCmpTls) return ERR_PARAMETER;
        net::g_instances.erase(inst);
    }
    net::CloseHandle(inst->base.hOs);
    delete inst;
    return ERR_OK;
}

// Clears instances first, then sockets that no instance owned, then the linger list. The lists are
// emptied under their locks and the contents released after, when the local vectors go.
void SockCloseAll() {
    std::vector<net::SockInstance*> insts;
    {
        std::lock_guard<std::mutex> g(net::g_instLock);
        insts.assign(net::g_instances.begin(), net::g_instances.end());
        net::g_instances.clear();
    }
    for (net::SockInstance* inst : insts) {
        net::CloseHandle(inst->base.hOs);
        delete inst;
    }
    std::vector<net::SockPtr> socks;
    {
        std::lock_guard<std::mutex> g(net::g_tableLock);
        for (size_t i = 0; i < net::g_slots.size(); ++i) {
            if (!net::g_slots[i].sock) continue;
            socks.push_back(std::move(net::g_slots[i].sock));
            // The generation is left as it is, so old handles stay stale when the slot is used
            // again.
            net::g_free.push_back(i);
        }
    }
    std::vector<net::Linger> lingering;
    {
        std::lock_guard<std::mutex> g(net::g_lingerLock);
        // Must come after the instances are closed, since CloseHandle may add entries. What is
        // still queued is given up here, not flushed again.
        lingering.swap(net::g_linger);
    }
    if ((!insts.empty() || !socks.empty()))
        host::LogHost(0x10, "SysSock: closed %zu socket instance(s) and %zu socket(s) left open at shutdown.",
                      insts.size(), socks.size());
}

}  // namespace host
