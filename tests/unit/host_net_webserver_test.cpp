// The runtime's web server: routing of upgrade requests to handlers registered through the component
// manager, the hand-over record and socket, and the answers to everything else.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "host_net_test_util.h"

using namespace nettest;

namespace {

// One hand-over as the handler saw it, copied so it can be checked after the request is gone. A
// non-null inst means the socket is still open and somebody must delete the instance.
struct Handed {
    std::string handler;
    std::string raw;
    std::string peer;
    RTS_INSTANCE* inst = nullptr;
    // Starts at -1 so it cannot pass for the 0 expected while the server runs.
    RTS_RESULT runningDuringCall = -1;
};

// Guards g_handed between the handler and the waiting test. SetUp and TearDown go without it,
// before the server starts and after it is stopped.
std::mutex g_m;
std::condition_variable g_cv;
std::vector<Handed> g_handed;
// Read inside the handler, so a test that changes it does so before Start.
bool g_refuse = true;  // the handler closes the socket, as a refusing component does

RTS_RESULT Record(const char* name, WebServerRequest* req) {
    Handed h;
    h.handler = name;
    h.raw = req->pHeader && req->pHeader->pszRawRequest ? req->pHeader->pszRawRequest : "";
    h.peer = req->peerAddress;
    h.inst = req->hSocket ? req->hSocket->pObject : nullptr;
    h.runningDuringCall = WebServerRequestRunning();  // would dead-lock if the server held its lock
    // The close needs hOs from the instance, so it comes before the delete. Clearing h.inst keeps
    // TearDown from deleting the instance again.
    if (g_refuse && h.inst) {
        req->hSocket->close(h.inst->hOs);
        host::SockDeleteInstance(h.inst->classId, h.inst);
        h.inst = nullptr;
    }
    // Taken only now, so no call into the runtime is made with the lock held.
    std::lock_guard<std::mutex> g(g_m);
    g_handed.push_back(h);
    g_cv.notify_all();
    return 0;
}

// The wrappers differ only in the name they pass on, which is how a test sees which registered
// handler the server picked.
RTS_RESULT Brisa(WebServerRequest* req, void*, void*, void*) {
    return Record("BrisaHandlerV3", req);
}
RTS_RESULT Pelto(WebServerRequest* req, void*, void*, void*) {
    return Record("PeltoBrisaHandlerV3", req);
}

// Takes the oldest hand-over. The predicate also covers one recorded before the wait began; after
// five seconds without any, the result is false and *out is unchanged.
bool WaitHanded(Handed* out) {
    std::unique_lock<std::mutex> g(g_m);
    if (!g_cv.wait_for(g, std::chrono::seconds(5), [] { return !g_handed.empty(); })) return false;
    *out = g_handed.front();
    // With the entry gone from the list, the caller owns its inst and TearDown no longer cleans it
    // up.
    g_handed.erase(g_handed.begin());
    return true;
}

// Ends with the blank line that completes a request, so it must be the last part appended.
const char* kUpgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n";

class WebServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static const RTS_EXPORT_ROW rows[] = {{reinterpret_cast<void*>(&Brisa), "BrisaHandlerV3", 0, 0},
                                              {reinterpret_cast<void*>(&Pelto), "PeltoBrisaHandlerV3", 0, 0},
                                              {nullptr, "", 0, 0}};
        // Done once for the suite. The names in the rows are the ones routes refer to, and they
        // match those the wrappers record.
        CMRegisterAPI(rows, 0, CM_EXPORT_C_FUNCTIONS, 0x1234);
    }
    void SetUp() override {
        host::net::ResetFaults();
        g_handed.clear();
        g_refuse = true;
    }
    void TearDown() override {
        // Stop comes first so that no handler adds entries during the loop below. Sockets can be
        // counted only after leftover instances are deleted.
        host::WebServerStop();
        EXPECT_NE(WebServerRequestRunning(), 0);
        for (Handed& h : g_handed)
            if (h.inst) host::SockDeleteInstance(CLASSID_CSysSocket2, h.inst);
        EXPECT_EQ(host::net::OpenSocketCount(), 0u);
        host::net::ResetFaults();
    }
    // Overrides only port and address; the other settings stay the caller's. A failed ASSERT
    // leaves just this function, not the test that called it.
    void Start(host::net::WebServerConfig cfg = {}) {
        cfg.port = 0;
        cfg.bindAddress = "127.0.0.1";
        std::string err;
        ASSERT_TRUE(host::net::WebServerStartWith(cfg, &err)) << err;
        // Port 0 lets the system choose a free port, so the real one has to be asked for.
        port = host::net::WebServerPort();
        ASSERT_NE(port, 0);
        EXPECT_EQ(WebServerRequestRunning(), 0);
    }
    // Sends the request and returns the status line the web server answered ("" when handed over).
    std::string Ask(const std::string& request, Handed* pHanded) {
        int fd = Connect(port);
        EXPECT_TRUE(SendAll(fd, request));
        // On a hand-over this ends with nothing read because the handler closes the socket
        // unanswered, so Ask relies on g_refuse being true.
        std::string reply = ReadUntil(fd, "\r\n\r\n");
        std::string status = reply.substr(0, reply.find("\r\n"));
        if (status.empty()) {
            EXPECT_TRUE(WaitHanded(pHanded));
        }
        ::close(fd);
        return status;
    }
    uint16_t port = 0;
};

