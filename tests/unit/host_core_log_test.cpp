// Log: main log, own logs with file and filter, invalid handles kept only in the capture; the bounds
// of an own log's files and entries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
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

// Texts of the log's entries in memory, oldest first; those its filter dropped only when asked.
std::vector<std::string> OwnTexts(RTS_HANDLE h, bool filteredToo = false) {
    std::vector<std::string> out;
    for (const host::LogEntry& e : host::LogSnapshot())
        if (e.hLog == h && (filteredToo || !e.dropped)) out.push_back(e.text);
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
        std::vector<std::string> sent;
        for (int i = 0; i < kLines; ++i) {
            sent.push_back(Numbered(i));
            LogAdd(h, 0x10182042, LOG_INFO, 0, 0, "%s", sent.back().c_str());
            sent.push_back("filtered " + std::to_string(i));
            LogAdd(h, 0x10182042, LOG_DEBUG, 0, 0, "%s", sent.back().c_str());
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
        // The memory keeps the newest maxEntries entries of the log, filtered or not, and every main-log line.
        std::vector<std::string> kept = OwnTexts(h, true);
        ASSERT_EQ(kept.size(), c.maxEntries);
        for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], sent[sent.size() - c.maxEntries + i]);
        EXPECT_EQ(MainLines("main "), kLines / 10);
        std::vector<std::string> tail = host::LogTail(1);
        ASSERT_EQ(tail.size(), 1u);
        EXPECT_NE(tail[0].find("(dropped): filtered " + std::to_string(kLines - 1)), std::string::npos) << tail[0];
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

// A whole INFO line of the file whose text is "line NNNN " and xs times 'x' (Numbered: 40).
bool Whole(const std::string& line, size_t xs = 40) {
    std::regex whole(R"(\d\d:\d\d:\d\d\.\d{3} \[[0-9A-F]{8}\] INFO log=\d+: line \d{4} x{)" + std::to_string(xs) + "}");
    return std::regex_match(line, whole);
}

// The lines of NAME.log.(files-1) ... NAME.log, oldest first; each is whole and they count on from
// the first without a gap up to last.
void ExpectWholeLinesUpTo(const std::string& path, uint32_t files, int last, size_t xs = 40) {
    std::vector<std::string> lines;
    for (uint32_t i = files; i-- > 0;)
        for (const std::string& l : Lines(ReadFile(i == 0 ? path : path + "." + std::to_string(i)))) lines.push_back(l);
    ASSERT_FALSE(lines.empty());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(Whole(lines[i], xs)) << lines[i].substr(0, 200);
        EXPECT_EQ(NumberOf(lines[i]), last - (int)lines.size() + 1 + (int)i) << lines[i].substr(0, 200);
    }
}

// File calls of the tests for the log; the system's again at the end.
struct FileCallsScope {
    explicit FileCallsScope(const host::LogFileCalls& calls) { host::LogSetFileCalls(&calls); }
    ~FileCallsScope() { host::LogSetFileCalls(nullptr); }
};

// Scripted file: each write call takes the next step; without steps the system writes.
enum Step { kWhole, kPart, kInterrupt, kFail };
std::deque<Step> g_steps;
bool g_truncateFails = false;
int g_writes = 0;

ssize_t ScriptedWrite(int fd, const void* data, size_t size) {
    ++g_writes;
    if (g_steps.empty()) return write(fd, data, size);
    Step step = g_steps.front();
    g_steps.pop_front();
    switch (step) {
        case kWhole: return write(fd, data, size);
        case kPart: return write(fd, data, std::min<size_t>(size, 10));
        case kInterrupt: errno = EINTR; return -1;
        case kFail: break;
    }
    errno = EIO;
    return -1;
}

int ScriptedTruncate(int fd, off_t size) {
    if (g_truncateFails) {
        errno = EINVAL;
        return -1;
    }
    return ftruncate(fd, size);
}

