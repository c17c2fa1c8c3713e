// Log lines, reply envelope, echo of request text and masking of secrets.
#include "Brisa.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

RTS_HANDLE OwnLog() {
    return s_hLog;
}

// Text longer than 1023 bytes is cut by vsnprintf, and without a log function the line is dropped
// silently.
void LogV(RTS_HANDLE hLog, RTS_UI32 classId, const char* fmt, va_list ap) {
    if (pfLogAdd == nullptr) return;
    char line[1024];
    vsnprintf(line, sizeof(line), fmt, ap);
    // The finished line goes through "%s", so a percent sign that came in with request text is not
    // read as a format again.
    pfLogAdd(hLog, CMPID_CmpBrisa, classId, 0, 0, "%s", line);
}

// ---- Strict JSON check (RFC 8259), used before request text is echoed in a reply.
struct StrictParser {
    // Next unread byte. Each parse method moves it past what it accepted; after a failure its
    // position means nothing, since the whole check has failed.
    const char* p;
    // One past the last byte. Reads are tested against it, so the text needs no terminator and may
    // be a slice of a larger request.
    const char* end;
    // Containers open at the moment; Container raises it on entry and lowers it when the closing
    // bracket is found.
    int depth;

    void Blanks() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
    }
    // Compares the word alone and not what follows it: "nullx" passes here and fails in the
    // caller, which finds an x where a comma, a bracket or the end must stand.
    bool Literal(const char* word) {
        size_t n = strlen(word);
        if (static_cast<size_t>(end - p) < n || memcmp(p, word, n) != 0) return false;
        p += n;
        return true;
    }
    // At least one digit is required, which is what refuses "-", "1." and "1e".
    bool Digits() {
        const char* s = p;
        while (p < end && *p >= '0' && *p <= '9') p++;
        return p > s;
    }
    // A leading zero ends the integer part: of "01" the 0 is taken and the 1 stays unread, so the
    // caller refuses the text.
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
    // Expects p on the opening quote and leaves it after the closing one. Raw control characters,
    // malformed UTF-8, unknown escapes and a missing closing quote all fail.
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
                    // The loop stops on the fourth hex digit, not after it; the shared p++ below
                    // then steps past the escape, as it does for the two-character ones.
                    for (int i = 0; i < 4; i++) {
                        if (++p >= end || !c_hex(*p)) return false;
                    }
                } else if (strchr("\"\\/bfnrt", *p) == nullptr || *p == '\0') {
                    // The test for a zero byte is needed because strchr also finds the terminator
                    // of its search string, so a NUL after the backslash would otherwise count as
                    // a known escape.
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
    // Container and Value call each other, so nesting uses the task's stack; the limit of 512
    // levels bounds that. Arrays and objects share the loop, and an object additionally reads a
    // name and a colon before each value.
    bool Container(char open, char close) {
        if (++depth > 512) return false;
        p++;
        Blanks();
        // The empty container is handled before the loop, because the loop demands an element. For
        // the same reason "[1,]" fails: after the comma, Value meets the bracket.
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
    // Skips no blanks itself; callers do that before and after. Any first character that is not
    // listed goes to Number, which refuses it unless it starts a number.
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
    // Bytes written so far, without the terminator. It is the result when everything fitted;
    // otherwise the result is -1 and out may hold an unterminated beginning.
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
                // Equality fails too, since the sequence would then fill the buffer and leave no
                // byte for the terminator.
                if (size - n <= u) return -1;
                memcpy(out + n, src + i, static_cast<size_t>(u));
                n += u;
                i += u - 1;
                continue;
            }
        }
        // Bytes of broken UTF-8 also arrive here, one at a time, so a bad byte costs six
        // characters and the text after it is examined afresh.
        int w = EscapeChar(out + n, size - n, c, true);
        if (w < 0) return -1;
        n += w;
    }
    // The tests in the loop already reserve the last byte; this one catches a size of 0 with empty
    // text, where the loop does not run.
    if (n >= size) return -1;
    out[n] = '\0';
    return n;
}

// Characters a bare word may hold. The zero byte is excluded, so loops built on this test stop at
// the end of the text.
bool IsKeyChar(char c) {
    return c != '\0' && c != ',' && c != '}' && c != ']' && c != ' ' && c != '\t' && c != '\r' && c != '\n';
}

// End of a masked value starting at p (a string, a bracket group or a bare word).
const char* SkipValue(const char* p) {
    // This works on raw text that may not be valid JSON. A string without a closing quote is
    // skipped to the end of the text, so the whole rest counts as the value and is masked.
    if (*p == '"') {
        for (p++; *p != '\0' && *p != '"'; p++) {
            if (*p == '\\' && p[1] != '\0') p++;
        }
        return (*p == '"') ? p + 1 : p;
    }
    if (*p == '{' || *p == '[') {
        int depth = 0;
        bool inString = false;
        // Both bracket kinds share one depth counter, and brackets inside strings are ignored. For
        // {"a":[1]},"b" the depth runs 1, 2, 1, 0 and the result points at the comma after the
        // brace.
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
    // MaskSecrets looks for keys at the letters they start with.
    static const char* const keys[] = {"password", "authtoken"};
    // This is a prefix test without regard to case, so longer names that begin with one of these
    // words match as well. The result is the length of the listed word, 8 or 9, and the caller
    // continues right behind it.
    for (const char* k : keys) {
        size_t n = strlen(k);
        if (pfCMUtlStrNICmp != nullptr ? pfCMUtlStrNICmp(p, k, static_cast<RTS_UI32>(n)) == 0
                                       : strncasecmp(p, k, n) == 0) {
            return n;
        }
    }
    return 0;
}

// All or nothing: when the text and one spare byte do not fit, nothing is copied and n stays as it
// was. No terminator is written here; MaskSecrets adds it at the end.
bool Append(char* out, int size, int& n, const char* s, size_t len) {
    if (n + static_cast<int>(len) >= size) return false;
    memcpy(out + n, s, len);
    n += static_cast<int>(len);
    return true;
}

}  // namespace

// Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), 0 when the bytes there form none.
int Utf8Len(const unsigned char* p, long avail) {
    // The first byte is read before avail is looked at, so callers must have at least one byte
    // left.
    unsigned char c = p[0];
    int n;
    // Permitted range of the second byte. Four lead bytes narrow it: E0 80 80 is overlong and
    // fails on lo = 0xA0, ED A0 80 would be a surrogate and fails on hi = 0x9F, F0 and F4 likewise
    // bound the four-byte range.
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
    // n counts the bytes after the first, so n + 1 are needed: a lone C3 at the end has avail 1
    // and n 1 and is refused without reading past the text.
    if (avail <= n) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (int i = 2; i <= n; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
    }
    return n + 1;
}

// Writes to the log behind s_hLog; BrisaLogMain below differs in the target alone, the standard
// logger.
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

// Returns the length written, or -1 when the text did not fit. In that case out still holds the
// cut, terminated beginning, so the result has to be checked before the text is used.
int BrisaPrintf(char* out, int size, const char* fmt, ...) {
    if (out == nullptr || size <= 0) return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out, static_cast<size_t>(size), fmt, ap);
    va_end(ap);
    return (n >= 0 && n < size) ? n : -1;
}

// A negative len marks a reply that could not be built: nothing is written, and the caller gets
// the same error as for a failed or partial write. The given nr comes back only when the transport
// took the whole text.
int SendReply(kWS_SOCKET* kws, char* out, int len, int nr) {
    int written = (len >= 0) ? kWS_write(kws, out, len, kWS_WRITE_TEXT) : -1;
    if (written < 0 || written < len) {
        BrisaLog(LOG_ERROR, "ERROR %d writing to di socket.", len);
        return ERR_SOCKET_WRITE;
    }
    return nr;
}

// A missing or unfinished token gives empty text and length 0 rather than an error. A token that
// is no string has its raw text escaped in full, so {"a":1} becomes {\"a\":1} and can stand
// between quotes.
int WriteJsonStringText(char* out, int size, const char* text, const JsonToken* t) {
    if (t == nullptr || t->start < 0 || t->end < t->start) {
        if (size <= 0) return -1;
        out[0] = '\0';
        return 0;
    }
    // A string token's escapes were checked by the tokenizer and stay as sent.
    return EscapeText(out, size, text + t->start, t->end - t->start, t->type == JSMN_STRING);
}

// The range must hold exactly one value with optional blanks around it: "1 2" leaves the 2 unread
// and gives 0, and so does empty text.
int IsStrictJson(const char* text, int len) {
    if (text == nullptr || len < 0) return 0;
    StrictParser sp{text, text + len, 0};
    sp.Blanks();
    if (!sp.Value()) return 0;
    sp.Blanks();
    return sp.p == sp.end ? 1 : 0;
}

const char* EchoMembers(char* echo, int size, const char* text, const JsonToken* tokens, int commandIndex) {
    ReplyBuilder b(echo, size);
    b.Members(text, tokens, commandIndex);
    // If the members did not fit, the echo becomes empty instead of being cut, because half a
    // member would break the reply it is put into.
    echo[b.ok ? b.n : 0] = '\0';
    return echo;
}

void ReplyBuilder::Members(const char* text, const JsonToken* tokens, int commandIndex) {
    if (!ok || commandIndex < 0) return;
    const JsonToken& obj = tokens[commandIndex];
    int len = obj.end - obj.start;
    // An object without members ("{ }" too) has no echo: a lone comma would spoil the reply.
    if (obj.type != JSMN_OBJECT || obj.start < 0 || len <= 2 || obj.size == 0) return;
    // The text is copied into the reply unescaped, so anything that is not strict JSON would make
    // the reply invalid. It is then left out and the builder stays usable.
    if (!IsStrictJson(text + obj.start, len)) return;
    // The outer braces are dropped and a comma is added, ready for the next member: {"a":1} has
    // length 7, so five characters are copied and the result is "a":1 with a comma.
    Put(text + obj.start + 1, len - 2);
    Put(",", 1);
}

void ReplyBuilder::Echo(const char* text, const JsonToken* t, EchoForm form) {
    if (!ok) return;
    const char* raw = text + t->start;
    int len = t->end - t->start;
    // String tokens exclude their quotes, so they take the path below, which adds them again. A
    // number 12 is echoed as 12 in the as-sent form and as "12" in the string form; a bare word
    // that is no JSON value gets quotes in both.
    if (form == ECHO_AS_SENT && t->type != JSMN_STRING && IsStrictJson(raw, len)) {
        Put(raw, len);
        return;
    }
    Put("\"", 1);
    Token(text, t);
    Put("\"", 1);
}

// Writes the name, the value and a trailing comma, so another member must follow. The key is not
// escaped and has to be plain text.
void ReplyBuilder::EchoKey(const char* key, const char* text, const JsonToken* t, EchoForm form) {
    Put("\"", 1);
    Put(key);
    Put("\":", 2);
    Echo(text, t, form);
    Put(",", 1);
}

void ReplyBuilder::Fmt(const char* fmt, ...) {
    if (!ok) return;
    va_list ap;
    va_start(ap, fmt);
    int w = vsnprintf(out + n, static_cast<size_t>(cap - n), fmt, ap);
    va_end(ap);
    // On overflow n stays at the last complete piece and ok turns false. The other append methods
    // then do nothing, so a chain of calls needs no check until Send.
    if (w < 0 || w >= cap - n) ok = false;
    else n += w;
}

void ReplyBuilder::Put(const char* s, int len) {
    if (!ok) return;
    // Equality fails as well: one byte must remain for the terminator written below.
    if (len < 0 || len >= cap - n) {
        ok = false;
        return;
    }
    memcpy(out + n, s, static_cast<size_t>(len));
    n += len;
    out[n] = '\0';
}

