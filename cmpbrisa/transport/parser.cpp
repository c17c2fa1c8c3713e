// Receive path and the RFC 6455 frame parser.
#include <string.h>

#include "CmpBrisaImports.h"
#include "kws_internal.h"

#define kWS_PING_MAX_PAYLOAD 125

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

// Parses bytes; with pause set it stops behind a delivered message while replies wait unsent.
// -1 on failure, else 0 with *used the bytes parsed.
static int kws_parse(kWS_SOCKET* kws, unsigned char* buf, RTS_UI32 len, bool pause, RTS_UI32* used) {
    kws->rxDelivered = 0;
    for (RTS_UI32 i = 0; i < len; i++) {
        if (kWS_process_ws_byte(kws, buf[i]) < 0) {
            *used = i + 1;
            return -1;
        }
        if (!kws->rxDelivered) continue;
        kws->rxDelivered = 0;
        if (pause && kws->rxHead == 0 && kws_pause_reading(kws)) {
            *used = i + 1;
            return 0;
        }
    }
    *used = len;
    return 0;
}

static int kws_read_frames(kWS_CONTEXT* context, kWS_SOCKET** ppkws, unsigned char* buf, int len) {
    kWS_SOCKET* kws = *ppkws;
    kws_idle_touch(kws);
    RTS_UI32 used = 0;
    if (kws_parse(kws, buf, (RTS_UI32)len, true, &used) < 0) {
        // The rest of a broken frame is dropped: the peer's next frame (its close answer) starts afresh.
        kws->rxState = kWS_RX_HEADER;
        kws->rxHead = 0;
        kws->rxInMessage = 0;
        RTS_UI32 status = kws->rxCloseStatus ? kws->rxCloseStatus : kWS_CLOSE_PROTOCOL;
        kws->rxCloseStatus = 0;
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
    return kws && kws->rxHeldLen > 0 && kws->mode == kWS_MODE_WEBSOCKET && !kws_pause_reading(kws);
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

static void kws_keep_ping(kWS_SOCKET* kws) {
    kws_log(LOG_INFO, "Received %d byte ping, sending pong.", kws->rxCtlHead);
    if (kws->pongPending) {
        kws_log(LOG_DEBUG, "PARSER: DROP PING since one pending.");
        return;
    }
    if (kws->rxCtlHead > kWS_PING_MAX_PAYLOAD) {
        kws_log(LOG_DEBUG, "PARSER: DROP PING payload too large.");
        return;
    }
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
            return;
        }
        kws_log(LOG_MEMORY_TRACE, "==>C7: Speicher allocated %ld to %p.", (long)size, (void*)kws->ping_payload_buf);
    }
    memcpy(kws->ping_payload_buf + kWS_FRAME_ROOM, kws->rxCtl + kWS_FRAME_ROOM, (size_t)kws->rxCtlHead);
    kws->pingPayloadLen = (RTS_UI32)kws->rxCtlHead;
    kws->pongPending = 1;
    kWS_callback_on_writable(kws->protocol ? kws->protocol->context : nullptr, kws);
}

