// Utilities: UUIDs, IEC text conversions (STRING = Latin-1, WSTRING = UTF-16), ASCII string
// helpers and stusprintf. Nothing here depends on the process locale.
#include <locale.h>
#include <sys/random.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core_control.h"
#include "host.h"
#include "rts.h"

namespace {

// Random bytes taken from the kernel a block at a time: a push asks for a UUID each, and one
// system call per UUID would show up as the server's cost.
bool RandomBytes(unsigned char* out, size_t n) {
    // The lock covers refill and copy together, so two threads never receive the same pool bytes.
    static std::mutex m;
    static unsigned char pool[4096];
    // Counts the unused bytes at the end of the pool. With 4096 left the next byte is at offset 0;
    // after one UUID of 16 bytes, 4080 are left and the offset is 16.
    static size_t left = 0;
    std::lock_guard<std::mutex> lock(m);
    while (n > 0) {
        if (left == 0) {
            size_t got = 0;
            while (got < sizeof pool) {
                // The kernel may deliver fewer bytes than asked for, hence the loop. On failure
                // left is still 0, so a half-filled pool is not used and the next call starts the
                // refill over.
                ssize_t r = getrandom(pool + got, sizeof pool - got, 0);
                if (r <= 0) return false;
                got += (size_t)r;
            }
            left = sizeof pool;
        }
        // A request larger than the rest takes that rest first and continues after a refill.
        size_t k = n < left ? n : left;
        std::memcpy(out, pool + sizeof pool - left, k);
        // Bytes handed out are not handed out again.
        std::memset(pool + sizeof pool - left, 0, k);
        left -= k;
        out += k;
        n -= k;
    }
    return true;
}

std::atomic<int> g_failUUID{-1};  // -1: as [SysUtil] FailUUID says, 0 works, 1 fails

// A negative length means the text is null-terminated. Otherwise the length is an upper limit and
// an earlier terminator still ends the text.
size_t SrcLen(const char* s, RTS_I16 len) {
    if (len < 0) return std::strlen(s);
    return strnlen(s, (size_t)len);
}

// Appends the code points of UTF-8 text; an invalid sequence gives one kInvalid per bad byte.
const uint32_t kInvalid = 0xFFFFFFFFu;

// After a bad sequence it moves on by one byte only, so decoding picks up at the next valid lead
// byte. The bytes E2 82 at the end of the text give two kInvalid entries.
void DecodeUtf8(const unsigned char* s, size_t n, std::vector<uint32_t>* out) {
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out->push_back(c);
            i++;
            continue;
        }
        int extra;
        uint32_t cp, min;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
            // The smallest code point that needs this length. It exposes overlong forms: C0 80
            // decodes to 0, which is below 0x80, and is rejected.
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
            min = 0x10000;
        } else {
            out->push_back(kInvalid);
            i++;
            continue;
        }
        bool ok = i + (size_t)extra < n;
        // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and ends as
        // 0x20AC.
        for (int k = 1; ok && k <= extra; ++k) {
            unsigned char cc = s[i + (size_t)k];
            if ((cc & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out->push_back(kInvalid);
            i++;
            continue;
        }
        out->push_back(cp);
        i += (size_t)extra + 1;
    }
}

// Does not check the code point; callers must have replaced surrogates already. 0xE9 takes the
// two-byte form and gives C3 A9.
void AppendUtf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
        out->push_back((char)cp);
    } else if (cp < 0x800) {
        out->push_back((char)(0xC0 | (cp >> 6)));
        out->push_back((char)(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back((char)(0xE0 | (cp >> 12)));
        out->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back((char)(0x80 | (cp & 0x3F)));
    } else {
        out->push_back((char)(0xF0 | (cp >> 18)));
        out->push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back((char)(0x80 | (cp & 0x3F)));
    }
}

// Changes ASCII letters only, so comparisons do not vary with the locale and bytes from 0x80 up
// compare as they are.
int Lower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Shared by all threads; each thread selects it for itself with uselocale.
locale_t CLocale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return loc;
}

// One floating-point conversion (flags, width, precision, optional l) and literal text.
bool FormatOk(const char* f) {
    // snprintf will get exactly one double, so a format that asks for anything else would read an
    // argument that is not there. "%8.2f" passes; "%s", "%*f", "%Lf" and two conversions are
    // refused, and "%%" counts as text.
    int conversions = 0;
    for (const char* p = f; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p && std::strchr("-+ #0", *p)) ++p;
        while (*p >= '0' && *p <= '9') ++p;
        if (*p == '.') {
            ++p;
            while (*p >= '0' && *p <= '9') ++p;
        }
        if (*p == 'l') ++p;
        if (!*p || !std::strchr("fFeEgGaA", *p)) return false;
        ++conversions;
    }
    return conversions == 1;
}

}  // namespace