// For request text: escapes inside a string token are kept as they were sent. Escaped, below, is
// for plain C text, where a backslash is an ordinary character and gets doubled.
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

// Writes the error object alone; the caller closes the command object and the envelope around it.
// A null msg gives empty text, a null ext leaves that member out.
void ReplyBuilder::Error(int nr, const char* msg, const char* ext) {
    Fmt("\"error\":{\"nr\":%d,\"msg\":\"", nr);
    Escaped(msg != nullptr ? msg : "");
    Put("\"");
    if (ext != nullptr) {
        Put(",\"ext\":\"");
        Escaped(ext);
        Put("\"");
    }
    Put("}");
}

// Opens the envelope up to the command's value, for example {"uuid":"7","get": for a uuid sent as
// 7 or as "7". Without a uuid an empty string stands there, so the member is present either way.
void ReplyBuilder::Head(const char* text, const JsonToken* tokens, int uuidIndex, const char* keyword) {
    Put("{\"uuid\":");
    if (uuidIndex >= 0)
        Echo(text, &tokens[uuidIndex], ECHO_AS_STRING);
    else
        Put("\"\"");
    Put(",\"");
    Put(keyword);
    Put("\":");
}

// An overflow anywhere in the building is turned into length -1 here, so a cut reply is not sent.
int ReplyBuilder::Send(kWS_SOCKET* kws, int nr) {
    return SendReply(kws, out, ok ? n : -1, nr);
}

// The echo must be empty or end with a comma, because the error object follows it directly. The
// result is nr once the reply has gone out, otherwise the write error, and handlers can return it
// as it is.
int ErrorReply(kWS_SOCKET* kws, char* out, int outSize, const char* text, const JsonToken* tokens, int uuidIndex,
               const char* keyword, const char* echo, int nr, const char* msg, const char* ext) {
    ReplyBuilder r(out, outSize);
    r.Head(text, tokens, uuidIndex, keyword);
    r.Put("{");
    r.Put(echo != nullptr ? echo : "");
    r.Error(nr, msg, ext);
    r.Put("}}");
    return r.Send(kws, nr);
}

// Copies the text and replaces the value behind each secret key: "password":"x1" becomes
// "password":"***". Output that does not fit is cut; out is terminated in either case and must
// hold at least one byte.
const char* MaskSecrets(const char* text, char* out, int size) {
    static const char kMask[] = "\"***\"";
    int n = 0;
    const char* p = text;
    while (*p != '\0') {
        // Every key starts with "a" or "p": the bytes before the next such letter are copied at once.
        size_t run = strcspn(p, "aApP");
        if (run > 0) {
            // Free space without the terminator: with size 16 and n 10, five bytes remain. A run
            // that is too long is copied up to that limit and the work ends there.
            size_t room = n + 1 < size ? static_cast<size_t>(size - 1 - n) : 0;
            bool fits = run <= room;
            Append(out, size, n, p, fits ? run : room);
            if (!fits) break;
            p += run;
            continue;
        }
        size_t k = SecretKeyAt(p);
        if (k == 0) {
            // The letter starts no key, so it is copied alone and the search goes on behind it.
            // Without this step strcspn would return 0 at the same place for ever.
            if (!Append(out, size, n, p, 1)) break;
            p++;
            continue;
        }
        // The key, its closing quote, blanks and the colon stay; the value goes.
        const char* q = p + k;
        // The quote and the colon are optional, so a key written without them is recognised too
        // and what follows it is treated as its value.
        if (*q == '"') q++;
        while (*q == ' ' || *q == '\t' || *q == '\r' || *q == '\n') q++;
        if (*q == ':') q++;
        while (*q == ' ' || *q == '\t' || *q == '\r' || *q == '\n') q++;
        if (!Append(out, size, n, p, static_cast<size_t>(q - p))) break;
        const char* v = SkipValue(q);
        // When v equals q no value follows, as in ["password"], and no mask is written. If the
        // mask does not fit, the loop ends before p moves on, so the value is not copied either.
        if (v > q && !Append(out, size, n, kMask, sizeof(kMask) - 1)) break;
        p = v;
    }
    out[n < size ? n : size - 1] = '\0';
    return out;
}

// Looks at the direct members of the command's object and stores the token index of each value
// found, or -1. A command that is no object leaves every key at -1, so the rows that require a key
// then fail.
void FindKeys(const char* text, const JsonToken* tokens, int count, int commandIndex, KeySpec* keys, int nKeys) {
    for (int k = 0; k < nKeys; k++) keys[k].index = -1;
    if (commandIndex < 0 || commandIndex >= count || tokens[commandIndex].type != JSMN_OBJECT) return;
    // Keys beside the command's object are the request's, not the command's.
    const int end = tokens[commandIndex].end;
    int a = commandIndex + 1;
    while (a + 1 < count && tokens[a].start < end) {
        for (int k = 0; k < nKeys; k++) {
            // With last set, a repeated key overwrites the earlier hit; without it the first hit
            // stays.
            if (jsoneq(text, &tokens[a], keys[k].key) == 0 && (keys[k].last || keys[k].index < 0)) {
                keys[k].index = a + 1;
            }
        }
        // Step over the value and everything inside it.
        int v = a + 1;
        // Tokens lie in text order, so those that start before the value ends belong to it. For
        // {"a":{"b":1},"c":2} the value of a is token 2, tokens 3 and 4 are passed over, and the
        // search continues at c, token 5; b is not compared.
        a = v + 1;
        while (a < count && tokens[a].start <= tokens[v].end && tokens[v].type != JSMN_STRING &&
               tokens[v].type != JSMN_PRIMITIVE) {
            a++;
        }
    }
}

// ---------------------------------------------------------------- checks before the work

