// The IEC branch of "set": set-up, "_CBS" write functions, the write sequence and the value arms.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "PlcText.h"
#include "SetRequest.h"

namespace {

// Both stack sizes are in bytes: 256 hold a STRING of 255 characters and its terminator, 512 a
// WSTRING of 255 two-byte characters and its terminator. A larger image goes to the heap, see
// Image::Take.
#define STRING_STACK 256
#define WSTRING_STACK 512
// Converters take 16-bit sizes; texts of a request are shorter, so a larger image needs no more.
#define CONV_MAX 32767

// State of one set request, filled by SetIecSymbol and then shared by the arms, Write, ReadBack
// and Final. The helpers report through result, written and read, so the order of the calls
// decides what Final sees.
struct Target {
    RTS_IEC_HANDLE node = IECVARACC_INVALID;
    VarInfo vi;
    // Size in bytes as the runtime gives it. Image buffers, write and read calls and the final
    // check of written are all measured against it.
    RTS_UI32 size = 0;
    RTS_I32 cls = 0;
    // Stays an empty string when the name has no "$"; SetIecSymbol tells by that which name was
    // looked up.
    char expanded[DP_NAME_SIZE];
    const char* name = nullptr;  // the name looked up (expanded when it had "$" parts)
    bool cbs = false;            // a write function is in use
    TCallback cbsCb;             // its instance and the address of its code cell
    TCallback notify;            // the notification slot, read once per request
    IecInstanceBlock<SetNotifyParams> nb;
    // Result of the latest step, not a collected one: Write and ReadBack both overwrite it, and
    // Final judges what is left.
    RTS_RESULT result = ERR_OK;
    RTS_UI32 written = 0;
    RTS_UI32 read = 0;
};

RTS_UI32 Min(RTS_UI32 a, RTS_UI32 b) {
    return a < b ? a : b;
}

// Copies at most size - 1 bytes and always terminates: 100 bytes into a buffer of 81 leave 80 and
// the zero. size must be at least 1, since size - 1 would wrap around for 0.
void CopyText(char* dst, size_t size, const char* src, size_t len) {
    if (len > size - 1) len = size - 1;
    memcpy(dst, src, len);
    dst[len] = '\0';
}

// ---------------------------------------------------------------- scalar classes

enum Rule { RULE_BOOL, RULE_INT, RULE_DINT, RULE_NUM, RULE_REAL, RULE_LREAL };

// One row per scalar type class: how its text is parsed, how wide its image is, the permitted
// range and the reply text for a refused value. For RULE_REAL and RULE_LREAL lo and hi bound the
// magnitude, so negative values pass as well, and zero is let through separately.
struct ScalarArm {
    RTS_I32 cls;
    Rule rule;
    RTS_UI32 width;
    double lo, hi;
    const char* msg;
};

// width must equal the size the runtime reports for the class, or ScalarArmRun refuses the symbol.
// The unsigned 32-bit classes use RULE_NUM because 4294967295 does not fit the signed 32-bit
// parser of RULE_INT; a double holds such integers exactly.
const ScalarArm kArms[] = {
    {TYPE3_BOOL, RULE_BOOL, 1, 0, 1, "Invalid value for the symbol type.Only true or false are allowed."},
    {TYPE3_BYTE, RULE_INT, 1, 0, 255, "Value out of range [0, 255]."},
    {TYPE3_USINT, RULE_INT, 1, 0, 255, "Value out of range [0, 255]."},
    {TYPE3_WORD, RULE_INT, 2, 0, 65535, "Value out of range [0, 65535]."},
    {TYPE3_UINT, RULE_INT, 2, 0, 65535, "Value out of range [0, 65535]."},
    {TYPE3_DWORD, RULE_NUM, 4, 0, 4294967295.0, "Value out of range [0, 4294967295]."},
    {TYPE3_UDINT, RULE_NUM, 4, 0, 4294967295.0, "Value out of range [0, 4294967295]."},
    {TYPE3_SINT, RULE_INT, 1, -128, 127, "Value out of range [-128, 127]."},
    {TYPE3_INT, RULE_INT, 2, -32768, 32767, "Value out of range [-32768, 32767]."},
    {TYPE3_DINT, RULE_DINT, 4, -2147483648.0, 2147483647.0, "Value out of range [-2147483648, 2147483647]."},
    {TYPE3_REAL, RULE_REAL, 4, 1.401e-45, 3.402e38, "Value out of range [1.401e-45, 3.403e+38]."},
    {TYPE3_LREAL, RULE_LREAL, 8, 2.2250738585072014e-308, 1.7976931348623157e308,
     "Value out of range [2.2250738585072014e-308, 1.7976931348623158e+308]."},
    {TYPE3_TIME, RULE_NUM, 4, 0, 4294967295.0, "Time out of range [0, 4294967295]=[T#0ms,T#49d17h2m47s295ms]."},
    {TYPE3_DATE, RULE_NUM, 4, 0, 4294967295.0, "Date out of range [0, 4294967295]=[D#1970-1-1,D#2106-2-7]."},
    {TYPE3_DATEANDTIME, RULE_NUM, 4, 0, 4294967295.0,
     "DateTime out of range [0, 4294967295]=[D#1970-1-1-0:0:0,D#2106-2-7-06:28:15]."},
    {TYPE3_TIMEOFDAY, RULE_NUM, 4, 0, 4294967295.0,
     "TimeOfDay - Milliseconds since 00:00 - out of range [0, 4294967295]=[00:00:00.000-17:02:47.295]."},
};

const ScalarArm* FindArm(RTS_I32 cls) {
    for (const ScalarArm& a : kArms)
        if (a.cls == cls) return &a;
    // No row means the class is not a scalar; RunArm then tries the text, array and struct arms.
    return nullptr;
}

// Accepts the two words in either case and at their exact length, so "1", "0" or "true " with a
// blank are refused. v is left untouched on false.
bool IsBoolText(const char* s, int len, bool* v) {
    if (len == 4 && pfCMUtlStrNICmp(s, "true", 4) == 0) return *v = true, true;
    if (len == 5 && pfCMUtlStrNICmp(s, "false", 5) == 0) return *v = false, true;
    return false;
}

// Parses a value text into its image (native representation, arm's width).
bool ParseScalar(const ScalarArm& a, const char* s, int len, unsigned char* img) {
    // len counts for RULE_BOOL alone; the number parsers get s without a length and so must find
    // the end of the text by themselves.
    if (!s || len < 0) return false;
    // img must have room for 8 bytes whatever the width is, as the whole buffer is cleared here
    // and FormatScalar later reads 8 bytes of it.
    memset(img, 0, 8);
    long long i = 0;
    double x = 0;
    switch (a.rule) {
        case RULE_BOOL: {
            bool b;
            if (!IsBoolText(s, len, &b)) return false;
            img[0] = b ? 1 : 0;
            return true;
        }
        case RULE_INT:
        case RULE_DINT:
            if (!ParseInt32Text(s, &i) || (double)i < a.lo || (double)i > a.hi) return false;
            // DINT has one check more than the shorter integers: the text itself must also pass
            // DintCanonical against the parsed number.
            if (a.rule == RULE_DINT && !DintCanonical(s, i, INT32_MIN, INT32_MAX)) return false;
            if (a.width == 1) {
                // The range check came first, so the cast loses nothing; negative numbers keep
                // their two's complement bits. SINT -5 becomes 251, which FormatScalar turns back
                // into -5 through its signed cast.
                RTS_UI8 v = (RTS_UI8)i;
                memcpy(img, &v, 1);
            } else if (a.width == 2) {
                RTS_UI16 v = (RTS_UI16)i;
                memcpy(img, &v, 2);
            } else {
                RTS_UI32 v = (RTS_UI32)i;
                memcpy(img, &v, 4);
            }
            return true;
        case RULE_NUM: {
            // The range test on the double has to come before the cast below, because converting a
            // double outside the range of the unsigned type is undefined in C++.
            if (!ParseNumberText(s, &x) || x < a.lo || x > a.hi) return false;
            // The cast cuts off a fraction: 12.9 would be stored as 12.
            RTS_UI32 v = (RTS_UI32)x;
            memcpy(img, &v, 4);
            return true;
        }
        case RULE_REAL:
        case RULE_LREAL: {
            if (!ParseNumberText(s, &x)) return false;
            double m = fabs(x);
            // Zero is exempt because it lies below the smallest permitted magnitude. For REAL,
            // 1e-50 is refused here instead of silently becoming 0 in the cast to float.
            if (x != 0 && (m < a.lo || m > a.hi)) return false;
            if (a.rule == RULE_REAL) {
                float f = (float)x;
                memcpy(img, &f, 4);
            } else {
                memcpy(img, &x, 8);
            }
            return true;
        }
    }
    return false;
}

// Text of an image: for the notification (json false) or as a JSON value (non-finite: null).
void FormatScalar(RTS_I32 cls, const unsigned char* img, char* out, RTS_UI32 size, bool json) {
    RTS_UI8 b;
    RTS_UI16 w;
    RTS_UI32 d;
    float f;
    double lf;
    // img must be 8 readable bytes for each class, since the views of every width are filled
    // before the class is known. memcpy avoids alignment and aliasing trouble with the byte
    // buffer.
    memcpy(&b, img, 1);
    memcpy(&w, img, 2);
    memcpy(&d, img, 4);
    memcpy(&f, img, 4);
    memcpy(&lf, img, 8);
    int n = -1;
    switch (cls) {
        case TYPE3_BOOL: n = sprintf_s(out, size, "%s", b != 0 ? "true" : "false"); break;
        case TYPE3_BYTE: case TYPE3_USINT: n = sprintf_s(out, size, "%d", (int)b); break;
        case TYPE3_SINT: n = sprintf_s(out, size, "%d", (int)(RTS_I8)b); break;
        case TYPE3_WORD: case TYPE3_UINT: n = sprintf_s(out, size, "%d", (int)w); break;
        case TYPE3_INT: n = sprintf_s(out, size, "%d", (int)(RTS_I16)w); break;
        case TYPE3_DINT: n = sprintf_s(out, size, "%ld", (long)(RTS_I32)d); break;
        case TYPE3_REAL:
            n = (json && !IsValidFloat(f)) ? sprintf_s(out, size, "null") : SymPrintfReal(out, size, "%.7g", f);
            break;
        case TYPE3_LREAL:
            n = (json && !IsValidDouble(lf)) ? sprintf_s(out, size, "null") : SymPrintfLReal(out, size, "%.16g", lf);
            break;
        default: n = sprintf_s(out, size, "%lu", (unsigned long)d); break;
    }
    // A text that could not be formatted becomes an empty one, so the caller does not pass on a
    // half-filled buffer.
    if (n < 0 && size > 0) out[0] = '\0';
}

// Compares as the type does, not bytewise: for REAL and LREAL -0.0 equals 0.0, while a NaN differs
// even from itself. width matters for the remaining classes only.
bool SameScalar(RTS_I32 cls, const unsigned char* a, const unsigned char* b, RTS_UI32 width) {
    if (cls == TYPE3_REAL) {
        float x, y;
        memcpy(&x, a, 4);
        memcpy(&y, b, 4);
        return x == y;
    }
    if (cls == TYPE3_LREAL) {
        double x, y;
        memcpy(&x, a, 8);
        memcpy(&y, b, 8);
        return x == y;
    }
    // Any non-zero byte counts as TRUE, so writing 1 and reading back 255 is no mismatch.
    if (cls == TYPE3_BOOL) return (a[0] != 0) == (b[0] != 0);
    return memcmp(a, b, width) == 0;
}

// ---------------------------------------------------------------- write sequence

SetNotifyParams& Notice(Target& t) {
    return t.nb.params;
}

bool Notifying(const Target& t) {
    return t.notify.pfCode != 0;
}

// W4: through the write function or the runtime. false when a reply stands or the write failed.
bool Write(SetRequest& rq, Target& t, void* image, RTS_UI32 cbsSize, const char* parsedJson) {
    if (t.cbs) {
        // The block puts the instance in front of the parameters. A function with an instance gets
        // the whole block, one without gets the parameters alone, which is why the two calls below
        // differ in address and size.
        IecInstanceBlock<SetCallbackParams> cb;
        memset(&cb, 0, sizeof(cb));
        cb.instance = t.cbsCb.dwInstance;
        PlcStringFromUtf8(rq.path, rq.pathLen, cb.params.path, sizeof(cb.params.path), nullptr);
        cb.params.value = image;
        cb.params.size = cbsSize;
        cb.params.result = 0;
        TCallback code;
        code.dwInstance = t.cbsCb.dwInstance;
        // pfCode of the variable is the address of a cell that holds the code address, hence the
        // extra read. The cell is read afresh at each write; if it is zero by now, the write ends
        // with ERR_FAILED instead of a call.
        code.pfCode = *reinterpret_cast<const RTS_UINTPTR*>(t.cbsCb.pfCode);
        // A text the write check left is not this write's failure.
        sIECLastError[0] = '\0';
        RTS_RESULT r = code.pfCode == 0 ? ERR_FAILED
                       : code.dwInstance != 0 ? CallPlc(code, &cb, sizeof(cb))
                                              : CallPlc(code, &cb.params, sizeof(cb.params));
        t.result = r != ERR_OK ? r : (RTS_RESULT)cb.params.result;
        // A text in sIECLastError fails the write even when the result is ERR_OK. Without a text
        // the number takes its place, so result 5 is reported as "5".
        if (t.result != ERR_OK || sIECLastError[0] != '\0') {
            if (sIECLastError[0] == '\0') sprintf_s(sIECLastError, sizeof(sIECLastError), "%ld", (long)t.result);
            WriteError(rq, parsedJson, "Could not be set.");
            return false;
        }
        // size goes in as the number of bytes offered and is taken afterwards as the number
        // written. A function that leaves it alone thus reports a full write; one that lowers it
        // ends in the size error of Final.
        t.written = cb.params.size;
    } else {
        t.result = ERR_OK;
        t.written = pfIecVarAccSetValue3(s_hInterface, t.node, &t.vi, image, t.size, &t.result);
    }
    // A short write is false here with result still ERR_OK; the caller goes on to Final, which
    // words the reply from written and size.
    return t.result == ERR_OK && t.written == t.size;
}

// Overwrites the result of the write. If the write went well but this read fails, Final therefore
// replies with an error.
void ReadBack(Target& t, void* image) {
    t.result = ERR_OK;
    t.read = pfIecVarAccGetValue3(s_hInterface, t.node, &t.vi, image, t.size, &t.result);
}

void ReadOld(Target& t, void* image) {
    // Uses a result of its own: the old value is just for the notification, and failing to read it
    // must not fail the request.
    RTS_RESULT r = ERR_OK;
    pfIecVarAccGetValue3(s_hInterface, t.node, &t.vi, image, t.size, &r);
}

// Must come after oldValue and newValue are filled, as the parameters are handed over by address.
// As in Write, the instance decides whether the block or the parameters alone are passed.
void CallNotify(Target& t) {
    if (!Notifying(t)) return;
    Notice(t).result = 0;
    t.nb.instance = t.notify.dwInstance;
    if (t.notify.dwInstance != 0)
        CallPlc(t.notify, &t.nb, sizeof(t.nb));
    else
        CallPlc(t.notify, &t.nb.params, sizeof(t.nb.params));
}

// True when the read-back failed or came up short, so there is nothing to compare. The arms test
// !Agrees first and compare the images only after a complete read.
bool Agrees(const Target& t) {
    return !(t.result == ERR_OK && t.read == t.size);
}

// W9
void Final(SetRequest& rq, Target& t) {
    // A reply that stands is kept: errors from the arms, from Write or from FindWriteFunction are
    // not followed by a second one. This lets the arms call Final on their way out without
    // checking.
    if (rq.replyLen != 0) return;
    if (rq.nr != 0 || t.result != ERR_OK) {
        SYM_LOG(LOG_ERROR, "set. Could not set the value. (CoDeSysError: %ld)", (long)t.result);
        ValueError(rq, ERR_SET_FAILED, "Could not set the value.", nullptr, false);
    } else if (t.written != t.size) {
        char msg[96];
        // Example: a 4-byte symbol of which 2 bytes were written gives "2 Bytes written instead of
        // 4 Bytes."
        sprintf_s(msg, sizeof(msg), "%d Bytes written instead of %d Bytes.", (int)t.written, (int)t.size);
        ValueError(rq, ERR_WRITE_SIZE, msg, nullptr, false);
    } else {
        Success(rq);
    }
}

// ---------------------------------------------------------------- arms

void ScalarArmRun(SetRequest& rq, Target& t, const ScalarArm& a) {
    unsigned char img[8], old[8], back[8];
    if (!ParseScalar(a, rq.value, rq.valueLen, img)) {
        ValueError(rq, a.rule == RULE_BOOL ? ERR_INVALID_VALUE : ERR_VALUE_RANGE, a.msg, nullptr, false);
        return;
    }
    // FindWriteFunction may have replied with an error before this arm ran; nothing may be written
    // to the symbol then.
    if (rq.replyLen != 0) return;
    // The images here are 8 bytes and filled for a.width, while Write and ReadBack work with
    // t.size. A larger size would run past the buffers.
    if (t.size != a.width) {
        SYM_LOG(LOG_ERROR, "set. Size %lu of symbol '%s' does not fit its type %d.", (unsigned long)t.size, t.name,
                (int)t.cls);
        ValueError(rq, ERR_TYPE_INFO, "CoDeSys Error. Could not get the symbol size.", nullptr, false);
        return;
    }
    if (Notifying(t)) {
        // Cleared first so that bytes the read does not fill are zero rather than stack garbage.
        memset(old, 0, sizeof(old));
        ReadOld(t, old);
        FormatScalar(a.cls, old, Notice(t).oldValue, 80, false);
    }
    char parsed[64];
    FormatScalar(a.cls, img, parsed, sizeof(parsed), true);
    if (!Write(rq, t, img, a.cls == TYPE3_BOOL ? 1 : t.size, parsed)) return Final(rq, t);
    memset(back, 0, sizeof(back));
    ReadBack(t, back);
    // The notification reports what was read back, not what was asked for, and it goes out before
    // the comparison, so it is sent even when the values differ. After a failed write it is not
    // reached.
    if (Notifying(t)) {
        FormatScalar(a.cls, back, Notice(t).newValue, 80, false);
        CallNotify(t);
    }
    if (!Agrees(t) && !SameScalar(a.cls, img, back, a.width)) {
        char got[64];
        FormatScalar(a.cls, back, got, sizeof(got), true);
        WriteError(rq, got, "Another value read than to set.");
    }
    Final(rq, t);
}

// An image of size bytes (and room for a terminator): on the stack up to stackMax, else the heap.
struct Image {
    // p points to the caller's stack buffer or to the heap; heap tells which, and so whether
    // Release has something to free.
    unsigned char* p = nullptr;
    bool heap = false;
    const char* freeTrace = nullptr;
    bool Take(unsigned char* stack, RTS_UI32 stackMax, RTS_UI32 size, RTS_UI32 extra, const char* allocTrace,
              const char* release) {
        // extra lies on top of stackMax, so the stack buffer needs stackMax + extra bytes. With
        // 256 and 1, a size of 256 still uses the stack (257 bytes cleared) and a size of 257
        // takes 258 bytes from the heap.
        if (size <= stackMax) {
            p = stack;
            memset(p, 0, size + extra);
            return true;
        }
        p = static_cast<unsigned char*>(WriteAlloc(size + extra, allocTrace));
        heap = p != nullptr;
        freeTrace = release;
        return p != nullptr;
    }
    // Does nothing for a stack image, after a failed Take or on a second call, so error paths can
    // call it without asking how far they got.
    void Release() {
        if (heap) WriteFree(p, freeTrace);
        heap = false;
        p = nullptr;
    }
};

// The reply of a differing text read-back: its UTF-8 form (at most 32,767 bytes) as a JSON string.
void TextMismatch(SetRequest& rq, const char* utf8) {
    // Room for every byte escaped as \u00XX.
    static char json[6 * CONV_MAX + 8];
    // The static buffer is 6 * 32767 + 8 = 196610 bytes: the worst case of 196602 for the text,
    // the quotes and the terminator. Being static, it must not be used by two requests at once.
    ReplyBuilder b(json, sizeof(json));
    b.Fmt("\"");
    b.Escaped(utf8);
    b.Fmt("\"");
    WriteError(rq, b.ok ? json : "\"\"", "Another value read than to set.");
}

void StringArm(SetRequest& rq, Target& t) {
    char msg[80];
    // The length is counted in the PLC's encoding, not in UTF-8 bytes, because that is what has to
    // fit the symbol. A negative value length or a text that gives no length is refused like one
    // that is too long.
    int need = rq.valueLen >= 0 ? PlcStringLength(rq.value, rq.valueLen) : -1;
    // One byte is for the terminator: a symbol of 81 bytes takes 80 characters, and a need of 81
    // is refused since 82 > 81.
    if (need < 0 || (RTS_UI32)need + 1 > t.size) {
        sprintf_s(msg, sizeof(msg), "Max. %d characters are allowed.", (int)t.size - 1);
        ValueError(rq, ERR_VALUE_RANGE, msg, nullptr, true);
        return;
    }
    if (rq.replyLen != 0) return;
    unsigned char sw[STRING_STACK + 2], sr[STRING_STACK + 2], so[STRING_STACK + 2];
    Image wi, ri;
    bool got = wi.Take(sw, STRING_STACK, t.size, 1, "DP_Mem20: Allocated %ld for %p.", "DP_Mem_24_2: to deallocate %p.") &&
               ri.Take(sr, STRING_STACK, t.size, 1, "DP_Mem21: Allocated %ld for %p.", "DP_Mem_24_1: to deallocate %p.");
    if (!got) {
        // Reached with wi taken and ri not, or with neither; wi has to go back in the first case,
        // and in the second the call has no effect.
        wi.Release();
        SYM_LOG(LOG_ERROR, "set. Could not allocate %ld bytes for a string. (%ld)", (long)t.size, (long)ERR_NOMEMORY);
        sprintf_s(msg, sizeof(msg), "Could not allocate memory for %d Bytes.", (int)t.size);
        ValueError(rq, ERR_NO_MEMORY, msg, nullptr, true);
        SYM_LOG(LOG_ERROR, "Could not allocate %d bytes. (%ld)", (int)t.size, (long)ERR_NO_MEMORY);
        return;
    }
    PlcStringFromUtf8(rq.value, rq.valueLen, (char*)wi.p, (int)Min(t.size, CONV_MAX), nullptr);
    if (Notifying(t)) {
        Image oi;
        // If there is no memory for the old value, the write still goes on and the notification
        // keeps its oldValue empty.
        if (oi.Take(so, STRING_STACK, t.size, 1, "DP_Mem22: Allocated %ld for %p.", "DP_Mem_23: to deallocate %p.")) {
            ReadOld(t, oi.p);
            // The notification holds 80 characters and a terminator; strnlen stops there even if
            // the PLC text is longer or has no terminator.
            CopyText(Notice(t).oldValue, 81, (const char*)oi.p, strnlen((const char*)oi.p, 80));
            oi.Release();
        }
    }
    if (Write(rq, t, wi.p, t.size, nullptr)) {
        ReadBack(t, ri.p);
        if (Notifying(t)) {
            CopyText(Notice(t).newValue, 81, (const char*)ri.p, strnlen((const char*)ri.p, 80));
            CallNotify(t);
        }
        // strcmp stops at the first zero, so leftovers behind the terminator in the symbol are no
        // mismatch.
        if (!Agrees(t) && strcmp((const char*)wi.p, (const char*)ri.p) != 0) {
            static char utf8[CONV_MAX + 1];
            PlcStringToUtf8((const char*)ri.p, (int)t.size, utf8, CONV_MAX);
            TextMismatch(rq, utf8);
        }
    }
    ri.Release();
    wi.Release();
    Final(rq, t);
}

// Counts two-byte characters up to the first zero, but no more than fit in size: 10 bytes give at
// most 5, even without a terminator. memcpy makes it independent of the alignment of p.
size_t WLen(const unsigned char* p, RTS_UI32 size) {
    size_t n = 0;
    while (n < size / 2) {
        RTS_WCHAR c;
        memcpy(&c, p + 2 * n, 2);
        if (c == 0) break;
        n++;
    }
    return n;
}

// Same course as StringArm, but without the notification: neither old and new value nor CallNotify
// appear here.
void WStringArm(SetRequest& rq, Target& t) {
    char msg[80];
    alignas(RTS_WCHAR) unsigned char sw[WSTRING_STACK + 2];
    alignas(RTS_WCHAR) unsigned char sr[WSTRING_STACK + 2];
    Image wi, ri;
    bool got = wi.Take(sw, WSTRING_STACK, t.size, 2, "DP_Mem23: Allocated %ld for %p.", "DP_Mem_25_2: to deallocate %p.") &&
               ri.Take(sr, WSTRING_STACK, t.size, 2, "DP_Mem24: Allocated %ld for %p.", "DP_Mem_25_1: to deallocate %p.");
    if (!got) {
        wi.Release();
        SYM_LOG(LOG_ERROR, "set. Could not allocate %ld bytes for a wstring. (%ld)", (long)t.size, (long)ERR_NOMEMORY);
        sprintf_s(msg, sizeof(msg), "Could not allocate memory for %d Bytes.", (int)t.size);
        ValueError(rq, ERR_NO_MEMORY, msg, nullptr, true);
        return;
    }
    bool ok = true;
    // An empty text skips the conversion, because a count of 0 is taken as a failed conversion
    // below. The image is then written as Take left it.
    if (rq.valueLen != 0) {
        RTS_I16 cnt = 0;
        RTS_RESULT r = ERR_FAILED;
        if (rq.valueLen > 0)
            r = pfSysUtilConvUTF8ToWString(rq.value, (RTS_I16)rq.valueLen, WideChars(wi.p),
                                           (RTS_I16)Min(t.size / 2, CONV_MAX), &cnt);
        // The count decides, not r, which goes to the log alone. A negative value length is not
        // converted at all and ends here too, with cnt still 0.
        if (cnt <= 0) {
            SYM_LOG(LOG_ERROR, "set. Could not convert string from UTF8 to wide string. (%ld)", (long)r);
            ValueError(rq, ERR_INVALID_VALUE, "Could not convert string from UTF8 to Wide string.", nullptr, true);
            ok = false;
        } else if ((RTS_UI32)cnt + 2 > t.size) {
            sprintf_s(msg, sizeof(msg), "Max. %d wide characters are allowed.", (int)(t.size / 2) - 1);
            ValueError(rq, ERR_VALUE_RANGE, msg, nullptr, true);
            ok = false;
        }
    }
    if (ok && rq.replyLen == 0) {
        if (Write(rq, t, wi.p, t.size, nullptr)) {
            ReadBack(t, ri.p);
            size_t a = WLen(wi.p, t.size), b = WLen(ri.p, t.size);
            // Lengths are compared first; memcmp then covers 2 * a bytes, so what lies behind the
            // terminators does not count.
            bool same = a == b && memcmp(wi.p, ri.p, 2 * a) == 0;
            if (!Agrees(t) && !same) {
                // One byte more than the converter is offered, which leaves room for the
                // terminator set below.
                static char utf8[CONV_MAX + 1];
                RTS_I16 c = 0;
                utf8[0] = 0;
                pfSysUtilConvWStringToUTF8(WideChars(ri.p), (RTS_I16)Min((RTS_UI32)b, CONV_MAX),
                                           utf8, CONV_MAX, &c);
                utf8[c > 0 ? c : 0] = 0;
                TextMismatch(rq, utf8);
            }
        }
        Final(rq, t);
    }
    ri.Release();
    wi.Release();
}

// Looks at the raw text of the value token. end is exclusive: for "[1,2]" at 10 to 15 the
// characters tested are at 10 and 14.
bool Bracketed(const SetRequest& rq, char open, char close) {
    const JsonToken& v = rq.tokens[rq.valueIndex];
    int len = v.end - v.start;
    return len >= 2 && rq.text[v.start] == open && rq.text[v.end - 1] == close;
}

// Converts the JSON array into a complete image and writes it in one go. There is no read-back and
// no notification, so success rests on the result and size of the write.
void ArrayArm(SetRequest& rq, Target& t) {
    if (!Bracketed(rq, '[', ']')) {
        SYM_LOG(LOG_ERROR, "set. Invalid JSON for the value.An Array is expected.");
        ValueError(rq, ERR_INVALID_VALUE, "Invalid JSON for the value.An Array is expected.", nullptr, false);
        return;
    }
    RTS_RESULT r = ERR_OK;
    RTS_IEC_HANDLE hType = pfIecVarAccGetTypeNode3(s_hInterface, t.node, &t.vi, &r);
    TypeDesc desc, elem;
    memset(&desc, 0, sizeof(desc));
    memset(&elem, 0, sizeof(elem));
    // From here on r keeps the first failure and the later steps are skipped; they rely on the
    // type node, the element type or the dimensions that the step before has supplied.
    if (r == ERR_OK && hType == IECVARACC_INVALID) r = ERR_FAILED;
    if (r == ERR_OK) r = pfIecVarAccGetTypeDesc(s_hInterface, hType, &desc);
    if (r == ERR_OK && desc._union._array.elemTypeNode == 0) r = ERR_FAILED;
    if (r == ERR_OK) r = pfIecVarAccGetTypeDesc(s_hInterface, desc._union._array.elemTypeNode, &elem);
    if (r == ERR_OK && desc._union._array.nDims < 1) r = ERR_FAILED;
    if (r != ERR_OK) {
        // No reply text of its own: the code is left in t.result and Final turns it into "Could
        // not set the value."
        t.result = r;
        SYM_LOG(LOG_ERROR, "set. Could not get the type description of array '%s'. (%ld)", t.name, (long)r);
        return Final(rq, t);
    }
    void* img = WriteAlloc(t.size, "DP_Mem24: Allocated %ld for %p.");
    if (!img) {
        t.result = ERR_NOMEMORY;
        return Final(rq, t);
    }
    // The converter gets the tokens from the value to the end of the request: with 12 tokens and
    // the value at index 5 that is 7. A conversion that fails leaves the symbol untouched, as the
    // write is in the other branch.
    if (!ConvertJSONArrayToCArray(rq.text, &rq.tokens[rq.valueIndex], rq.count - rq.valueIndex, &desc, img,
                                  (RTS_I32)t.size)) {
        ValueError(rq, ERR_SET_FAILED, "Could not be set. Error in JSON Object.", sIECLastError, false);
    } else if (rq.replyLen == 0) {
        Write(rq, t, img, t.size, nullptr);
    }
    SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem_26: to deallocate %p, %p.", img, (void*)nullptr);
    SymFree(img);
    Final(rq, t);
}

// Needs the type description twice: first with an empty member list to learn the number of
// members, then with a list of that size to get their handles. Like ArrayArm it writes the whole
// image at once, with no read-back or notification.
void StructArm(SetRequest& rq, Target& t) {
    if (!Bracketed(rq, '{', '}')) {
        SYM_LOG(LOG_ERROR, "set. Invalid JSON for the value.An Object is expected.");
        ValueError(rq, ERR_INVALID_VALUE, "Invalid JSON for the value.An Object is expected.", nullptr, false);
        return;
    }
    char msg[96];
    RTS_RESULT r = ERR_OK;
    RTS_IEC_HANDLE hType = pfIecVarAccGetTypeNode3(s_hInterface, t.node, &t.vi, &r);
    if (r != ERR_OK || hType == IECVARACC_INVALID) {
        SYM_LOG(LOG_ERROR, "set. Could not get type description of a struct. (%ld)", (long)r);
        ValueError(rq, ERR_TYPE_INFO, "Could not get type description of the struct.", nullptr, false);
        return;
    }
    TypeDesc desc;
    // Clearing desc matters: the first call must find _Components null, as no list exists yet.
    memset(&desc, 0, sizeof(desc));
    r = pfIecVarAccGetTypeDesc(s_hInterface, hType, &desc);
    if (r != ERR_OK || desc._union._struct._iComponents < 1 || desc._union._struct._Components != nullptr) {
        SYM_LOG(LOG_ERROR, "set. Could not get type description of a struct. (%ld)", (long)r);
        ValueError(rq, ERR_TYPE_INFO, "Could not get type description of the struct or the structure has no member.",
                   nullptr, false);
        return;
    }
    // One handle per member: 5 members with 8-byte handles make 40 bytes.
    RTS_UI32 bytes = (RTS_UI32)desc._union._struct._iComponents * (RTS_UI32)sizeof(RTS_IEC_HANDLE);
    RTS_IEC_HANDLE* list = static_cast<RTS_IEC_HANDLE*>(WriteAlloc(bytes, "DP_Mem25: Allocated %ld for %p."));
    if (!list) {
        SYM_LOG(LOG_ERROR, "set. Could not allocate %d bytes for the structure members. (%ld)", (int)bytes,
                (long)ERR_NOMEMORY);
        sprintf_s(msg, sizeof(msg), "Could not allocate memory for %d Bytes for the structure members.", (int)bytes);
        ValueError(rq, ERR_NO_MEMORY, msg, nullptr, false);
        return;
    }
    // The list belongs to this function, and desc merely refers to it. It must stay allocated
    // until the conversion is done and is freed at the end on each path from here.
    desc._union._struct._Components = list;
    void* img = nullptr;
    r = pfIecVarAccGetTypeDesc(s_hInterface, hType, &desc);
    if (r != ERR_OK) {
        SYM_LOG(LOG_ERROR, "set. Could not get type description of a struct. (%ld)", (long)r);
        ValueError(rq, ERR_TYPE_INFO, "Could not get type description of the struct.", nullptr, false);
    } else if (!(img = WriteAlloc(t.size, "DP_Mem26: Allocated %ld for %p."))) {
        SYM_LOG(LOG_ERROR, "set. Could not allocate %d bytes for a value. (%ld)", (int)t.size, (long)ERR_NOMEMORY);
        sprintf_s(msg, sizeof(msg), "Could not allocate memory for %d Bytes.", (int)t.size);
        ValueError(rq, ERR_NO_MEMORY, msg, nullptr, false);
    } else if (!ConvertJSONObjectToCObject(rq.text, &rq.tokens[rq.valueIndex], rq.count - rq.valueIndex, &desc, img,
                                           (RTS_I32)t.size)) {
        ValueError(rq, ERR_SET_FAILED, "Could not be set. Error in JSON Object. ", sIECLastError, false);
    } else if (rq.replyLen == 0) {
        // Final is needed in this branch alone; the branches above have replied, and if none
        // applies a reply stood before.
        Write(rq, t, img, t.size, nullptr);
        Final(rq, t);
    }
    if (img) {
        SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem_27: to deallocate %p, %p.", img, (void*)list);
        SymFree(img);
    }
    SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem_28: to deallocate %p, %p.", (void*)list, img);
    SymFree(list);
}

// ---------------------------------------------------------------- set-up

// A write-function variable, or an element or member of one.
bool NamesCbs(const char* name) {
    // Such a variable holds the address that Write calls through, so a request must not set it.
    // The test ignores case and looks at what follows: "a_CBS", "a_cbs[1]" and "a_CBS.x" match,
    // "a_CBSize" does not, and the search then goes on behind it.
    for (const char* p = name; *p; p++) {
        if (pfCMUtlStrNICmp(p, "_CBS", 4) != 0) continue;
        char next = p[4];
        if (next == '\0' || next == '[' || next == '.') return true;
    }
    return false;
}

// Returns the node and puts the result in r; callers check both. expanded must hold DP_NAME_SIZE
// bytes and is filled only for names with "$".
RTS_IEC_HANDLE Lookup(const char* name, VarInfo* vi, char* expanded, RTS_RESULT* r) {
    expanded[0] = '\0';
    const char* look = name;
    *r = ERR_OK;
    if (strchr(name, '$')) {
        *r = EvalPath(name, expanded, DP_NAME_SIZE);
        if (*r != ERR_OK) return IECVARACC_INVALID;
        look = expanded;
    }
    // The call takes the handle by address, so it gets a copy and not the shared s_hInterface.
    RTS_HANDLE hIf = s_hInterface;
    return pfIecVarAccGetNode3(look, &hIf, vi, r);
}

// The "_CBS" write function of the symbol (S10). false when a reply was written.
void FindWriteFunction(SetRequest& rq, Target& t) {
    // For a path that ends in an array index no write function is looked up; such elements are
    // written through the runtime. The function returns nothing, so an error shows in rq.replyLen.
    if (rq.pathLen > 0 && rq.path[rq.pathLen - 1] == ']') return;
    char name[255];
    // Four characters and the terminator are added, so a name of 250 characters just fits in 255
    // bytes and one of 251 is refused.
    if (sprintf_s(name, sizeof(name), "%s_CBS", t.name) < 0) {
        SYM_LOG(LOG_ERROR, "set. Symbol path '%s' is bigger as 255 bytes. (%ld)", rq.name, (long)t.result);
        ValueError(rq, ERR_PATH_TOO_LONG, "Symbol path is bigger as 255 bytes.", nullptr, false);
        return;
    }
    VarInfo vi2;
    memset(&vi2, 0, sizeof(vi2));
    SYM_LOG(LOG_MEMORY_TRACE, "VarInfo: Init5 %p.", (void*)&vi2);
    char expanded[DP_NAME_SIZE];
    RTS_RESULT r = ERR_OK;
    RTS_IEC_HANDLE h = Lookup(name, &vi2, expanded, &r);
    if (h == IECVARACC_INVALID || r != ERR_OK) {
        // No write function is the normal case and not an error: no reply is written, and Write
        // replaces this result later.
        t.result = r != ERR_OK ? r : ERR_NO_OBJECT;
    } else {
        RTS_RESULT rs = ERR_OK;
        RTS_UI32 size = pfIecVarAccGetSize3(s_hInterface, h, &vi2, &rs);
        // Checked before the value is read, because the bytes are taken over as a TCallback and
        // would be misread with another layout.
        if (size != sizeof(TCallback)) {
            SYM_LOG(LOG_ERROR, "set. TCallback on the server side (%d) is different as in CoDeSys-Library(%d). ",
                    (int)sizeof(TCallback), (int)size);
            ValueError(rq, ERR_TCALLBACK_SIZE,
                       "Server und CoDeSys-Library are not compatible. Different size for TCallback.", nullptr, false);
        } else {
            TCallback cb;
            memset(&cb, 0, sizeof(cb));
            r = ERR_OK;
            RTS_UI32 got = pfIecVarAccGetValue3(s_hInterface, h, &vi2, &cb, sizeof(cb), &r);
            char msg[128];
            if (r != ERR_OK) {
                SYM_LOG(LOG_ERROR, "set. Could not get the value of symbol '%s_CBS'. Error code: %ld.", t.name, (long)r);
                sprintf_s(msg, sizeof(msg), "Could not get the value of the callback symbol. Error Code %ld.", (long)r);
                ValueError(rq, ERR_CALLBACK_READ, msg, nullptr, false);
            } else if (got < sizeof(cb)) {
                SYM_LOG(LOG_ERROR, "set. Could not get the value of symbol '%s_CBS'. %ld bytes read instead of %ld.",
                        t.name, (long)got, (long)sizeof(cb));
                sprintf_s(msg, sizeof(msg), "Could not get the value of the callback symbol. %ld bytes read instead of %ld.",
                          (long)got, (long)sizeof(cb));
                ValueError(rq, ERR_CALLBACK_READ, msg, nullptr, false);
            } else if (cb.pfCode == 0 || *reinterpret_cast<const RTS_UINTPTR*>(cb.pfCode) == 0) {
                // Either the address of the cell or its content is zero. t.cbs stays false and the
                // value is written through the runtime, with just a warning in the log.
                SYM_LOG(LOG_WARNING, "set. No Callback function is defined for symbol '%s_CBS'.", t.name);
            } else {
                t.cbs = true;
                t.cbsCb = cb;
            }
        }
    }
    SYM_LOG(LOG_MEMORY_TRACE, "VarInfo: Exit5 %p.", (void*)&vi2);
}

// The scalar table is asked first, the switch handles what is not in it. The arms reply
// themselves, either directly or through Final.
void RunArm(SetRequest& rq, Target& t) {
    if (const ScalarArm* a = FindArm(t.cls)) return ScalarArmRun(rq, t, *a);
    switch (t.cls) {
        case TYPE3_STRING: return StringArm(rq, t);
        case TYPE3_WSTRING: return WStringArm(rq, t);
        case TYPE3_ARRAY: return ArrayArm(rq, t);
        case TYPE3_USERDEF: return StructArm(rq, t);
        default: {
            SYM_LOG(LOG_ERROR, "set. Symbol type %d not supportted. (%ld)", (int)t.cls, (long)t.result);
            char msg[80];
            sprintf_s(msg, sizeof(msg), "Symbol of type: %d not supported to be set.", (int)t.cls);
            ValueError(rq, ERR_TYPE_NOT_SUPPORTED, msg, nullptr, false);
        }
    }
}

// The application's verdict goes to the client as extra text, so a verdict of 7 arrives as "7"
// next to the fixed message.
void Veto(SetRequest& rq, int verdict) {
    SYM_LOG(LOG_WARNING, "set. IEC-App not allow to set the value. (%ld)", (long)verdict);
    char ext[24];
    sprintf_s(ext, sizeof(ext), "%ld", (long)verdict);
    ValueError(rq, ERR_NO_WRITE_RIGHT, "No right to set the symbol.", ext, false);
}

}  // namespace