namespace host {

// Once called, this overrides the setting for good, as nothing puts the value back to -1.
void UtilFailUUID(bool fail) { g_failUUID = fail ? 1 : 0; }

}  // namespace host

extern "C" {

// [SysUtil] FailUUID, read again only when a setting changed (a push asks for a UUID each).
static bool FailUUIDSetting() {
    static std::mutex m;
    static uint64_t version = 0;
    static bool fail = false;
    std::lock_guard<std::mutex> lock(m);
    // The version is taken before the value, so a change that lands in between makes the next call
    // read again.
    uint64_t now = host::SettingsVersion();
    if (now != version) {
        fail = host::SettingsGetInt("SysUtil", "FailUUID", 0) != 0;
        version = now;
    }
    return fail;
}

RTS_RESULT SysUtilCreateUUID(char* pszUUID, RTS_UI32* pSize) {
    if (!pszUUID || !pSize) return ERR_PARAMETER;
    const int mode = g_failUUID.load();
    if (mode == 1 || (mode < 0 && FailUUIDSetting())) return ERR_FAILED;
    // The result is 32 hex digits without dashes plus the terminator. *pSize is only read, not
    // updated.
    if (*pSize < 33) return ERR_BUFFERSIZE;
    unsigned char r[16];
    if (!RandomBytes(r, sizeof r)) return ERR_FAILED;
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        // High half first: the byte 0xA7 becomes "a7".
        pszUUID[2 * i] = hex[r[i] >> 4];
        pszUUID[2 * i + 1] = hex[r[i] & 15];
    }
    pszUUID[32] = '\0';
    return ERR_OK;
}

// All or nothing: text that does not fit leaves an empty string, not a shortened one. The count
// includes the terminator, unlike in SysUtilConvWStringToUTF8.
RTS_RESULT SysUtilConvStringToUTF83(const char* pszSrc, RTS_I16 srcLen, char* pszDest, RTS_I16 destSize,
                                    RTS_I16* pCount) {
    if (pCount) *pCount = 0;
    if (!pszSrc) return ERR_PARAMETER;
    size_t n = SrcLen(pszSrc, srcLen);
    std::string out;
    // Latin-1 bytes equal their code points. Without the cast a signed char from 0x80 up would
    // turn into a huge code point.
    for (size_t i = 0; i < n; ++i) AppendUtf8((unsigned char)pszSrc[i], &out);
    if (!pszDest || destSize <= 0 || out.size() + 1 > (size_t)destSize) {
        if (pszDest && destSize > 0) pszDest[0] = '\0';
        return ERR_BUFFERSIZE;
    }
    std::memcpy(pszDest, out.c_str(), out.size() + 1);
    if (pCount) *pCount = (RTS_I16)(out.size() + 1);
    return ERR_OK;
}

RTS_RESULT SysUtilConvUTF8ToString4(const char* pszSrc, RTS_I16 srcLen, char* pszDest, RTS_I16 destSize,
                                    RTS_I16* pCount) {
    if (pCount) *pCount = 0;
    if (!pszSrc) return ERR_PARAMETER;
    std::vector<uint32_t> cps;
    DecodeUtf8((const unsigned char*)pszSrc, SrcLen(pszSrc, srcLen), &cps);
    if (!pszDest) {
        // A null destination asks for the size needed with terminator, limited to what the 16-bit
        // count can hold.
        if (pCount) *pCount = (RTS_I16)(cps.size() + 1 > 32767 ? 32767 : cps.size() + 1);
        return ERR_OK;
    }
    if (destSize <= 0) return ERR_BUFFERSIZE;
    size_t room = (size_t)destSize - 1;
    size_t w = cps.size() < room ? cps.size() : room;
    // kInvalid is above 0xFF too, so bad bytes and characters outside Latin-1 both become '?'.
    // With destSize 4, five characters give three, a terminator, count 4 and ERR_BUFFERSIZE.
    for (size_t i = 0; i < w; ++i) pszDest[i] = cps[i] <= 0xFF ? (char)cps[i] : '?';
    pszDest[w] = '\0';
    if (pCount) *pCount = (RTS_I16)(w + 1);
    return w < cps.size() ? ERR_BUFFERSIZE : ERR_OK;
}