namespace {

// The handler arguments the checks read, gathered for one CheckRequest call. c is a reference to
// the caller's checks, so this must not outlive that call.
struct CheckedRequest {
    kWS_SOCKET* kws;
    SessionData* session;
    const char* text;
    const JsonToken* tokens;
    int count;
    int commandIndex;
    const RequestChecks& c;
};

// A key number beyond the command's list counts as absent, just like a key the request did not
// send; this lets commands with fewer keys share a table.
int KeyIndex(const CheckedRequest& rq, int key) {
    return key < rq.c.nKeys ? rq.c.keys[key].index : -1;
}

// index must name an existing token; callers test for -1 first. For KEY_PATHS a string or a
// non-empty array passes.
bool TypeFits(const CheckedRequest& rq, int index, RTS_UI8 type) {
    const JsonToken& t = rq.tokens[index];
    switch (type) {
    case KEY_STRING: return t.type == JSMN_STRING;
    case KEY_OBJECT: return t.type == JSMN_OBJECT;
    case KEY_PATHS: break;
    default: return false;
    }
    if (t.type == JSMN_STRING) return true;
    if (t.type != JSMN_ARRAY || t.size < 1) return false;
    // For sessions of this kind the first element alone has to be a string; the strict check of
    // the whole array below does not apply to them.
    if (rq.session != nullptr && rq.session->kind == 2) return FirstPath(rq.tokens, rq.count, index) >= 0;
    if (!IsStrictJson(rq.text + t.start, t.end - t.start)) return false;
    for (int k = 1; k <= t.size; k++) {
        // Strings have no inner tokens, so element k is token index + k. A nested element would
        // shift the numbering, but it is itself no string and ends the loop first.
        if (index + k >= rq.count || rq.tokens[index + k].type != JSMN_STRING) return false;
    }
    return true;
}

// Whether the row passes; *type is the token type a log line names.
bool Passes(const CheckedRequest& rq, const RequestCheckRow& row, int* type) {
    int i = KeyIndex(rq, row.key);
    *type = i >= 0 ? static_cast<int>(rq.tokens[i].type) : -1;
    switch (row.check) {
    // A non-empty session token is what counts as logged in.
    case CHECK_LOGIN: return rq.kws->sessionToken[0] != '\0';
    case CHECK_OBJECT:
        *type = static_cast<int>(rq.tokens[rq.commandIndex].type);
        return rq.tokens[rq.commandIndex].type == JSMN_OBJECT;
    case CHECK_KEY: return i >= 0;
    case CHECK_EITHER: return i >= 0 || KeyIndex(rq, row.key2) >= 0;
    // i may be -1 here if the key is missing; the tables avoid that with a CHECK_KEY row for the
    // authtoken ahead of each CHECK_TOKEN row.
    case CHECK_TOKEN: return CheckAuthToken(rq.kws, rq.text, rq.tokens, i) == ERR_NONE;
    // A missing key fails here, while the CHECK_TYPE_IF form below lets it pass; optional keys use
    // the latter.
    case CHECK_TYPE: return i >= 0 && TypeFits(rq, i, row.type);
    case CHECK_TYPE_IF: return i < 0 || TypeFits(rq, i, row.type);
    // The paths of "kWSOPCUA" sessions name nodes of the OPC UA server; the bridge reads them itself.
    case CHECK_DECODES: return i < 0 || (rq.session != nullptr && rq.session->kind == 2) ||
                               DecodePaths(rq.text, rq.tokens, rq.count, i);
    // An unknown check refuses the request instead of letting it through.
    default: return false;
    }
}

// The row's log line: %s the keyword, %d the token type.
void LogRow(const CheckedRequest& rq, const RequestCheckRow& row, int type) {
    // The second text serves variant 1, such as "unreg" sharing the rows of "reg"; where a row has
    // no second text the first is used for both. A null text means the row is not logged.
    const char* fmt = row.log[rq.c.variant == 1 && row.log[1] != nullptr ? 1 : 0];
    if (fmt == nullptr) return;
    char line[256];
    ReplyBuilder b(line, sizeof(line));
    // The placeholders are replaced by hand because rows use %s, %d, both or neither, which a
    // single printf call with fixed arguments could not serve. A line that outgrows the buffer is
    // not logged at all.
    for (const char* p = fmt; *p != '\0' && b.ok; p++) {
        if (p[0] == '%' && p[1] == 's') {
            b.Fmt("%s", rq.c.keyword);
            p++;
        } else if (p[0] == '%' && p[1] == 'd') {
            b.Fmt("%d", type);
            p++;
        } else {
            b.Fmt("%c", *p);
        }
    }
    if (b.ok) BrisaLog(row.logClass, "%s", line);
}

// Interprets the row's echo string. A digit names a key and echoes it as sent, s before the digit
// echoes it as a string, M stands for all members and F for the fixed text. "0s1 " with paths "a"
// and authtoken 5 gives "paths":"a","authtoken":"5", and a blank. Keys that are absent are left
// out.
void EchoRow(const CheckedRequest& rq, const RequestCheckRow& row, ReplyBuilder& b) {
    const int start = b.n;
    for (const char* p = row.echo; p != nullptr && *p != '\0'; p++) {
        EchoForm form = ECHO_AS_SENT;
        if (*p == 's' && p[1] >= '0' && p[1] <= '9') {
            form = ECHO_AS_STRING;
            p++;
        }
        if (*p >= '0' && *p <= '9') {
            int k = *p - '0';
            int i = KeyIndex(rq, k);
            if (i >= 0) b.EchoKey(rq.c.keys[k].key, rq.text, &rq.tokens[i], form);
        } else if (*p == 'M') {
            b.Members(rq.text, rq.tokens, rq.commandIndex);
        } else if (*p == 'F' && rq.c.fixed != nullptr) {
            // The error object follows directly, so the fixed text has to bring its own trailing
            // comma.
            b.Fmt("%s", rq.c.fixed);
        } else if (*p == ' ' && b.n > start) {
            // The blank is written only behind an echo, so a row that echoed nothing does not
            // start with one.
            b.Fmt(" ");
        }
    }
}

// Decoded paths of the request being served (one at a time). A decoded text is never longer than
// its JSON text, and every path of an array takes at least three bytes of the request.
const int kMaxPaths = JSMN_MAX_TEXT / 3 + 2;
// The decoded paths lie one behind the other, each with a terminator. For "ab" and "c" the offsets
// in s_pathAt are 0 and 3 and the lengths in s_pathLen are 2 and 1.
char s_paths[JSMN_MAX_TEXT + kMaxPaths + 1];
int s_pathAt[kMaxPaths];
int s_pathLen[kMaxPaths];
// Number of valid entries; DecodedPath and DecodedPathLen refuse indexes from here on.
int s_nPaths;

}  // namespace

