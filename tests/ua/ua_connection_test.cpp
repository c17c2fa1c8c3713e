// Calls on a connection that was lost, on a server that went silent, and from inside a callback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <open62541/types.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "ua_fixture.h"

namespace uatest {
namespace {

// A bound far above the component's own wait for an answer, so that only a call that blocks
// for minutes fails it.
const auto kGuard = std::chrono::seconds(90);

// The states the clients were told; two clients on two threads may report at once.
std::mutex g_statesLock;
std::vector<RTS_I32> g_states;
void OnState(void*, RTS_I32 state) {
    std::lock_guard<std::mutex> lock(g_statesLock);
    g_states.push_back(state);
}
std::vector<RTS_I32> States() {
    std::lock_guard<std::mutex> lock(g_statesLock);
    return g_states;
}
void ClearStates() {
    std::lock_guard<std::mutex> lock(g_statesLock);
    g_states.clear();
}
void OnStatus(void*, RTS_UI32, void*, void*) {}
void OnSubDeleted(void*, RTS_UI32, void*) {}
int Collect(void*, const char*, RTS_UI16, const void*, int, const char*, RTS_UI16, int) { return 0; }

struct Item {
    RTS_INTPTR client = -1;
    int values = 0;
    int deleted = 0;
    bool callBack = false;
    std::vector<RTS_UI32> results;  // of the calls made from inside the data-change callback
};

void OnItemDeleted(void*, RTS_UI32, void*, RTS_UI32, void* monContext) { static_cast<Item*>(monContext)->deleted++; }

// Every call that waits for the server, in one row of results.
std::vector<RTS_UI32> CallEverything(RTS_INTPTR c, RTS_UI32 subId) {
    const KUA& ua = Component();
    std::vector<RTS_UI32> r;
    void* variant = nullptr;
    r.push_back(ua.GetValue(c, "2|Int32", &variant, nullptr, nullptr, nullptr));
    ua.ClearValue(variant);
    UA_Int32 v = 1;
    r.push_back(ua.SetValue(c, "2|Int32", UA_TYPES_INT32, &v));
    RTS_UI32 newSub = 0, monId = 0;
    r.push_back(ua.CreateSubscription(c, nullptr, nullptr, nullptr, 0, 1, 0, nullptr, OnStatus, OnSubDeleted, &newSub));
    r.push_back(ua.RegValue(c, subId, "2|Int32", 0, nullptr, nullptr, nullptr, &monId));
    r.push_back(ua.RegValueChange(c, subId, 1, 100));
    r.push_back(ua.Browse(c, "2|Folder", Collect, nullptr));
    return r;
}

void OnDataChange(void*, RTS_UI32 subId, void*, RTS_UI32, void* monContext, void*) {
    auto* item = static_cast<Item*>(monContext);
    item->values++;
    if (item->callBack) {
        item->callBack = false;
        item->results = CallEverything(item->client, subId);
    }
}

bool HasText(const LogMark& mark, const std::string& part) {
    for (const auto& e : ComponentLog(mark))
        if (e.text.find(part) != std::string::npos) return true;
    return false;
}

// Connected with a subscription and an item that has delivered a value.
struct Session {
    RTS_INTPTR c = -1;
    RTS_UI32 subId = 0;
    Item item;
    bool Open(const TestServer& server) {
        const KUA& ua = Component();
        ClearStates();
        c = ua.Connect(server.Url().c_str(), nullptr, nullptr, OnState, nullptr);
        if (c == -1) return false;
        item.client = c;
        RTS_UI32 monId = 0;
        return ua.CreateSubscription(c, nullptr, nullptr, nullptr, 0, 1, 0, nullptr, OnStatus, OnSubDeleted, &subId) ==
                   0 &&
               ua.RegValue(c, subId, "2|Counter", 0, &item, OnDataChange, OnItemDeleted, &monId) == 0 &&
               PumpUntil(c, [&] { return item.values > 0; });
    }
};

TEST(UaLostConnection, StaysLostAndCallsFailAtOnce) {
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "server started again" : "server down");
        TestServer server;
        ASSERT_TRUE(server.Start());
        Session s;
        ASSERT_TRUE(s.Open(server));
        const KUA& ua = Component();
        server.Stop(false);
        RTS_UI32 rc = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (rc == 0 && std::chrono::steady_clock::now() < end) rc = ua.Client_run_iterate(s.c, 50);
        ASSERT_EQ(rc, 0x80AE0000u);
        if (restart) {
            ASSERT_TRUE(server.Restart());
        }
        ClearStates();
        LogMark mark = MarkLog();
        // No call connects anew: neither a new session after the restart nor an attempt while down.
        EXPECT_EQ(CallEverything(s.c, s.subId), std::vector<RTS_UI32>(6, 1u));
        EXPECT_EQ(ua.UnregValue(s.c, s.subId, 1), 1u);
        EXPECT_EQ(ua.Client_run_iterate(s.c, 0), 0x80AE0000u);
        EXPECT_EQ(States(), std::vector<RTS_I32>{});
        EXPECT_TRUE(HasText(mark, "refused: the connection to the OPCUA server is not up."));
        EXPECT_EQ(ua.Disconnect(s.c), 0);
        EXPECT_EQ(s.item.deleted, 1);
    }
}

