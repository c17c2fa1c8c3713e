// Runtime log: handle 0 is the main log (stderr), LogCreate makes further logs with a file
// each in [Log] Dir and a class filter. Every entry is kept in an in-memory capture bounded by
// bytes; of a created log it keeps at most the log's maxEntries newest entries, filtered or not.
// Lines of unknown or invalid handles and filtered lines are kept there only, flagged.
// A created log's file NAME.log is rotated before a line would take it past maxFileSize, and when
// the disk is full: NAME.log.1 ... NAME.log.(maxFiles-1) are the older files, the oldest one goes.
// A line is formatted only where it is printed, or when the console asks for it.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core_control.h"
#include "host.h"
#include "rts.h"

namespace {

// Bytes of entry texts the capture keeps (older entries go first).
const size_t kCaptureBytes = 4u * 1024u * 1024u;
const size_t kEntryOverhead = 96;

// Bounds of a created log whose options leave them 0.
const uint32_t kDefaultMaxEntries = 500;
const uint32_t kDefaultMaxFileSize = 100000;
const uint32_t kDefaultMaxFiles = 3;

struct Captured {
    host::LogEntry e;
    struct timespec wall;  // the wall-clock time of the entry, for its line
};
using Capture = std::list<Captured>;

// Failures of a log's file, each reported once on the main log until that step works again.
enum FileFailure : unsigned { kFailOpen = 1, kFailWrite = 2, kFailRotate = 4 };

struct OwnLog {
    std::string name;
    uint32_t filter;
    uint32_t maxEntries;
    uint32_t maxFileSize;
    uint32_t maxFiles;  // the current file included
    std::string path;   // "" without [Log] Dir
    int fd = -1;
    uint64_t size = 0;  // bytes in the current file
    bool cut = false;   // the file ends in a line cut short whose newline could not be written
    unsigned reported = 0;
    std::deque<Capture::iterator> entries;  // this log's entries in the capture, oldest first
    std::vector<uint32_t> backends;
    ~OwnLog() {
        if (fd >= 0) close(fd);
    }
};

std::mutex g_mutex;
Capture g_capture;
size_t g_captureBytes = 0;
uint64_t g_seq = 0;
std::map<RTS_HANDLE, std::unique_ptr<OwnLog>> g_logs;
RTS_HANDLE g_nextHandle = 0x4C470001;
std::string g_dir;
const host::LogFileCalls kSystemCalls = {write, ftruncate};
host::LogFileCalls g_calls = kSystemCalls;

uint64_t ThreadId() { return (uint64_t)pthread_self(); }

const char* ClassName(uint32_t c) {
    switch (c) {
        case LOG_INFO: return "INFO";
        case LOG_WARNING: return "WARNING";
        case LOG_ERROR: return "ERROR";
        case LOG_EXCEPTION: return "EXCEPTION";
        case LOG_DEBUG: return "DEBUG";
        case LOG_MEMORY_TRACE: return "MEMTRACE";
        case LOG_REQUEST_TRACE: return "REQTRACE";
        case LOG_TASK_TRACE: return "TASKTRACE";
        default: return nullptr;
    }
}

std::string OneLine(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (c == '\n' || c == '\r') c = ' ';
    return r;
}

uint32_t NowMs() { return SysTimeGetMs(); }

std::string Stamp(const struct timespec& ts) {
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld", tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000);
    return buf;
}

std::string FormatLine(const host::LogEntry& e, const std::string& stamp) {
    char head[96];
    const char* cls = ClassName(e.classId);
    char clsBuf[16];
    if (!cls) {
        std::snprintf(clsBuf, sizeof clsBuf, "0x%X", e.classId);
        cls = clsBuf;
    }
    std::snprintf(head, sizeof head, "[%08X] %s", e.cmpId, cls);
    std::string line = stamp + " " + head;
    if (e.hLog != LOG_STD_LOGGER) {
        char h[40];
        std::snprintf(h, sizeof h, " log=%lld", (long long)e.hLog);
        line += h;
    }
    if (e.errorId != 0) line += " err=" + std::to_string(e.errorId);
    if (e.dropped) line += " (dropped)";
    return line + ": " + OneLine(e.text);
}

// Main-log lines about a log's file, printed once the lock is released.
struct Report {
    std::vector<std::pair<uint32_t, std::string>> lines;
};

void Fail(OwnLog& log, unsigned kind, uint32_t classId, const std::string& text, Report* report) {
    if (log.reported & kind) return;
    log.reported |= kind;
    report->lines.emplace_back(classId, "Log " + log.name + ": " + text);
}

void OpenFile(OwnLog& log, bool truncate, Report* report) {
    // O_NONBLOCK: a FIFO without a reader must not hold every logging thread.
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | (truncate ? O_TRUNC : 0);
    log.fd = open(log.path.c_str(), flags, 0644);
    if (log.fd < 0) {
        int err = errno;
        Fail(log, kFailOpen, LOG_ERROR,
             "cannot open " + log.path + ": " + std::strerror(err) + "; its lines are kept in memory only", report);
        return;
    }
    log.reported &= ~kFailOpen;
    struct stat st;
    log.size = fstat(log.fd, &st) == 0 && S_ISREG(st.st_mode) ? (uint64_t)st.st_size : 0;
    if (log.size == 0) log.cut = false;
}

std::string Older(const OwnLog& log, uint32_t i) { return log.path + "." + std::to_string(i); }

// NAME.log.i -> NAME.log.(i+1) for the run of existing files from 1 on, NAME.log -> NAME.log.1, a new
// NAME.log. When NAME.log cannot be moved it starts anew, so that it keeps its bound all the same.
void Rotate(OwnLog& log, Report* report) {
    close(log.fd);
    log.fd = -1;
    bool moved = false;
    if (log.maxFiles > 1) {
        uint32_t run = 0;
        struct stat st;
        while (run + 2 < log.maxFiles && lstat(Older(log, run + 1).c_str(), &st) == 0) ++run;
        for (uint32_t i = run; i >= 1; --i) rename(Older(log, i).c_str(), Older(log, i + 1).c_str());
        int err = rename(log.path.c_str(), Older(log, 1).c_str()) == 0 ? 0 : errno;
        moved = err == 0 || err == ENOENT;
        if (moved)
            log.reported &= ~kFailRotate;
        else
            Fail(log, kFailRotate, LOG_WARNING,
                 "cannot rename " + log.path + " to " + Older(log, 1) + ": " + std::strerror(err) +
                     "; the file starts anew",
                 report);
    }
    OpenFile(log, !moved, report);
    if (moved) log.cut = false;
}

// Removes the regular files NAME.log.N of the log's folder with N >= maxFiles (left by a log that
// kept more files); other names, folders and links stay.
void RemoveBeyondCount(const OwnLog& log) {
    const std::string prefix = log.name + ".log.";
    DIR* dir = opendir(g_dir.c_str());
    if (!dir) return;
    while (const struct dirent* d = readdir(dir)) {
        const char* name = d->d_name;
        if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
        const char* num = name + prefix.size();
        size_t digits = std::strspn(num, "0123456789");
        if (digits == 0 || num[digits] != '\0' || num[0] == '0') continue;
        if (digits <= 10 && std::strtoull(num, nullptr, 10) < log.maxFiles) continue;
        struct stat st;
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            unlinkat(dirfd(dir), name, 0);
    }
    closedir(dir);
}

// The line as the file takes it: with its newline, cut (and marked) when longer than a file may be.
std::string FileLine(std::string line, uint32_t maxFileSize) {
    if (line.size() + 1 > maxFileSize) {
        const char mark[] = "...";
        size_t room = maxFileSize - 1;
        size_t keep = room > sizeof mark ? room - (sizeof mark - 1) : room;
        while (keep > 0 && ((unsigned char)line[keep] & 0xC0) == 0x80) --keep;  // not inside a UTF-8 character
        line.resize(keep);
        if (room > sizeof mark) line += mark;
    }
    return line + "\n";
}

// Writes data whole at the end of the file; 0 or the errno of the failure. A write cut short is taken
// back (the file gets its size before), or, where the file cannot be truncated, its line is ended.
int Append(OwnLog& log, const std::string& data) {
    size_t done = 0;
    int err = 0;
    while (done < data.size() && err == 0) {
        ssize_t n = g_calls.write(log.fd, data.data() + done, data.size() - done);
        if (n > 0)
            done += (size_t)n;
        else if (n == 0 || errno != EINTR)
            err = n < 0 ? errno : ENOSPC;
    }
    if (err == 0 || done == 0) {
        log.size += done;
        if (done > 0) log.cut = false;
        return err;
    }
    if (g_calls.truncate(log.fd, (off_t)log.size) == 0) return err;
    log.size += done;
    log.cut = data[done - 1] != '\n';
    if (!log.cut) return err;
    ssize_t n;
    do {
        n = g_calls.write(log.fd, "\n", 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
        log.size += 1;
        log.cut = false;
    }
    return err;
}

// Bytes in the log's files that rotations move or drop: NAME.log and NAME.log.1 ... (maxFiles-1).
uint64_t FilesBytes(const OwnLog& log) {
    uint64_t bytes = log.size;
    struct stat st;
    for (uint32_t i = 1; i < log.maxFiles; ++i)
        if (lstat(Older(log, i).c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += (uint64_t)st.st_size;
    return bytes;
}

// After a write that found no space: rotates until the files that went freed at least need bytes, or
// the log's files hold nothing, at most maxFiles times.
void MakeRoom(OwnLog& log, uint64_t need, Report* report) {
    uint64_t held = FilesBytes(log), freed = 0;
    for (uint32_t i = 0; i < log.maxFiles && held > 0 && freed < need; ++i) {
        Rotate(log, report);
        uint64_t now = FilesBytes(log);
        freed += held > now ? held - now : 0;
        held = now;
    }
}

// Bytes the data takes in the file: after a line cut short, with the newline that one lacks.
uint64_t Need(const OwnLog& log, const std::string& data) { return data.size() + (log.cut ? 1 : 0); }

// Appends data when the file is open and has room for it: 0, the errno of the failed write, or -1
// without file or room.
int TryAppend(OwnLog& log, const std::string& data) {
    if (log.fd < 0 || log.size + Need(log, data) > log.maxFileSize) return -1;
    return Append(log, log.cut ? "\n" + data : data);
}

// Appends a line, rotating first when it would pass the size. The first write that finds no space
// after one that worked makes room by rotating (the oldest files go) and tries once more; while the
// disk stays full, further lines are kept in memory only and cost no more files. A file that failed
// is opened again at the next line; a line that finds no room in it is kept in memory only.
void WriteFile(OwnLog& log, const std::string& line, Report* report) {
    if (log.path.empty()) return;
    std::string data = FileLine(line, log.maxFileSize);
    if (log.fd < 0) OpenFile(log, false, report);
    if (log.fd >= 0 && log.size > 0 && log.size + Need(log, data) > log.maxFileSize) Rotate(log, report);
    int err = TryAppend(log, data);
    if ((err == ENOSPC || err == EDQUOT) && !(log.reported & kFailWrite)) {
        MakeRoom(log, Need(log, data), report);
        err = TryAppend(log, data);
    }
    if (err == 0) {
        log.reported &= ~kFailWrite;
    } else if (err > 0) {
        Fail(log, kFailWrite, LOG_ERROR, "cannot write " + log.path + ": " + std::strerror(err), report);
        close(log.fd);
        log.fd = -1;
    }
}

void Evict(Capture::iterator it) {
    g_captureBytes -= it->e.text.size() + kEntryOverhead;
    g_capture.erase(it);
}

RTS_RESULT AddText(host::LogEntry e);

RTS_RESULT Add(RTS_HANDLE hLog, RTS_UI32 cmpId, RTS_UI32 classId, RTS_RESULT errorId, const char* fmt,
               va_list ap) {
    if (!fmt) return ERR_PARAMETER;
    va_list copy;
    va_copy(copy, ap);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    std::string text;
    if (n < 0) {
        text = fmt;
    } else if ((size_t)n < sizeof small) {
        text.assign(small, (size_t)n);
    } else {
        text.resize((size_t)n + 1);
        std::vsnprintf(&text[0], text.size(), fmt, ap);
        text.resize((size_t)n);
    }
    host::LogEntry e{};
    e.hLog = hLog;
    e.cmpId = cmpId;
    e.classId = classId;
    e.errorId = errorId;
    e.text = std::move(text);
    return AddText(std::move(e));
}

void ReportOnMainLog(const Report& report) {
    for (const auto& line : report.lines) {
        host::LogEntry e{};
        e.hLog = LOG_STD_LOGGER;
        e.cmpId = 0;
        e.classId = line.first;
        e.errorId = 0;
        e.text = line.second;
        AddText(std::move(e));
    }
}

RTS_RESULT AddText(host::LogEntry e) {
    e.timeMs = NowMs();
    e.thread = ThreadId();
    e.dropped = false;
    struct timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    Report report;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        e.seq = ++g_seq;
        OwnLog* own = nullptr;
        if (e.hLog == LOG_STD_LOGGER) {
            std::fprintf(stderr, "%s\n", FormatLine(e, Stamp(wall)).c_str());
            std::fflush(stderr);
        } else {
            auto it = g_logs.find(e.hLog);
            if (it != g_logs.end()) own = it->second.get();
            e.dropped = !own || (e.classId & own->filter) == 0;
        }
        if (own && !e.dropped) WriteFile(*own, FormatLine(e, Stamp(wall)), &report);
        g_captureBytes += e.text.size() + kEntryOverhead;
        g_capture.push_back(Captured{std::move(e), wall});
        if (own) {
            own->entries.push_back(std::prev(g_capture.end()));
            if (own->entries.size() > own->maxEntries) {
                Evict(own->entries.front());
                own->entries.pop_front();
            }
        }
        while (g_captureBytes > kCaptureBytes && g_capture.size() > 1) {
            const Captured& oldest = g_capture.front();
            if (oldest.e.hLog != LOG_STD_LOGGER) {
                // The oldest entry of all is the oldest of its log.
                auto it = g_logs.find(oldest.e.hLog);
                if (it != g_logs.end() && !it->second->entries.empty() &&
                    it->second->entries.front() == g_capture.begin())
                    it->second->entries.pop_front();
            }
            Evict(g_capture.begin());
        }
    }
    ReportOnMainLog(report);
    return ERR_OK;
}

}  // namespace

namespace host {

void LogInit(const std::string& dir) {
    for (size_t i = 1; i <= dir.size(); ++i)
        if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_dir = dir;
}

std::vector<LogEntry> LogSnapshot() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<LogEntry> out;
    out.reserve(g_capture.size());
    for (const Captured& c : g_capture) out.push_back(c.e);
    return out;
}

void LogClearCapture() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& log : g_logs) log.second->entries.clear();
    g_capture.clear();
    g_captureBytes = 0;
}