TEST(CoreLog, AWriteCutShortLeavesNoCutLineBeforeTheNext) {
    struct Case {
        const char* what;
        std::vector<Step> steps;  // the write calls of line 3
        bool truncateFails;
        std::vector<int> numbers;  // of the file's lines, -1 for the first 10 bytes of a line
        int reports;
    } cases[] = {
        {"taken back", {kPart, kFail}, false, {0, 1, 2, 4, 5}, 1},
        {"truncation fails: the cut line is ended", {kPart, kFail}, true, {0, 1, 2, -1, 4, 5}, 1},
        {"its newline fails too: the next line ends it", {kPart, kFail, kFail}, true, {0, 1, 2, -1, 4, 5}, 1},
        {"interrupted", {kInterrupt, kPart, kInterrupt, kWhole}, false, {0, 1, 2, 3, 4, 5}, 0},
        {"short writes that go on", {kPart, kPart, kWhole}, true, {0, 1, 2, 3, 4, 5}, 0},
    };
    FileCallsScope calls({ScriptedWrite, ScriptedTruncate});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogFolder folder;
        std::string path = folder.dir + "/Cut.log";
        RTS_HANDLE h = Create("Cut", LOG_ALL, 100, 1000, 2);
        for (int i = 0; i < 6; ++i) {
            if (i == 3) {
                g_steps.assign(c.steps.begin(), c.steps.end());
                g_truncateFails = c.truncateFails;
            }
            LogAdd(h, 1, LOG_INFO, 0, 0, "%s", Numbered(i).c_str());
            g_steps.clear();
            g_truncateFails = false;
        }
        std::vector<std::string> lines = Lines(ReadFile(path));
        EXPECT_EQ(lines.size(), c.numbers.size());
        for (size_t i = 0; i < lines.size() && i < c.numbers.size(); ++i) {
            if (c.numbers[i] < 0) {
                EXPECT_EQ(lines[i].size(), 10u) << lines[i];
            } else {
                EXPECT_TRUE(Whole(lines[i])) << lines[i];
                EXPECT_EQ(NumberOf(lines[i]), c.numbers[i]) << lines[i];
            }
        }
        EXPECT_EQ(MainLines("Log Cut: cannot write "), c.reports);
        EXPECT_EQ(OwnTexts(h).size(), 6u);
        // The log's count of the file's bytes stayed exact: it rotates when the next line would not fit.
        int i = 6;
        for (; i < 100 && !std::filesystem::exists(path + ".1"); ++i) LogAdd(h, 1, LOG_INFO, 0, 0, "%s", Numbered(i).c_str());
        uintmax_t older = std::filesystem::file_size(path + ".1");
        EXPECT_LE(older, 1000u);
        EXPECT_GT(older + Lines(ReadFile(path))[0].size() + 1, 1000u);
        EXPECT_EQ(NumberOf(LastLine(path)), i - 1);
        EXPECT_EQ(LogDelete(h), ERR_OK);
    }
}

// A small disk for the folder of the logs: a write takes the room that is left and fails with ENOSPC
// when there is none.
std::string g_diskDir;
uintmax_t g_diskBytes = 0;
int g_noSpace = 0;

uintmax_t DiskUsed() {
    uintmax_t used = 0;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(g_diskDir, ec))
        if (f.is_regular_file(ec)) used += f.file_size(ec);
    return used;
}

ssize_t SmallDiskWrite(int fd, const void* data, size_t size) {
    ++g_writes;
    uintmax_t used = DiskUsed();
    if (used >= g_diskBytes) {
        ++g_noSpace;
        errno = ENOSPC;
        return -1;
    }
    return write(fd, data, std::min<uintmax_t>(size, g_diskBytes - used));
}

struct SmallDisk : LogFolder {
    FileCallsScope calls{{SmallDiskWrite, ftruncate}};
    explicit SmallDisk(uintmax_t bytes) {
        g_diskDir = dir;
        g_diskBytes = bytes;
        g_noSpace = 0;
    }
};

// The lines of every file of the log are whole.
void ExpectAllLinesWhole(const std::string& dir, const std::string& name) {
    for (const auto& f : Files(dir, name))
        for (const std::string& l : Lines(ReadFile(dir + "/" + f.first))) EXPECT_TRUE(Whole(l)) << f.first << ": " << l;
}