bool DecodePaths(const char* text, const JsonToken* tokens, int count, int index) {
    // The previous request's paths are gone from this point, even if decoding fails. After a
    // failure the paths decoded before the bad one are still counted, so callers must go by the
    // result.
    s_nPaths = 0;
    if (index < 0 || index >= count) return false;
    bool array = tokens[index].type == JSMN_ARRAY;
    int n = array ? tokens[index].size : 1;
    int used = 0;
    // Array elements are taken as consecutive tokens, which holds for an array of plain strings;
    // the tables place the CHECK_TYPE row before CHECK_DECODES for that reason. With the array at
    // token 5, its paths are tokens 6, 7 and so on.
    for (int k = 0; k < n && k < kMaxPaths && index + (array ? 1 : 0) + k < count; k++) {
        const JsonToken& t = tokens[index + (array ? 1 : 0) + k];
        int len = t.end - t.start;
        int room = static_cast<int>(sizeof(s_paths)) - used;
        // Decoding does not lengthen a text, so testing the undecoded length, with one byte left
        // for the terminator, is enough.
        if (len < 0 || len >= room) return false;
        if (t.type == JSMN_STRING) {
            len = JsonDecodeString(text + t.start, len, s_paths + used, room);
            if (len < 0) return false;
        } else {
            memcpy(s_paths + used, text + t.start, static_cast<size_t>(len));
            s_paths[used + len] = '\0';
        }
        s_pathAt[k] = used;
        s_pathLen[k] = len;
        used += len + 1;
        s_nPaths = k + 1;
    }
    return true;
}

// The pointer leads into the shared buffer and holds until the next DecodePaths call. An index out
// of range gives an empty string, not null.
const char* DecodedPath(int k) {
    return k >= 0 && k < s_nPaths ? s_paths + s_pathAt[k] : "";
}

int DecodedPathLen(int k) {
    return k >= 0 && k < s_nPaths ? s_pathLen[k] : 0;
}

// Token index of the first path, or -1 for an empty array or one whose first element is no string.
// Later elements are not looked at.
int FirstPath(const JsonToken* tokens, int count, int pathsIndex) {
    if (pathsIndex < 0 || pathsIndex >= count) return -1;
    const JsonToken& t = tokens[pathsIndex];
    if (t.type == JSMN_STRING) return pathsIndex;
    if (t.type == JSMN_ARRAY && t.size > 0 && pathsIndex + 1 < count && tokens[pathsIndex + 1].type == JSMN_STRING)
        return pathsIndex + 1;
    return -1;
}

int CheckRequest(BRISA_HANDLER_ARGS, const RequestChecks& checks) {
    (void)context;
    // This has to come first: the rows address keys by their position, and the indexes found stay
    // in checks.keys, where CheckCommand picks them up.
    FindKeys(text, tokens, count, commandIndex, checks.keys, checks.nKeys);
    CheckedRequest rq{kws, session, text, tokens, count, commandIndex, checks};
    // The first row that fails decides the reply, so the row order is the order of precedence, and
    // a row may rely on those above it. ERR_NONE means that nothing was sent; with any other
    // result the answer has already been attempted and the handler must not send another.
    for (int r = 0; r < checks.nRows; r++) {
        const RequestCheckRow& row = checks.rows[r];
        int type = -1;
        if (Passes(rq, row, &type)) continue;
        LogRow(rq, row, type);
        ReplyBuilder b(out, outSize);
        b.Head(text, tokens, uuidIndex, checks.keyword);
        b.Fmt("{");
        EchoRow(rq, row, b);
        b.Error(row.nr, row.msg);
        b.Put("}}");
        int sent = b.Send(kws, row.nr);
        // A row whose nr is ERR_NONE would look like a passed check to the caller, although its
        // reply has gone out; ERR_INTERNAL prevents that.
        return sent != ERR_NONE ? sent : ERR_INTERNAL;
    }
    return ERR_NONE;
}

// ---------------------------------------------------------------- the checks of each command

