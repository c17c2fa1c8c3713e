// The session callbacks over a real transport context and loopback clients: requests,
// the "unregall" push when the application's symbols vanish, and the open of a session.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <regex>
#include <string>

#include "Brisa.h"
#include "cmp_transport_util.h"
#include "host.h"
#include "iec_app.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs the session callbacks in a server context and talks to it through a plain loopback socket,
// all in one thread. SetUp binds the runtime functions, loads a small application and creates the
// context on a free port. A test then calls Open for the handshake, Send for a request and Next
// for a reply; Open and Next go through Pump, which lets the server work and collects its bytes in
// rx. The global s_hInterface and the interface mode are reset around each test.
struct Session : ::testing::Test {
    kWS_PROTOCOL rows[4] = {{"http-only", callback_http, 0, 0, 0, nullptr, 0},
                            {"KorvelWS", callback_WS, 0, 1, 0, nullptr, 0},
                            {"PeltoWS", callback_peltoWS, 0, 1, 0, nullptr, 0},
                            {}};
    kWS_SERVER_SETTINGS settings{};
    kWS_CONTEXT* ctx = nullptr;
    int port = 0;
    // -1 means that no client is open; TearDown and Pump depend on it.
    int fd = -1;
    std::string app;
    // Bytes received but not yet consumed; it can hold several frames or part of one.
    std::string rx;

    void SetUp() override {
        kwstest::BindRuntime();
        pfIecVarAccGetFirstInterface = &IecVarAccGetFirstInterface;
        pfCMUtlStrLen = &CMUtlStrLen;
        pfCMUtlSafeStrCpy = &CMUtlSafeStrCpy;
        pfCMUtlSafeStrNCpy = &CMUtlSafeStrNCpy;
        pfCMUtlStrNICmp = &CMUtlStrNICmp;
        pfSysUtilCreateUUID = &SysUtilCreateUUID;
        host::iec::SetInterfaceMode(0);
        // One file per process: the tests of this suite run side by side.
        app = ::testing::TempDir() + "/cmp_protocol_session_app." + std::to_string(getpid()) + ".json";
        FILE* f = std::fopen(app.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(R"({"name":"App","variables":[{"name":"PLC_PRG.x","type":"INT","value":3}]})", f);
        std::fclose(f);
        std::string error;
        ASSERT_TRUE(host::IecLoadApplication(app, &error)) << error;
        // Cleared so that a valid handle seen later was fetched during the test.
        s_hInterface = RTS_INVALID_HANDLE;
        port = FreePort();
        settings.WebServerPortNr = 8080;
        settings.PortNr = port;
        settings.MaxClients = 30;
        settings.RefreshTime = 125;
        settings.protocols = rows;
        ctx = kWS_context_create(&settings);
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override {
        if (fd >= 0) ::close(fd);
        kWS_context_destroy(ctx);
        host::iec::SetInterfaceMode(0);
        host::IecUnloadApplication();
        std::remove(app.c_str());
        // The handle is global and would otherwise outlive the application unloaded above.
        s_hInterface = RTS_INVALID_HANDLE;
    }

    // Binds to port 0, which makes the system choose a free port, reads the choice back and closes
    // the socket so that the server can bind it.
    static int FreePort() {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, (sockaddr*)&a, sizeof a);
        socklen_t l = sizeof a;
        ::getsockname(s, (sockaddr*)&a, &l);
        ::close(s);
        return ntohs(a.sin_port);
    }
    // Server and client share this thread, so a blocking read would wait for a server that never
    // gets its turn. Each round therefore serves without waiting, takes what has arrived and then
    // asks pred, for 10 seconds at most.
    bool Pump(const std::function<bool()>& pred) {
        auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end) {
            kWS_service(ctx, 0);
            // poll ignores a negative descriptor, so Pump also works after the client was closed
            // and fd set to -1.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) {
                char buf[4096];
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n > 0) rx.append(buf, (size_t)n);
            }
            if (pred()) return true;
            usleep(200);
        }
        return false;
    }
    // The path is the same for both protocols; the Sec-WebSocket-Protocol header selects the row
    // and so the callback.
    void Open(const char* protocol) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Succeeds before the server has run, because the system completes connections to a
        // listening socket by itself.
        ASSERT_EQ(::connect(fd, (sockaddr*)&a, sizeof a), 0);
        std::string req = std::string("GET /KorvelWS HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n") +
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: " + protocol + "\r\n\r\n";
        ASSERT_EQ(::send(fd, req.data(), req.size(), 0), (ssize_t)req.size());
        ASSERT_TRUE(Pump([&] { return rx.find("\r\n\r\n") != std::string::npos; }));
        ASSERT_EQ(rx.compare(0, 12, "HTTP/1.1 101"), 0) << rx;
        // Removes the header alone: a frame may have arrived right behind it and has to stay for
        // Next.
        rx.erase(0, rx.find("\r\n\r\n") + 4);
    }
    // Sends a masked text frame (mask key 0).
    void Send(const std::string& text) {
        std::string f = "\x81";
        if (text.size() < 126) {
            // The high bit marks the frame as masked, which the protocol demands of clients. A
            // text of 22 bytes gives 0x80 | 22 = 0x96.
            f += static_cast<char>(0x80 | text.size());
        } else {
            // 126 announces a two-byte length, high byte first, so a text may have up to 65535
            // bytes.
            f += static_cast<char>(0x80 | 126);
            f += static_cast<char>(text.size() >> 8);
            f += static_cast<char>(text.size() & 0xFF);
        }
        // Masking is an XOR with the key, so a key of four zero bytes leaves the text as it is.
        f += std::string(4, '\0') + text;
        ASSERT_EQ(::send(fd, f.data(), f.size(), 0), (ssize_t)f.size());
    }
    // The next text frame from the server.
    std::string Next() {
        std::string text;
        bool got = Pump([&] {
            if (rx.size() < 2) return false;
            // A reply of 200 bytes has 126 here, then 0 and 200 as its length; with head = 4 it is
            // complete at 204 bytes. Until then the predicate returns false and leaves rx
            // untouched.
            size_t len = (unsigned char)rx[1] & 0x7F, head = 2;
            if (len == 126) {
                if (rx.size() < 4) return false;
                len = ((unsigned char)rx[2] << 8) | (unsigned char)rx[3];
                head = 4;
            }
            if (rx.size() < head + len) return false;
            text = rx.substr(head, len);
            // Takes out this one frame; a reply that arrived together with a push stays for the
            // next call.
            rx.erase(0, head + len);
            return true;
        });
        // An ASSERT needs a void function, so a timeout is recorded here and the empty text
        // returned.
        EXPECT_TRUE(got);
        return text;
    }
    // Finds the first connection that is not the listener, or null without a client. The pointer
    // leads into the context's own socket entry, so it must not be used after the connection has
    // closed.
    SessionData* OnlySession() {
        for (int i = 0; i < ctx->iCountOfSockets; i++) {
            kWS_SOCKET* k = kWS_fromHandle(ctx, ctx->pollFds[i].fd);
            if (k && k->mode != kWS_MODE_LISTENER) return &k->sessionData;
        }
        return nullptr;
    }
};

