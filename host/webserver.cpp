// The runtime's web server: a minimal HTTP/1.1 acceptor on [CmpWebServer] WebServerPortNr (plain only).
// It reads one request up to the blank line (never beyond it), hands WebSocket upgrade requests to the
// handler of the first matching route (found by name through the component manager) as a class-309
// socket instance, and answers everything else itself ("HTTP/1.1 404 Not Found").
// A handed-over socket belongs to the handler: the web server never touches it again.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "host.h"
#include "net_internal.h"

namespace host {
namespace net {
namespace {

using Clock = std::chrono::steady_clock;

// A connection whose request head is not complete yet. The descriptor is a bare int, so whoever
// drops an entry must have closed it or handed it over before.
struct Pending {
    int fd = -1;
    std::string text;
    Clock::time_point deadline;
    RTS_UI32 peer = 0;
};

// Until the thread is joined, pending belongs to Run alone; port and cfg are set before the thread
// starts and only read afterwards.
struct Server {
    WebServerConfig cfg;
    int listenFd = -1;
    // A pipe: one byte written to wake[1] ends the poll in Run. Nobody reads the byte, as Run
    // returns on it.
    int wake[2] = {-1, -1};
    uint16_t port = 0;
    std::thread thread;
    std::vector<Pending> pending;
};

// Guards the pointer g_server, not the Server behind it, which Run uses without the lock.
std::mutex g_wsLock;
std::unique_ptr<Server> g_server;

bool StartsWithNoCase(const std::string& s, size_t pos, const char* prefix) {
    size_t n = std::strlen(prefix);
    return s.size() >= pos + n && strncasecmp(s.c_str() + pos, prefix, n) == 0;
}

// Value of a header field (without the optional white space), "" when absent.
std::string HeaderValue(const std::string& req, const char* name) {
    // Starting at the first line end skips the request line; an empty line ends the search.
    size_t pos = req.find("\r\n");
    while (pos != std::string::npos && pos + 2 < req.size()) {
        size_t line = pos + 2;
        size_t end = req.find("\r\n", line);
        if (end == std::string::npos || end == line) break;
        size_t n = std::strlen(name);
        // The colon must follow at once, so "Upgrade" does not match "Upgrade-Insecure-Requests".
        if (StartsWithNoCase(req, line, name) && req[line + n] == ':') {
            size_t b = line + n + 1, e = end;
            while (b < e && (req[b] == ' ' || req[b] == '\t')) ++b;
            while (e > b && (req[e - 1] == ' ' || req[e - 1] == '\t')) --e;
            return req.substr(b, e - b);
        }
        pos = end;
    }
    return "";
}

// A plain substring search: a list such as "h2c, WebSocket" matches too.
bool ContainsNoCase(const std::string& s, const char* word) {
    size_t n = std::strlen(word);
    for (size_t i = 0; i + n <= s.size(); ++i)
        if (strncasecmp(s.c_str() + i, word, n) == 0) return true;
    return false;
}

// Answers and closes the descriptor, so the caller must not use it afterwards.
void Reply(int fd, const char* status) {
    std::string r = std::string("HTTP/1.1 ") + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // Closing a socket with unread input makes TCP send a reset, which can cost the client the
    // answer. What has already arrived is therefore read away, without waiting for more.
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    ::close(fd);
}

std::string PeerText(RTS_UI32 addr) {
    in_addr a{};
    a.s_addr = PeerAddressRewrite(addr);
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// The path as the log shows it: up to a quoted endpoint (its closing apostrophe included), or without one
// its first segment; the rest (an OPC UA upgrade's user and password, a query) is written as "***".
std::string LoggedPath(const std::string& path) {
    size_t open = path.find('\'');
    size_t keep = open == std::string::npos ? path.find_first_of("/?", 1) : path.find('\'', open + 1);
    if (open != std::string::npos) keep = keep == std::string::npos ? open + 1 : keep + 1;
    if (keep >= path.size()) return path;
    char next = path[keep];
    return path.substr(0, keep) + (next == '/' || next == '?' ? std::string(1, next) : "") + "***";
}

// Handler name for an upgrade of this path, "" when none.
std::string Route(const WebServerConfig& cfg, const std::string& path) {
    // The first matching prefix wins, so a longer prefix has to stand before a shorter one that
    // covers it. "/ws" also matches "/wsx".
    for (const auto& r : cfg.routes)
        if (path.compare(0, r.first.size(), r.first) == 0) return r.second;
    return cfg.defaultHandler;
}

// Settles p.fd on every way out: answered and closed, closed after a failed adoption, or owned by
// the new socket. Run therefore never keeps an entry that went through here.
void Dispatch(const WebServerConfig& cfg, Pending& p) {
    const std::string& req = p.text;
    size_t sp1 = req.find(' ');
    size_t eol = req.find("\r\n");
    size_t sp2 = sp1 == std::string::npos ? sp1 : req.find(' ', sp1 + 1);
    // Both spaces must lie in the request line with a path between them: "GET / HTTP/1.1" has them
    // at 3 and 5. A NUL is refused because the handler gets the request as a C string, which would
    // end there.
    if (sp1 == std::string::npos || sp2 == std::string::npos || sp2 > eol || sp2 == sp1 + 1 ||
        req.find('\0') != std::string::npos)
        return Reply(p.fd, "400 Bad Request");
    std::string method = req.substr(0, sp1);
    std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    bool upgrade = method == "GET" && ContainsNoCase(HeaderValue(req, "Upgrade"), "websocket");
    std::string name = upgrade ? Route(cfg, path) : "";
    void* fn = name.empty() ? nullptr : host::CmFindApi(name.c_str(), false);
    if (!fn) return Reply(p.fd, "404 Not Found");

    RTS_RESULT res = ERR_OK;
    // From a successful adoption on, the descriptor must not be closed here.
    RTS_HANDLE hOs = SockAdoptFd(p.fd, &res);
    if (hOs == RTS_INVALID_HANDLE) {
        ::close(p.fd);
        return;
    }
    std::string peer = PeerText(p.peer);
    host::LogHost(0x10, "WebServer: request for %s from %s handed to %s.", LoggedPath(path).c_str(), peer.c_str(),
                  name.c_str());
    // Points into p.text, so the header is valid only during the handler's call. The handler runs
    // on the server's thread: until it returns, no other connection is read or accepted.
    WebServerRequestHeader header{req.c_str()};
    WebServerRequest request{};
    request.hSocket = SockInstanceForHandle(hOs);
    request.pHeader = &header;
    // The request was zeroed and the last byte is never written, so the text stays terminated.
    std::strncpy(request.peerAddress, peer.c_str(), sizeof request.peerAddress - 1);
    reinterpret_cast<PF_WEBSERVER_HANDLER>(fn)(&request, nullptr, nullptr, nullptr);
}

enum class ReadState { More, Complete, Closed, TooLarge };

// Takes what is there, but never a byte past the blank line.
ReadState ReadMore(const WebServerConfig& cfg, Pending& p) {
    // Peeks first, finds where the head ends, then takes exactly that many bytes. What follows the
    // blank line stays in the socket for the handler.
    char buf[4096];
    ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_PEEK);
    if (n == 0) return ReadState::Closed;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? ReadState::More : ReadState::Closed;
    size_t old = p.text.size();
    std::string all = p.text + std::string(buf, static_cast<size_t>(n));
    // The blank line may be split over two reads, so the search starts three bytes back. With 20
    // bytes held that end in "\r\n\r" and a "\n" arriving, it is found at 17 and take is 17 + 4 -
    // 20 = 1.
    size_t at = all.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
    size_t take = at == std::string::npos ? static_cast<size_t>(n) : at + 4 - old;
    // The blank line counts towards the limit; a head of exactly maxRequestSize bytes still
    // passes.
    if (old + take > static_cast<size_t>(cfg.maxRequestSize)) return ReadState::TooLarge;
    ssize_t got = ::recv(p.fd, buf, take, 0);
    if (got != static_cast<ssize_t>(take)) return ReadState::Closed;
    p.text.append(buf, take);
    return at == std::string::npos ? ReadState::More : ReadState::Complete;
}

void AcceptAll(Server& s) {
    for (;;) {
        sockaddr_in a{};
        socklen_t l = sizeof a;
        // Non-blocking, because one thread serves all connections and a recv must not hold it up.
        int fd = ::accept4(s.listenFd, reinterpret_cast<sockaddr*>(&a), &l, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // With the table full, a new connection is answered at once instead of waiting in the
        // backlog.
        if (static_cast<int32_t>(s.pending.size()) >= s.cfg.maxPending) {
            Reply(fd, "503 Service Unavailable");
            continue;
        }
        Pending p;
        p.fd = fd;
        p.peer = a.sin_addr.s_addr;
        // Runs from the accept and is not extended by arriving bytes, so a slow sender gets no
        // more time.
        p.deadline = Clock::now() + std::chrono::milliseconds(s.cfg.requestTimeoutMs);
        s.pending.push_back(std::move(p));
    }
}

// Time to the earliest deadline, or -1 (no limit) with nothing pending. The cast cuts fractions:
// 4.7 ms left becomes 4, and the added 1 makes poll wake after the deadline instead of just before
// it.
int PollTimeout(const Server& s) {
    if (s.pending.empty()) return -1;
    auto first = s.pending.front().deadline;
    for (const Pending& p : s.pending) first = std::min(first, p.deadline);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, ms) + 1);
}

void Run(Server* s) {
    for (;;) {
        // Entry 0 is the wake pipe, 1 the listener, and i + 2 belongs to pending[i].
        std::vector<pollfd> fds = {{s->wake[0], POLLIN, 0}, {s->listenFd, POLLIN, 0}};
        for (const Pending& p : s->pending) fds.push_back({p.fd, POLLIN, 0});
        int r = ::poll(fds.data(), fds.size(), PollTimeout(*s));
        if (r < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        std::vector<Pending> keep;
        auto now = Clock::now();
        for (size_t i = 0; i < s->pending.size(); ++i) {
            Pending& p = s->pending[i];
            // Without an event the entry counts as More, so that its deadline is still checked
            // below. A request completed in this pass is served even if its deadline has just
            // passed.
            ReadState st = fds[i + 2].revents ? ReadMore(s->cfg, p) : ReadState::More;
            if (st == ReadState::Complete) {
                Dispatch(s->cfg, p);
            } else if (st == ReadState::TooLarge) {
                Reply(p.fd, "431 Request Header Fields Too Large");
            } else if (st == ReadState::Closed) {
                ::close(p.fd);
            } else if (now >= p.deadline) {
                Reply(p.fd, "408 Request Timeout");
            } else {
                keep.push_back(std::move(p));
            }
        }
        s->pending = std::move(keep);
        // Accepting comes last: new entries would have no place in fds, and the slots freed in
        // this pass already count against maxPending.
        if (fds[1].revents) AcceptAll(*s);
    }
}

// Only for a server whose thread was never started or has been joined. Descriptors still at -1 are
// skipped, so a half-opened server can be released too.
void Release(Server& s) {
    for (Pending& p : s.pending) ::close(p.fd);
    s.pending.clear();
    if (s.listenFd >= 0) ::close(s.listenFd);
    for (int& fd : s.wake)
        if (fd >= 0) ::close(fd), fd = -1;
    s.listenFd = -1;
}

// On failure, what was opened stays in s; the caller has to release it.
bool OpenListener(Server& s, std::string* error) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.cfg.port));
    // Takes a dotted IPv4 address only; a host name is refused.
    if (inet_pton(AF_INET, s.cfg.bindAddress.c_str(), &a.sin_addr) != 1) {
        if (error) *error = "WebServer: bad BindAddress " + s.cfg.bindAddress;
        return false;
    }
    s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    if (s.listenFd < 0 || setsockopt(s.listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(s.listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.listenFd, 64) != 0) {
        if (error)
            *error = "WebServer: cannot listen on port " + std::to_string(s.cfg.port) + ": " + std::strerror(errno);
        return false;
    }
    socklen_t l = sizeof a;
    // With port 0 the system picks a free one, so the real port is read back.
    getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&a), &l);
    s.port = ntohs(a.sin_port);
    return pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) == 0;
}

}  // namespace

