// Settings: an INI file ([Section], Key=Value, ';' or '#' comments), sections and keys
// case-insensitive. The file is kept as lines so that writes keep comments and order;
// every Set/Remove rewrites the file. [Settings] Fail.<function>=<result> makes that
// Settg function return the result without doing anything (tests).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core_control.h"
#include "host.h"
#include "rts.h"

namespace {

// Holds an INI file in memory as a list of lines and serves it to the host functions and to the C
// functions of the Settg interface. Reads go through Lookup, which searches the lines under
// g_mutex; writes go through SetLocked, which changes or inserts a line and has Persist rewrite
// the file. Each change also moves g_version on. Lookup takes the lock itself and the mutex is not
// recursive, so Lookup and its callers must not run while g_mutex is held.
struct Line {
    std::string raw;      // the line as read (comments, blank lines)
    std::string section;  // section of the line (kv and section lines)
    std::string key;      // non-empty: a Key=Value line
    std::string value;
    bool isSection = false;
};

std::mutex g_mutex;
std::vector<Line> g_lines;
// Starts at 1, so a reader that remembers 0 as "nothing read yet" sees a difference at its first
// comparison.
std::atomic<uint64_t> g_version{1};  // moves on with every change of g_lines
// Empty when no file is loaded; changes then stay in memory.
std::string g_file;
std::string g_dir;

// Folds only the ASCII letters, whatever the locale: 'A' is 65 and becomes 97, 'a'. Other bytes,
// such as those of UTF-8 umlauts, must match exactly.
bool IEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z') x = (unsigned char)(x + 32);
        if (y >= 'A' && y <= 'Z') y = (unsigned char)(y + 32);
        if (x != y) return false;
    }
    return true;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

void ParseInto(std::istream& in, std::vector<Line>* out) {
    std::string section, raw;
    while (std::getline(in, raw)) {
        Line l;
        l.raw = raw;
        std::string t = Trim(raw);
        if (!t.empty() && t[0] == '[' && t.back() == ']') {
            // Drops the two brackets: "[Settings]" has 10 characters, of which 8 are taken from
            // index 1. The name holds for the lines that follow until the next header.
            section = Trim(t.substr(1, t.size() - 2));
            l.isSection = true;
        } else if (!t.empty() && t[0] != ';' && t[0] != '#') {
            size_t eq = t.find('=');
            // A line without '=' or with nothing in front of it gets no key. It is never found by
            // a lookup and is written back from raw.
            if (eq != std::string::npos && eq > 0) {
                l.key = Trim(t.substr(0, eq));
                l.value = Trim(t.substr(eq + 1));
            }
        }
        l.section = section;
        out->push_back(std::move(l));
    }
}

// Index of the key's line, -1 when absent. Caller holds g_mutex.
long Find(const std::string& section, const std::string& key) {
    // With duplicate keys the first line wins, for reading, setting and removing alike.
    for (size_t i = 0; i < g_lines.size(); ++i) {
        const Line& l = g_lines[i];
        if (!l.key.empty() && IEquals(l.section, section) && IEquals(l.key, key)) return (long)i;
    }
    return -1;
}

void Persist() {
    if (g_file.empty()) return;
    std::string tmp = g_file + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out) return;
        for (const Line& l : g_lines) {
            // Key lines are rebuilt from key and value, so "a = 1" comes back as "a=1"; the other
            // lines keep their text.
            if (!l.key.empty()) out << l.key << "=" << l.value << "\n";
            else out << l.raw << "\n";
        }
    }
    // The inner block has closed the stream by now, so the data is handed over before the rename.
    // The temporary file lies beside the target, which keeps the rename within one directory.
    std::rename(tmp.c_str(), g_file.c_str());
}

