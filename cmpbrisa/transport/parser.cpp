// Receive path and the RFC 6455 frame parser.
#include <string.h>

#include "CmpBrisaImports.h"
#include "kws_internal.h"

extern "C" int kWS_receive(kWS_CONTEXT* context, kWS_SOCKET* kws, unsigned char* buf, int size) {
    (void)context;
    if (!kws) {
        kws_log(LOG_ERROR, "kws is null in function %s", "kWS_receive");
        return -1;
    }
    ISysSocket2* itf = kws_itf(kws->hSocket);
    if (!itf) {
        kws_log(LOG_ERROR, "hSocket invalid in function %s", "kWS_receive");
        return -1;
    }
    RTS_RESULT r = ERR_OK;
    RTS_I32 n = itf->recv(itf->pObject->hOs, buf, size, 0, &r);
    if (n > 0 && r == ERR_OK) return n;
    if ((n <= 0 && r == ERR_OK) || r == ERR_WOULD_BLOCK) return -2;
    kws_log(LOG_ERROR, "Error on reading from skt.(kws:%p,hSocket:%08X,error:%08X)", (void*)kws, kws_hx(kws->hSocket),
            (unsigned)r);
    return -1;
}

static void kws_idle_touch(kWS_SOCKET* kws) {
    if (kws->timeoutReason == kWS_TIMEOUT_IDLE) kWS_set_timeout(kws, kWS_TIMEOUT_IDLE, kWS_IDLE_TIMEOUT_S);
}

// Its request is still being served (also once the connection is closing), or the peer does not take
// its replies: further requests wait.
static bool kws_pause_reading(const kWS_SOCKET* kws) {
    return kws->requestPending || (kws->state == WSI_STATE_OPEN && kws->unsentLen > kWS_READ_PAUSE_UNSENT);
}

// A connection that closes behind its unsent rest reads nothing until its close frame has gone out: a
// failed one nothing more at all (what has arrived is dropped once, when it is killed), one closed by the
// server the peer's frames in order after its close frame.
static bool kws_closing_behind_rest(const kWS_SOCKET* kws) {
    return kws->state == WSI_STATE_FLUSHING_STORED_SEND_BEFORE_CLOSE || kws->state == WSI_STATE_CLOSE_ANSWERED;
}

// While requests wait, the socket is still read between two messages: the peer's control frames (its
// pongs, pings and close) are served, and the next message is held back from its first byte on.
extern "C" int kWS_may_read(const kWS_SOCKET* kws) {
    if (!kws || kws->rxHeldLen || kws_closing_behind_rest(kws)) return 0;
    if (!kws_pause_reading(kws)) return 1;
    return !kws->rxInMessage && (kws->rxState == kWS_RX_HEADER || (kws->rxOpcode & 0x08));
}

static int kws_take_payload(kWS_SOCKET* kws, const RTS_UI8* in, RTS_UI32 avail, RTS_UI32* used);

// Parses bytes; with pause set it stops at the first byte of a message while requests wait.
// -1 on failure, else 0 with *used the bytes parsed.
static int kws_parse(kWS_SOCKET* kws, unsigned char* buf, RTS_UI32 len, bool pause, RTS_UI32* used) {
    RTS_UI32 i = 0;
    while (i < len) {
        int r;
        if (kws->rxState == kWS_RX_PAYLOAD) {
            RTS_UI32 n = 0;
            r = kws_take_payload(kws, buf + i, len - i, &n);
            i += n;
        } else {
            if (pause && kws->rxState == kWS_RX_HEADER && !(buf[i] & 0x08) && !kws->rxInMessage &&
                kws_pause_reading(kws))
                break;
            r = kWS_process_ws_byte(kws, buf[i++]);
        }
        if (r < 0) {
            *used = i;
            return -1;
        }
    }
    *used = i;
    return 0;
}

