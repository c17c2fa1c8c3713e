// Helpers of the socket, TLS and web-server tests: socket instances and loopback clients.
#ifndef HOST_NET_TEST_UTIL_H
#define HOST_NET_TEST_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "host.h"
#include "net_control.h"

namespace nettest {

struct Socket {
    RTS_INSTANCE* inst = nullptr;
    ISysSocket2* itf = nullptr;
    RTS_HANDLE h = RTS_INVALID_HANDLE;
};

inline ISysSocket2* Itf(RTS_INSTANCE* inst) {
    return static_cast<ISysSocket2*>(inst->QueryInterface(inst, ITFID_ISysSocket2, nullptr));
}

// As the component does it: instance, class-id word, interface, create.
inline Socket Create(RTS_UI32 classId, const void* block, RTS_RESULT* pRes) {
    Socket s;
    s.inst = static_cast<RTS_INSTANCE*>(host::SockCreateInstance(classId, nullptr));
    if (!s.inst) return s;
    s.inst->classId = classId;
    s.itf = Itf(s.inst);
    s.h = s.itf->create(s.inst, classId, block, pRes);
    s.inst->hOs = s.h;
    return s;
}

inline void Close(Socket& s) {
    if (!s.inst) return;
    if (s.h != RTS_INVALID_HANDLE) s.itf->close(s.h);
    host::SockDeleteInstance(s.inst->classId, s.inst);
    s = Socket{};
}

// A listener on 127.0.0.1 with a free port.
inline Socket Listener(RTS_UI32 classId, const void* block) {
    RTS_RESULT res = 1;
    Socket s = Create(classId, block, &res);
    if (res != 0) return s;
    SOCKADDRESS a{};
    a.sin_family = SOCKET_AF_INET;
    a.sin_addr = htonl(INADDR_LOOPBACK);
    if (s.itf->bind(s.h, &a, sizeof a) != 0 || s.itf->listen(s.h, 128) != 0) Close(s);
    return s;
}

inline Socket PlainListener() {
    SOCKET_CREATE_PLAIN b = {1, 2, 1, 0};
    return Listener(CLASSID_CSysSocket2, &b);
}

// select on one handle; which: 0 read, 1 write, 2 error. Returns the select result.
inline RTS_RESULT SelectOne(const Socket& s, RTS_HANDLE h, int which, int timeoutMs, RTS_I32* pReady = nullptr) {
    SOCKET_FD_SET sets[3] = {};
    sets[which].fd_count = 1;
    sets[which].fd_array[0] = h;
    SOCKET_TIMEOUT to = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    RTS_I32 ready = -1;
    RTS_RESULT r = s.itf->select(h, SOCKET_FD_SETSIZE, which == 0 ? &sets[0] : nullptr,
                                 which == 1 ? &sets[1] : nullptr, which == 2 ? &sets[2] : nullptr, &to, &ready);
    if (pReady) *pReady = ready;
    return r;
}

// Waits (bounded) until the handle is readable.
inline bool WaitReadable(const Socket& s, RTS_HANDLE h, int timeoutMs = 5000) {
    return SelectOne(s, h, 0, timeoutMs) == 0;
}

// Blocking loopback TCP client with receive time-out.
inline int Connect(uint16_t port, int timeoutMs = 5000) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline uint16_t LocalPortOfFd(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
}

inline bool SendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the text holds `until` or the peer closes or the time-out of the socket passes.
inline std::string ReadUntil(int fd, const std::string& until) {
    std::string text;
    char buf[4096];
    while (text.find(until) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

}  // namespace nettest

#endif
