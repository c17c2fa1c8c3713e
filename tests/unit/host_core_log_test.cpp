// Log: main log, own logs with file and filter, invalid handles kept only in the capture.
#include <gtest/gtest.h>

#include <cstring>

#include "host_core_test_util.h"

namespace {

const host::LogEntry* Find(const std::vector<host::LogEntry>& all, const std::string& text) {
    for (const host::LogEntry& e : all)
        if (e.text == text) return &e;
    return nullptr;
}

TEST(CoreLog, OwnLogsFilterAndInvalidHandles) {
    coretest::TempSettings tmp("");
    host::LogInit(tmp.dir() + "/logs");
    host::LogClearCapture();
    LogOptions opt;
    std::memset(&opt, 0, sizeof opt);
    std::strcpy(opt.szName, "BrisaLog");
    opt.bEnable = 1;
    opt.filter = LOG_ERROR | LOG_INFO;
    RTS_RESULT r = -1;
    RTS_HANDLE h = LogCreate(&opt, &r);
    ASSERT_EQ(r, ERR_OK);
    ASSERT_TRUE(RTS_HANDLE_VALID(h));
    EXPECT_EQ(LogRegisterBackend(h, LOG_BACKEND_FILE), ERR_OK);
    EXPECT_EQ(LogRegisterBackend(h, LOG_BACKEND_CONSOLE), ERR_OK);
    EXPECT_EQ(LogUnregisterBackend(h, LOG_BACKEND_FILE), ERR_OK);

    LogAdd(h, 0x10182042, LOG_ERROR, 7, 0, "own %s %d", "error", 1);
    LogAdd(h, 0x10182042, LOG_DEBUG, 0, 0, "own debug");  // filtered
    LogAdd(RTS_INVALID_HANDLE, 0x10182042, LOG_INFO, 0, 0, "nowhere %d", 2);
    LogAdd(LOG_STD_LOGGER, 0x10182063, LOG_WARNING, 0, 0, "main %s", "line");
    EXPECT_EQ(LogDelete(h), ERR_OK);
    LogAdd(h, 0x10182042, LOG_INFO, 0, 0, "after delete");
    EXPECT_NE(LogAdd(0, 0, LOG_INFO, 0, 0, nullptr), ERR_OK);

    std::vector<host::LogEntry> all = host::LogSnapshot();
    struct Case {
        const char* text;
        bool dropped;
        RTS_UI32 cmpId;
    } cases[] = {{"own error 1", false, 0x10182042}, {"own debug", true, 0x10182042},
                 {"nowhere 2", true, 0x10182042},    {"main line", false, 0x10182063},
                 {"after delete", true, 0x10182042}};
    for (const Case& c : cases) {
        const host::LogEntry* e = Find(all, c.text);
        ASSERT_NE(e, nullptr) << c.text;
        EXPECT_EQ(e->dropped, c.dropped) << c.text;
        EXPECT_EQ(e->cmpId, c.cmpId) << c.text;
    }
    EXPECT_EQ(Find(all, "own error 1")->errorId, 7);
    std::ifstream in(tmp.dir() + "/logs/BrisaLog.log");
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_NE(file.str().find("own error 1"), std::string::npos) << file.str();
    EXPECT_EQ(file.str().find("own debug"), std::string::npos);
    EXPECT_EQ(file.str().find("nowhere"), std::string::npos);
    EXPECT_EQ(file.str().find("main line"), std::string::npos);
    host::LogInit("");
}

TEST(CoreLog, LogAddArgAndLongLines) {
    host::LogClearCapture();
    std::string longText(3000, 'x');
    LogAdd(0, 1, LOG_INFO, 0, 0, "%s", longText.c_str());
    struct Fwd {
        static void Call(const char* fmt, ...) {
            va_list ap;
            va_start(ap, fmt);
            LogAddArg(0, 2, LOG_DEBUG, 0, 0, fmt, &ap);
            va_end(ap);
        }
    };
    Fwd::Call("ua %d %s", 42, "level");
    std::vector<host::LogEntry> all = host::LogSnapshot();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].text, longText);
    EXPECT_EQ(all[1].text, "ua 42 level");
    EXPECT_EQ(host::LogTail(1).size(), 1u);
    EXPECT_NE(host::LogTail(1)[0].find("ua 42 level"), std::string::npos);
}

}  // namespace
