// Number texts, JSON string texts and heap images of the write side.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "SymbolWriteLocal.h"

bool ParseInt32Text(const char* s, long long* v) {
    if (!s) return false;
    errno = 0;
    char* end = nullptr;
    long long x = strtoll(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0') return false;
    if (x < INT32_MIN || x > INT32_MAX) return false;
    *v = x;
    return true;
}

bool ParseNumberText(const char* s, double* v) {
    if (!s) return false;
    errno = 0;
    char* end = nullptr;
    double x = strtod_p(s, &end);
    if (errno != 0 || end == s || end == nullptr || *end != '\0' || std::isnan(x)) return false;
    *v = x;
    return true;
}

bool DintCanonical(const char* s, long long v, long long lo, long long hi) {
    char t[24];
    if (v == hi) {
        sprintf_s(t, sizeof(t), "%ld", (long)hi);
        if (strcmp(s, t) != 0) return false;
    }
    if (v == lo) {
        sprintf_s(t, sizeof(t), "%ld", (long)lo);
        if (strcmp(s, t) != 0) return false;
    }
    return true;
}

int JsonEscape(char* out, int size, const char* s, int len) {
    static const char hex[] = "0123456789abcdef";
    int n = 0;
    for (int i = 0; i < len; i++) {
        unsigned char c = (unsigned char)s[i];
        const char* esc = nullptr;
        char u[7];
        switch (c) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case '\n': esc = "\\n"; break;
            case '\r': esc = "\\r"; break;
            case '\t': esc = "\\t"; break;
            case '\b': esc = "\\b"; break;
            case '\f': esc = "\\f"; break;
            default:
                if (c < 0x20) {
                    u[0] = '\\', u[1] = 'u', u[2] = '0', u[3] = '0', u[4] = hex[c >> 4], u[5] = hex[c & 15], u[6] = 0;
                    esc = u;
                }
        }
        if (esc) {
            int l = (int)strlen(esc);
            if (n + l >= size) return -1;
            memcpy(out + n, esc, (size_t)l);
            n += l;
        } else {
            if (n + 1 >= size) return -1;
            out[n++] = (char)c;
        }
    }
    if (n >= size) return -1;
    out[n] = '\0';
    return n;
}

namespace {

int Hex4(const char* p) {
    int v = 0;
    for (int i = 0; i < 4; i++) {
        char c = p[i];
        v <<= 4;
        if (c >= '0' && c <= '9') v |= c - '0';
        else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
        else return -1;
    }
    return v;
}

int PutUtf8(char* out, int size, int n, unsigned cp) {
    char b[4];
    int l;
    if (cp < 0x80) b[0] = (char)cp, l = 1;
    else if (cp < 0x800) b[0] = (char)(0xC0 | (cp >> 6)), b[1] = (char)(0x80 | (cp & 0x3F)), l = 2;
    else if (cp < 0x10000)
        b[0] = (char)(0xE0 | (cp >> 12)), b[1] = (char)(0x80 | ((cp >> 6) & 0x3F)), b[2] = (char)(0x80 | (cp & 0x3F)),
        l = 3;
    else
        b[0] = (char)(0xF0 | (cp >> 18)), b[1] = (char)(0x80 | ((cp >> 12) & 0x3F)),
        b[2] = (char)(0x80 | ((cp >> 6) & 0x3F)), b[3] = (char)(0x80 | (cp & 0x3F)), l = 4;
    if (n + l >= size) return -1;
    memcpy(out + n, b, (size_t)l);
    return n + l;
}

}  // namespace

int DecodeTokenText(const char* text, const JsonToken* t, char* out, int size) {
    if (!text || !t || !out || size <= 0 || t->start < 0 || t->end < t->start) return -1;
    const char* p = text + t->start;
    int len = t->end - t->start;
    if (t->type != JSMN_STRING) {
        if (len >= size) return -1;
        memcpy(out, p, (size_t)len);
        out[len] = '\0';
        return len;
    }
    int n = 0;
    for (int i = 0; i < len; i++) {
        char c = p[i];
        if (c != '\\') {
            if (n + 1 >= size) return -1;
            out[n++] = c;
            continue;
        }
        if (++i >= len) return -1;
        unsigned cp;
        switch (p[i]) {
            case '"': cp = '"'; break;
            case '\\': cp = '\\'; break;
            case '/': cp = '/'; break;
            case 'b': cp = '\b'; break;
            case 'f': cp = '\f'; break;
            case 'n': cp = '\n'; break;
            case 'r': cp = '\r'; break;
            case 't': cp = '\t'; break;
            case 'u': {
                if (len - i - 1 < 4) return -1;
                int h = Hex4(p + i + 1);
                if (h < 0) return -1;
                i += 4;
                cp = (unsigned)h;
                if (cp >= 0xD800 && cp <= 0xDBFF && len - i - 1 >= 6 && p[i + 1] == '\\' && p[i + 2] == 'u') {
                    int lo = Hex4(p + i + 3);
                    if (lo >= 0xDC00 && lo <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + ((unsigned)lo - 0xDC00);
                        i += 6;
                    }
                }
                if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a half pair
                if (cp == 0) return -1;                          // would cut the text
                break;
            }
            default: return -1;
        }
        n = PutUtf8(out, size, n, cp);
        if (n < 0) return -1;
    }
    out[n] = '\0';
    return n;
}

int TokenSpan(const JsonToken* tokens, int count, int i) {
    int j = i + 1;
    while (j < count && tokens[j].start < tokens[i].end) j++;
    return j - i;
}

void* WriteAlloc(RTS_UI32 size, const char* trace) {
    void* p = SymAlloc(size);
    if (p) {
        memset(p, 0, size);
        if (trace) SYM_LOG(LOG_MEMORY_TRACE, trace, (long)size, p);
    }
    return p;
}

void WriteFree(void* p, const char* trace) {
    if (!p) return;
    if (trace) SYM_LOG(LOG_MEMORY_TRACE, trace, p);
    SymFree(p);
}