TEST(CoreLog, ALogWhoseOwnFilesFillTheDiskDropsItsOldestFile) {
    struct Case {
        uintmax_t disk;
        bool everyLine;  // the disk holds two files and a line: no line is lost
    } cases[] = {{2500, true}, {1500, false}, {800, false}};  // smaller: a rotation may free nothing
    for (const Case& c : cases) {
        SCOPED_TRACE("disk " + std::to_string(c.disk));
        SmallDisk disk(c.disk);  // less than three files of 1000 bytes
        std::string path = disk.dir + "/Full.log";
        RTS_HANDLE h = Create("Full", LOG_ALL, 20, 1000, 3);
        for (int i = 0; i < 200; ++i) LogAdd(h, 1, LOG_INFO, 0, 0, "%s", Numbered(i).c_str());
        EXPECT_GT(g_noSpace, 0);
        EXPECT_LE(DiskUsed(), c.disk);
        ExpectAllLinesWhole(disk.dir, "Full.log");
        if (c.everyLine) {
            EXPECT_EQ(MainLines("Log Full: cannot write "), 0);
            ExpectWholeLinesUpTo(path, 3, 199);
        } else {
            // The log goes on: a line that finds no room even after making room is lost, a later one
            // makes room again.
            int newest = -1;
            for (const auto& f : Files(disk.dir, "Full.log"))
                for (const std::string& l : Lines(ReadFile(disk.dir + "/" + f.first))) newest = std::max(newest, NumberOf(l));
            EXPECT_GE(newest, 197);
        }
        EXPECT_EQ(LogDelete(h), ERR_OK);
    }
}

TEST(CoreLog, ADiskFilledByAnotherFileCostsAFileAtMostAndNoCutLine) {
    SmallDisk disk(2500);
    std::string path = disk.dir + "/Other.log";
    RTS_HANDLE h = Create("Other", LOG_ALL, 50, 1000, 3);
    int n = 0;
    auto add = [&] {
        int before = g_writes;
        LogAdd(h, 1, LOG_INFO, 0, 0, "%s", Numbered(n++).c_str());
        return g_writes - before;
    };
    while (n < 15) add();  // Other.log.1 holds lines 0 to 9
    // Another program's file leaves 30 bytes, less than a line: line 15's write is cut short and taken
    // back, making room drops lines 0 to 9 (the first rotation frees nothing), and the line goes in.
    std::ofstream(disk.dir + "/other.bin") << std::string(2500 - 30 - DiskUsed(), 'o');
    while (n < 20) EXPECT_LE(add(), 4) << n;
    EXPECT_EQ(MainLines("Log Other: cannot write "), 0);
    ExpectAllLinesWhole(disk.dir, "Other.log");
    ExpectWholeLinesUpTo(path, 3, 19);
    EXPECT_EQ(NumberOf(Lines(ReadFile(path + ".2")).at(0)), 10);
    // A disk without any room: the first line makes room once (lines 10 to 14 go) and tries again; the
    // lines after it try once each and cost no file; lines 15 to 19 stay.
    g_diskBytes = 0;
    EXPECT_EQ(add(), 2);
    while (n < 26) EXPECT_EQ(add(), 1) << n;
    EXPECT_EQ(MainLines("Log Other: cannot write "), 1);
    ExpectWholeLinesUpTo(path, 3, 19);
    // Room again: the log goes on at once, each line whole.
    g_diskBytes = 2500;
    std::filesystem::remove(disk.dir + "/other.bin");
    while (n < 36) add();
    ExpectAllLinesWhole(disk.dir, "Other.log");
    EXPECT_EQ(NumberOf(LastLine(path)), 35);
    EXPECT_EQ(MainLines("Log Other: cannot write "), 1);
    EXPECT_EQ(LogDelete(h), ERR_OK);
}