// Caller holds g_mutex.
void SetLocked(const std::string& section, const std::string& key, const std::string& value) {
    g_version++;
    long i = Find(section, key);
    if (i >= 0) {
        g_lines[(size_t)i].value = value;
    } else {
        // after the last line of the section, else a new section at the end
        long last = -1;
        // Comments and blank lines are not counted, so a new key goes right after the last key or
        // header. With "[A]", "x=1", "" and "[B]", last is 1 and the key is inserted at 2, before
        // the blank line.
        for (size_t j = 0; j < g_lines.size(); ++j)
            if ((g_lines[j].isSection || !g_lines[j].key.empty()) && IEquals(g_lines[j].section, section))
                last = (long)j;
        Line l;
        l.section = section;
        l.key = key;
        l.value = value;
        if (last < 0) {
            Line s;
            s.isSection = true;
            s.section = section;
            s.raw = "[" + section + "]";
            g_lines.push_back(s);
            g_lines.push_back(l);
        } else {
            g_lines.insert(g_lines.begin() + last + 1, l);
        }
    }
    Persist();
}

bool Lookup(const char* section, const char* key, std::string* value) {
    if (!section || !key) return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    long i = Find(section, key);
    if (i < 0) return false;
    *value = g_lines[(size_t)i].value;
    return true;
}

bool ParseInt(const std::string& s, int64_t* out) {
    if (s.empty()) return false;
    const char* p = s.c_str();
    bool neg = false;
    // The sign is taken off before the base is chosen, so "-0x10" gives -16. A leading 0 alone
    // does not mean octal: "010" is 10.
    if (*p == '-' || *p == '+') neg = (*p++ == '-');
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (!*p) return false;
    // strtoull sets errno only on failure, so an old value has to be cleared first to recognise an
    // overflow.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(p, &end, base);
    // Text behind the number, as in "12ms", is refused, and so is a second minus as in "--5",
    // which strtoull would accept.
    if (errno != 0 || *end != '\0' || (*p == '-')) return false;
    *out = neg ? -(int64_t)v : (int64_t)v;
    return true;
}

// Result injected for a settings function by [Settings] Fail.<function>=<result>, else 0.
RTS_RESULT Injected(const char* function) {
    std::string v;
    int64_t n = 0;
    // A missing entry or one that is no number injects nothing.
    if (!Lookup("Settings", (std::string("Fail.") + function).c_str(), &v) || !ParseInt(v, &n)) return ERR_OK;
    return (RTS_RESULT)n;
}

}  // namespace

namespace host {

bool SettingsLoad(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        if (error) *error = "cannot read " + path;
        return false;
    }
    // Parsed into a local list first, so the lock is held only for the exchange. A file that
    // cannot be opened leaves the current settings untouched.
    std::vector<Line> lines;
    ParseInto(in, &lines);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines = std::move(lines);
    g_version++;
    g_file = path;
    size_t slash = path.find_last_of('/');
    // "/etc/a.ini" gives "/etc", "/a.ini" gives "/" and "a.ini" gives ".".
    g_dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    return true;
}

void SettingsClear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
    g_version++;
    g_file.clear();
    g_dir.clear();
}

std::string SettingsDir() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_dir;
}

std::string SettingsFile() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_file;
}

std::string SettingsGet(const std::string& section, const std::string& key, const std::string& def) {
    std::string v;
    return Lookup(section.c_str(), key.c_str(), &v) ? v : def;
}

// Needs no lock. The counter moves while g_mutex is held, so a caller that sees a new number and
// then reads a setting waits until the change is complete.
uint64_t SettingsVersion() { return g_version.load(); }

int32_t SettingsGetInt(const std::string& section, const std::string& key, int32_t def) {
    std::string v;
    int64_t n = 0;
    if (!Lookup(section.c_str(), key.c_str(), &v) || !ParseInt(v, &n)) return def;
    return (int32_t)n;
}

std::string SettingsPath(const std::string& section, const std::string& key) {
    std::string v = SettingsGet(section, key, "");
    // An absolute or empty value is returned as it is; a relative one is taken from the directory
    // of the settings file, not the working directory.
    if (v.empty() || v[0] == '/') return v;
    std::string dir = SettingsDir();
    return dir.empty() ? v : dir + "/" + v;
}

bool SettingsSet(const std::string& section, const std::string& key, const std::string& value) {
    if (section.empty() || key.empty()) return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    SetLocked(section, key, value);
    return true;
}

}  // namespace host