TEST(UaLostConnection, ThePumpSeesTheServersCloseWhateverErrnoHolds) {
    // The caller's thread may leave EAGAIN (or EINTR) in errno, as a runtime's non-blocking sockets do;
    // the server's close is seen all the same, at the first pump after it.
    for (int stale : {EAGAIN, EINTR}) {
        SCOPED_TRACE(stale == EAGAIN ? "EAGAIN" : "EINTR");
        TestServer server;
        ASSERT_TRUE(server.Start());
        const KUA& ua = Component();
        RTS_INTPTR c = ua.Connect(server.Url().c_str(), nullptr, nullptr, OnState, nullptr);
        ASSERT_NE(c, -1);
        server.Stop(false);
        RTS_UI32 rc = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (rc == 0 && std::chrono::steady_clock::now() < end) {
            errno = stale;
            rc = ua.Client_run_iterate(c, 50);
        }
        EXPECT_EQ(rc, 0x80AE0000u) << "the server's close was not seen within 2 s";
        EXPECT_EQ(ua.Disconnect(c), 0);
    }
}

// Polls the server's session count until it is n (false when it is not so within 20 s).
bool SessionsBecome(TestServer& server, int n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        int now = server.Sessions();
        if (now == n) return true;
        if (now < 0 || std::chrono::steady_clock::now() > end) return false;
    }
}

TEST(UaLostConnection, SilentServerBoundsTheWait) {
    TestServer server;
    ASSERT_TRUE(server.Start());
    // Two clients whose calls run into the response time-out together: the server holds back the
    // answers of the one (its Read answers come a minute late), and runs again for the other.
    Session held, answered;
    ASSERT_TRUE(held.Open(server));
    ASSERT_TRUE(answered.Open(server));
    ASSERT_EQ(server.Sessions(), 2);
    ASSERT_TRUE(server.Command("delay read 60000"));
    const KUA& ua = Component();
    server.Freeze(true);
    auto read = std::async(std::launch::async, [&] {
        void* variant = nullptr;
        RTS_UI32 r = ua.GetValue(held.c, "2|Int32", &variant, nullptr, nullptr, nullptr);
        ua.ClearValue(variant);
        return r;
    });
    auto write = std::async(std::launch::async, [&] {
        UA_Int32 v = 5;
        return ua.SetValue(answered.c, "2|Int32", UA_TYPES_INT32, &v);
    });
    bool returned = read.wait_for(kGuard) == std::future_status::ready &&
                    write.wait_for(kGuard) == std::future_status::ready;
    server.Freeze(false);
    ASSERT_TRUE(returned) << "a call on a silent server blocks the caller";
    EXPECT_EQ(read.get(), 1u);
    EXPECT_EQ(write.get(), 1u);
    // It runs again and has handled what came meanwhile (the Read it holds back among it).
    ASSERT_EQ(server.Sessions(), 2);
    // The silent connection counts as lost: the pump says so and further calls fail at once.
    EXPECT_EQ(ua.Client_run_iterate(held.c, 0), 0x80AE0000u);
    EXPECT_EQ(CallEverything(held.c, held.subId), std::vector<RTS_UI32>(6, 1u));
    // The server kept silent for a whole response time-out: the disconnect does not wait for it again,
    // and neither disconnect leaves its session on the server.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ua.Disconnect(held.c), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(ms.count(), 5000) << "the disconnect waited for the silent server";
    EXPECT_TRUE(SessionsBecome(server, 1));
    EXPECT_EQ(ua.Disconnect(answered.c), 0);
    EXPECT_TRUE(SessionsBecome(server, 0));
}

