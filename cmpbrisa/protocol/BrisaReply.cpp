// Log lines, reply envelope, echo of request text and masking of secrets.
#include "Brisa.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

RTS_HANDLE OwnLog() {
    return s_hLog;
}

void LogV(RTS_HANDLE hLog, RTS_UI32 classId, const char* fmt, va_list ap) {
    if (pfLogAdd == nullptr) return;
    char line[1024];
    vsnprintf(line, sizeof(line), fmt, ap);
    pfLogAdd(hLog, CMPID_CmpBrisa, classId, 0, 0, "%s", line);
}

// Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), 0 when the bytes there form none.
int Utf8Len(const unsigned char* p, long avail) {
    unsigned char c = p[0];
    int n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (avail <= n) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (int i = 2; i <= n; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
    }
    return n + 1;
}

// ---- Strict JSON check (RFC 8259), used before request text is echoed in a reply.
struct StrictParser {
    const char* p;
    const char* end;
    int depth;

    void Blanks() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
    }
    bool Literal(const char* word) {
        size_t n = strlen(word);
        if (static_cast<size_t>(end - p) < n || memcmp(p, word, n) != 0) return false;
        p += n;
        return true;
    }
    bool Digits() {
        const char* s = p;
        while (p < end && *p >= '0' && *p <= '9') p++;
        return p > s;
    }
    bool Number() {
        if (p < end && *p == '-') p++;
        if (p < end && *p == '0') {
            p++;
        } else if (!Digits()) {
            return false;
        }
        if (p < end && *p == '.') {
            p++;
            if (!Digits()) return false;
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            p++;
            if (p < end && (*p == '+' || *p == '-')) p++;
            if (!Digits()) return false;
        }
        return true;
    }
    bool Utf8() {
        int n = Utf8Len(reinterpret_cast<const unsigned char*>(p), end - p);
        if (n == 0) return false;
        p += n;
        return true;
    }
    bool String() {
        if (p >= end || *p != '"') return false;
        p++;
        while (p < end) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c == '"') {
                p++;
                return true;
            }
            if (c < 0x20) return false;
            if (c >= 0x80) {
                if (!Utf8()) return false;
                continue;
            }
            if (c == '\\') {
                if (++p >= end) return false;
                if (*p == 'u') {
                    for (int i = 0; i < 4; i++) {
                        if (++p >= end || !c_hex(*p)) return false;
                    }
                } else if (strchr("\"\\/bfnrt", *p) == nullptr || *p == '\0') {
                    return false;
                }
            }
            p++;
        }
        return false;
    }
    static bool c_hex(char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    bool Container(char open, char close) {
        if (++depth > 512) return false;
        p++;
        Blanks();
        if (p < end && *p == close) {
            p++;
            depth--;
            return true;
        }
        for (;;) {
            if (open == '{') {
                if (!String()) return false;
                Blanks();
                if (p >= end || *p != ':') return false;
                p++;
                Blanks();
            }
            if (!Value()) return false;
            Blanks();
            if (p < end && *p == ',') {
                p++;
                Blanks();
                continue;
            }
            if (p < end && *p == close) {
                p++;
                depth--;
                return true;
            }
            return false;
        }
    }
    bool Value() {
        if (p >= end) return false;
        switch (*p) {
        case '{': return Container('{', '}');
        case '[': return Container('[', ']');
        case '"': return String();
        case 't': return Literal("true");
        case 'f': return Literal("false");
        case 'n': return Literal("null");
        default: return Number();
        }
    }
};

// Writes c into out as JSON string content; the characters written, or -1 when out is full.
// Control characters, and bytes above 0x7F that are no part of well-formed UTF-8 (taken as
// Latin-1), are written as \u escapes.
int EscapeChar(char* out, int room, unsigned char c, bool escapeQuotes) {
    if (c < 0x20 || c >= 0x80) {
        if (room < 7) return -1;
        snprintf(out, 7, "\\u%04x", c);
        return 6;
    }
    if (escapeQuotes && (c == '"' || c == '\\')) {
        if (room < 3) return -1;
        out[0] = '\\';
        out[1] = static_cast<char>(c);
        return 2;
    }
    if (room < 2) return -1;
    out[0] = static_cast<char>(c);
    return 1;
}