static int kws_read_frames(kWS_CONTEXT* context, kWS_SOCKET** ppkws, unsigned char* buf, int len) {
    kWS_SOCKET* kws = *ppkws;
    kws_idle_touch(kws);
    RTS_UI32 used = 0;
    if (kws_parse(kws, buf, (RTS_UI32)len, true, &used) < 0) {
        // Nothing more is parsed: the connection ends behind its close frame.
        kws->rxState = kWS_RX_HEADER;
        kws->rxHead = 0;
        kws->rxInMessage = 0;
        RTS_UI32 status = kws->rxCloseStatus ? kws->rxCloseStatus : kWS_CLOSE_PROTOCOL;
        kws->rxCloseStatus = 0;
        kws->closeNoWait = 1;
        kws_log(LOG_DEBUG, "Interpret_incoming_packet has failed.");
        kws_log(LOG_DEBUG, "closing connection at kWS_read failed.");
        kWS_close_and_free_session(context, &kws, status);
        *ppkws = kws;
        return -1;
    }
    if (used < (RTS_UI32)len) {
        // Between two messages rxPayload is free; the rest of one read fits it.
        kws->rxHeldLen = (RTS_UI32)len - used;
        memmove(kws->rxPayload, buf + used, kws->rxHeldLen);
        kws_log(LOG_DEBUG, "Socket %08X: %lu request bytes held while %lu bytes wait unsent.", kws_hx(kws->hSocket),
                (unsigned long)kws->rxHeldLen, (unsigned long)kws->unsentLen);
    }
    return 0;
}

extern "C" int kWS_held_ready(const kWS_SOCKET* kws) {
    return kws && kws->rxHeldLen > 0 && kws->mode == kWS_MODE_WEBSOCKET && !kws_closing_behind_rest(kws) &&
           !kws_pause_reading(kws);
}

extern "C" int kWS_read_held(kWS_CONTEXT* context, kWS_SOCKET** ppkws) {
    kWS_SOCKET* kws = ppkws ? *ppkws : nullptr;
    if (!context || !kws || !kws->rxHeldLen) return 0;
    int n = (int)kws->rxHeldLen;
    kws->rxHeldLen = 0;
    memcpy(context->serviceBuffer, kws->rxPayload, (size_t)n);
    return kWS_read(context, ppkws, context->serviceBuffer, n);
}

extern "C" int kWS_read(kWS_CONTEXT* context, kWS_SOCKET** ppkws, unsigned char* buf, int len) {
    kWS_SOCKET* kws = ppkws ? *ppkws : nullptr;
    if (!kws) return 0;
    switch (kws->state) {
        case WSI_STATE_NEW: {
            kws->flags &= (RTS_UI8)~kWS_FLAG_REQUEST_SEEN;
            char* text = (char*)buf;
            int r = kWS_handshake_request(context, kws, &text, len);
            if (r == 2) {
                *ppkws = nullptr;
                return -1;
            }
            if (r == 1) {
                kws_log(LOG_DEBUG, "closing connection at kWS_read failed.");
                kWS_close_and_free_session(context, &kws, kWS_CLOSE_PROTOCOL);
                *ppkws = kws;
                return -1;
            }
            return 0;
        }
        case WSI_STATE_DEAD:
            kws_log(LOG_ERROR, "%s: Dead socket. %08X", "kWS_read", kws_hx(kws->hSocket));
            return -1;
        case WSI_STATE_OPEN:
        case WSI_STATE_CLOSE_SENT:
            if (kws->mode != kWS_MODE_WEBSOCKET) return 0;
            return kws_read_frames(context, ppkws, buf, len);
        default:
            kws_log(LOG_ERROR, "%s: Unhandled state. %d", "kWS_read", kws->state);
            return 0;
    }
}

extern "C" int kWS_process_ws_packet(kWS_SOCKET* kws, unsigned char* buf, RTS_UI32 len) {
    RTS_UI32 used = 0;
    return kws_parse(kws, buf, len, false, &used);
}

// ---- UTF-8