namespace {

const char kLoginLog[] = "No '%s' allowed without 'login'.";
// The token is never logged: a fixed mask stands in its place.
const char kTokenLog[] = "%s.authtoken '***' not valid.";
// A path that stands for no text names nothing: nothing is looked up or asked.
const char kPathsDecodeLog[] = "%s. A path of 'paths' is no valid JSON string.";

// "get" of every sub-protocol.
const RequestCheckRow kPathsRows[] = {
    {CHECK_LOGIN, 0, 0, 0, LOG_WARNING, {kLoginLog}, "M", ERR_LOGIN_REQUIRED, "Please log in."},
    {CHECK_KEY, 1, 0, 0, LOG_ERROR, {"%s.'authtoken' not found."}, "M", ERR_INVALID_REQUEST, "No 'authtoken' found."},
    {CHECK_KEY, 0, 0, 0, LOG_ERROR, {"%s.'paths' not found."}, "M", ERR_INVALID_REQUEST, "No 'paths' found."},
    {CHECK_TOKEN, 1, 0, 0, LOG_ERROR, {kTokenLog}, "M ", ERR_AUTHTOKEN_INVALID, "'authtoken' not valid."},
    {CHECK_TYPE, 0, 0, KEY_PATHS, LOG_ERROR, {"%s. Invalid token type for 'paths'.(%d)"}, "M", ERR_INVALID_REQUEST,
     "Invalid type of 'paths'. ARRAY or STRING is expected."},
    {CHECK_DECODES, 0, 0, 0, LOG_ERROR, {kPathsDecodeLog}, "M", ERR_INVALID_REQUEST,
     "Invalid type of 'paths'. ARRAY or STRING is expected."},
};

// "getinfo": the replies of "get"; no log line for a missing login, a missing or wrong authtoken or "paths".
const RequestCheckRow kInfoRows[] = {
    {CHECK_LOGIN, 0, 0, 0, 0, {nullptr}, "M", ERR_LOGIN_REQUIRED, "Please log in."},
    {CHECK_KEY, 1, 0, 0, 0, {nullptr}, "M", ERR_INVALID_REQUEST, "No 'authtoken' found."},
    {CHECK_KEY, 0, 0, 0, 0, {nullptr}, "M", ERR_INVALID_REQUEST, "No 'paths' found."},
    {CHECK_TOKEN, 1, 0, 0, 0, {nullptr}, "M ", ERR_AUTHTOKEN_INVALID, "'authtoken' not valid."},
    {CHECK_TYPE, 0, 0, KEY_PATHS, LOG_ERROR, {"getinfo. Invalid token type for 'paths'.(%d)"}, "M",
     ERR_INVALID_REQUEST, "Invalid type of 'paths'. ARRAY or STRING is expected."},
    {CHECK_DECODES, 0, 0, 0, LOG_ERROR, {kPathsDecodeLog}, "M", ERR_INVALID_REQUEST,
     "Invalid type of 'paths'. ARRAY or STRING is expected."},
};

// "set" of every sub-protocol.
const RequestCheckRow kSetRows[] = {
    {CHECK_LOGIN, 0, 0, 0, LOG_WARNING, {kLoginLog}, "M", ERR_LOGIN_REQUIRED, "Please log in."},
    {CHECK_KEY, 1, 0, 0, LOG_ERROR, {"set.authtoken not found."}, "M", ERR_INVALID_REQUEST, "No 'authtoken' found."},
    {CHECK_KEY, 0, 0, 0, LOG_ERROR, {"set.'path' not found."}, "M", ERR_INVALID_REQUEST, "No 'path' found."},
    {CHECK_KEY, 2, 0, 0, LOG_ERROR, {"set.'value' not found."}, "M", ERR_INVALID_REQUEST, "No 'value' found."},
    {CHECK_TOKEN, 1, 0, 0, LOG_ERROR, {kTokenLog}, "M ", ERR_AUTHTOKEN_INVALID, "'authtoken' not valid."},
    {CHECK_TYPE, 0, 0, KEY_STRING, LOG_ERROR, {"set. Invalid token type for 'paths'. STRING expected. (%d)"}, "M",
     ERR_INVALID_REQUEST, "Invalid type of 'path'. STRING is expected."},
    // A path that stands for no text names nothing: nothing is looked up or asked.
    {CHECK_DECODES, 0, 0, 0, LOG_ERROR, {"set. The 'path' is no valid JSON string."}, "M", ERR_INVALID_REQUEST,
     "Invalid type of 'path'. STRING is expected."},
};

// "reg" and "unreg" of every sub-protocol.
const RequestCheckRow kRegRows[] = {
    {CHECK_LOGIN, 0, 0, 0, LOG_WARNING, {kLoginLog}, "", ERR_LOGIN_REQUIRED, "Please log in."},
    {CHECK_EITHER, 0, 1, 0, LOG_ERROR,
     {"reg. No 'authtoken' and no 'paths' found.", "unreg.no 'paths' and no 'authtoken' not found."}, "",
     ERR_INVALID_REQUEST, "No 'paths' and no 'authtoken' found."},
    {CHECK_KEY, 0, 0, 0, LOG_ERROR, {"reg. No 'paths' found.", "unreg.paths not found."}, "s1", ERR_INVALID_REQUEST,
     "No 'paths' found."},
    {CHECK_KEY, 1, 0, 0, LOG_ERROR, {"reg. No 'authtoken' found.", "unreg.authtoken not found."}, "0",
     ERR_INVALID_REQUEST, "No 'authtoken' found."},
    {CHECK_TOKEN, 1, 0, 0, LOG_ERROR, {kTokenLog}, "0s1 ", ERR_AUTHTOKEN_INVALID, "'authtoken' not valid."},
    {CHECK_TYPE, 0, 0, KEY_PATHS, LOG_ERROR, {"%s. Invalid token type for 'paths'. ARRAY or STRING is expected.(%d)"},
     "M", ERR_INVALID_REQUEST, "Invalid type of 'paths'. ARRAY or STRING is expected."},
    {CHECK_DECODES, 0, 0, 0, LOG_ERROR, {kPathsDecodeLog}, "M", ERR_INVALID_REQUEST,
     "Invalid type of 'paths'. ARRAY or STRING is expected."},
};

// The object check precedes the key checks because FindKeys finds no keys in anything else, and
// the client would be told of a missing authtoken instead. No row decodes the path, so DecodedPath
// does not supply it after these checks.
const RequestCheckRow kBrowseRows[] = {
    {CHECK_LOGIN, 0, 0, 0, LOG_WARNING, {kLoginLog}, "M", ERR_LOGIN_REQUIRED, "Please log in."},
    {CHECK_OBJECT, 0, 0, 0, LOG_ERROR, {"browse. Invalid token type for 'browse'.(%d)"}, "M", ERR_INVALID_REQUEST,
     "Invalid type of 'browse'. OBJECT is expected."},
    {CHECK_KEY, 1, 0, 0, LOG_ERROR, {"browse.authtoken not found."}, "M", ERR_INVALID_REQUEST,
     "No 'authtoken' found."},
    {CHECK_TOKEN, 1, 0, 0, LOG_ERROR, {kTokenLog}, "M ", ERR_AUTHTOKEN_INVALID, "'authtoken' not valid."},
    {CHECK_KEY, 0, 0, 0, 0, {nullptr}, "M", ERR_INVALID_REQUEST, "Invalid type of 'path'. Only STRING is expected."},
    {CHECK_TYPE, 0, 0, KEY_STRING, LOG_ERROR, {"browse. Invalid token type for 'path'.(%d)"}, "M", ERR_INVALID_REQUEST,
     "Invalid type of 'path'. Only STRING is expected."},
};

// Without a separate row for a missing path, that case fails in the type check, and its log line
// ends in (-1).
const RequestCheckRow kBridgeBrowseRows[] = {
    {CHECK_LOGIN, 0, 0, 0, LOG_WARNING, {kLoginLog}, "M", ERR_LOGIN_REQUIRED, "Please log in."},
    {CHECK_KEY, 1, 0, 0, LOG_ERROR, {"browse.authtoken not found."}, "M", ERR_INVALID_REQUEST,
     "No 'authtoken' found."},
    {CHECK_TOKEN, 1, 0, 0, LOG_ERROR, {kTokenLog}, "M ", ERR_AUTHTOKEN_INVALID, "'authtoken' not valid."},
    {CHECK_TYPE, 0, 0, KEY_STRING, LOG_ERROR, {"browse. Invalid token type for 'path'.(%d)"}, "M", ERR_INVALID_REQUEST,
     "Invalid type of 'path'. STRING is expected."},
};

// "regmsg" and "unregmsg": the kind (the handler's fixed text) stands first in every reply.
const RequestCheckRow kMessageRows[] = {
    {CHECK_LOGIN, 0, 0, 0, LOG_WARNING, {"No 'regMsg' allowed without 'login'.", "No 'unregMsg' allowed without 'login'."},
     "F", ERR_LOGIN_REQUIRED, "Please log in."},
    {CHECK_KEY, 1, 0, 0, LOG_ERROR, {"%s. No 'authtoken' found."}, "F", ERR_INVALID_REQUEST, "No 'authtoken' found."},
    {CHECK_TOKEN, 1, 0, 0, LOG_ERROR, {kTokenLog}, "Fs1 ", ERR_AUTHTOKEN_INVALID, "'authtoken' not valid."},
};

// The row for both keys stands before the rows for one, otherwise its message could not appear.
// "parameter" is optional, but must be an object when it is sent.
const RequestCheckRow kCallRows[] = {
    {CHECK_LOGIN, 0, 0, 0, LOG_WARNING, {kLoginLog}, "", ERR_LOGIN_REQUIRED, "Please log in."},
    {CHECK_EITHER, 0, 1, 0, LOG_ERROR, {"call. No 'authtoken' and no 'proc' found."}, "", ERR_INVALID_REQUEST,
     "No 'proc' and no 'authtoken' found."},
    {CHECK_KEY, 0, 0, 0, LOG_ERROR, {"call. No 'proc' found."}, "s1", ERR_INVALID_REQUEST, "No 'proc' found."},
    {CHECK_KEY, 1, 0, 0, LOG_ERROR, {"call. No 'authtoken' found."}, "s0", ERR_INVALID_REQUEST,
     "No 'authtoken' found."},
    {CHECK_TOKEN, 1, 0, 0, LOG_ERROR, {kTokenLog}, "s0s1 ", ERR_AUTHTOKEN_INVALID, "'authtoken' not valid."},
    {CHECK_TYPE, 0, 0, KEY_STRING, LOG_ERROR, {"call. Invalid token type for 'proc'. STRING is expected.(%d)"}, "M",
     ERR_INVALID_REQUEST, "Invalid type of 'proc'. STRING is expected."},
    {CHECK_TYPE_IF, 2, 0, KEY_OBJECT, LOG_ERROR, {"call. Invalid token type for 'parameter'. OBJECT is expected.(%d)"},
     "M", ERR_INVALID_REQUEST, "Invalid token type for 'parameter'. OBJECT is expected."},
};

// Neither a login nor an authtoken is demanded here, and a missing password or context is not
// refused by these rows.
const RequestCheckRow kLoginRows[] = {
    {CHECK_KEY, 0, 0, 0, 0, {nullptr}, "", ERR_INVALID_REQUEST, "Invalid request. No name found."},
};

// The login rule alone: quiet (logout, unregall), with a warning (alive), with the members (refresh).
const RequestCheckRow kSessionRows[] = {
    {CHECK_LOGIN, 0, 0, 0, 0, {nullptr}, "", ERR_LOGIN_REQUIRED, "Please log in."},
    {CHECK_KEY, 0, 0, 0, 0, {nullptr}, "", ERR_INVALID_REQUEST, "Invalid request. No 'name' token found."},
    {CHECK_LOGIN, 0, 0, 0, LOG_WARNING, {kLoginLog}, "", ERR_LOGIN_REQUIRED, "Please log in."},
    {CHECK_LOGIN, 0, 0, 0, LOG_WARNING, {kLoginLog}, "M", ERR_LOGIN_REQUIRED, "Please log in."},
};

// One command's keys and rows, from which CheckCommand builds the RequestChecks.
struct CommandChecks {
    const char* keyword;
    // The position in this list is the key number used by the rows, by the echo strings and by the
    // index array handed back, so reordering it means changing all three. A null ends the list,
    // unless all five places are taken as for "reg".
    const char* keys[5];
    const RequestCheckRow* rows;
    int nRows;
    int variant;
};

// Expands to two initialisers, the table and its row count. It needs the array itself, since
// sizeof on a pointer would give a wrong count.
#define ROWS(table) table, static_cast<int>(sizeof(table) / sizeof(table[0]))
// Picks n rows starting at from. The numbers are kept by hand: "logout" takes rows 0 and 1 of the
// session table, "alive" row 2, "refresh" row 3, so inserting a row shifts them.
#define SOME_ROWS(table, from, n) table + (from), (n)

// By CheckedCommand.
const CommandChecks kCommands[] = {
    {"get", {"paths", "authtoken"}, ROWS(kPathsRows), 0},
    {"getinfo", {"paths", "authtoken"}, ROWS(kInfoRows), 0},
    {"set", {"path", "authtoken", "value"}, ROWS(kSetRows), 0},
    {"reg", {"paths", "authtoken", "refresh_min", "refresh_max", "delta"}, ROWS(kRegRows), 0},
    {"unreg", {"paths", "authtoken"}, ROWS(kRegRows), 1},
    {"browse", {"path", "authtoken"}, ROWS(kBrowseRows), 0},
    {"browse", {"path", "authtoken"}, ROWS(kBridgeBrowseRows), 0},
    {"regmsg", {"kind", "authtoken"}, ROWS(kMessageRows), 0},
    {"unregmsg", {"kind", "authtoken"}, ROWS(kMessageRows), 1},
    {"call", {"proc", "authtoken", "parameter"}, ROWS(kCallRows), 0},
    {"login", {"name", "password", "context"}, ROWS(kLoginRows), 0},
    {"logout", {"name"}, SOME_ROWS(kSessionRows, 0, 2), 0},
    {"alive", {}, SOME_ROWS(kSessionRows, 2, 1), 0},
    {"refresh", {"min"}, SOME_ROWS(kSessionRows, 3, 1), 0},
    {"unregall", {}, SOME_ROWS(kSessionRows, 0, 1), 0},
};

}  // namespace