RTS_RESULT SysUtilConvUTF8ToWString(const char* pszSrc, RTS_I16 srcLen, RTS_WCHAR* pwszDest, RTS_I16 destChars,
                                    RTS_I16* pCount) {
    if (pCount) *pCount = 0;
    if (!pszSrc) return ERR_PARAMETER;
    std::vector<uint32_t> cps;
    DecodeUtf8((const unsigned char*)pszSrc, SrcLen(pszSrc, srcLen), &cps);
    std::vector<RTS_WCHAR> units;
    for (uint32_t cp : cps) {
        // One invalid byte rejects the whole text, where SysUtilConvUTF8ToString4 would put '?'.
        // The count stays 0.
        if (cp == kInvalid) {
            if (pwszDest && destChars > 0) pwszDest[0] = 0;
            return ERR_PARAMETER;
        }
        if (cp >= 0x10000) {
            // Splits the 20 bits left after the subtraction: U+1F600 leaves 0xF600, which gives
            // the units D83D and DE00.
            cp -= 0x10000;
            units.push_back((RTS_WCHAR)(0xD800 | (cp >> 10)));
            units.push_back((RTS_WCHAR)(0xDC00 | (cp & 0x3FF)));
        } else {
            units.push_back((RTS_WCHAR)cp);
        }
    }
    size_t bytes = units.size() * 2;
    // Counts bytes of the whole text without terminator, even when the destination is missing or
    // too small, while destChars counts 16-bit units including the terminator.
    if (pCount) *pCount = (RTS_I16)(bytes > 32767 ? 32767 : bytes);
    if (!pwszDest || destChars <= 0) return ERR_BUFFERSIZE;
    size_t w = units.size() < (size_t)destChars - 1 ? units.size() : (size_t)destChars - 1;
    if (w > 0 && w < units.size() && units[w - 1] >= 0xD800 && units[w - 1] <= 0xDBFF) --w;  // no half pair
    if (w) std::memcpy(pwszDest, units.data(), w * 2);
    pwszDest[w] = 0;
    return w < units.size() ? ERR_BUFFERSIZE : ERR_OK;
}

RTS_RESULT SysUtilConvWStringToUTF8(const RTS_WCHAR* pwszSrc, RTS_I16 srcChars, char* pszDest, RTS_I16 destSize,
                                    RTS_I16* pCount) {
    if (pCount) *pCount = 0;
    if (!pwszSrc) return ERR_PARAMETER;
    size_t n = 0;
    while ((srcChars < 0 || n < (size_t)srcChars) && pwszSrc[n]) ++n;
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        uint32_t u = pwszSrc[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && pwszSrc[i + 1] >= 0xDC00 && pwszSrc[i + 1] <= 0xDFFF) {
            // Puts a pair together again: D83D DE00 gives 0xF400 + 0x200 + 0x10000 = 0x1F600. The
            // test on i + 1 keeps the look-ahead within the given length.
            u = 0x10000 + ((u - 0xD800) << 10) + (pwszSrc[i + 1] - 0xDC00u);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            u = 0xFFFD;  // lone surrogate
        }
        AppendUtf8(u, &out);
    }
    // A text that fills the buffer exactly is accepted and then has no terminator: four bytes fit
    // in destSize 4. Callers must go by the count.
    if (!pszDest || destSize < 0 || out.size() > (size_t)destSize) {
        if (pszDest && destSize > 0) pszDest[0] = '\0';
        return ERR_BUFFERSIZE;
    }
    if (!out.empty()) std::memcpy(pszDest, out.data(), out.size());
    if (out.size() < (size_t)destSize) pszDest[out.size()] = '\0';
    if (pCount) *pCount = (RTS_I16)out.size();
    return ERR_OK;
}

RTS_UI32 CMUtlStrLen(const char* psz) { return psz ? (RTS_UI32)std::strlen(psz) : 0; }

// Cuts text that does not fit, but terminates it and reports ERR_BUFFERSIZE: "hello" into 4 bytes
// gives "hel". The source needs no terminator within its first n bytes, and memmove allows the two
// to overlap.
RTS_RESULT CMUtlSafeStrNCpy(char* pszDest, RTS_UI32 destSize, const char* pszSrc, RTS_UI32 n) {
    if (!pszDest || !pszSrc || destSize == 0) return ERR_PARAMETER;
    size_t len = strnlen(pszSrc, n);
    size_t w = len < destSize - 1 ? len : destSize - 1;
    std::memmove(pszDest, pszSrc, w);
    pszDest[w] = '\0';
    return w < len ? ERR_BUFFERSIZE : ERR_OK;
}

RTS_RESULT CMUtlSafeStrCpy(char* pszDest, RTS_UI32 destSize, const char* pszSrc) {
    return CMUtlSafeStrNCpy(pszDest, destSize, pszSrc, 0xFFFFFFFFu);
}

RTS_RESULT CMUtlSafeStrCat(char* pszDest, RTS_UI32 destSize, const char* pszSrc) {
    if (!pszDest || !pszSrc || destSize == 0) return ERR_PARAMETER;
    size_t have = strnlen(pszDest, destSize);
    // No terminator within destSize means there is no end to append to. Past this check at least
    // one byte remains, so the copy below can terminate.
    if (have == destSize) return ERR_PARAMETER;
    return CMUtlSafeStrCpy(pszDest + have, destSize - (RTS_UI32)have, pszSrc);
}