TEST_F(WebServerTest, RoutesUpgradesByPathAndAnswersTheRest) {
    Start();
    // A path with a suffix and query still reaches its handler, and header names and values match
    // in any case. The last head is given its length of 32 because it holds a NUL byte; as a plain
    // literal it would end after 28 characters, at "X: a".
    struct Case {
        std::string head;
        std::string upgrade;
        std::string expect;  // handler name or status line
    } cases[] = {
        {"GET /PeltoWS HTTP/1.1\r\nHost: x\r\n", kUpgrade, "PeltoBrisaHandlerV3"},
        {"GET /PeltoWSv2/x?y=1 HTTP/1.1\r\n", kUpgrade, "PeltoBrisaHandlerV3"},
        {"GET /KorvelWS HTTP/1.1\r\n", kUpgrade, "BrisaHandlerV3"},
        {"GET / HTTP/1.1\r\n", "upgrade:  WebSocket \r\nConnection: upgrade\r\n\r\n", "BrisaHandlerV3"},
        {"GET /PeltoWS HTTP/1.1\r\nHost: x\r\n", "\r\n", "HTTP/1.1 404 Not Found"},
        {"POST /KorvelWS HTTP/1.1\r\n", kUpgrade, "HTTP/1.1 404 Not Found"},
        {"GET /index.html HTTP/1.1\r\n", "\r\n", "HTTP/1.1 404 Not Found"},
        {"HELLO\r\n", "\r\n", "HTTP/1.1 400 Bad Request"},
        {std::string("GET /KorvelWS HTTP/1.1\r\nX: a\0b\r\n", 32), kUpgrade, "HTTP/1.1 400 Bad Request"},
    };
    for (const Case& c : cases) {
        Handed h;
        std::string status = Ask(c.head + c.upgrade, &h);
        EXPECT_EQ(status.empty() ? h.handler : status, c.expect) << c.head;
        if (status.empty()) {
            EXPECT_EQ(h.raw, c.head + c.upgrade);
        }
    }
}

TEST_F(WebServerTest, ConfiguredRoutesAndNoDefault) {
    host::net::WebServerConfig cfg;
    // "/ws/pelto" fits the first two routes and must get the first, while "/ws/korvel" fits only
    // "/ws/". "/gone" names a handler that is not registered here, so it ends in 404 like a path
    // without a route.
    cfg.routes = {{"/ws/pelto", "PeltoBrisaHandlerV3"}, {"/ws/", "BrisaHandlerV3"}, {"/gone", "NoSuchHandler"}};
    cfg.defaultHandler = "";
    Start(cfg);
    struct Case {
        const char* path;
        std::string expect;
    } cases[] = {{"/ws/pelto", "PeltoBrisaHandlerV3"},
                 {"/ws/korvel", "BrisaHandlerV3"},
                 {"/gone", "HTTP/1.1 404 Not Found"},
                 {"/PeltoWS", "HTTP/1.1 404 Not Found"}};
    for (const Case& c : cases) {
        Handed h;
        std::string status = Ask(std::string("GET ") + c.path + " HTTP/1.1\r\n" + kUpgrade, &h);
        EXPECT_EQ(status.empty() ? h.handler : status, c.expect) << c.path;
    }
}