int CheckCommand(BRISA_HANDLER_ARGS, CheckedCommand command, int* index, const char* fixed) {
    // The enum value is the array index and is not range-checked, so kCommands must keep the order
    // of CheckedCommand.
    const CommandChecks& c = kCommands[command];
    KeySpec keys[5];
    int nKeys = 0;
    for (; nKeys < 5 && c.keys[nKeys] != nullptr; nKeys++) {
        // "logout" takes the first "name"; every other key counts at its last occurrence.
        keys[nKeys] = {c.keys[nKeys], command == CHECKS_LOGOUT ? 0 : 1, -1};
    }
    RequestChecks checks{c.rows, c.nRows, keys, nKeys, c.keyword, c.variant, fixed};
    int nr = CheckRequest(BRISA_HANDLER_PASS, checks);
    // The indexes are handed over after a failed check as well, with -1 for absent keys. The
    // caller's array needs a place for each key of the command; null skips the copy.
    for (int k = 0; index != nullptr && k < nKeys; k++) index[k] = keys[k].index;
    return nr;
}

namespace {

// Echoes of the paths requests (served one at a time). The members are strict JSON, copied as sent;
// "paths" may be escaped, each byte of the request at worst into a \u escape of 6.
// Per task: the bridge's session tasks build error replies beside the service cycle.
thread_local char s_echoM[JSMN_MAX_TEXT + 2];
// The 16 spare bytes hold what surrounds the value: for "paths" the quoted key and colon take 8,
// the value's quotes 2, the comma and the terminator 1 each, 12 in all.
thread_local char s_echoP[6 * JSMN_MAX_TEXT + 16];

}  // namespace

