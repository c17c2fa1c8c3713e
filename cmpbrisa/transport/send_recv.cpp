// Frame writer and send buffering.
#include <string.h>

#include "CmpBrisaImports.h"
#include "kws_internal.h"

// Most bytes kept for a reader that does not keep up; beyond it the connection is failed.
#define kWS_MAX_UNSENT (16u * 1024u * 1024u)

// Builds WebSocket frames in place and sends them, keeping what the socket does not take.
// kWS_write puts the header in front of the payload and hands both to kWS_send_raw, which sends at
// once or, while a rest is pending, appends to it. The rest lies in unsentBuf at unsentOffset,
// unsentLen bytes long, and is sent on when kWS_send_raw is called with a pointer into that
// buffer. A failed send sets kWS_FLAG_SEND_FAILED, after which no more bytes of the connection are
// sent.
static const RTS_UI8 s_opcodes[6] = {1, 2, 0, 8, 9, 10};

// One send call. retry: a rest sent again, whose would-block is no news (it is tried in every service
// while the peer does not read).
static int kws_send(kWS_SOCKET* kws, const unsigned char* buf, int len, bool retry) {
    RTS_I32 sent = 0;
    RTS_RESULT r = ERR_OK;
    ISysSocket2* itf = kws_itf(kws->hSocket);
    if (itf) {
        sent = itf->send(itf->pObject->hOs, buf, len, 0, &r);
        if (sent < 0) sent = 0;
    }
    // A partial send is progress whatever r holds; the caller has to keep the remainder.
    if (sent > 0 && sent < len) {
        kws_log(LOG_WARNING, "Send not complete, socket: %08X, %ld sent from %ld, result: %ld(%08X)", kws_hx(kws->hSocket),
                (long)sent, (long)len, (long)r, (unsigned)r);
        return sent;
    }
    if (sent == len) return len;
    if (r == ERR_WOULD_BLOCK) {
        if (!retry)
            kws_log(LOG_ERROR, "Wouldblock writing len %ld to skt %08X. Flag:%s, Try again.", (long)len,
                    kws_hx(kws->hSocket), "false");
        return -2;
    }
    // Also reached when the handle gives no interface, or when nothing was sent although r is
    // ERR_OK: both count as a failed connection, not as would-block.
    kws_log(LOG_ERROR, "ERROR writing len %d to skt %08X.(result:%08X)", len, kws_hx(kws->hSocket), (unsigned)r);
    return -1;
}

extern "C" int kWS_send(kWS_SOCKET* kws, const unsigned char* buf, int len) { return kws_send(kws, buf, len, false); }

// Makes room for need bytes of rest, keeping the pending ones at the start of the buffer. The buffer
// grows in place where the heap can (no second copy beside the first), so what a connection holds
// stays about its unsent bytes.
static int kws_reserve_rest(kWS_SOCKET* kws, RTS_UI32 need) {
    // With offset 300 and length 200, bytes 300 to 499 move to 0 to 199. The ranges can overlap
    // for other values, hence memmove.
    if (kws->unsentLen && kws->unsentOffset) {
        memmove(kws->unsentBuf, kws->unsentBuf + kws->unsentOffset, kws->unsentLen);
    }
    kws->unsentOffset = 0;
    if (kws->unsentBuf && kws->unsentSize >= need) return 0;
    RTS_RESULT r = ERR_OK;
    // A need above the limit skips the heap call and takes the same failure path. On failure
    // unsentBuf and its pending bytes stay as they are.
    RTS_UI8* nb = need <= kWS_MAX_UNSENT ? (RTS_UI8*)kws_realloc(kws->unsentBuf, need, &r) : nullptr;
    if (!nb) {
        kws_log(LOG_ERROR, "%s truncated send: could not allocate %d bytes.(%ld)", "kWS_send_raw", (int)need,
                (long)(r ? r : ERR_NOMEMORY));
        return 1;
    }
    kws_log(LOG_MEMORY_TRACE, "==>C5: Speicher allocated %ld to %p.", (long)need, (void*)nb);
    kws->unsentBuf = nb;
    kws->unsentSize = need;
    return 0;
}