// A tmpfs of 256 KiB as the folder of the logs, in a mount namespace of the test's thread.
struct Tmpfs : LogFolder {
    std::string skip;
    Tmpfs() {
        if (unshare(CLONE_NEWNS) != 0) {
            skip = std::string("no mount namespace of its own: ") + std::strerror(errno);
        } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            skip = std::string("mounts cannot be made private: ") + std::strerror(errno);
        } else if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") != 0) {
            skip = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        }
        host::LogInit(dir);  // the folder again, on the tmpfs
    }
    ~Tmpfs() {
        host::LogInit("");
        if (skip.empty()) umount2(dir.c_str(), MNT_DETACH);
    }
    // Another program's file takes all the room that is left.
    void Fill() {
        int fd = open((dir + "/other.bin").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ASSERT_GE(fd, 0);
        std::string chunk(65536, 'o');
        while (write(fd, chunk.data(), chunk.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        close(fd);
    }
};

TEST(CoreLog, OnAFullTmpfsTheLogDropsItsOldestFileAndCutsNoLine) {
    Tmpfs fs;
    if (!fs.skip.empty()) GTEST_SKIP() << fs.skip;
    std::string path = fs.dir + "/BrisaLog.log";
    RTS_HANDLE h = Create("BrisaLog", LOG_ALL, 50, 100000, 3);
    const size_t xs = 950;  // lines of about 1000 bytes
    auto add = [&](int i) { LogAdd(h, 1, LOG_INFO, 0, 0, "line %04d %s", i, std::string(xs, 'x').c_str()); };
    // The log's own three files would take more than the disk.
    int n = 0;
    for (; n < 400; ++n) add(n);
    ExpectWholeLinesUpTo(path, 3, n - 1, xs);
    // Another program fills the disk: each time the log makes room by dropping its oldest file, within
    // five lines (the room left in the last page of BrisaLog.log is less).
    for (int k = 0; k < 2; ++k) {
        fs.Fill();
        struct stat before;
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        for (int j = 0; j < 5; ++j) add(n++);
        struct stat after;
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino) << "no rotation on the full disk";
    }
    std::filesystem::remove(fs.dir + "/other.bin");
    add(n++);
    ExpectWholeLinesUpTo(path, 3, n - 1, xs);
    EXPECT_EQ(MainLines("Log BrisaLog: cannot write "), 0);
    EXPECT_EQ(LogDelete(h), ERR_OK);
}

TEST(CoreLog, FilesBeyondTheCountAreRemovedAtCreation) {
    const std::vector<std::string> names = {"Old.log.1",  "Old.log.2",  "Old.log.3",         "Old.log.4",
                                            "Old.log.12", "Old.log.03", "Old.log.99999999999", "Old.log.x",
                                            "Old.log.",   "Old.log.3x", "Old.log.3.old",     "Older.log.5",
                                            "Old.log3",   "Old.log"};
    struct Case {
        uint32_t maxFiles;
        std::set<std::string> removed;
    } cases[] = {
        {3, {"Old.log.3", "Old.log.4", "Old.log.12", "Old.log.99999999999"}},
        {1, {"Old.log.1", "Old.log.2", "Old.log.3", "Old.log.4", "Old.log.12", "Old.log.99999999999"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("files " + std::to_string(c.maxFiles));
        LogFolder folder;
        const std::string& dir = folder.dir;
        for (const std::string& name : names) std::ofstream(dir + "/" + name) << "old line\n";
        // Neither a folder nor a link of such a name goes, nor what a link leads to.
        ASSERT_EQ(mkdir((dir + "/Old.log.5").c_str(), 0755), 0);
        std::ofstream(folder.tmp.dir() + "/outside") << "outside\n";
        ASSERT_EQ(symlink((folder.tmp.dir() + "/outside").c_str(), (dir + "/Old.log.6").c_str()), 0);
        RTS_HANDLE h = Create("Old", LOG_ALL, 10, 1000, c.maxFiles);
        for (const std::string& name : names) {
            EXPECT_EQ(std::filesystem::exists(dir + "/" + name), c.removed.count(name) == 0) << name;
        }
        EXPECT_TRUE(std::filesystem::is_directory(dir + "/Old.log.5"));
        EXPECT_TRUE(std::filesystem::is_symlink(dir + "/Old.log.6"));
        EXPECT_EQ(ReadFile(folder.tmp.dir() + "/outside"), "outside\n");
        LogAdd(h, 1, LOG_INFO, 0, 0, "%s", Numbered(0).c_str());
        EXPECT_EQ(NumberOf(LastLine(dir + "/Old.log")), 0);
        EXPECT_EQ(LogDelete(h), ERR_OK);
    }
}

TEST(CoreLog, FilteredEntriesKeepTheLogsBoundWithinTheCapturesBytes) {
    LogFolder folder;
    RTS_HANDLE h = Create("Filtered", LOG_WARNING, 1000, 1000, 2);
    // More filtered bytes than the capture keeps, then more entries than the log keeps.
    std::string big(10000, 'f');
    for (int i = 0; i < 600; ++i) LogAdd(h, 1, LOG_INFO, 0, 0, "%d %s", i, big.c_str());
    for (int i = 0; i < 1500; ++i) LogAdd(h, 1, i % 3 ? LOG_DEBUG : LOG_WARNING, 0, 0, "small %d", i);
    std::vector<std::string> kept = OwnTexts(h, true);
    ASSERT_EQ(kept.size(), 1000u);
    EXPECT_EQ(kept.front(), "small 500");
    EXPECT_EQ(kept.back(), "small 1499");
    int warnings = 0;
    for (int i = 500; i < 1500; ++i) warnings += i % 3 == 0;
    EXPECT_EQ(OwnTexts(h).size(), (size_t)warnings);
    EXPECT_EQ(LogDelete(h), ERR_OK);
}

}  // namespace