int StartRequest(BRISA_HANDLER_ARGS, CheckedCommand command, Request& rq) {
    // The request is filled in before the checks run, so it is usable even when they fail. All
    // five indexes start at -1, and those beyond the command's own keys stay that way.
    rq = Request{kws, session, text, tokens, count, uuidIndex, out, outSize, kCommands[command].keyword,
                 commandIndex, {-1, -1, -1, -1, -1}};
    return CheckCommand(BRISA_HANDLER_PASS, command, rq.index);
}

const char* Request::EchoM() const {
    // The result points to this task's buffer and is overwritten by its next EchoM call. It is
    // empty when the members cannot be echoed.
    return EchoMembers(s_echoM, sizeof(s_echoM), text, tokens, commandIndex);
}

// Needs pathsIndex, so it may be called only after StartPathsRequest succeeded. The text is valid
// until the same task's next EchoP call, and it has a buffer separate from EchoM, so both can be
// held together.
const char* PathsRequest::EchoP(const char* key) const {
    ReplyBuilder e(s_echoP, sizeof(s_echoP));
    e.EchoKey(key, text, &tokens[pathsIndex], ECHO_AS_SENT);
    s_echoP[e.ok ? e.n : 0] = '\0';
    return s_echoP;
}

// For errors found after the checks: sends the error under the command's keyword and returns the
// value the handler passes on. The echo is usually the text of EchoM or EchoP.
int Request::Fail(const char* echo, int nr, const char* msg) const {
    return ErrorReply(kws, out, outSize, text, tokens, uuidIndex, keyword, echo, nr, msg, nullptr);
}

int StartPathsRequest(BRISA_HANDLER_ARGS, CheckedCommand command, PathsRequest& rq) {
    int nr = StartRequest(BRISA_HANDLER_PASS, command, rq);
    if (nr != ERR_NONE) return nr;
    // This relies on the paths key being first in the command's list and on the rows having
    // refused a request without it; for a command where that key may be absent the index would be
    // -1.
    rq.pathsIndex = rq.index[0];
    const JsonToken& p = tokens[rq.pathsIndex];
    rq.pathsArray = p.type == JSMN_ARRAY;
    // Not less than 1, because the KEY_PATHS check refuses an empty array and a single string
    // counts as one element.
    rq.nElems = rq.pathsArray ? p.size : 1;
    return ERR_NONE;
}