// Escapes src[0..len) into out; escapes already in src are kept when keepEscapes is set.
int EscapeText(char* out, int size, const char* src, int len, bool keepEscapes) {
    int n = 0;
    for (int i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        if (keepEscapes && c == '\\' && i + 1 < len) {
            if (size - n < 3) return -1;
            out[n++] = '\\';
            out[n++] = src[++i];
            continue;
        }
        if (c >= 0x80) {
            int u = Utf8Len(reinterpret_cast<const unsigned char*>(src + i), len - i);
            if (u > 0) {
                if (size - n <= u) return -1;
                memcpy(out + n, src + i, static_cast<size_t>(u));
                n += u;
                i += u - 1;
                continue;
            }
        }
        int w = EscapeChar(out + n, size - n, c, true);
        if (w < 0) return -1;
        n += w;
    }
    if (n >= size) return -1;
    out[n] = '\0';
    return n;
}

bool IsKeyChar(char c) {
    return c != '\0' && c != ',' && c != '}' && c != ']' && c != ' ' && c != '\t' && c != '\r' && c != '\n';
}

// End of a masked value starting at p (a string, a bracket group or a bare word).
const char* SkipValue(const char* p) {
    if (*p == '"') {
        for (p++; *p != '\0' && *p != '"'; p++) {
            if (*p == '\\' && p[1] != '\0') p++;
        }
        return (*p == '"') ? p + 1 : p;
    }
    if (*p == '{' || *p == '[') {
        int depth = 0;
        bool inString = false;
        for (; *p != '\0'; p++) {
            if (inString) {
                if (*p == '\\' && p[1] != '\0') p++;
                else if (*p == '"') inString = false;
            } else if (*p == '"') {
                inString = true;
            } else if (*p == '{' || *p == '[') {
                depth++;
            } else if ((*p == '}' || *p == ']') && --depth == 0) {
                return p + 1;
            }
        }
        return p;
    }
    while (IsKeyChar(*p) && *p != ':') p++;
    return p;
}

// Length of a secret key name at p ("password" or "authtoken"), 0 when none.
size_t SecretKeyAt(const char* p) {
    static const char* const keys[] = {"password", "authtoken"};
    for (const char* k : keys) {
        size_t n = strlen(k);
        if (pfCMUtlStrNICmp != nullptr ? pfCMUtlStrNICmp(p, k, static_cast<RTS_UI32>(n)) == 0
                                       : strncasecmp(p, k, n) == 0) {
            return n;
        }
    }
    return 0;
}

bool Append(char* out, int size, int& n, const char* s, size_t len) {
    if (n + static_cast<int>(len) >= size) return false;
    memcpy(out + n, s, len);
    n += static_cast<int>(len);
    return true;
}

}  // namespace

void BrisaLog(RTS_UI32 classId, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    LogV(OwnLog(), classId, fmt, ap);
    va_end(ap);
}

void BrisaLogMain(RTS_UI32 classId, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    LogV(LOG_STD_LOGGER, classId, fmt, ap);
    va_end(ap);
}

int BrisaPrintf(char* out, int size, const char* fmt, ...) {
    if (out == nullptr || size <= 0) return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out, static_cast<size_t>(size), fmt, ap);
    va_end(ap);
    return (n >= 0 && n < size) ? n : -1;
}

int SendReply(kWS_SOCKET* kws, char* out, int len, int nr) {
    int written = (len >= 0) ? kWS_write(kws, out, len, kWS_WRITE_TEXT) : -1;
    if (written < 0 || written < len) {
        BrisaLog(LOG_ERROR, "ERROR %d writing to di socket.", len);
        return ERR_SOCKET_WRITE;
    }
    return nr;
}

int WriteJsonStringText(char* out, int size, const char* text, const JsonToken* t) {
    if (t == nullptr || t->start < 0 || t->end < t->start) {
        if (size <= 0) return -1;
        out[0] = '\0';
        return 0;
    }
    // A string token's escapes were checked by the tokenizer and stay as sent.
    return EscapeText(out, size, text + t->start, t->end - t->start, t->type == JSMN_STRING);
}

int IsStrictJson(const char* text, int len) {
    if (text == nullptr || len < 0) return 0;
    StrictParser sp{text, text + len, 0};
    sp.Blanks();
    if (!sp.Value()) return 0;
    sp.Blanks();
    return sp.p == sp.end ? 1 : 0;
}