void LogSetFileCalls(const LogFileCalls* calls) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls = calls ? *calls : kSystemCalls;
}

std::vector<std::string> LogTail(size_t n) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> out;
    auto it = g_capture.end();
    for (size_t k = 0; k < n && it != g_capture.begin(); ++k) --it;
    for (; it != g_capture.end(); ++it) out.push_back(FormatLine(it->e, Stamp(it->wall)));
    return out;
}

void LogHost(uint32_t classId, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Add(LOG_STD_LOGGER, 0, classId, 0, fmt, ap);
    va_end(ap);
}

}  // namespace host

extern "C" {

RTS_RESULT LogAdd(RTS_HANDLE hLog, RTS_UI32 cmpId, RTS_UI32 classId, RTS_RESULT errorId, RTS_UI32 /*infoId*/,
                  const char* pszInfo, ...) {
    va_list ap;
    va_start(ap, pszInfo);
    RTS_RESULT r = Add(hLog, cmpId, classId, errorId, pszInfo, ap);
    va_end(ap);
    return r;
}

RTS_RESULT LogAddArg(RTS_HANDLE hLog, RTS_UI32 cmpId, RTS_UI32 classId, RTS_RESULT errorId, RTS_UI32 /*infoId*/,
                     const char* pszInfo, va_list* pArgList) {
    if (!pArgList) return ERR_PARAMETER;
    va_list ap;
    va_copy(ap, *pArgList);
    RTS_RESULT r = Add(hLog, cmpId, classId, errorId, pszInfo, ap);
    va_end(ap);
    return r;
}

RTS_HANDLE LogCreate(const LogOptions* pOptions, RTS_RESULT* pResult) {
    if (!pOptions || !pOptions->szName[0]) {
        if (pResult) *pResult = ERR_PARAMETER;
        return RTS_INVALID_HANDLE;
    }
    auto log = std::make_unique<OwnLog>();
    log->name.assign(pOptions->szName, strnlen(pOptions->szName, sizeof pOptions->szName));
    log->filter = pOptions->filter;
    log->maxEntries = pOptions->maxEntries ? pOptions->maxEntries : kDefaultMaxEntries;
    log->maxFileSize = pOptions->maxFileSize ? pOptions->maxFileSize : kDefaultMaxFileSize;
    log->maxFiles = pOptions->maxFiles ? pOptions->maxFiles : kDefaultMaxFiles;
    Report report;
    RTS_HANDLE h;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_dir.empty()) {
            log->path = g_dir + "/" + log->name + ".log";
            RemoveBeyondCount(*log);
            OpenFile(*log, false, &report);
        }
        h = g_nextHandle++;
        g_logs[h] = std::move(log);
    }
    ReportOnMainLog(report);
    if (pResult) *pResult = ERR_OK;
    return h;
}

RTS_RESULT LogDelete(RTS_HANDLE hLog) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_logs.find(hLog);
    if (it == g_logs.end()) return ERR_PARAMETER;
    g_logs.erase(it);
    return ERR_OK;
}

RTS_RESULT LogRegisterBackend(RTS_HANDLE hLog, RTS_UI32 backendId) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_logs.find(hLog);
    if (it == g_logs.end()) return ERR_PARAMETER;
    it->second->backends.push_back(backendId);
    return ERR_OK;
}

RTS_RESULT LogUnregisterBackend(RTS_HANDLE hLog, RTS_UI32 backendId) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_logs.find(hLog);
    if (it == g_logs.end()) return ERR_PARAMETER;
    auto& b = it->second->backends;
    for (size_t i = 0; i < b.size(); ++i)
        if (b[i] == backendId) {
            b.erase(b.begin() + (long)i);
            return ERR_OK;
        }
    return ERR_NO_OBJECT;
}

}  // extern "C"