WebServerConfig WebServerConfigFromSettings() {
    WebServerConfig c;
    const char* sec = "CmpWebServer";
    c.port = host::SettingsGetInt(sec, "WebServerPortNr", c.port);
    c.bindAddress = host::SettingsGet(sec, "BindAddress", c.bindAddress);
    c.defaultHandler = host::SettingsGet(sec, "DefaultHandler", c.defaultHandler);
    // Settings that are too small are raised to a floor: a MaxRequestSize of 10 becomes 256, a
    // RequestTimeout of 0 becomes 1.
    c.maxRequestSize = std::max(256, host::SettingsGetInt(sec, "MaxRequestSize", c.maxRequestSize));
    c.requestTimeoutMs = std::max(1, host::SettingsGetInt(sec, "RequestTimeout", c.requestTimeoutMs));
    c.maxPending = std::max(1, host::SettingsGetInt(sec, "MaxPending", c.maxPending));
    std::vector<std::pair<std::string, std::string>> routes;
    // The numbering must have no gap: with Route.1 and Route.3 set, only the first is read. "/ws
    // CmpX" splits at 3 and 5 into prefix and handler; an entry without a handler is skipped.
    for (int i = 1; i <= 32; ++i) {
        std::string r = host::SettingsGet(sec, "Route." + std::to_string(i), "");
        size_t sp = r.find_first_of(" \t");
        size_t h = sp == std::string::npos ? sp : r.find_first_not_of(" \t", sp);
        if (r.empty()) break;
        if (h != std::string::npos) routes.emplace_back(r.substr(0, sp), r.substr(h));
    }
    // Configured routes replace the preset ones as a whole; they are not merged.
    if (!routes.empty()) c.routes = routes;
    return c;
}