// The rest went out: its buffer goes too, so that a reader that caught up holds nothing.
static void kws_release_rest(kWS_SOCKET* kws) {
    kws->unsentOffset = 0;
    if (!kws->unsentBuf) return;
    kws_log(LOG_MEMORY_TRACE, "==>D16:Speicher to deallocate %p.", (void*)kws->unsentBuf);
    kws_free(kws->unsentBuf);
    kws->unsentBuf = nullptr;
    kws->unsentSize = 0;
}

// Sends the whole pending rest in one try. Returns count once nothing is left, otherwise the bytes
// moved, which may be 0.
static int kws_send_rest(kWS_SOCKET* kws, int count) {
    int sent = kws_send(kws, kws->unsentBuf + kws->unsentOffset, (int)kws->unsentLen, true);
    if (sent == -1) {
        kws->flags |= kWS_FLAG_SEND_FAILED;
        return -1;
    }
    if (sent == -2) sent = 0;
    if (sent > 0) {
        kws_log(LOG_DEBUG, "%s socket %08x partial send moved on by %ld (vs %ld).", "kWS_send_raw",
                kws_hx(kws->hSocket), (long)sent, (long)count);
        // Stamped only when bytes moved, so the stamp ages while the peer takes nothing.
        kws->unsentMovedMs = kws_now_ms();
    }
    kws->unsentOffset += (RTS_UI32)sent;
    kws->unsentLen -= (RTS_UI32)sent;
    if (kws->unsentLen == 0) {
        kws_release_rest(kws);
        kws_log(LOG_DEBUG, "%s socket %08x partial send completed.", "kWS_send_raw", kws_hx(kws->hSocket));
        if (kws->state == WSI_STATE_FLUSHING_STORED_SEND_BEFORE_CLOSE) {
            kws_log(LOG_DEBUG, "%s %08x signalling to close now.", "kWS_send_raw", kws_hx(kws->hSocket));
            // Not a send error: with the rest out, -1 tells the caller to close now, and the
            // failed flag stays clear.
            return -1;
        }
        return count;
    }
    kWS_callback_on_writable(kws->protocol ? kws->protocol->context : nullptr, kws);
    return sent;
}

extern "C" int kWS_send_raw(kWS_SOCKET* kws, const unsigned char* buf, int len) {
    if (!kws || len < 0) return -1;
    if (len == 0) return 0;
    // The connection is only waiting to close, so new bytes are dropped but reported as sent.
    if (kws->state == WSI_STATE_FLUSHING_STORED_SEND_BEFORE_CLOSE && kws->unsentLen == 0) return len;
    if (kws->flags & kWS_FLAG_SEND_FAILED) return -1;
    if (kws->unsentLen) {
        const RTS_UI8* lo = kws->unsentBuf;
        const RTS_UI8* hi = kws->unsentBuf + kws->unsentOffset + kws->unsentLen;
        // A pointer into the buffer means "send the rest on"; len then serves only as the return
        // value.
        if (buf >= lo && buf < hi) return kws_send_rest(kws, len);
        kws_log(LOG_ERROR, "Socket %x sending new, pending truncated ....", kws_hx((RTS_HANDLE)kws));
        // New bytes queue behind the pending rest, so that frames never interleave.
        if (kws_reserve_rest(kws, kws->unsentLen + (RTS_UI32)len)) {
            kws->flags |= kWS_FLAG_SEND_FAILED;
            return -1;
        }
        // kws_reserve_rest has moved the rest to offset 0, so unsentLen is the append position:
        // 200 pending and 50 new bytes need 250 and are copied to 200.
        memcpy(kws->unsentBuf + kws->unsentLen, buf, (size_t)len);
        kws->unsentLen += (RTS_UI32)len;
        kWS_callback_on_writable(kws->protocol ? kws->protocol->context : nullptr, kws);
        return len;
    }
    if (kws->hSocket == RTS_INVALID_HANDLE) kws_log(LOG_WARNING | LOG_DEBUG, "Invalid socket to send.");
    int sent = kWS_send(kws, buf, len);
    if (sent == -1) {
        kws->flags |= kWS_FLAG_SEND_FAILED;
        return -1;
    }
    if (sent == -2) sent = 0;
    if (sent == len) return len;
    int rest = len - sent;
    kws_log(LOG_DEBUG, "%s socket %08x new partial sent %ld from %ld total.", "kWS_send_raw", kws_hx(kws->hSocket),
            (long)sent, (long)len);
    if (kws_reserve_rest(kws, (RTS_UI32)rest)) {
        // Part of a frame went out: the stream can't be continued.
        kws->flags |= kWS_FLAG_SEND_FAILED;
        return -1;
    }
    memcpy(kws->unsentBuf, buf + sent, (size_t)rest);
    kws->unsentOffset = 0;
    kws->unsentLen = (RTS_UI32)rest;
    kws->unsentMovedMs = kws_now_ms();
    kWS_callback_on_writable(kws->protocol ? kws->protocol->context : nullptr, kws);
    // Reports everything as taken, though part may only be stored: of 1000 bytes with 600 sent,
    // 400 wait in unsentBuf. The caller must not send them again.
    return len;
}

