// Log: main log, own logs with file and filter, invalid handles kept only in the capture; the bounds
// of an own log's files and entries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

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

// A fresh folder of the logs and an empty capture; no folder again at the end.
struct LogFolder {
    coretest::TempSettings tmp{""};
    std::string dir = tmp.dir() + "/logs";
    LogFolder() {
        host::LogInit(dir);
        host::LogClearCapture();
    }
    ~LogFolder() { host::LogInit(""); }
};

RTS_HANDLE Create(const char* name, uint32_t filter, uint32_t maxEntries, uint32_t maxFileSize, uint32_t maxFiles) {
    LogOptions opt;
    std::memset(&opt, 0, sizeof opt);
    std::strcpy(opt.szName, name);
    opt.bEnable = 1;
    opt.filter = filter;
    opt.maxEntries = maxEntries;
    opt.maxFileSize = maxFileSize;
    opt.maxFiles = maxFiles;
    RTS_RESULT r = -1;
    RTS_HANDLE h = LogCreate(&opt, &r);
    EXPECT_EQ(r, ERR_OK);
    return h;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
}

std::string LastLine(const std::string& path) {
    std::vector<std::string> lines = Lines(ReadFile(path));
    return lines.empty() ? "" : lines.back();
}

// Files of the folder whose names start with prefix, by name, with their sizes (regular files only).
std::map<std::string, uintmax_t> Files(const std::string& dir, const std::string& prefix) {
    std::map<std::string, uintmax_t> out;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
        std::string name = f.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0 && f.is_regular_file()) out[name] = f.file_size();
    }
    return out;
}

std::vector<std::string> OwnTexts(RTS_HANDLE h) {
    std::vector<std::string> out;
    for (const host::LogEntry& e : host::LogSnapshot())
        if (e.hLog == h && !e.dropped) out.push_back(e.text);
    return out;
}

int MainLines(const std::string& start) {
    int n = 0;
    for (const host::LogEntry& e : host::LogSnapshot())
        n += e.hLog == LOG_STD_LOGGER && e.text.compare(0, start.size(), start) == 0;
    return n;
}

std::string Numbered(int i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "line %04d ", i);
    return buf + std::string(40, 'x');
}

// The number of a file line written from Numbered, -1 for another line.
int NumberOf(const std::string& line) {
    size_t at = line.find(": line ");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 7);
}

TEST(CoreLog, OwnLogFilesAndEntriesKeepTheirBounds) {
    struct Case {
        uint32_t maxEntries, maxFileSize, maxFiles;
    } cases[] = {{50, 1000, 3}, {7, 1000, 1}, {1, 700, 2}, {200, 5000, 4}};
    const int kLines = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE("entries " + std::to_string(c.maxEntries) + " size " + std::to_string(c.maxFileSize) +
                     " files " + std::to_string(c.maxFiles));
        LogFolder folder;
        const std::string& dir = folder.dir;
        RTS_HANDLE h = Create("Bounded", LOG_INFO, c.maxEntries, c.maxFileSize, c.maxFiles);
        for (int i = 0; i < kLines; ++i) {
            LogAdd(h, 0x10182042, LOG_INFO, 0, 0, "%s", Numbered(i).c_str());
            LogAdd(h, 0x10182042, LOG_DEBUG, 0, 0, "filtered %d", i);
            if (i % 10 == 0) LogAdd(LOG_STD_LOGGER, 0x10182042, LOG_INFO, 0, 0, "main %d", i);
        }
        // NAME.log and NAME.log.1 ... NAME.log.(maxFiles-1), each full up to its bound.
        std::map<std::string, uintmax_t> files = Files(dir, "Bounded.log");
        ASSERT_EQ(files.size(), c.maxFiles);
        std::vector<std::string> lines;
        for (uint32_t i = c.maxFiles; i-- > 0;) {
            std::string name = i == 0 ? "Bounded.log" : "Bounded.log." + std::to_string(i);
            ASSERT_EQ(files.count(name), 1u) << name;
            EXPECT_LE(files[name], c.maxFileSize) << name;
            size_t lineSize = Lines(ReadFile(dir + "/" + name)).at(0).size() + 1;
            if (i > 0) {
                EXPECT_GT(files[name] + lineSize, c.maxFileSize) << name << " rotated before it was full";
            }
            for (const std::string& l : Lines(ReadFile(dir + "/" + name))) lines.push_back(l);
        }
        // The files hold the newest lines, oldest file first, without a gap.
        ASSERT_FALSE(lines.empty());
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(NumberOf(lines[i]), kLines - (int)lines.size() + (int)i);
        EXPECT_EQ(lines.back().find("filtered"), std::string::npos);
        // The memory keeps the newest maxEntries of the log, its filtered lines aside, and every main-log line.
        std::vector<std::string> kept = OwnTexts(h);
        ASSERT_EQ(kept.size(), c.maxEntries);
        for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], Numbered(kLines - (int)c.maxEntries + (int)i));
        EXPECT_EQ(MainLines("main "), kLines / 10);
        std::vector<std::string> tail = host::LogTail(2);
        ASSERT_EQ(tail.size(), 2u);
        EXPECT_NE(tail[0].find(Numbered(kLines - 1)), std::string::npos) << tail[0];
        EXPECT_NE(tail[1].find("filtered " + std::to_string(kLines - 1)), std::string::npos) << tail[1];
        EXPECT_EQ(LogDelete(h), ERR_OK);
    }
}