const char* EchoMembers(char* echo, int size, const char* text, const JsonToken* tokens, int commandIndex) {
    echo[0] = '\0';
    if (commandIndex < 0) return echo;
    const JsonToken& obj = tokens[commandIndex];
    int len = obj.end - obj.start;
    // An object without members ("{ }" too) has no echo: a lone comma would spoil the reply.
    if (obj.type != JSMN_OBJECT || obj.start < 0 || len <= 2 || obj.size == 0) return echo;
    if (!IsStrictJson(text + obj.start, len)) return echo;
    if (len - 2 + 2 > size) return echo;
    memcpy(echo, text + obj.start + 1, static_cast<size_t>(len - 2));
    echo[len - 2] = ',';
    echo[len - 1] = '\0';
    return echo;
}

void ReplyBuilder::Fmt(const char* fmt, ...) {
    if (!ok) return;
    va_list ap;
    va_start(ap, fmt);
    int w = vsnprintf(out + n, static_cast<size_t>(cap - n), fmt, ap);
    va_end(ap);
    if (w < 0 || w >= cap - n) ok = false;
    else n += w;
}

void ReplyBuilder::Token(const char* text, const JsonToken* t) {
    if (!ok) return;
    int w = WriteJsonStringText(out + n, cap - n, text, t);
    if (w < 0) ok = false;
    else n += w;
}

void ReplyBuilder::Escaped(const char* s) {
    if (!ok) return;
    int w = EscapeText(out + n, cap - n, s, static_cast<int>(strlen(s)), false);
    if (w < 0) ok = false;
    else n += w;
}

void ReplyBuilder::Head(const char* text, const JsonToken* tokens, int uuidIndex, const char* keyword) {
    Fmt("{\"uuid\":\"");
    Token(text, uuidIndex >= 0 ? &tokens[uuidIndex] : nullptr);
    Fmt("\",\"%s\":", keyword);
}

int ReplyBuilder::Send(kWS_SOCKET* kws, int nr) {
    return SendReply(kws, out, ok ? n : -1, nr);
}

int ErrorReply(kWS_SOCKET* kws, char* out, int outSize, const char* text, const JsonToken* tokens, int uuidIndex,
               const char* keyword, const char* echo, int nr, const char* msg, const char* ext) {
    ReplyBuilder r(out, outSize);
    r.Head(text, tokens, uuidIndex, keyword);
    r.Fmt("{%s\"error\":{\"nr\":%d,\"msg\":\"%s\"", echo != nullptr ? echo : "", nr, msg);
    if (ext != nullptr) {
        r.Fmt(",\"ext\":\"");
        r.Escaped(ext);
        r.Fmt("\"");
    }
    r.Fmt("}}}");
    return r.Send(kws, nr);
}

const char* MaskSecrets(const char* text, char* out, int size) {
    static const char kMask[] = "\"***\"";
    int n = 0;
    const char* p = text;
    while (*p != '\0') {
        size_t k = SecretKeyAt(p);
        if (k == 0) {
            if (!Append(out, size, n, p, 1)) break;
            p++;
            continue;
        }
        // The key, its closing quote, blanks and the colon stay; the value goes.
        const char* q = p + k;
        if (*q == '"') q++;
        while (*q == ' ' || *q == '\t' || *q == '\r' || *q == '\n') q++;
        if (*q == ':') q++;
        while (*q == ' ' || *q == '\t' || *q == '\r' || *q == '\n') q++;
        if (!Append(out, size, n, p, static_cast<size_t>(q - p))) break;
        const char* v = SkipValue(q);
        if (v > q && !Append(out, size, n, kMask, sizeof(kMask) - 1)) break;
        p = v;
    }
    out[n < size ? n : size - 1] = '\0';
    return out;
}

void FindKeys(const char* text, const JsonToken* tokens, int count, int commandIndex, KeySpec* keys, int nKeys) {
    for (int k = 0; k < nKeys; k++) keys[k].index = -1;
    int a = commandIndex + 1;
    while (a + 1 < count) {
        for (int k = 0; k < nKeys; k++) {
            if (jsoneq(text, &tokens[a], keys[k].key) == 0 && (keys[k].last || keys[k].index < 0)) {
                keys[k].index = a + 1;
            }
        }
        // Step over the value and everything inside it.
        int v = a + 1;
        a = v + 1;
        while (a < count && tokens[a].start <= tokens[v].end && tokens[v].type != JSMN_STRING &&
               tokens[v].type != JSMN_PRIMITIVE) {
            a++;
        }
    }
}