extern "C" {

RTS_RESULT SettgGetIntValue(const char* pszSection, const char* pszKey, RTS_I32* piValue, RTS_I32 iDefault,
                            RTS_UI32 /*bCached*/) {
    if (!piValue) return ERR_PARAMETER;
    if (RTS_RESULT f = Injected("SettgGetIntValue")) return f;
    std::string v;
    // A missing key and an unreadable number both deliver the default, but with different results.
    if (!Lookup(pszSection, pszKey, &v)) {
        *piValue = iDefault;
        return ERR_NO_OBJECT;
    }
    int64_t n = 0;
    if (!ParseInt(v, &n)) {
        *piValue = iDefault;
        return ERR_PARAMETER;
    }
    *piValue = (RTS_I32)n;
    return ERR_OK;
}

RTS_RESULT SettgGetStringValue(const char* pszSection, const char* pszKey, char* pszValue, RTS_I32* piLen,
                               const char* pszDefault, RTS_UI32 /*bCached*/) {
    if (RTS_RESULT f = Injected("SettgGetStringValue")) return f;
    std::string v;
    bool found = Lookup(pszSection, pszKey, &v);
    if (!found) v = pszDefault ? pszDefault : "";
    if (pszValue) {
        if (!piLen || *piLen < 0) return ERR_PARAMETER;
        // *piLen counts characters without the terminator, so the buffer needs one byte more. With
        // "hello" and 3, "hel" is copied and the 0 goes to index 3. A shortened value still
        // returns ERR_OK, and *piLen then holds the copied length.
        size_t n = v.size() < (size_t)*piLen ? v.size() : (size_t)*piLen;
        std::memcpy(pszValue, v.data(), n);
        pszValue[n] = '\0';
        *piLen = (RTS_I32)n;
    } else if (piLen) {
        *piLen = (RTS_I32)v.size();
    }
    return found ? ERR_OK : ERR_NO_OBJECT;
}

RTS_RESULT SettgSetIntValue(const char* pszSection, const char* pszKey, RTS_I32 iValue, RTS_UI32 iBase) {
    if (!pszSection || !pszKey || !*pszSection || !*pszKey) return ERR_PARAMETER;
    // Has to come before the lock, because Injected reads the settings through Lookup.
    if (RTS_RESULT f = Injected("SettgSetIntValue")) return f;
    char buf[32];
    // -1 is written as 0xFFFFFFFF, which SettgGetIntValue reads as 4294967295 and narrows back to
    // -1.
    if (iBase == 16) std::snprintf(buf, sizeof buf, "0x%X", (unsigned)iValue);
    else std::snprintf(buf, sizeof buf, "%d", (int)iValue);
    std::lock_guard<std::mutex> lock(g_mutex);
    SetLocked(pszSection, pszKey, buf);
    return ERR_OK;
}

RTS_RESULT SettgSetStringValue(const char* pszSection, const char* pszKey, const char* pszValue, RTS_UI32 iLen) {
    if (!pszSection || !pszKey || !pszValue || !*pszSection || !*pszKey) return ERR_PARAMETER;
    if (RTS_RESULT f = Injected("SettgSetStringValue")) return f;
    std::string v(pszValue, strnlen(pszValue, iLen));
    // A line break would split the value into several lines when the file is next read.
    if (v.find_first_of("\r\n") != std::string::npos) return ERR_PARAMETER;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Trimmed like a parsed value, so memory holds what a reload would give.
    SetLocked(pszSection, pszKey, Trim(v));
    return ERR_OK;
}

RTS_RESULT SettgRemoveKey(const char* pszSection, const char* pszKey) {
    if (!pszSection || !pszKey) return ERR_PARAMETER;
    if (RTS_RESULT f = Injected("SettgRemoveKey")) return f;
    std::lock_guard<std::mutex> lock(g_mutex);
    // The index is valid only while the lock is held, so search and erase share it. The section
    // header stays even when its last key goes.
    long i = Find(pszSection, pszKey);
    if (i < 0) return ERR_NO_OBJECT;
    g_lines.erase(g_lines.begin() + i);
    g_version++;
    Persist();
    return ERR_OK;
}

}  // extern "C"
