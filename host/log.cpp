// Runtime log: handle 0 is the main log (stderr), LogCreate makes further logs with a file
// each in [Log] Dir and a class filter. Every entry is kept in an in-memory capture bounded by
// bytes; lines of unknown or invalid handles and filtered lines are kept there only, flagged.
// A line is formatted only where it is printed, or when the console asks for it.
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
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

struct OwnLog {
    std::string name;
    uint32_t filter;
    FILE* file;
    std::vector<uint32_t> backends;
    ~OwnLog() {
        if (file) std::fclose(file);
    }
};

std::mutex g_mutex;
struct Captured {
    host::LogEntry e;
    struct timespec wall;  // the wall-clock time of the entry, for its line
};
std::deque<Captured> g_capture;
size_t g_captureBytes = 0;
uint64_t g_seq = 0;
std::map<RTS_HANDLE, std::unique_ptr<OwnLog>> g_logs;
RTS_HANDLE g_nextHandle = 0x4C470001;
std::string g_dir;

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
    host::LogEntry e;
    e.timeMs = NowMs();
    e.hLog = hLog;
    e.cmpId = cmpId;
    e.classId = classId;
    e.errorId = errorId;
    e.text = std::move(text);
    e.thread = ThreadId();
    e.dropped = false;

    struct timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    std::lock_guard<std::mutex> lock(g_mutex);
    e.seq = ++g_seq;
    FILE* out = nullptr;
    if (hLog == LOG_STD_LOGGER) {
        out = stderr;
    } else {
        auto it = g_logs.find(hLog);
        if (it == g_logs.end() || (classId & it->second->filter) == 0)
            e.dropped = true;
        else
            out = it->second->file;
    }
    if (out) {
        std::fprintf(out, "%s\n", FormatLine(e, Stamp(wall)).c_str());
        std::fflush(out);
    }
    g_captureBytes += e.text.size() + kEntryOverhead;
    g_capture.push_back(Captured{std::move(e), wall});
    while (g_captureBytes > kCaptureBytes && g_capture.size() > 1) {
        g_captureBytes -= g_capture.front().e.text.size() + kEntryOverhead;
        g_capture.pop_front();
    }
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
    g_capture.clear();
    g_captureBytes = 0;
}

std::vector<std::string> LogTail(size_t n) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> out;
    size_t start = g_capture.size() > n ? g_capture.size() - n : 0;
    for (size_t i = start; i < g_capture.size(); ++i)
        out.push_back(FormatLine(g_capture[i].e, Stamp(g_capture[i].wall)));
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
    log->file = nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_dir.empty()) {
        std::string path = g_dir + "/" + log->name + ".log";
        log->file = std::fopen(path.c_str(), "a");
    }
    RTS_HANDLE h = g_nextHandle++;
    g_logs[h] = std::move(log);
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