RTS_I32 CMUtlStrNICmp(const char* psz1, const char* psz2, RTS_UI32 n) {
    // Two nulls are equal, and a null sorts before any string.
    if (!psz1 || !psz2) return psz1 == psz2 ? 0 : (psz1 ? 1 : -1);
    for (RTS_UI32 i = 0; i < n; ++i) {
        int a = Lower((unsigned char)psz1[i]), b = Lower((unsigned char)psz2[i]);
        if (a != b) return a - b;
        // Both characters are equal here, so a zero means both strings have ended.
        if (!a) return 0;
    }
    return 0;
}

RTS_I32 CMUtlStrICmp(const char* psz1, const char* psz2) { return CMUtlStrNICmp(psz1, psz2, 0xFFFFFFFFu); }

const char* CMUtlStrIStr(const char* pszHaystack, const char* pszNeedle) {
    if (!pszHaystack || !pszNeedle) return nullptr;
    size_t n = std::strlen(pszNeedle);
    for (const char* p = pszHaystack;; ++p) {
        // The comparison comes before the end test, so an empty needle matches even in an empty
        // haystack. It stops at the haystack's terminator and does not read past it.
        if (CMUtlStrNICmp(p, pszNeedle, (RTS_UI32)n) == 0) return p;
        if (!*p) return nullptr;
    }
}

// Counts 16-bit units, so a surrogate pair counts as two.
RTS_UI32 CMUtlwstrlen(const RTS_WCHAR* pwsz) {
    if (!pwsz) return 0;
    RTS_UI32 n = 0;
    while (pwsz[n]) ++n;
    return n;
}

RTS_RESULT CMUtlwstrcpy(RTS_WCHAR* pwszDest, RTS_UI32 destChars, const RTS_WCHAR* pwszSrc) {
    if (!pwszDest || !pwszSrc || destChars == 0) return ERR_PARAMETER;
    RTS_UI32 len = CMUtlwstrlen(pwszSrc);
    RTS_UI32 w = len < destChars - 1 ? len : destChars - 1;
    std::memmove(pwszDest, pwszSrc, (size_t)w * 2);
    pwszDest[w] = 0;
    return w < len ? ERR_BUFFERSIZE : ERR_OK;
}

// Orders by the value of the 16-bit units and respects case; nulls are treated as in
// CMUtlStrNICmp.
RTS_I32 CMUtlwstrncmp(const RTS_WCHAR* pwsz1, const RTS_WCHAR* pwsz2, RTS_UI32 n) {
    if (!pwsz1 || !pwsz2) return pwsz1 == pwsz2 ? 0 : (pwsz1 ? 1 : -1);
    for (RTS_UI32 i = 0; i < n; ++i) {
        if (pwsz1[i] != pwsz2[i]) return (RTS_I32)pwsz1[i] - (RTS_I32)pwsz2[i];
        if (!pwsz1[i]) return 0;
    }
    return 0;
}

RTS_I32 CMUtlwstrcmp(const RTS_WCHAR* pwsz1, const RTS_WCHAR* pwsz2) {
    return CMUtlwstrncmp(pwsz1, pwsz2, 0xFFFFFFFFu);
}

void stusprintf(stusprintf_struct* p) {
    if (!p) return;
    char fmt[40];
    if (!p->pszFormat || !p->pValue || !p->pszOut || p->outSize == 0) {
        p->stusprintf = ERR_PARAMETER;
        return;
    }
    // The copy is what FormatOk checks and what snprintf then uses; it holds at most 39
    // characters.
    std::snprintf(fmt, sizeof fmt, "%s", p->pszFormat);
    double v;
    // The type class decides how many bytes are read from pValue. A float is widened, since the
    // conversions take a double.
    if (p->typeClass == TYPE3_REAL) v = *static_cast<const float*>(p->pValue);
    else if (p->typeClass == TYPE3_LREAL) v = *static_cast<const double*>(p->pValue);
    else {
        p->stusprintf = ERR_PARAMETER;
        return;
    }
    if (!FormatOk(fmt)) {
        p->stusprintf = ERR_PARAMETER;
        p->pszOut[0] = '\0';
        return;
    }
    // uselocale acts on the calling thread only. It ensures a point as decimal separator whatever
    // the process locale is, and the old locale has to be put back for the thread's other code.
    locale_t old = uselocale(CLocale());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::snprintf(p->pszOut, p->outSize, fmt, v);
#pragma GCC diagnostic pop
    uselocale(old);
    // n is the length the full text needs. If it does not fit, the shortened, terminated text
    // stays in the buffer along with the error.
    p->stusprintf = (n < 0 || (RTS_UI32)n >= p->outSize) ? ERR_BUFFERSIZE : ERR_OK;
}

}  // extern "C"