const char kNotLoggedIn[] = R"({"uuid":"%s","alive":{"error":{"nr":16,"msg":"Please log in."}}})";

std::string NotLoggedIn(const char* uuid) {
    char b[128];
    snprintf(b, sizeof b, kNotLoggedIn, uuid);
    return b;
}

TEST_F(Session, SymbolsThatVanishAreAnnouncedOnce) {
    for (int mode : {1, 2}) {  // the interface answers 0, then -1
        SCOPED_TRACE(mode);
        // The second round needs the interface back, as the first one ended with it gone.
        host::iec::SetInterfaceMode(0);
        Open("KorvelWS");
        Send(R"({"uuid":"a","alive":1})");
        EXPECT_EQ(Next(), NotLoggedIn("a"));
        EXPECT_TRUE(RTS_HANDLE_VALID(s_hInterface));
        host::iec::SetInterfaceMode(mode);
        Send(R"({"uuid":"b","alive":1})");
        // The push is sent ahead of the reply to the request during which the loss was noticed,
        // and carries an id of its own instead of "b".
        std::string push = Next();
        EXPECT_TRUE(std::regex_match(push, std::regex(R"(\{"uuid":"[A-Za-z0-9+/]{22}","unregall":2\})"))) << push;
        EXPECT_EQ(Next(), NotLoggedIn("b"));
        // Already without interface: no second push.
        Send(R"({"uuid":"c","alive":1})");
        EXPECT_EQ(Next(), NotLoggedIn("c"));
        ::close(fd);
        // Keeps Pump from reading a closed descriptor and TearDown from closing it again.
        fd = -1;
        rx.clear();
        // The server notices the close only while it is served; waiting here gives the next round
        // a context without an old session.
        ASSERT_TRUE(Pump([&] { return OnlySession() == nullptr; }));
    }
}

TEST_F(Session, OpenSetsUpTheSession) {
    Open("PeltoWS");
    SessionData* s = OnlySession();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kind, 1);
    // Comes from settings.RefreshTime in SetUp.
    EXPECT_EQ(s->defaultRefreshMin, 125u);
    // -1 marks an entry without a subscription, as 0 could be a real slot.
    for (const MsgSubscription& m : s->msgSubscriptions) EXPECT_EQ(m.slot, -1);
    EXPECT_TRUE(RTS_HANDLE_VALID(s_hInterface));
    bool logged = false;
    for (const host::LogEntry& e : host::LogSnapshot()) logged |= e.text == "Connection established.(1)";
    EXPECT_TRUE(logged);
}

}  // namespace

namespace {

TEST(HandOver, BeforeTheServerRunsNothingIsAdopted) {
    kwstest::BindRuntime();
    // The precondition of the test: no server context exists in this process.
    ASSERT_EQ(BrisaContext(), nullptr);
    const char request[] = "GET /KorvelWS HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<host::LogEntry> earlier = host::LogSnapshot();
    // The log may hold lines from earlier tests, so only entries with a higher sequence number
    // count below.
    uint64_t before = earlier.empty() ? 0 : earlier.back().seq;
    EXPECT_EQ(KorvelWSUpgradeHandle(RTS_INVALID_HANDLE, request, sizeof(request), "127.0.0.1"), 50);
    EXPECT_EQ(PeltoWSUpgradeHandle(RTS_INVALID_HANDLE, request, sizeof(request), "127.0.0.1"), 50);
    int notReady = 0;
    for (const host::LogEntry& e : host::LogSnapshot()) notReady += e.seq > before && e.text == "Brisa not initialised yet.";
    // One line for each of the two refused calls.
    EXPECT_EQ(notReady, 2);
}

}  // namespace
