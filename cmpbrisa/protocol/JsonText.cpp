// Decoding of JSON string texts (the text between the quotes, escapes and all), and the
// unsigned number at the start of a token's text.
#include "Brisa.h"

namespace {

// Reads exactly four hex digits at index at, in either case, and returns 0 to 0xFFFF. It returns
// -1 when fewer than four characters remain or one is not a hex digit, so no valid value clashes
// with the error.
int Hex4(const char* s, int len, int at) {
    if (at + 4 > len) return -1;
    int v = 0;
    for (int i = 0; i < 4; i++) {
        char c = s[at + i];
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// Appends cp to out as one to four bytes of UTF-8 and advances n; 0xE9, for example, becomes C3
// A9. It does not check for surrogates, which JsonDecodeString rejects or combines beforehand.
bool Put(char* out, int size, int& n, RTS_UI32 cp) {
    char b[4];
    int k;
    if (cp < 0x80) {
        b[0] = static_cast<char>(cp);
        k = 1;
    } else if (cp < 0x800) {
        b[0] = static_cast<char>(0xC0 | (cp >> 6));
        b[1] = static_cast<char>(0x80 | (cp & 0x3F));
        k = 2;
    } else if (cp < 0x10000) {
        b[0] = static_cast<char>(0xE0 | (cp >> 12));
        b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[2] = static_cast<char>(0x80 | (cp & 0x3F));
        k = 3;
    } else {
        b[0] = static_cast<char>(0xF0 | (cp >> 18));
        b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[3] = static_cast<char>(0x80 | (cp & 0x3F));
        k = 4;
    }
    // Using >= keeps one byte free for the terminator. The check comes before any write, so a
    // character is never stored in part.
    if (n + k >= size) return false;
    for (int i = 0; i < k; i++) out[n++] = b[i];
    return true;
}

}  // namespace

// Returns the decoded length in bytes without the terminator, or -1 on failure. After -1, out may
// hold a partial text with no terminator.
int JsonDecodeString(const char* s, int len, char* out, int size) {
    if (s == nullptr || out == nullptr || size <= 0 || len < 0) return -1;
    int n = 0;
    for (int i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\0') return -1;
        if (c != '\\') {
            if (n + 1 >= size) return -1;
            out[n++] = static_cast<char>(c);
            continue;
        }
        if (++i >= len) return -1;
        RTS_UI32 cp;
        switch (s[i]) {
            case '"': cp = '"'; break;
            case '\\': cp = '\\'; break;
            case '/': cp = '/'; break;
            case 'b': cp = '\b'; break;
            case 'f': cp = '\f'; break;
            case 'n': cp = '\n'; break;
            case 'r': cp = '\r'; break;
            case 't': cp = '\t'; break;
            case 'u': {
                int v = Hex4(s, len, i + 1);
                if (v < 0) return -1;
                // Leaves i on the last hex digit, since the loop's own i++ steps past it.
                i += 4;
                if (v >= 0xD800 && v <= 0xDBFF) {
                    // A high surrogate needs its low half right behind it.
                    if (i + 2 >= len || s[i + 1] != '\\' || s[i + 2] != 'u') return -1;
                    int lo = Hex4(s, len, i + 3);
                    // This also catches the -1 that Hex4 gives for bad digits.
                    if (lo < 0xDC00 || lo > 0xDFFF) return -1;
                    i += 6;
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                    // 0x1F600.
                    cp = 0x10000 + ((static_cast<RTS_UI32>(v) - 0xD800) << 10) + (static_cast<RTS_UI32>(lo) - 0xDC00);
                } else if (v >= 0xDC00 && v <= 0xDFFF) {
                    return -1;
                } else {
                    cp = static_cast<RTS_UI32>(v);
                }
                // A NUL would end the text early.
                if (cp == 0) return -1;
                break;
            }
            default:
                return -1;
        }
        if (!Put(out, size, n, cp)) return -1;
    }
    out[n] = '\0';
    return n;
}

// Skips leading whitespace, takes one optional sign and stops at the first non-digit. An unusable
// token or one without digits gives 0, with beyond false.
RTS_UI32 TokenUnsigned(const char* text, const JsonToken& t, bool* beyond) {
    if (beyond != nullptr) *beyond = false;
    if (text == nullptr || t.start < 0 || t.end < t.start) return 0;
    const char* s = text + t.start;
    const int len = t.end - t.start;
    int i = 0;
    while (i < len && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) i++;
    bool negative = false;
    if (i < len && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    RTS_UI32 v = 0;
    bool over = false;
    for (; i < len && c_isdigit(static_cast<unsigned char>(s[i])); i++) {
        const RTS_UI32 d = static_cast<RTS_UI32>(s[i] - '0');
        // Tested before the multiplication, which could wrap. With v = 429496729, a next digit of
        // 5 just fits and 6 does not. Once set, over stays set while v goes on wrapping.
        over = over || v > (0xFFFFFFFFu - d) / 10u;
        v = v * 10u + d;
    }
    if (beyond != nullptr) *beyond = over;
    // A minus sign wraps modulo 2^32, so "-1" gives 0xFFFFFFFF; beyond reflects the digits alone.
    return negative ? 0u - v : v;
}
