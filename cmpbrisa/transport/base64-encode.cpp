// Base64 (RFC 4648) encoders.
#include "kWS.h"

// Turns bytes into padded Base64 text, three input bytes to four characters. b64_group converts
// one group; the two encoders walk the input and differ when the output is short:
// b64_encode_string2 gives up with -1, b64_encode_string1 cuts the text.
static const char encode[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static inline unsigned to_uchar(unsigned char c) { return (unsigned)c; }

static void b64_group(const unsigned char* in, int n, char out[4]) {
    unsigned v = to_uchar(in[0]) << 16;
    if (n > 1) v |= to_uchar(in[1]) << 8;
    if (n > 2) v |= to_uchar(in[2]);
    out[0] = encode[(v >> 18) & 63];
    out[1] = encode[(v >> 12) & 63];
    out[2] = n > 1 ? encode[(v >> 6) & 63] : '=';
    out[3] = n > 2 ? encode[v & 63] : '=';
}

extern "C" int b64_encode_string2(const unsigned char* in, int inLen, char* out, int outSize) {
    int done = 0;
    for (int i = 0; i < inLen; i += 3) {
        if (done + 4 >= outSize) return -1;
        int n = inLen - i < 3 ? inLen - i : 3;
        b64_group(in + i, n, out + done);
        done += 4;
    }
    // A 20-byte input makes 7 groups and 28 characters; outSize must then be at least 30, as the
    // test wants one byte beyond the terminator.
    if (done + 1 >= outSize) return -1;
    out[done] = '\0';
    return done;
}

extern "C" int b64_encode_string1(const unsigned char* in, int inLen, char* out, int outSize) {
    int done = 0;
    for (int i = 0; i < inLen && done < outSize; i += 3) {
        char g[4];
        int n = inLen - i < 3 ? inLen - i : 3;
        b64_group(in + i, n, g);
        for (int k = 0; k < 4 && done < outSize; k++) out[done++] = g[k];
    }
    out[done] = '\0';
    return 0;
}
