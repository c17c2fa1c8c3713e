// The component in the runtime program: export table, start line, log bridge, log handle.
#include <gtest/gtest.h>

#include <open62541/client.h>
#include <open62541/types.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdarg>

#include <string>

#include "ua_fixture.h"

namespace uatest {

// Checks the component's outer side: the entry points it fills in, the functions it registers, the
// lines it writes to the runtime log and what a connection reports. Many tests take a LogMark,
// make a call and then read only the lines added since. The runtime is shared by the tests, so one
// that stops it or gives it other settings ends by starting it with an empty configuration. The
// definition here belongs to the fixture, whose header only declares the pointer.
TestServer* UaServerTest::server_ = nullptr;

namespace {

// The order counts: the names recorded from both export tables, one after the other, are compared
// with this list element by element.
const char* const kNames[] = {"kUA_Browse",     "kUA_Log",        "kUA_Client_run_iterate", "kUA_GetValueAndTypeFromHandle",
                              "kUA_ClearValue", "kUA_UnregValue", "kUA_DeleteSubscription", "kUA_RegValueChange",
                              "kUA_RegValue",
                              "kUA_CreateSubscription", "kUA_SetValue", "kUA_GetValue", "kUA_Disconnect",
                              "kUA_Connect"};

// Built from the macros of the library's headers, so the expected text follows the library the
// test is compiled against.
std::string ExpectedVersion() {
    return "v" + std::to_string(UA_OPEN62541_VER_MAJOR) + "." + std::to_string(UA_OPEN62541_VER_MINOR) + "." +
           std::to_string(UA_OPEN62541_VER_PATCH);
}

std::vector<host::LogEntry> StartLines(const LogMark& since) {
    std::vector<host::LogEntry> out;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    for (const auto& e : ComponentLog(since))
        if (e.text.rfind("Init OK", 0) == 0) out.push_back(e);
    return out;
}

// The logger takes a va_list, so this wrapper turns ordinary arguments into one and calls it the
// way the library does.
void LogThrough(const UA_Logger* logger, int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    logger->log(logger->context, (UA_LogLevel)level, UA_LOGCATEGORY_CLIENT, fmt, ap);
    va_end(ap);
}

}  // namespace

TEST(UaFrame, RegistersTheFourteenFunctionsByName) {
    for (const char* name : kNames) EXPECT_NE(FindApi(name), nullptr) << name;
}

namespace {

struct Registered {
    std::vector<std::string> names;
    std::vector<RTS_UI32> flags;
    RTS_RESULT failWith = 0;
    int calls = 0;
};
// Global because the registration function has no context argument through which a test could pass
// its own record.
Registered g_reg;

RTS_RESULT RecordRegisterAPI(const RTS_EXPORT_ROW* table, RTS_UINTPTR, RTS_UI32 flag, RTS_UI32 cmpId) {
    g_reg.calls++;
    EXPECT_EQ(cmpId, kCmpId);
    // A refused call is counted but leaves names and flags untouched.
    if (g_reg.failWith) return g_reg.failWith;
    g_reg.flags.push_back(flag);
    const RTS_EXPORT_ROW* r = table;
    // The table has no length; a row without a function ends it. The loop leaves r on that row, so
    // its fields can be checked afterwards.
    for (; r->pfFunction; ++r) {
        EXPECT_EQ(r->signatureId, 0u);
        EXPECT_EQ(r->version, 0u);
        g_reg.names.push_back(r->pszName);
    }
    EXPECT_STREQ(r->pszName, "");
    EXPECT_EQ(r->signatureId, 0u);
    return 0;
}

}  // namespace

TEST(UaFrame, EntryPointsAsTheRuntimeCallsThem) {
    // The test plays the runtime itself from here on. dlopen returns an already loaded library
    // together with its globals, so a running runtime could otherwise share state with this test.
    StopRuntime();
    void* lib = dlopen(UA_COMPONENT, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto entry = reinterpret_cast<PF_COMPONENTENTRY>(dlsym(lib, COMPONENT_ENTRY_NAME));
    ASSERT_NE(entry, nullptr);

    // Zeroed, so the component is handed none of the runtime's functions and must still answer the
    // calls below.
    INIT_STRUCT init{};
    ASSERT_EQ(entry(&init), 0);
    EXPECT_EQ(init.cmpId, kCmpId);
    EXPECT_EQ(init.pfExportFunctions(), 3);  // no CMRegisterAPI
    EXPECT_EQ(init.pfImportFunctions(), 0);
    EXPECT_EQ(init.pfGetVersion(), 0x0305101Eu);
    RTS_RESULT r = 77;
    EXPECT_EQ(init.pfCreateInstance(1, &r), nullptr);
    EXPECT_EQ(init.pfDeleteInstance(&r), 12);
    // Hooks have to return 0 even though no runtime function is available to them.
    for (RTS_UI32 hook : {2u, 3u, 4u, 6u, 12u, 20u, 99u}) EXPECT_EQ(init.pfHookFunction(hook, 0, 0), 0) << hook;

    INIT_STRUCT withCm{};
    withCm.pfCMRegisterAPI = RecordRegisterAPI;
    // The second entry call runs in the same loaded library. pfExportFunctions takes no arguments,
    // so the component must by now use the functions of this structure instead of the first one's.
    ASSERT_EQ(entry(&withCm), 0);
    g_reg = Registered();
    // The recorder refuses the first table with 7; the export must pass on that 7 and stop, which
    // leaves calls at 1.
    g_reg.failWith = 7;
    EXPECT_EQ(withCm.pfExportFunctions(), 7);
    EXPECT_EQ(g_reg.calls, 1);  // the interface table is not offered after a failure
    // A new record clears failWith as well, so this time both tables are accepted.
    g_reg = Registered();
    EXPECT_EQ(withCm.pfExportFunctions(), 0);
    EXPECT_EQ(g_reg.flags, (std::vector<RTS_UI32>{CM_EXPORT_IEC_FUNCTIONS, CM_EXPORT_C_FUNCTIONS}));
    EXPECT_EQ(g_reg.names, std::vector<std::string>(std::begin(kNames), std::end(kNames)));
    dlclose(lib);
    ASSERT_TRUE(StartRuntime(""));
}

TEST(UaFrame, StartLineNamesTheLinkedVersionOnce) {
    // Taken before the start, so that a start line written twice would be found.
    LogMark mark = MarkLog();
    ASSERT_TRUE(StartRuntime(""));
    auto lines = StartLines(mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Init OK, open62541 Version: " + ExpectedVersion() + ", LogLevel: 300");
    EXPECT_EQ(lines[0].classId, (uint32_t)LOG_INFO);
    EXPECT_EQ(lines[0].hLog, (RTS_HANDLE)0);
}

TEST(UaFrame, LoadsBesideCmpBrisaWhichHandsOverItsLog) {
    LogMark mark = MarkLog();
    // The text adds a second component and its settings to the runtime's configuration; a port
    // chosen at run time avoids a clash with one in use.
    std::string extra = std::string("Component.2=CmpBrisa\nComponent.2.Path=") + BRISA_COMPONENT +
                        "\n[CmpBrisa]\nEnableLogger=1\nPortNr=" + std::to_string(FreePort()) + "\n";
    ASSERT_TRUE(StartRuntime(extra));
    auto loaded = host::CmComponents();
    EXPECT_EQ(std::count(loaded.begin(), loaded.end(), "CmpBrisa"), 1);
    EXPECT_EQ(std::count(loaded.begin(), loaded.end(), "CmpKorvelOPCUAClient"), 1);
    EXPECT_GE(host::CmGetApiCalls("kUA_Connect"), 1u);
    // The main component's own log (hook 3) receives the component's lines from hook 4 on.
    auto lines = StartLines(mark);
    ASSERT_EQ(lines.size(), 1u);
    // Neither "no handle" nor the invalid one: the start line already went to a log that was
    // handed over.
    RTS_HANDLE own = lines[0].hLog;
    EXPECT_TRUE(own != 0 && own != RTS_INVALID_HANDLE);
    mark = MarkLog();
    void* v = nullptr;
    // A path without a separator is refused with 2 and exactly one line, which needs no server.
    // Handle 1 is no client, so the path has to be refused before the handle is used.
    EXPECT_EQ(Component().GetValue(1, "84", &v, nullptr, nullptr, nullptr), 2u);
    auto after = ComponentLog(mark);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].hLog, own);
    ASSERT_TRUE(StartRuntime(""));
}

TEST(UaFrame, LibraryLinesReachTheRuntimeLogWithMappedClasses) {
    LogMark mark = MarkLog();
    // Nothing listens on the port, so the connect fails without a server being involved.
    std::string url = "opc.tcp://127.0.0.1:" + std::to_string(ClosedPort());
    EXPECT_EQ(Component().Connect(url.c_str(), nullptr, nullptr, nullptr, nullptr), -1);
    bool warningOrError = false;
    for (const auto& e : ComponentLog(mark)) {
        EXPECT_TRUE(e.classId == LOG_INFO || e.classId == LOG_WARNING || e.classId == LOG_ERROR) << e.text;
        if (e.classId == LOG_WARNING || e.classId == LOG_ERROR) warningOrError = true;
    }
    // The refused connection is explained by the library's own lines.
    EXPECT_TRUE(warningOrError);
}

TEST(UaFrame, WithoutLogAddArgLibraryLinesAreDropped) {
    // The function is hidden as part of the start, so the component comes up without it.
    ASSERT_TRUE(StartRuntime("Hide.1=LogAddArg\n"));
    LogMark mark = MarkLog();
    std::string url = "opc.tcp://127.0.0.1:" + std::to_string(ClosedPort());
    EXPECT_EQ(Component().Connect(url.c_str(), nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_TRUE(ComponentLog(mark).empty());
    // Must come before the restart, or the runtime for the following tests would start with the
    // function still hidden.
    host::CmUnhideAll();
    ASSERT_TRUE(StartRuntime(""));
}

TEST(UaFrame, LogHandleMovesComponentAndLibraryLines) {
    // An arbitrary value, easy to tell from the default 0; it is only compared, never opened here.
    const RTS_HANDLE own = 4242;
    ASSERT_EQ(Component().Log(own), 0);
    LogMark mark = MarkLog();
    std::string url = "opc.tcp://127.0.0.1:" + std::to_string(ClosedPort());
    EXPECT_EQ(Component().Connect(url.c_str(), nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(Component().GetValue(1, "84", nullptr, nullptr, nullptr, nullptr), 2u);
    void* v = nullptr;
    EXPECT_EQ(Component().GetValue(1, "84", &v, nullptr, nullptr, nullptr), 2u);
    auto lines = ComponentLog(mark);
    // The failed connect adds library lines whose number is not fixed, hence a lower bound; the
    // loop then requires the new handle on each line.
    ASSERT_GE(lines.size(), 2u);
    for (const auto& e : lines) EXPECT_EQ(e.hLog, own) << e.text;

    // Back to the default, also for the tests that follow, since the handle applies to the
    // component and not to one client.
    ASSERT_EQ(Component().Log(0), 0);
    mark = MarkLog();
    EXPECT_EQ(Component().GetValue(1, "84", &v, nullptr, nullptr, nullptr), 2u);
    lines = ComponentLog(mark);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].hLog, (RTS_HANDLE)0);
}

TEST(UaFrame, NoClientHandleIsRefusedWithoutALine) {
    const KUA& ua = Component();
    LogMark mark = MarkLog();
    // Both values that stand for "no client": 0, and the -1 that a failed Connect returns.
    for (RTS_INTPTR h : {(RTS_INTPTR)0, (RTS_INTPTR)-1}) {
        void* v = nullptr;
        double interval = 100;
        RTS_UI32 id = 0;
        RTS_UI32 i32 = 1;
        EXPECT_EQ(ua.Disconnect(h), 2);
        EXPECT_EQ(ua.GetValue(h, "2|Int32", &v, nullptr, nullptr, nullptr), 2u);
        EXPECT_EQ(ua.SetValue(h, "2|Int32", UA_TYPES_INT32, &i32), 2);
        EXPECT_EQ(ua.CreateSubscription(h, &interval, nullptr, nullptr, 0, 1, 0, nullptr, nullptr, nullptr, &id), 2);
        EXPECT_EQ(ua.RegValue(h, 1, "2|Int32", 0, nullptr, nullptr, nullptr, &id), 2);
        EXPECT_EQ(ua.RegValueChange(h, 1, 1, 100), 2);
        EXPECT_EQ(ua.UnregValue(h, 1, 1), 2);
        EXPECT_EQ(ua.Client_run_iterate(h, 0), 2u);
        EXPECT_EQ(ua.Browse(h, "0|84", [](void*, const char*, RTS_UI16, const void*, int, const char*, RTS_UI16,
                                         int) { return 0; }, nullptr),
                  2);
        // A refused read must leave the caller's pointer as it was.
        EXPECT_EQ(v, nullptr);
    }
    // Clearing accepts null and -1 and returns 0, so callers may clear after a read that delivered
    // nothing.
    EXPECT_EQ(ua.ClearValue(nullptr), 0);
    EXPECT_EQ(ua.ClearValue(reinterpret_cast<void*>(-1)), 0);
    EXPECT_EQ(ua.GetValueAndTypeFromHandle(nullptr, nullptr, nullptr), 1);
    EXPECT_TRUE(ComponentLog(mark).empty());
}

// ---- Connection

struct StateLog {
    // One list for the whole program, so a test has to clear it before it connects.
    static std::vector<int>& States() {
        static std::vector<int> s;
        return s;
    }
    static void OnState(void*, RTS_I32 state) { States().push_back(state); }
};

TEST_F(UaServerTest, ConnectLogsItsSettingsAndReportsTheSession) {
    LogMark mark = MarkLog();
    StateLog::States().clear();
    RTS_INTPTR c = ua().Connect(server_->Url().c_str(), "", "", StateLog::OnState, nullptr);
    ASSERT_NE(c, -1);
    EXPECT_TRUE(HasLine(mark, LOG_INFO, "OPCUA Client connectedc to: " + server_->Url()));
    EXPECT_TRUE(HasLine(mark, LOG_INFO, " timeout(ms): 10000"));
    EXPECT_TRUE(HasLine(mark, LOG_INFO, " connectivityCheckInterval(ms): 10000"));
    // Only the beginnings of these two lines are checked, so their values may change without
    // breaking the test.
    bool lifetime = false, session = false;
    for (const auto& e : ComponentLog(mark)) {
        lifetime |= e.text.rfind(" secureChannelLifeTime(ms): ", 0) == 0;
        session |= e.text.rfind(" requestedSessionTimeout(ms): ", 0) == 0;
    }
    EXPECT_TRUE(lifetime && session);
    // Hello sent, acknowledged, secure channel, session; each state reported once.
    EXPECT_EQ(StateLog::States(), (std::vector<int>{1, 2, 3, 4}));

    mark = MarkLog();
    EXPECT_EQ(ua().Disconnect(c), 0);
    EXPECT_TRUE(HasLine(mark, LOG_INFO, "Disconnected from the OPCUA server."));
    // The list was not cleared in between: the disconnect adds a single 0 after the four states of
    // the connect.
    EXPECT_EQ(StateLog::States(), (std::vector<int>{1, 2, 3, 4, 0}));
}

TEST_F(UaServerTest, ClientLoggerIsTheBridgeWithMappedClasses) {
    // The handle is the library's client pointer as an integer, which lets the test read the
    // configuration the component set up.
    const UA_ClientConfig* config = UA_Client_getConfig(reinterpret_cast<UA_Client*>(client_));
    const UA_Logger* logger = config->logging;
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger->context, nullptr);
    // Without a clear function the library has nothing to release when a client ends, so the
    // record can outlive it.
    EXPECT_EQ(logger->clear, nullptr);
    // The event loop logs through the same record, not to standard output.
    ASSERT_NE(config->eventLoop, nullptr);
    EXPECT_EQ(config->eventLoop->logger, logger);
    // Trace lines arrive as LOG_INFO, not LOG_DEBUG, and levels the library does not define, such
    // as 700 and 7, as LOG_ALL.
    struct Case {
        int level;
        uint32_t classId;
    } cases[] = {
        {UA_LOGLEVEL_TRACE, LOG_INFO},       {UA_LOGLEVEL_DEBUG, LOG_DEBUG},  {UA_LOGLEVEL_INFO, LOG_INFO},
        {UA_LOGLEVEL_WARNING, LOG_WARNING}, {UA_LOGLEVEL_ERROR, LOG_ERROR}, {UA_LOGLEVEL_FATAL, LOG_EXCEPTION},
        {700, LOG_ALL},                      {7, LOG_ALL},
    };
    for (const auto& c : cases) {
        LogMark mark = MarkLog();
        LogThrough(logger, c.level, "library line %d of %s", c.level, "level");
        auto lines = ComponentLog(mark);
        ASSERT_EQ(lines.size(), 1u) << c.level;
        EXPECT_EQ(lines[0].text, "library line " + std::to_string(c.level) + " of level");
        EXPECT_EQ(lines[0].classId, c.classId) << c.level;
        EXPECT_EQ(lines[0].hLog, (RTS_HANDLE)0);
    }
}

TEST_F(UaServerTest, ConnectWithUserAndRefusals) {
    LogMark mark = MarkLog();
    RTS_INTPTR c = ua().Connect(server_->Url().c_str(), kUser, kPassword, nullptr, nullptr);
    ASSERT_NE(c, -1);
    ASSERT_NE(c, 0);
    // Starts with a value that is not the expected type, so the check below proves that the call
    // wrote it.
    RTS_UI16 type = 0xFFFF;
    void* v = nullptr;
    EXPECT_EQ(ua().GetValue(c, "2|Int32", &v, &type, nullptr, nullptr), 0u);
    EXPECT_EQ(type, UA_TYPES_INT32);
    ua().ClearValue(v);
    EXPECT_EQ(ua().Disconnect(c), 0);

    // A wrong password, an unknown user, a closed port and a missing address all end in the same
    // -1.
    EXPECT_EQ(ua().Connect(server_->Url().c_str(), kUser, "wrong", nullptr, nullptr), -1);
    EXPECT_EQ(ua().Connect(server_->Url().c_str(), "nobody", kPassword, nullptr, nullptr), -1);
    std::string closed = "opc.tcp://127.0.0.1:" + std::to_string(ClosedPort());
    EXPECT_EQ(ua().Connect(closed.c_str(), nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(ua().Connect(nullptr, nullptr, nullptr, nullptr, nullptr), -1);

    // Neither the user name nor the password reaches any log.
    for (const auto& e : WholeLog()) {
        if (e.seq <= mark.seq) continue;
        EXPECT_EQ(e.text.find(kPassword), std::string::npos) << e.text;
        EXPECT_EQ(e.text.find(kUser), std::string::npos) << e.text;
    }
}

}  // namespace uatest