// Checks rights, finds the symbol and its type, then hands over to the arm. The order matters: the
// write check on the requested path comes before the lookup, and no arm runs until the name, the
// access rights, the type and the size have been settled.
void SetIecSymbol(SetRequest& rq) {
    if (!RTS_HANDLE_VALID(s_hInterface)) {
        ObjectError(rq, ERR_NO_INTERFACE, "No CoDeSys Interface.");
        return;
    }
    kWS_SOCKET* kws = rq.kws;
    // Static, so it outlives the call and has to be reset for each request; two requests must not
    // run here at the same time.
    static Target t;
    t = Target();
    memset(&t.vi, 0, sizeof(t.vi));
    memset(&t.nb, 0, sizeof(t.nb));
    memset(&t.cbsCb, 0, sizeof(t.cbsCb));
    // One copy serves the whole request: the pfCode that Notifying tests is the one CallNotify
    // uses, even if the slot changes in between.
    t.notify = ReadSlot(sgCallbackFctSetP);
    if (Notifying(t)) {
        PlcStringFromUtf8(rq.path, rq.pathLen, Notice(t).path, sizeof(Notice(t).path), nullptr);
        PlcStringFromUtf8(kws->userName, (int)strlen(kws->userName), Notice(t).user, sizeof(Notice(t).user), nullptr);
        // strnlen is bounded by the array, so an address that fills it without a terminator is
        // still copied correctly.
        CopyText(Notice(t).client, sizeof(Notice(t).client), kws->peerAddress,
                 strnlen(kws->peerAddress, sizeof(kws->peerAddress)));
    }
    RTS_UI8 local = (RTS_UI8)(kws->isLocal & 0xFF);
    // Zero permits the write; any other verdict ends the request before the symbol is looked up.
    int verdict = ValidateSet(kws->userName, rq.path, rq.pathLen, local);
    if (verdict != 0) return Veto(rq, verdict);

    SYM_LOG(LOG_MEMORY_TRACE, "VarInfo: Init4 %p.", (void*)&t.vi);
    RTS_RESULT r = ERR_OK;
    t.node = Lookup(rq.name, &t.vi, t.expanded, &r);
    t.name = t.expanded[0] ? t.expanded : rq.name;
    t.result = r;
    if (r != ERR_OK || t.node == IECVARACC_INVALID) {
        SYM_LOG(LOG_WARNING, "set. Symbol '%s' not found.(%ld)", rq.name, (long)r);
        ValueError(rq, ERR_SYMBOL_NOT_FOUND, "Symbol not found.", nullptr, false);
    } else {
        // The symbol as the runtime names it: spellings must not pass the write check.
        char full[DP_NAME_SIZE];
        RTS_RESULT rf = ERR_OK;
        // The function pointer may be null. Then, or if the call fails or gives no text, the
        // looked-up name is checked in place of the full path.
        RTS_I32 fl = pfIecVarAccGetNodeFullPath
                         ? pfIecVarAccGetNodeFullPath(s_hInterface, t.node, full, sizeof(full), &rf)
                         : 0;
        const char* resolved = (rf == ERR_OK && fl > 0) ? full : t.name;
        RTS_UI16 rights = 0;
        // Each condition below runs only if the ones before let the request pass, and several
        // assign before the comma and test r after it. The name is tested in resolved form, so
        // that an expanded or differently written name of a "_CBS" variable is refused too.
        if (NamesCbs(resolved)) {
            SYM_LOG(LOG_ERROR, "set. No right to set the value of symbol '%s'. (%ld)", rq.name, (long)r);
            ValueError(rq, ERR_NO_WRITE_RIGHT, "No right to set the symbol.", nullptr, false);
        } else if (strcmp(resolved, rq.path) != 0 &&
                   (verdict = ValidateSet(kws->userName, resolved, (int)strlen(resolved), local)) != 0) {
            Veto(rq, verdict);
        } else if (rights = pfIecVarAccGetAccessRights(s_hInterface, t.node, &r),
                   r != ERR_OK || !(rights & IECVARACC_RIGHT_WRITE)) {
            SYM_LOG(LOG_ERROR, "set. No right to set the value of symbol '%s'. (%ld)", rq.name, (long)r);
            ValueError(rq, ERR_NO_WRITE_RIGHT, "No right to set the symbol.", nullptr, false);
        } else if (t.cls = MyIecVarAccGetTypeClass3(s_hInterface, t.node, &t.vi, &r), r != ERR_OK) {
            SYM_LOG(LOG_ERROR, "set. Could not get the type of symbol '%s'. (%ld)", rq.name, (long)r);
            ValueError(rq, ERR_TYPE_INFO, "Could not get the symbol type.", nullptr, false);
        } else if (t.size = pfIecVarAccGetSize3(s_hInterface, t.node, &t.vi, &r), r != ERR_OK) {
            SYM_LOG(LOG_ERROR, "set. Could not get the size of symbol '%s'. (%ld)", rq.name, (long)r);
            ValueError(rq, ERR_TYPE_INFO, "CoDeSys Error. Could not get the symbol size.", nullptr, false);
        } else {
            t.result = r;
            // Comes before the arm because it decides whether Write uses the function or the
            // runtime. If it replies with an error the arm is still run, and has to look at
            // rq.replyLen before it writes.
            FindWriteFunction(rq, t);
            RunArm(rq, t);
        }
    }
    SYM_LOG(LOG_MEMORY_TRACE, "VarInfo: Exit4 %p.", (void*)&t.vi);
}