// Close codes a peer may send (RFC 6455 7.4).
static bool kws_valid_close_code(RTS_UI32 code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Echoes the peer's close when its body is valid, else answers it with a protocol error.
static void kws_answer_close(kWS_SOCKET* kws) {
    RTS_UI8* body = kws->rxCtl + kWS_FRAME_ROOM;
    int len = kws->rxCtlHead;
    bool valid = len == 0 || (len >= 2 && kws_valid_close_code(((RTS_UI32)body[0] << 8) | body[1]));
    if (!valid) {
        kws_log(LOG_WARNING, "Close frame with an invalid status (%d bytes) answered with 1002.", len);
        body[0] = (RTS_UI8)(kWS_CLOSE_PROTOCOL >> 8);
        body[1] = (RTS_UI8)(kWS_CLOSE_PROTOCOL & 0xFF);
        len = 2;
    }
    int r = kWS_write(kws, body, len, kWS_WRITE_CLOSE);
    if (r < 0) kws_log(LOG_ERROR, "ACK to ACK to CLOSE failed %d.", r);
}

// Fails the connection of a message too long for the component, whichever limit it passed:
// the frame length, the receive buffer or the request layer's limit. Its close status is 1009.
static int kws_refuse_too_big(kWS_SOCKET* kws) {
    kws->rxCloseStatus = kWS_CLOSE_TOO_BIG;
    return -1;
}

// End of a frame, or of a 65,536-byte part of a long one.
static int kws_frame_end(kWS_SOCKET* kws) {
    RTS_UI8* payload = kws->rxPayload + kWS_FRAME_ROOM;
    switch (kws->rxOpcode) {
        case 0:
        case 1:
        case 2: {
            int r = 0;
            // A fragmented message is delivered once, joined, with its last fragment.
            if (!kws->rxFin) return 0;
            kws->rxInMessage = 0;
            if (kws->rxHead > 0) {
                payload[kws->rxHead] = 0;
                kWS_SOCKET* local = kws;
                r = kws_protocol_callback(&local, kWS_STATE_RECEIVE, payload, kws->rxHead);
                kws->rxDelivered = 1;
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
            kws_keep_ping(kws);
            kws->rxCtlHead = 0;
            return 0;
        case 10: {
            kws->rxCtlHead = 0;
            kWS_SOCKET* local = kws;
            kws_protocol_callback(&local, kWS_STATE_PONG, kws->rxCtl + kWS_FRAME_ROOM, 0);
            return 0;
        }
        default:
            kws_log(LOG_DEBUG, "PARSER: passing opc %x up to exts.", (unsigned)kws->rxOpcode);
            if (kws->rxOpcode & 0x08)
                kws->rxCtlHead = 0;
            else
                kws->rxHead = 0;
            return 0;
    }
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
            if (kws->rxOpcode == 1 || kws->rxOpcode == 2)
                kws->rxFlags = (RTS_UI8)((kws->rxFlags & ~0x01) | (kws->rxOpcode == 2 ? 0x01 : 0));
            kws->rxState = kWS_RX_LENGTH;
            if (kws->rxOpcode & 0x08) {
                // Control frames may come between the fragments of a message: they have a buffer of their own.
                kws->rxCtlHead = 0;
                return 0;
            }
            if (kws->rxOpcode == 0) {
                if (!kws->rxInMessage) {
                    kws_log(LOG_WARNING, "Continuation frame without a message.");
                    return -1;
                }
                return 0;
            }
            if (kws->rxInMessage) {
                kws_log(LOG_WARNING, "New message before the last fragment of the previous one.");
                return -1;
            }
            if ((kws->rxOpcode == 1 || kws->rxOpcode == 2) && !kws->rxFin) kws->rxInMessage = 1;
            kws->rxHead = 0;
            return 0;
        case kWS_RX_LENGTH: {
            kws->rxFlags = (RTS_UI8)((kws->rxFlags & ~0x02) | ((c & 0x80) ? 0x02 : 0));
            RTS_UI32 l = c & 0x7F;
            if (l >= 126) {
                if (kws->rxOpcode & 0x08) {
                    kws_log(LOG_WARNING, "Control frame with extended length is illegal.");
                    return -1;
                }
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
                return -1;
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
            RTS_UI8 b = c;
            if (!(kws->rxFlags & 0x04)) b ^= kws->rxMask[(kws->rxMaskIndex++) & 3];
            if (kws->rxOpcode & 0x08) {
                // At most 125 bytes: longer control frames were refused at their length.
                kws->rxCtl[kWS_FRAME_ROOM + kws->rxCtlHead++] = b;
            } else {
                if (kws->rxInMessage && kws->rxHead >= kWS_SERVICE_BUFFER_SIZE) {
                    kws_log(LOG_WARNING, "Fragmented message of more than %d bytes refused.", kWS_SERVICE_BUFFER_SIZE);
                    return kws_refuse_too_big(kws);
                }
                kws->rxPayload[kWS_FRAME_ROOM + kws->rxHead++] = b;
            }
            if (--kws->rxRemaining == 0) {
                kws->rxState = kWS_RX_HEADER;
                return kws_frame_end(kws);
            }
            if (!kws->rxInMessage && kws->rxHead >= kWS_SERVICE_BUFFER_SIZE) return kws_frame_end(kws);
            return 0;
        }
        default:
            kws->rxState = kWS_RX_HEADER;
            return -1;
    }
}