// The check is a state machine over the bytes: 0 between characters, 1-3 continuation bytes still due,
// 4-7 the second byte after E0, ED, F0 and F4 (which narrow its range), 8 failed. Each byte's row holds
// the next state for every state, six bits apiece, and a state is kept as its bit offset in a row, so a
// step is one shift of a row that does not wait for the state.
enum { kUtf8Failed = 8 * 6 };

static constexpr int kws_utf8_class(int b) {
    return b < 0x80 ? 0 : b < 0x90 ? 1 : b < 0xA0 ? 2 : b < 0xC0 ? 3 : b < 0xC2 ? 4 : b < 0xE0 ? 5
         : b == 0xE0 ? 6 : b == 0xED ? 8 : b < 0xF0 ? 7 : b == 0xF0 ? 9 : b < 0xF4 ? 10 : b == 0xF4 ? 11 : 4;
}

// The next state of a state and a byte class (4: C0, C1 and F5-FF, never in UTF-8).
static constexpr int kws_utf8_next(int state, int cls) {
    switch (state) {
        case 0: {
            const int first[12] = {0, 8, 8, 8, 8, 1, 4, 2, 5, 6, 3, 7};
            return first[cls];
        }
        case 1:
        case 2:
        case 3:
            return cls >= 1 && cls <= 3 ? state - 1 : 8;
        case 4:
            return cls == 3 ? 1 : 8;             // E0 A0-BF: no overlong form
        case 5:
            return cls == 1 || cls == 2 ? 1 : 8;  // ED 80-9F: no surrogate
        case 6:
            return cls == 2 || cls == 3 ? 2 : 8;  // F0 90-BF: no overlong form
        case 7:
            return cls == 1 ? 2 : 8;             // F4 80-8F: nothing above U+10FFFF
        default:
            return 8;
    }
}

struct Utf8Rows {
    RTS_UI64 row[256];
};

static constexpr Utf8Rows kws_utf8_rows() {
    Utf8Rows t{};
    for (int b = 0; b < 256; b++)
        for (int s = 0; s < 9; s++) t.row[b] |= (RTS_UI64)(kws_utf8_next(s, kws_utf8_class(b)) * 6) << (s * 6);
    return t;
}

static constexpr Utf8Rows s_utf8 = kws_utf8_rows();

extern "C" int kWS_utf8_check(RTS_UI8* state, const unsigned char* p, RTS_UI32 n) {
    RTS_UI64 st = *state;
    RTS_UI32 i = 0;
    while (i < n && st != kUtf8Failed) {
        if (st == 0) {
            // ASCII between characters, 32 and then 8 bytes at a time
            const RTS_UI64 high = 0x8080808080808080ull;
            while (n - i >= 32) {
                RTS_UI64 w[4];
                memcpy(w, p + i, 32);
                if ((w[0] | w[1] | w[2] | w[3]) & high) break;
                i += 32;
            }
            while (n - i >= 8) {
                RTS_UI64 w;
                memcpy(&w, p + i, 8);
                if (w & high) break;
                i += 8;
            }
        }
        RTS_UI32 end = n - i >= 8 ? i + 8 : n;
        for (; i < end; i++) st = (s_utf8.row[p[i]] >> st) & 63;
    }
    *state = (RTS_UI8)st;
    return st == kUtf8Failed ? -1 : 0;
}

// ---- What a frame may be: the parser's checks, and the close status of each failure (the checks of the
// length's own bytes, its top bit and 2^32, stand with those bytes).

// Fails the connection: parsing stops, the close frame carries the status, and the connection ends
// behind it (kws_read_frames).
static int kws_fail(kWS_SOCKET* kws, RTS_UI32 status) {
    kws->rxCloseStatus = status;
    return -1;
}

