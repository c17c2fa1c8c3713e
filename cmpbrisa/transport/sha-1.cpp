// One-shot SHA-1 (FIPS 180-1) for the WebSocket accept key.
#include <string.h>

#include "kWS.h"

namespace {

// Computes the SHA-1 digest of a buffer in one call. kWS_SHA1 sets up the context, sha1_loop
// collects bytes into 64-byte blocks, sha1_step mixes each full block into the five words of h,
// and sha1_result pads the message and writes the words out. Between these calls fill stays below
// 64, as sha1_step resets it.
struct sha1_ctxt {
    RTS_UI32 h[5];
    RTS_UI64 bits;
    RTS_UI8 block[64];
    RTS_UI32 fill;
};

inline RTS_UI32 rol(RTS_UI32 v, int n) { return (v << n) | (v >> (32 - n)); }

void sha1_init(sha1_ctxt* c) {
    c->h[0] = 0x67452301u;
    c->h[1] = 0xEFCDAB89u;
    c->h[2] = 0x98BADCFEu;
    c->h[3] = 0x10325476u;
    c->h[4] = 0xC3D2E1F0u;
    c->bits = 0;
    c->fill = 0;
}

void sha1_step(sha1_ctxt* c) {
    RTS_UI32 w[80];
    // Bytes are joined with the highest first, so the result does not depend on the byte order of
    // the machine.
    for (int i = 0; i < 16; i++)
        w[i] = ((RTS_UI32)c->block[4 * i] << 24) | ((RTS_UI32)c->block[4 * i + 1] << 16) |
               ((RTS_UI32)c->block[4 * i + 2] << 8) | c->block[4 * i + 3];
    for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    RTS_UI32 a = c->h[0], b = c->h[1], cc = c->h[2], d = c->h[3], e = c->h[4];
    for (int i = 0; i < 80; i++) {
        RTS_UI32 f, k;
        if (i < 20) {
            f = (b & cc) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ cc ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & cc) | (b & d) | (cc & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ cc ^ d;
            k = 0xCA62C1D6u;
        }
        RTS_UI32 t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = cc;
        cc = rol(b, 30);
        b = a;
        a = t;
    }
    c->h[0] += a;
    c->h[1] += b;
    c->h[2] += cc;
    c->h[3] += d;
    c->h[4] += e;
    c->fill = 0;
}

void sha1_loop(sha1_ctxt* c, const RTS_UI8* data, size_t len) {
    c->bits += (RTS_UI64)len * 8;
    while (len--) {
        c->block[c->fill++] = *data++;
        if (c->fill == 64) sha1_step(c);
    }
}

void sha1_pad(sha1_ctxt* c) {
    RTS_UI64 bits = c->bits;
    c->block[c->fill++] = 0x80;
    // The length needs the last 8 bytes of a block. With 55 bytes in the block the marker brings
    // fill to 56 and the length still fits; with 56 it reaches 57, so this block is zero-filled
    // and processed and the length goes into a further one.
    if (c->fill > 56) {
        while (c->fill < 64) c->block[c->fill++] = 0;
        sha1_step(c);
    }
    while (c->fill < 56) c->block[c->fill++] = 0;
    for (int i = 7; i >= 0; i--) c->block[c->fill++] = (RTS_UI8)(bits >> (8 * i));
    sha1_step(c);
}

void sha1_result(sha1_ctxt* c, RTS_UI8* digest) {
    sha1_pad(c);
    for (int i = 0; i < 5; i++) {
        digest[4 * i] = (RTS_UI8)(c->h[i] >> 24);
        digest[4 * i + 1] = (RTS_UI8)(c->h[i] >> 16);
        digest[4 * i + 2] = (RTS_UI8)(c->h[i] >> 8);
        digest[4 * i + 3] = (RTS_UI8)c->h[i];
    }
}

}  // namespace

// The digest buffer must hold 20 bytes; the same pointer is returned.
extern "C" unsigned char* kWS_SHA1(const unsigned char* data, size_t len, unsigned char* digest) {
    sha1_ctxt c;
    sha1_init(&c);
    sha1_loop(&c, data, len);
    sha1_result(&c, digest);
    return digest;
}