TEST(UaLostConnection, BrowseOverItsBoundIsNotWaitedForAgainByTheDisconnect) {
    ASSERT_TRUE(StartRuntime("[CmpKorvelOPCUAClient]\nConnectTimeout=1000\n"));
    TestServer server;
    ASSERT_TRUE(server.Start());
    const KUA& ua = Component();
    RTS_INTPTR c = ua.Connect(server.Url().c_str(), nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(c, -1);
    ASSERT_TRUE(server.Command("delay browse 60000"));
    EXPECT_EQ(ua.Browse(c, "2|Folder", Collect, nullptr), 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ua.Disconnect(c), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(ms.count(), 5000) << "the disconnect waited for the silent server";
    EXPECT_TRUE(SessionsBecome(server, 0));
    ASSERT_TRUE(StartRuntime(""));
}

// The tests' server on a port that another one listens on does not start, and the first one keeps every
// connection made to the port.
TEST(UaTestServer, RefusesAPortAnotherProcessListensOn) {
    TestServer first;
    ASSERT_TRUE(first.Start());
    TestServer second;
    EXPECT_FALSE(second.Start(first.Port()));
    const KUA& ua = Component();
    std::vector<RTS_INTPTR> clients;
    for (int i = 0; i < 4; i++) {
        clients.push_back(ua.Connect(first.Url().c_str(), nullptr, nullptr, nullptr, nullptr));
        ASSERT_NE(clients.back(), -1);
    }
    EXPECT_EQ(first.Sessions(), 4);
    for (RTS_INTPTR c : clients) EXPECT_EQ(ua.Disconnect(c), 0);
}

// Every answer of the server comes late: the connect's calls take a few times that, longer than the second
// after which the library would first check the connection, and well within ConnectTimeout. The connect is
// made; the library's check goes out once the session is activated and is answered without harm; nothing
// stays on the server.
TEST(UaLateServer, IsConnectedToAndKeepsNoSession) {
    for (int lateMs : {300, 600}) {
        SCOPED_TRACE("answers " + std::to_string(lateMs) + " ms late");
        TestServer server;
        ASSERT_TRUE(server.Start());
        ASSERT_TRUE(server.Command("delay all " + std::to_string(lateMs)));
        const KUA& ua = Component();
        LogMark mark = MarkLog();
        RTS_INTPTR c = ua.Connect(server.Url().c_str(), nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(c, -1);
        int reads = server.Answers("read");
        ASSERT_EQ(reads, 0);
        // The pump alone makes the library send its check (a Read); the read behind it is answered after it.
        ASSERT_TRUE(PumpUntil(c, [&] { return server.Answers("read") > reads; }));
        void* variant = nullptr;
        EXPECT_EQ(ua.GetValue(c, "2|Steady", &variant, nullptr, nullptr, nullptr), 0u);
        ua.ClearValue(variant);
        EXPECT_EQ(ua.Client_run_iterate(c, 0), 0u);
        EXPECT_FALSE(HasText(mark, "Session cannot be activated"));
        EXPECT_EQ(ua.Disconnect(c), 0);
        EXPECT_EQ(server.Sessions(), 0);
    }
}

TEST(UaLostConnection, ConnectToAnEndpointThatNeverAnswersIsBounded) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::string url = "opc.tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    auto connect = std::async(std::launch::async, [&] { return Component().Connect(url.c_str(), nullptr, nullptr, nullptr, nullptr); });
    bool returned = connect.wait_for(kGuard) == std::future_status::ready;
    if (!returned) close(fd);  // lets the blocked connect end
    ASSERT_TRUE(returned) << "a connect to a silent endpoint blocks the caller";
    EXPECT_EQ(connect.get(), -1);
    close(fd);
}

TEST(UaCallback, CallsFromInsideADataChangeAreRefusedAtOnce) {
    TestServer server;
    ASSERT_TRUE(server.Start());
    Session s;
    ASSERT_TRUE(s.Open(server));
    const KUA& ua = Component();
    LogMark mark = MarkLog();
    s.item.callBack = true;
    int before = s.item.values;
    ASSERT_TRUE(PumpUntil(s.c, [&] { return s.item.values > before && !s.item.callBack; }));
    EXPECT_EQ(s.item.results, std::vector<RTS_UI32>(6, 1u));
    EXPECT_TRUE(HasText(mark, "refused: not possible from inside an OPCUA callback."));
    // The connection itself is still fine.
    void* variant = nullptr;
    EXPECT_EQ(ua.GetValue(s.c, "2|Int32", &variant, nullptr, nullptr, nullptr), 0u);
    ua.ClearValue(variant);
    EXPECT_EQ(ua.Client_run_iterate(s.c, 0), 0u);
    EXPECT_EQ(ua.Disconnect(s.c), 0);
}

}  // namespace
}  // namespace uatest