TEST(CoreLog, OwnLogOptionsOfZeroTakeTheDefaultBounds) {
    LogFolder folder;
    const std::string& dir = folder.dir;
    RTS_HANDLE h = Create("Defaults", LOG_ALL, 0, 0, 0);
    // 4000 lines of about 100 bytes: more than three files of 100,000 bytes.
    for (int i = 0; i < 4000; ++i) LogAdd(h, 1, LOG_INFO, 0, 0, "%s", Numbered(i).c_str());
    std::map<std::string, uintmax_t> files = Files(dir, "Defaults.log");
    EXPECT_EQ(files.size(), 3u);
    for (const auto& f : files) EXPECT_LE(f.second, 100000u) << f.first;
    EXPECT_EQ(NumberOf(LastLine(dir + "/Defaults.log")), 3999);
    EXPECT_EQ(OwnTexts(h).size(), 500u);
    EXPECT_EQ(LogDelete(h), ERR_OK);
}

TEST(CoreLog, AnEntryLongerThanAFileIsCutInTheFileOnly) {
    LogFolder folder;
    const std::string& dir = folder.dir;
    RTS_HANDLE h = Create("Long", LOG_ALL, 10, 300, 2);
    LogAdd(h, 1, LOG_INFO, 0, 0, "first");
    std::string longText;
    for (int i = 0; i < 400; ++i) longText += "\xC3\xA9";  // e with acute accent, two bytes
    LogAdd(h, 1, LOG_INFO, 0, 0, "%s", longText.c_str());
    std::string current = ReadFile(dir + "/Long.log");
    EXPECT_LE(current.size(), 300u);
    ASSERT_EQ(Lines(current).size(), 1u) << current;
    EXPECT_EQ(current.substr(current.size() - 6), "\xC3\xA9...\n");
    EXPECT_NE(ReadFile(dir + "/Long.log.1").find(": first\n"), std::string::npos);
    EXPECT_EQ(OwnTexts(h).back(), longText);
    // The next line finds the file full and rotates it.
    LogAdd(h, 1, LOG_INFO, 0, 0, "after");
    EXPECT_NE(ReadFile(dir + "/Long.log").find(": after\n"), std::string::npos);
    EXPECT_EQ(Files(dir, "Long.log").size(), 2u);
    EXPECT_EQ(LogDelete(h), ERR_OK);
}

TEST(CoreLog, FileFailuresKeepTheBoundAndAreReportedOnce) {
    struct Case {
        const char* what;
        const char* report;  // start of the main-log line
        uint32_t maxFiles;
        bool newestInFile;
    } cases[] = {
        {"rename fails", "Log Broken: cannot rename ", 2, true},
        {"open fails", "Log Broken: cannot open ", 3, false},
        {"write fails", "Log Broken: cannot write ", 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogFolder folder;
        const std::string& dir = folder.dir;
        std::string path = dir + "/Broken.log";
        if (std::string(c.what) == "rename fails") {
            ASSERT_EQ(mkdir((path + ".1").c_str(), 0755), 0);
        }
        if (std::string(c.what) == "open fails") {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        }
        if (std::string(c.what) == "write fails") {
            ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
        }
        RTS_HANDLE h = Create("Broken", LOG_ALL, 20, 500, c.maxFiles);
        for (int i = 0; i < 100; ++i) LogAdd(h, 1, LOG_INFO, 0, 0, "%s", Numbered(i).c_str());
        EXPECT_EQ(MainLines(c.report), 1);
        for (const auto& f : Files(dir, "Broken.log")) EXPECT_LE(f.second, 500u) << f.first;
        EXPECT_LE(Files(dir, "Broken.log").size(), 1u);
        EXPECT_EQ(OwnTexts(h).size(), 20u);
        EXPECT_EQ(OwnTexts(h).back(), Numbered(99));
        if (c.newestInFile) {
            EXPECT_EQ(NumberOf(LastLine(path)), 99);
        }
        // Once the obstacle is gone the file works as before.
        std::filesystem::remove(std::string(c.what) == "rename fails" ? path + ".1" : path);
        for (int i = 100; i < 120; ++i) LogAdd(h, 1, LOG_INFO, 0, 0, "%s", Numbered(i).c_str());
        EXPECT_EQ(NumberOf(LastLine(path)), 119);
        EXPECT_EQ(Files(dir, "Broken.log").size(), c.maxFiles);
        EXPECT_EQ(MainLines(c.report), 1);
        EXPECT_EQ(LogDelete(h), ERR_OK);
    }
}

TEST(CoreLog, ThreadsLoggingAtOnceKeepLinesWholeAndBounded) {
    LogFolder folder;
    const std::string& dir = folder.dir;
    RTS_HANDLE h = Create("Shared", LOG_ALL, 100, 2000, 3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([h, t] {
            for (int i = 0; i < 500; ++i) LogAdd(h, (RTS_UI32)t, LOG_INFO, 0, 0, "%s", Numbered(i).c_str());
        });
    for (std::thread& t : threads) t.join();
    std::map<std::string, uintmax_t> files = Files(dir, "Shared.log");
    EXPECT_EQ(files.size(), 3u);
    std::regex whole(R"(\d\d:\d\d:\d\d\.\d{3} \[0000000[0-3]\] INFO log=\d+: line \d{4} x{40})");
    for (const auto& f : files) {
        EXPECT_LE(f.second, 2000u) << f.first;
        for (const std::string& l : Lines(ReadFile(dir + "/" + f.first))) EXPECT_TRUE(std::regex_match(l, whole)) << l;
    }
    EXPECT_EQ(OwnTexts(h).size(), 100u);
    EXPECT_EQ(LogDelete(h), ERR_OK);
}

}  // namespace
