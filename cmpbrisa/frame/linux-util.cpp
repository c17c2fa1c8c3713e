// Locale-free number and text helpers.
#include "linux-util.h"

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "CmpBrisaImports.h"

int sprintf_s(char* pszOut, size_t size, const char* pszFormat, ...) {
    if (pszOut == nullptr || size == 0 || pszFormat == nullptr) return -1;
    va_list args;
    va_start(args, pszFormat);
    int n = vsnprintf(pszOut, size, pszFormat, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= size) return -1;
    return n;
}

int c_isdigit(int c) { return c >= '0' && c <= '9'; }
int c_isxdigit(int c) { return c_isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int c_isalnum(int c) { return c_isdigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
int c_tolower(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

namespace {

// Enough significant digits for a correctly rounded double; a dropped non-zero digit
// is kept as one sticky digit at the end.
constexpr int kMaxDigits = 800;
// Beyond this the result is 0 or infinity whatever the digits.
constexpr long long kExpClamp = 100000;

struct Significand {
    char digits[kMaxDigits + 2];
    int count = 0;          // digits kept, without leading zeros
    bool sticky = false;    // a non-zero digit was dropped
    bool anyDigit = false;  // at least one digit was read
    long long exponent = 0; // in digits of the base, applied to the kept digit string
};

int DigitValue(char c) {
    if (c_isdigit(c)) return c - '0';
    return c_tolower(c) - 'a' + 10;
}

bool IsBaseDigit(char c, bool hex) { return hex ? c_isxdigit(c) != 0 : c_isdigit(c) != 0; }

// Reads digits with at most one point; returns the position after them.
const char* ReadSignificand(const char* p, bool hex, Significand* s) {
    bool afterPoint = false;
    for (;; ++p) {
        if (*p == '.' && !afterPoint) {
            afterPoint = true;
            continue;
        }
        if (!IsBaseDigit(*p, hex)) break;
        s->anyDigit = true;
        if (s->count == 0 && *p == '0') {
            if (afterPoint) --s->exponent;
            continue;
        }
        if (s->count < kMaxDigits) {
            s->digits[s->count++] = *p;
            if (afterPoint) --s->exponent;
        } else {
            if (DigitValue(*p) != 0) s->sticky = true;
            if (!afterPoint) ++s->exponent;
        }
    }
    return p;
}

bool MatchWordI(const char* p, const char* word) {
    for (; *word; ++p, ++word)
        if (c_tolower(static_cast<unsigned char>(*p)) != *word) return false;
    return true;
}

// inf, infinity, nan and nan(chars); nullptr when none of them.
const char* ReadSpecial(const char* p, double* value) {
    if (MatchWordI(p, "infinity")) {
        *value = HUGE_VAL;
        return p + 8;
    }
    if (MatchWordI(p, "inf")) {
        *value = HUGE_VAL;
        return p + 3;
    }
    if (MatchWordI(p, "nan")) {
        *value = std::nan("");
        p += 3;
        if (*p == '(') {
            const char* q = p + 1;
            while (c_isalnum(static_cast<unsigned char>(*q))) ++q;
            if (*q == ')') p = q + 1;
        }
        return p;
    }
    return nullptr;
}

bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The exponent as strtol reads it after the letter; false when it has no digits.
// An exponent that does not fit a long gives *pOutOfRange and its sign in *exp (-1 or 1).
bool ReadExponent(const char* p, const char** pEnd, long long* exp, bool* pOutOfRange) {
    while (IsCSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    if (!c_isdigit(*p)) return false;
    unsigned long long v = 0;
    bool big = false;
    const unsigned long long limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
    for (; c_isdigit(*p); ++p) {
        if (big) continue;
        unsigned d = static_cast<unsigned>(*p - '0');
        if (v > (limit - d) / 10) {
            big = true;
            continue;
        }
        v = v * 10 + d;
    }
    *pEnd = p;
    *pOutOfRange = big;
    if (big)
        *exp = negative ? -1 : 1;
    else
        *exp = negative ? static_cast<long long>(0 - v) : static_cast<long long>(v);
    return true;
}

long long Clamp(long long a) { return a > kExpClamp ? kExpClamp : (a < -kExpClamp ? -kExpClamp : a); }

// Correctly rounded value of the kept digits times 10^exponent (decimal) or 2^exponent
// (hexadecimal); false on overflow or underflow to 0 (value then infinity or 0).
bool Convert(Significand* s, bool hex, long long exponent, double* value) {
    if (s->sticky) {
        s->digits[s->count++] = '1';
        exponent -= hex ? 4 : 1;
    }
    exponent = Clamp(exponent);
    char buf[kMaxDigits + 40];
    std::memcpy(buf, s->digits, static_cast<size_t>(s->count));
    int n = s->count;
    n += std::snprintf(buf + n, sizeof(buf) - static_cast<size_t>(n), hex ? "p%lld" : "e%lld", exponent);
    double v = 0;
    auto r = std::from_chars(buf, buf + n, v, hex ? std::chars_format::hex : std::chars_format::scientific);
    if (r.ec != std::errc()) {
        // Out of range: from_chars leaves v alone, so tell overflow from underflow by the magnitude.
        long long magnitude = exponent + (hex ? 4LL * s->count : s->count);
        *value = magnitude > 0 ? HUGE_VAL : 0.0;
        return false;
    }
    *value = v;
    return !std::isinf(v);
}

}  // namespace

double strtod_p(const char* pszText, char** ppEnd) {
    if (pszText == nullptr) {
        errno = EINVAL;
        if (ppEnd) *ppEnd = nullptr;
        return 0;
    }
    const char* p = pszText;
    while (*p == ' ') ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = (*p++ == '-');
    const double sign = negative ? -1.0 : 1.0;

    const bool hex = p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
                     (c_isxdigit(static_cast<unsigned char>(p[2])) ||
                      (p[2] == '.' && c_isxdigit(static_cast<unsigned char>(p[3]))));
    if (hex) p += 2;

    Significand s;
    const char* end = ReadSignificand(p, hex, &s);
    if (!s.anyDigit) {
        double special = 0;
        const char* after = ReadSpecial(p, &special);
        if (after == nullptr) {
            errno = EINVAL;
            if (ppEnd) *ppEnd = const_cast<char*>(pszText);
            return 0;
        }
        if (ppEnd) *ppEnd = const_cast<char*>(after);
        return std::copysign(special, sign);
    }

    long long textExp = 0;
    bool expOutOfRange = false;
    const char letter = static_cast<char>(c_tolower(static_cast<unsigned char>(*end)));
    if (letter == (hex ? 'p' : 'e') && end[1] != ' ') {
        const char* expEnd = nullptr;
        int savedErrno = errno;
        if (ReadExponent(end + 1, &expEnd, &textExp, &expOutOfRange)) end = expEnd;
        errno = savedErrno;
    }
    if (ppEnd) *ppEnd = const_cast<char*>(end);

    if (s.count == 0) return sign * 0.0;  // a zero significand, whatever the exponent
    if (expOutOfRange) {
        errno = ERANGE;
        return textExp < 0 ? sign * 0.0 : sign * HUGE_VAL;
    }
    double value = 0;
    // Decimal exponents count powers of ten; hexadecimal ones powers of two, four per digit.
    bool ok = hex ? Convert(&s, true, Clamp(textExp) + 4 * Clamp(s.exponent), &value)
                  : Convert(&s, false, Clamp(textExp) + Clamp(s.exponent), &value);
    // Decimal results below the smallest normal double count as too small.
    if (ok && !hex && value < DBL_MIN) {
        value = 0;
        ok = false;
    }
    if (!ok) errno = ERANGE;
    return sign * value;
}

namespace {

int FormatReal(char* pszOut, size_t size, const char* pszFormat, void* pValue, RTS_UI32 typeClass) {
    if (pszOut == nullptr || pszFormat == nullptr || size == 0 || pfstusprintf == nullptr) return -1;
    char format[40];
    if (std::strlen(pszFormat) >= sizeof(format)) return -1;
    std::strcpy(format, pszFormat);
    stusprintf_struct block;
    std::memset(&block, 0, sizeof(block));
    block.pszFormat = format;
    block.pValue = pValue;
    block.typeClass = typeClass;
    block.pszOut = pszOut;
    block.outSize = static_cast<RTS_UI32>(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size);
    block.stusprintf = 0;
    pfstusprintf(&block);
    if (block.stusprintf != 0) return -1;
    return static_cast<int>(strnlen(pszOut, size));
}

}  // namespace

int sprintf_s_f(char* pszOut, size_t size, const char* pszFormat, float value) {
    return FormatReal(pszOut, size, pszFormat, &value, TYPE3_REAL);
}

int sprintf_s_fd(char* pszOut, size_t size, const char* pszFormat, double value) {
    return FormatReal(pszOut, size, pszFormat, &value, TYPE3_LREAL);
}