// Writes the header backwards from the payload, so that both go out in one send without a copy.
// The caller's buffer needs up to 10 writable bytes before the payload. A length of 300 gives 4
// bytes: first, 126, 1, 44.
static int kws_put_header(RTS_UI8* payload, int len, RTS_UI8 first) {
    if (len < 126) {
        payload[-2] = first;
        payload[-1] = (RTS_UI8)len;
        return 2;
    }
    if (len < 65536) {
        payload[-4] = first;
        payload[-3] = 126;
        payload[-2] = (RTS_UI8)(len >> 8);
        payload[-1] = (RTS_UI8)len;
        return 4;
    }
    RTS_UI8* h = payload - 10;
    h[0] = first;
    h[1] = 127;
    // len is an int, so the upper half of the 64-bit length is zero.
    h[2] = h[3] = h[4] = h[5] = 0;
    h[6] = (RTS_UI8)((RTS_UI32)len >> 24);
    h[7] = (RTS_UI8)(len >> 16);
    h[8] = (RTS_UI8)(len >> 8);
    h[9] = (RTS_UI8)len;
    return 10;
}

extern "C" int kWS_write(kWS_SOCKET* kws, void* buf, int len, int code) {
    if (!kws || len < 0) return -1;
    // A sink replaces the whole path below, including the state and zero-length checks.
    if (kws->writeSink) return kws->writeSink(kws, buf, len, code);
    if (len == 0 && code != kWS_WRITE_CLOSE && code != kWS_WRITE_PING && code != kWS_WRITE_PONG) {
        kws_log(LOG_WARNING, "Zero length kWS_write attempt.");
        return 0;
    }
    RTS_UI8* payload = (RTS_UI8*)buf;
    int op = code & 0x0F;
    // Goes out unframed, and before the state check, so it does not need an open WebSocket.
    if (op == kWS_WRITE_HTTP) return kWS_send_raw(kws, payload, len);
    if (kws->state != WSI_STATE_OPEN) return -1;
    if (kws->flags & kWS_FLAG_SEND_FAILED) return -1;
    if (op > kWS_WRITE_PONG) {
        kws_log(LOG_WARNING, "kws_write: unknown write operation code.");
        return -1;
    }
    // The status goes directly before buf, whose bytes become the reason; 1002 is written as 3,
    // 234. With closeStatus 0 the body is sent as given, as for the echo in kws_answer_close.
    if (op == kWS_WRITE_CLOSE && kws->closeStatus != 0) {
        RTS_UI32 wire = kWS_wire_close_status(kws->closeStatus);
        payload -= 2;
        payload[0] = (RTS_UI8)(wire >> 8);
        payload[1] = (RTS_UI8)wire;
        len += 2;
    }
    // The top bit marks the last fragment: opcode 1 gives 0x81, or 0x01 with kWS_WRITE_NO_FIN.
    RTS_UI8 first = (RTS_UI8)(s_opcodes[op] | ((code & kWS_WRITE_NO_FIN) ? 0 : 0x80));
    int hdr = kws_put_header(payload, len, first);
    // Control frames leave txInFrame alone, and their result counts the header bytes too, unlike
    // the payload length returned for data frames.
    if (op >= kWS_WRITE_CLOSE) return kWS_send_raw(kws, payload - hdr, len + hdr);
    kws->txInFrame |= 1;
    int r = kWS_send_raw(kws, payload - hdr, len + hdr);
    // Bit 0 of txInFrame stays set here, since the frame was not handed over whole.
    if (r <= 0) {
        kws->flags |= kWS_FLAG_SEND_FAILED;
        return r < 0 ? r : -1;
    }
    kws->txInFrame &= (RTS_UI8)~1;
    return len;
}
