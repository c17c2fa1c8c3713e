// Texts between a request (UTF-8) and the PLC program's STRINGs.
#include "PlcText.h"

#include <cstring>

#include "CmpBrisaImports.h"

namespace {

// The converters take 16-bit lengths and sizes.
const int kConvMax = 32767;
// A character of the code page takes at most three bytes of UTF-8.
const int kUtf8PerChar = 3;

// Bytes of the first chars characters of the UTF-8 text s[0..len).
int Utf8Prefix(const char* s, int len, int chars) {
    int n = 0, i = 0;
    for (; i < len; i++) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (n == chars) break;
        n++;
    }
    return i;
}

int Min(int a, int b) {
    return a < b ? a : b;
}

}  // namespace

int PlcStringLength(const char* utf8, int len) {
    if (!utf8 || len < 0 || !pfSysUtilConvUTF8ToString4) return -1;
    if (len == 0) return 0;
    RTS_I16 need = 0;
    RTS_RESULT r = pfSysUtilConvUTF8ToString4(utf8, static_cast<RTS_I16>(Min(len, kConvMax)), nullptr, 0, &need);
    return (r == ERR_OK && need >= 1) ? need - 1 : -1;
}

int PlcStringFromUtf8(const char* utf8, int len, char* out, int size, bool* cut) {
    if (cut) *cut = false;
    if (!out || size <= 0) return -1;
    out[0] = '\0';
    if (len == 0 && utf8) return 0;
    int need = PlcStringLength(utf8, len);
    if (need < 0) return -1;
    int take = Min(len, kConvMax);
    if (need > size - 1) {
        // Only whole characters: the text is cut before it is converted.
        take = Utf8Prefix(utf8, take, size - 1);
        if (cut) *cut = true;
    }
    RTS_I16 count = 0;
    // The converter may report a cut of its own; what it wrote stands.
    pfSysUtilConvUTF8ToString4(utf8, static_cast<RTS_I16>(take), out, static_cast<RTS_I16>(Min(size, kConvMax)),
                               &count);
    out[size - 1] = '\0';
    return static_cast<int>(strnlen(out, static_cast<size_t>(size)));
}

namespace {

// The first n characters of s as UTF-8 into out (cap bytes): the bytes written, or one of the PLC_TEXT_ codes.
int ConvertToUtf8(const char* s, int n, char* out, int cap) {
    RTS_I16 count = 0;
    RTS_RESULT r = pfSysUtilConvStringToUTF83(s, static_cast<RTS_I16>(n), out, static_cast<RTS_I16>(cap), &count);
    if (r != ERR_OK || count < 1) {
        out[0] = '\0';
        return r == ERR_BUFFERSIZE ? PLC_TEXT_NO_ROOM : PLC_TEXT_NO_CONVERTER;
    }
    out[cap - 1] = '\0';
    return static_cast<int>(strnlen(out, static_cast<size_t>(cap)));
}

// Characters of the STRING s of at most size bytes.
int Chars(const char* s, int size) {
    return s && size > 0 ? static_cast<int>(strnlen(s, static_cast<size_t>(Min(size, kConvMax)))) : 0;
}

}  // namespace

int PlcStringToUtf8Whole(const char* s, int size, char* out, int outSize) {
    if (!out || outSize <= 0) return PLC_TEXT_NO_ROOM;
    out[0] = '\0';
    int n = Chars(s, size);
    // An empty text needs no converter.
    if (n == 0) return 0;
    if (!pfSysUtilConvStringToUTF83) return PLC_TEXT_NO_CONVERTER;
    return ConvertToUtf8(s, n, out, Min(outSize, kConvMax));
}

int PlcStringToUtf8(const char* s, int size, char* out, int outSize) {
    int w = PlcStringToUtf8Whole(s, size, out, outSize);
    int cap = Min(outSize, kConvMax);
    int fit = (cap - 1) / kUtf8PerChar;
    if (w < 0 && pfSysUtilConvStringToUTF83 && outSize > 0 && Chars(s, size) > fit && fit > 0) {
        // A conversion of a text too long for the room failed: as many characters as surely fit.
        w = ConvertToUtf8(s, fit, out, cap);
    }
    return w < 0 ? 0 : w;
}