bool WebServerStartWith(const WebServerConfig& config, std::string* error) {
    std::lock_guard<std::mutex> g(g_wsLock);
    if (g_server) {
        if (error) *error = "WebServer: already running";
        return false;
    }
    auto s = std::make_unique<Server>();
    s->cfg = config;
    if (!OpenListener(*s, error)) {
        Release(*s);
        return false;
    }
    // The thread keeps the raw pointer; moving the unique_ptr below does not move the Server
    // itself.
    s->thread = std::thread(Run, s.get());
    host::LogHost(1, "WebServer: listening on port %u of %s.", static_cast<unsigned>(s->port),
                  s->cfg.bindAddress.c_str());
    g_server = std::move(s);
    return true;
}

uint16_t WebServerPort() {
    std::lock_guard<std::mutex> g(g_wsLock);
    return g_server ? g_server->port : 0;
}

}  // namespace net

// WebServerPortNr 0 or below: no web server. A CmpBrisa for secure WebSocket without a port of its own
// would take this server's plain connections over: refused.
bool WebServerStart(std::string* error) {
    net::WebServerConfig c = net::WebServerConfigFromSettings();
    if (c.port <= 0) {
        host::LogHost(1, "WebServer: off (WebServerPortNr %d).", c.port);
        return true;
    }
    // PortNr falls back to this server's port, so a missing key counts as a shared port.
    if (host::SettingsGetInt("CmpBrisa", "ConnectionType", 0) == 1 &&
        host::SettingsGetInt("CmpBrisa", "PortNr", c.port) == c.port) {
        if (error)
            *error = "WebServer: [CmpBrisa] ConnectionType=1 needs a PortNr of its own (the web server speaks no TLS)";
        return false;
    }
    return net::WebServerStartWith(c, error);
}

void WebServerStop() {
    // Taken out under the lock but joined without it: a handler on the server's thread that asks
    // for WebServerPort would otherwise wait for the lock while this call waits for the thread.
    std::unique_ptr<net::Server> s;
    {
        std::lock_guard<std::mutex> g(net::g_wsLock);
        s = std::move(net::g_server);
    }
    if (!s) return;
    (void)!::write(s->wake[1], "x", 1);
    // Run still uses the descriptors, so they are released only after the join.
    s->thread.join();
    net::Release(*s);
}

}  // namespace host

extern "C" RTS_RESULT WebServerRequestRunning(void) {
    return host::net::WebServerPort() != 0 ? ERR_OK : ERR_FAILED;
}