TEST_F(WebServerTest, HandsOverTheSocketWithTheRequestCollectedFromPieces) {
    host::net::Faults f;
    // Gives the peer a fixed address to check, although the client connects over loopback.
    f.peerAddress = "10.9.8.7";
    host::net::SetFaults(f);
    g_refuse = false;
    Start();
    std::string req = std::string("GET /KorvelWS HTTP/1.1\r\nHost: x\r\n") + kUpgrade;
    int fd = Connect(port);
    // The cuts fall inside tokens: the first piece ends at "GET /Korve", the second right after
    // the word "Upgrade", before its colon.
    ASSERT_TRUE(SendAll(fd, req.substr(0, 10)));
    ASSERT_TRUE(SendAll(fd, req.substr(10, 30)));
    ASSERT_TRUE(SendAll(fd, req.substr(40) + "EXTRA"));
    Handed h;
    ASSERT_TRUE(WaitHanded(&h));
    // EXTRA arrived with the last piece but is not part of the request; it must stay readable for
    // the new owner.
    EXPECT_EQ(h.raw, req);
    EXPECT_EQ(h.peer, "10.9.8.7");
    EXPECT_EQ(h.runningDuringCall, 0);
    ASSERT_NE(h.inst, nullptr);
    EXPECT_EQ(h.inst->classId, static_cast<RTS_UI32>(CLASSID_CSysSocket2));
    ASSERT_TRUE(RTS_HANDLE_VALID(h.inst->hOs));

    // The new owner reads what followed the request, answers, and sees the peer's close.
    Socket s{h.inst, Itf(h.inst), h.inst->hOs};
    ASSERT_TRUE(WaitReadable(s, s.h));
    char buf[16];
    RTS_RESULT res = 1;
    EXPECT_EQ(s.itf->recv(s.h, buf, sizeof buf, 0, &res), 5);
    EXPECT_EQ(std::string(buf, 5), "EXTRA");
    EXPECT_EQ(s.itf->send(s.h, "HTTP/1.1 101 OK\r\n\r\n", 19, 0, &res), 19);
    EXPECT_EQ(ReadUntil(fd, "\r\n\r\n"), "HTTP/1.1 101 OK\r\n\r\n");
    ::close(fd);
    // The peer's close also makes the socket readable; recv then returns 0 with result 1.
    ASSERT_TRUE(WaitReadable(s, s.h));
    EXPECT_EQ(s.itf->recv(s.h, buf, sizeof buf, 0, &res), 0);
    EXPECT_EQ(res, 1);
    EXPECT_EQ(s.itf->close(s.h), 0);
    EXPECT_EQ(host::SockDeleteInstance(CLASSID_CSysSocket2, h.inst), 0);
}

TEST_F(WebServerTest, OversizedSlowAndVanishingClients) {
    host::net::WebServerConfig cfg;
    // The 300-byte header alone exceeds this limit, while the short requests below stay under it.
    cfg.maxRequestSize = 256;
    cfg.requestTimeoutMs = 100;
    Start(cfg);
    Handed h;
    EXPECT_EQ(Ask("GET /KorvelWS HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n" + kUpgrade, &h),
              "HTTP/1.1 431 Request Header Fields Too Large");
    int slow = Connect(port);
    // Without the blank line the request stays incomplete until the 100 ms limit ends it with 408.
    ASSERT_TRUE(SendAll(slow, "GET /KorvelWS HTTP/1.1\r\n"));
    EXPECT_EQ(ReadUntil(slow, "\r\n\r\n").substr(0, 24), "HTTP/1.1 408 Request Tim");
    ::close(slow);
    int gone = Connect(port);
    ASSERT_TRUE(SendAll(gone, "GET /Korv"));
    ::close(gone);
    // Still serving.
    EXPECT_EQ(Ask("GET /x HTTP/1.1\r\n\r\n", &h), "HTTP/1.1 404 Not Found");
    // A client left waiting at stop is closed.
    int waiting = Connect(port);
    ASSERT_TRUE(SendAll(waiting, "GET /"));
    // TearDown stops the server again, so a second stop must be harmless.
    host::WebServerStop();
    // The text never arrives, so the read ends at the close, and the empty result shows that no
    // answer was sent.
    EXPECT_EQ(ReadUntil(waiting, "never"), "");
    ::close(waiting);
}

}  // namespace