// A frame's first two bytes (lenCode: the 7-bit length). No extension is ever agreed, so no RSV bit
// may be set; opcodes 3-7 and 11-15 are reserved; control frames are whole and at most 125 bytes;
// a continuation continues a message, and a message begins only after the last one ended.
static int kws_check_header(kWS_SOCKET* kws, RTS_UI32 lenCode) {
    if (kws->rxRsv) {
        kws_log(LOG_WARNING, "Frame with RSV bits %X refused: no extension is in use.", (unsigned)kws->rxRsv >> 4);
        return kws_fail(kws, kWS_CLOSE_PROTOCOL);
    }
    switch (kws->rxOpcode) {
        case 0:
            if (kws->rxInMessage) return 0;
            kws_log(LOG_WARNING, "Continuation frame without a message.");
            return kws_fail(kws, kWS_CLOSE_PROTOCOL);
        case 1:
        case 2:
            if (!kws->rxInMessage) return 0;
            kws_log(LOG_WARNING, "New message before the last fragment of the previous one.");
            return kws_fail(kws, kWS_CLOSE_PROTOCOL);
        case 8:
        case 9:
        case 10:
            if (lenCode > 125) {
                kws_log(LOG_WARNING, "Control frame with extended length is illegal.");
                return kws_fail(kws, kWS_CLOSE_PROTOCOL);
            }
            if (!kws->rxFin) {
                kws_log(LOG_WARNING, "Fragmented control frame refused.");
                return kws_fail(kws, kWS_CLOSE_PROTOCOL);
            }
            return 0;
        default:
            kws_log(LOG_WARNING, "Frame with the reserved opcode %X refused.", (unsigned)kws->rxOpcode);
            return kws_fail(kws, kWS_CLOSE_PROTOCOL);
    }
}

// The next bytes of a text message, checked as they come: the connection fails at the first byte that
// cannot begin valid UTF-8, and at a message's end that cuts a character (end).
static int kws_check_text(kWS_SOCKET* kws, const RTS_UI8* p, RTS_UI32 n, bool end) {
    if (kWS_utf8_check(&kws->rxUtf8, p, n) == 0 && (!end || kws->rxUtf8 == 0)) return 0;
    kws_log(LOG_WARNING, "Text message that is not UTF-8 refused.");
    return kws_fail(kws, kWS_CLOSE_NOT_UTF8);
}

// Close codes a peer may send (RFC 6455 7.4).
static bool kws_valid_close_code(RTS_UI32 code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// The peer's close body: 0 when it may be echoed, else the status of the answer (1002 for a status that
// may not be sent, 1007 for a reason that is not UTF-8).
static RTS_UI32 kws_check_close(const RTS_UI8* body, int len) {
    if (len == 0) return 0;
    if (len < 2 || !kws_valid_close_code(((RTS_UI32)body[0] << 8) | body[1])) {
        kws_log(LOG_WARNING, "Close frame with an invalid status (%d bytes) answered with 1002.", len);
        return kWS_CLOSE_PROTOCOL;
    }
    RTS_UI8 st = 0;
    if (kWS_utf8_check(&st, body + 2, (RTS_UI32)len - 2) == 0 && st == 0) return 0;
    kws_log(LOG_WARNING, "Close frame with a reason that is not UTF-8 answered with 1007.");
    return kWS_CLOSE_NOT_UTF8;
}

// A message too long for the component, whichever limit it passed: the frame length, the receive
// buffer or the request layer's limit.
static int kws_refuse_too_big(kWS_SOCKET* kws) { return kws_fail(kws, kWS_CLOSE_TOO_BIG); }

// ---- Control frames

int kws_send_pong(kWS_SOCKET* kws) {
    if (!kws->pongPending) return 0;
    kws->pongPending = 0;
    int r = kWS_write(kws, kws->ping_payload_buf + kWS_FRAME_ROOM, (int)kws->pingPayloadLen, kWS_WRITE_PONG);
    return r < 0 ? -1 : 0;
}

// Keeps the ping's payload for the pong that the writable service sends (one per connection: a later
// ping's takes the place of an earlier one's).
static void kws_keep_pong(kWS_SOCKET* kws) {
    if (kws->ping_payload_buf && kws->pingPayloadLen < (RTS_UI32)kws->rxCtlHead) {
        kws_log(LOG_MEMORY_TRACE, "==>D18:Speicher to deallocate %p.", (void*)kws->ping_payload_buf);
        kws_free(kws->ping_payload_buf);
        kws->ping_payload_buf = nullptr;
    }
    if (!kws->ping_payload_buf) {
        RTS_RESULT r = ERR_OK;
        RTS_UI32 size = (RTS_UI32)kws->rxCtlHead + kWS_FRAME_ROOM;
        kws->ping_payload_buf = (RTS_UI8*)kws_alloc(size, &r);
        if (!kws->ping_payload_buf) {
            kws_log(LOG_ERROR, "Could not allocate %d Bytes for ping_payload_buf.(%ld)", (int)size, (long)r);
            kws->pongPending = 0;
            return;
        }
        kws_log(LOG_MEMORY_TRACE, "==>C7: Speicher allocated %ld to %p.", (long)size, (void*)kws->ping_payload_buf);
    }
    memcpy(kws->ping_payload_buf + kWS_FRAME_ROOM, kws->rxCtl + kWS_FRAME_ROOM, (size_t)kws->rxCtlHead);
    kws->pingPayloadLen = (RTS_UI32)kws->rxCtlHead;
    kws->pongPending = 1;
    kWS_callback_on_writable(kws->protocol ? kws->protocol->context : nullptr, kws);
}

// Every ping is answered at once while the socket takes what is sent; behind unsent bytes the pong of
// the latest ping waits. -1 when the pong could not be written.
static int kws_answer_ping(kWS_SOCKET* kws) {
    kws_log(LOG_INFO, "Received %d byte ping, sending pong.", kws->rxCtlHead);
    if (kws->state != WSI_STATE_OPEN) return 0;
    if (kws->unsentLen) {
        kws_keep_pong(kws);
        return 0;
    }
    if (kws_send_pong(kws) < 0) return -1;
    return kWS_write(kws, kws->rxCtl + kWS_FRAME_ROOM, kws->rxCtlHead, kWS_WRITE_PONG) < 0 ? -1 : 0;
}

// Echoes the peer's close when its body is valid, else answers it with the refusal's status alone.
static void kws_answer_close(kWS_SOCKET* kws) {
    RTS_UI8* body = kws->rxCtl + kWS_FRAME_ROOM;
    int len = kws->rxCtlHead;
    RTS_UI32 refused = kws_check_close(body, len);
    if (refused) {
        body[0] = (RTS_UI8)(refused >> 8);
        body[1] = (RTS_UI8)(refused & 0xFF);
        len = 2;
    }
    int r = kWS_write(kws, body, len, kWS_WRITE_CLOSE);
    if (r < 0) kws_log(LOG_ERROR, "ACK to ACK to CLOSE failed %d.", r);
}

// ---- Frames

// End of a frame, or of a 65,536-byte part of a long one.
static int kws_frame_end(kWS_SOCKET* kws) {
    RTS_UI8* payload = kws->rxPayload + kWS_FRAME_ROOM;
    switch (kws->rxOpcode) {
        case 0:
        case 1:
        case 2: {
            // A fragmented message is delivered once, joined, with its last fragment.
            if (!kws->rxFin) return 0;
            bool whole = kws->rxRemaining == 0;
            if (whole && !(kws->rxFlags & 0x01) && kws_check_text(kws, nullptr, 0, true) < 0) return -1;
            if (whole) kws->rxInMessage = 0;
            int r = 0;
            if (kws->rxHead > 0) {
                // A pong still due goes out before the reply.
                if (kws_send_pong(kws) < 0) return -1;
                payload[kws->rxHead] = 0;
                kWS_SOCKET* local = kws;
                r = kws_protocol_callback(&local, kWS_STATE_RECEIVE, payload, kws->rxHead);
            }
            kws->rxHead = 0;
            return r == kWS_RECEIVE_TOO_BIG ? kws_refuse_too_big(kws) : r;
        }
        case 8:
            if (kws->state == WSI_STATE_CLOSE_SENT) {
                kws_log(LOG_DEBUG, "PARSER: ACK to CLOSE.");
                return -1;
            }
            kws_answer_close(kws);
            kws->state = WSI_STATE_CLOSE_ANSWERED;
            kws_log(LOG_ERROR, "%s.1", "kWS_process_ws_byte");
            return -1;
        case 9:
            return kws_answer_ping(kws);
        case 10: {
            kWS_SOCKET* local = kws;
            kws_protocol_callback(&local, kWS_STATE_PONG, kws->rxCtl + kWS_FRAME_ROOM, 0);
            return 0;
        }
        default:
            return 0;  // refused at its header
    }
}

// The frame's header is in and allowed: where its payload goes.
static void kws_begin_frame(kWS_SOCKET* kws) {
    if (kws->rxOpcode & 0x08) {
        // Control frames may come between the fragments of a message: they have a buffer of their own.
        kws->rxCtlHead = 0;
        return;
    }
    if (kws->rxOpcode == 0) return;
    kws->rxFlags = (RTS_UI8)((kws->rxFlags & ~0x01) | (kws->rxOpcode == 2 ? 0x01 : 0));
    kws->rxInMessage = kws->rxFin ? 0 : 1;
    kws->rxHead = 0;
    kws->rxUtf8 = 0;
}

// Takes payload bytes of the current frame, at most avail of them: unmasked into the frame's buffer and,
// for a text message, checked. *used: the bytes taken. Result as for kWS_process_ws_byte.
static int kws_take_payload(kWS_SOCKET* kws, const RTS_UI8* in, RTS_UI32 avail, RTS_UI32* used) {
    *used = 0;
    bool control = (kws->rxOpcode & 0x08) != 0;
    RTS_UI8* dst;
    RTS_UI32 room = kws->rxRemaining;  // a control frame's: at most 125 bytes, longer ones were refused
    if (control) {
        dst = kws->rxCtl + kWS_FRAME_ROOM + kws->rxCtlHead;
    } else {
        if (kws->rxHead >= kWS_SERVICE_BUFFER_SIZE) {
            // Only a message being joined comes here: a single frame is delivered in parts.
            kws_log(LOG_WARNING, "Fragmented message of more than %d bytes refused.", kWS_SERVICE_BUFFER_SIZE);
            return kws_refuse_too_big(kws);
        }
        dst = kws->rxPayload + kWS_FRAME_ROOM + kws->rxHead;
        RTS_UI32 free = (RTS_UI32)(kWS_SERVICE_BUFFER_SIZE - kws->rxHead);
        if (room > free) room = free;
    }
    RTS_UI32 n = avail < room ? avail : room;
    if (kws->rxFlags & 0x04) {
        memcpy(dst, in, n);  // not masked, or a key of four zero bytes
    } else {
        RTS_UI8 k = kws->rxMaskIndex;
        RTS_UI8 key[8];
        for (int j = 0; j < 8; j++) key[j] = kws->rxMask[(k + j) & 3];
        RTS_UI64 key8;
        memcpy(&key8, key, 8);
        RTS_UI32 j = 0;
        for (; j + 8 <= n; j += 8) {
            RTS_UI64 w;
            memcpy(&w, in + j, 8);
            w ^= key8;
            memcpy(dst + j, &w, 8);
        }
        for (; j < n; j++) dst[j] = in[j] ^ key[j & 3];
        kws->rxMaskIndex = (RTS_UI8)((k + n) & 3);
    }
    *used = n;
    kws->rxRemaining -= n;
    if (control) {
        kws->rxCtlHead += (RTS_I32)n;
    } else {
        kws->rxHead += (RTS_I32)n;
        if (!(kws->rxFlags & 0x01) && kws_check_text(kws, dst, n, false) < 0) return -1;
    }
    if (kws->rxRemaining == 0) {
        kws->rxState = kWS_RX_HEADER;
        return kws_frame_end(kws);
    }
    if (!control && !kws->rxInMessage && kws->rxHead >= kWS_SERVICE_BUFFER_SIZE) return kws_frame_end(kws);
    return 0;
}

// A 64-bit length of 2^32 or more.
static int kws_too_long(kWS_SOCKET* kws) {
    kws_log(LOG_WARNING, "Frame length of 2^32 bytes or more refused.");
    return kws_refuse_too_big(kws);
}

// After the last length byte (or the mask): where the frame goes next.
static int kws_after_length(kWS_SOCKET* kws) {
    if (kws->rxFlags & 0x02) {
        kws->rxState = kWS_RX_MASK_1;
        return 0;
    }
    if (kws->rxRemaining == 0) {
        kws->rxState = kWS_RX_HEADER;
        return kws_frame_end(kws);
    }
    kws->rxState = kWS_RX_PAYLOAD;
    return 0;
}

extern "C" int kWS_process_ws_byte(kWS_SOCKET* kws, unsigned char c) {
    switch (kws->rxState) {
        case kWS_RX_HEADER:
            kws->rxFlags |= 0x04;
            kws->rxFin = (RTS_UI8)(c >> 7);
            kws->rxRsv = (RTS_UI8)(c & 0x70);
            kws->rxOpcode = c & 0x0F;
            kws->rxState = kWS_RX_LENGTH;
            return 0;
        case kWS_RX_LENGTH: {
            kws->rxFlags = (RTS_UI8)((kws->rxFlags & ~0x02) | ((c & 0x80) ? 0x02 : 0));
            RTS_UI32 l = c & 0x7F;
            if (kws_check_header(kws, l) < 0) return -1;
            kws_begin_frame(kws);
            if (l >= 126) {
                kws->rxState = l == 126 ? kWS_RX_LEN16_HIGH : kWS_RX_LEN64_1;
                return 0;
            }
            kws->rxRemaining = l;
            return kws_after_length(kws);
        }
        case kWS_RX_LEN16_HIGH:
            kws->rxRemaining = (RTS_UI32)c << 8;
            kws->rxState = kWS_RX_LEN16_LOW;
            return 0;
        case kWS_RX_LEN16_LOW:
            kws->rxRemaining |= c;
            return kws_after_length(kws);
        case kWS_RX_LEN64_1:
            if (c & 0x80) {
                kws_log(LOG_WARNING, "b63 of length must be zero.");
                return kws_fail(kws, kWS_CLOSE_PROTOCOL);
            }
            kws->rxRemaining = 0;
            kws->rxState++;
            if (c != 0) return kws_too_long(kws);
            return 0;
        case kWS_RX_LEN64_1 + 1:
        case kWS_RX_LEN64_1 + 2:
        case kWS_RX_LEN64_1 + 3:
            kws->rxState++;
            if (c != 0) return kws_too_long(kws);
            return 0;
        case kWS_RX_LEN64_1 + 4:
        case kWS_RX_LEN64_1 + 5:
        case kWS_RX_LEN64_1 + 6:
            kws->rxRemaining |= (RTS_UI32)c << (8 * (kWS_RX_LEN64_8 - kws->rxState));
            kws->rxState++;
            return 0;
        case kWS_RX_LEN64_8:
            kws->rxRemaining |= c;
            return kws_after_length(kws);
        case kWS_RX_MASK_1:
        case kWS_RX_MASK_1 + 1:
        case kWS_RX_MASK_1 + 2:
        case kWS_RX_MASK_4:
            kws->rxMask[kws->rxState - kWS_RX_MASK_1] = c;
            if (c) kws->rxFlags &= (RTS_UI8)~0x04;
            if (kws->rxState < kWS_RX_MASK_4) {
                kws->rxState++;
                return 0;
            }
            kws->rxMaskIndex = 0;
            if (kws->rxRemaining == 0) {
                kws->rxState = kWS_RX_HEADER;
                return kws_frame_end(kws);
            }
            kws->rxState = kWS_RX_PAYLOAD;
            return 0;
        case kWS_RX_PAYLOAD: {
            RTS_UI32 used = 0;
            return kws_take_payload(kws, &c, 1, &used);
        }
        default:
            kws->rxState = kWS_RX_HEADER;
            return -1;
    }
}
