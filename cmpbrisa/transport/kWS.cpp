// Close handshake and time-outs.
#include <string.h>

#include "CmpBrisaImports.h"
#include "kws_internal.h"

void OPCUAUpgradeFailed(kWS_SOCKET* kws);

// Statuses that RFC 6455 does not allow in a close frame are sent as valid codes of the same meaning:
//   1005 (peer stayed silent)            -> 1001 going away
//   10000 (OPC UA server connection lost) -> 1011 internal error
//   anything else outside 1000-1003, 1007-1014 and 3000-4999 -> 1011
extern "C" RTS_UI32 kWS_wire_close_status(RTS_UI32 status) {
    if (status == kWS_CLOSE_SILENT) return 1001;
    if (status == kWS_CLOSE_OPCUA_LOST) return 1011;
    if ((status >= 1000 && status <= 1003) || (status >= 1007 && status <= 1014) || (status >= 3000 && status <= 4999))
        return status;
    return 1011;
}

// What a failed connection's peer sent behind the fault and is already here is read and dropped (a
// bounded amount), so that the socket's close ends the connection in order behind our close frame:
// unread bytes would make it a reset, which may lose that frame.
static void kws_drop_unread(kWS_SOCKET* kws) {
    ISysSocket2* itf = kws_itf(kws->hSocket);
    if (!itf) return;
    RTS_UI8 buf[4096];
    for (int k = 0; k < 64; k++) {
        RTS_RESULT r = ERR_OK;
        RTS_I32 n = itf->recv(itf->pObject->hOs, buf, (RTS_I32)sizeof(buf), 0, &r);
        if (n <= 0 || r != ERR_OK) return;
    }
}

static void kws_kill(kWS_CONTEXT* context, kWS_SOCKET** ppkws, kWS_SOCKET* kws, RTS_I32 oldState) {
    kws_log(LOG_DEBUG, "close: just_kill_connection. (kws:%p, hSocket:%08X)", (void*)kws, kws_hx(kws->hSocket));
    if (context) kws_remove_socket(context, kws);
    kws->state = WSI_STATE_DEAD;
    // Buffers are released whatever the mode, so nothing leaks from a half-open connection.
    if (kws->unsentBuf) {
        kws_log(LOG_MEMORY_TRACE, "==>D13:Speicher to deallocate %p.", (void*)kws->unsentBuf);
        kws_free(kws->unsentBuf);
    }
    kws->unsentBuf = nullptr;
    kws->unsentLen = 0;
    kws->unsentSize = 0;
    kws->unsentOffset = 0;
    if (kws->ping_payload_buf) {
        kws_log(LOG_MEMORY_TRACE, "==>D14:Speicher to deallocate %p.", (void*)kws->ping_payload_buf);
        kws_free(kws->ping_payload_buf);
    }
    kws->ping_payload_buf = nullptr;
    kws->pingPayloadLen = 0;
    kws->pongPending = 0;
    bool opened = oldState == WSI_STATE_OPEN || oldState == WSI_STATE_CLOSE_ANSWERED || oldState == WSI_STATE_CLOSE_SENT ||
                  oldState == WSI_STATE_FLUSHING_STORED_SEND_BEFORE_CLOSE;
    if (kws->protocol && kws->protocol->callback && opened) {
        kws_log(LOG_DEBUG, "callback kWS_STATE_CLOSED.");
        kWS_SOCKET* local = kws;
        kws->protocol->callback(kws->protocol->context, &local, kWS_STATE_CLOSED, &kws->sessionData, nullptr, 0);
    } else {
        kws_log(LOG_DEBUG, "not calling back closed., kws:%p, socket:%08X", (void*)kws, kws_hx(kws->hSocket));
        // An upgrade that failed after its OPC UA client was connected: that client goes too.
        if (kws->opcuaRequest) OPCUAUpgradeFailed(kws);
    }
    if (kws->closeNoWait) kws_drop_unread(kws);
    ISysSocket2* itf = kws_itf(kws->hSocket);
    if (itf) {
        kws_log(LOG_ERROR, "going to shutdown the socket %0X.", kws_hx(kws->hSocket));
        RTS_RESULT r = itf->shutdown(itf->pObject->hOs, SOCKET_SHUT_RDWR);
        if (r != ERR_OK)
            kws_log(LOG_ERROR, "ERROR shutdowning the socket %08X. ErrorCode: (%ld).", kws_hx(kws->hSocket), (long)r);
        r = SocketClose(kws->hSocket);
        if (r != ERR_OK)
            kws_log(LOG_DEBUG, "Error closing the socket %08X. ErrorCode: (%ld).", kws_hx(kws->hSocket), (long)r);
    }
    kws->hSocket = RTS_INVALID_HANDLE;
    memset(kws->hdrHost, 0, kWS_HEADER_BLOCK_SIZE);
    MemFreeWSSocket(kws);
    *ppkws = nullptr;
}

// The connection ends once its unsent rest has gone out; then a close frame of closeStatus (0: none)
// follows, unless the connection was failed.
static void kws_flush_before_close(kWS_SOCKET* kws, RTS_I32 closeStatus) {
    kws_log(LOG_DEBUG, "kws %p entering WSI_STATE_FLUSHING_STORED_SEND_BEFORE_CLOSE.", (void*)kws);
    kws->flushCloseStatus = closeStatus;
    kws->state = WSI_STATE_FLUSHING_STORED_SEND_BEFORE_CLOSE;
    // A reader that never takes the rest must not hold the slot for ever.
    kWS_set_timeout(kws, kWS_TIMEOUT_FLUSH, kWS_FLUSH_TIMEOUT_S);
}

// Sends our close frame on an open connection; true when the record stays: the answer is awaited, or,
// on a failed connection, which ends behind its close frame, that frame is still going out.
static bool kws_send_close(kWS_SOCKET* kws, RTS_I32 status) {
    kws->closeStatus = (RTS_UI32)status;
    kws_log(LOG_DEBUG, "sending close indication ...");
    RTS_UI8 buf[20 + 4];
    memset(buf, 0, sizeof(buf));
    if (kWS_write(kws, buf + 20, 0, kWS_WRITE_CLOSE) < 0) {
        kws_log(LOG_INFO, "close: sending close indication failed, kill the connection.");
        return false;
    }
    if (kws->closeNoWait) {
        if (!kws->unsentLen) return false;
        kws_flush_before_close(kws, kWS_CLOSE_NONE);
        return true;
    }
    kws->state = WSI_STATE_CLOSE_SENT;
    kWS_set_timeout(kws, kWS_TIMEOUT_CLOSE_ACK, kWS_CLOSE_ACK_TIMEOUT_S);
    kws_log(LOG_DEBUG, "close indication sent, wait for ack.");
    return true;
}

extern "C" void kWS_close_and_free_session(kWS_CONTEXT* context, kWS_SOCKET** ppkws, RTS_I32 status) {
    if (!ppkws || !*ppkws) return;
    kWS_SOCKET* kws = *ppkws;
    RTS_I32 oldState = kws->state;
    if ((kws->flags & kWS_FLAG_SEND_FAILED) || status == kWS_CLOSE_KILL) {
        if (oldState != WSI_STATE_DEAD) kws_kill(context, ppkws, kws, oldState);
        return;
    }
    switch (oldState) {
        case WSI_STATE_CLOSE_SENT:
            kws_kill(context, ppkws, kws, oldState);
            return;
        case WSI_STATE_FLUSHING_STORED_SEND_BEFORE_CLOSE:
            if (kws->unsentLen) {
                kWS_callback_on_writable(context, kws);
                return;
            }
            kws_log(LOG_DEBUG, "kws %p completed WSI_STATE_FLUSHING_STORED_SEND_BEFORE_CLOSE.", (void*)kws);
            if (kws->flushCloseStatus != kWS_CLOSE_NONE) {
                // The close frame that waited for the rest goes out now.
                RTS_I32 kept = kws->flushCloseStatus;
                kws->flushCloseStatus = kWS_CLOSE_NONE;
                kws->state = WSI_STATE_OPEN;
                if (kws_send_close(kws, kept)) return;
            }
            kws_kill(context, ppkws, kws, oldState);
            return;
        case WSI_STATE_DEAD:
            return;
        default:
            break;
    }
    if (kws->unsentLen) {
        // An open connection still owes the peer its close frame behind the rest.
        kws_flush_before_close(kws, oldState == WSI_STATE_OPEN ? status : kWS_CLOSE_NONE);
        return;
    }
    if (oldState == WSI_STATE_OPEN && status != kWS_CLOSE_NONE && kws_send_close(kws, status)) return;
    kws->closeStatus = (RTS_UI32)status;
    kws_kill(context, ppkws, kws, oldState);
}

extern "C" void kWS_set_timeout(kWS_SOCKET* kws, int reason, int seconds) {
    if (!kws) return;
    kws->timeoutDeadlineMs = kws_now_ms() + (RTS_UI32)seconds * 1000u;
    kws->timeoutReason = reason;
}

// An open connection whose unsent rest did not move on for the whole span of the keep-alive
// (PingTime + (PingRetry + 1) x PingInterval, PingRetry 0 counting as 1): its pings cannot reach the
// peer behind the rest, so it is ended here. PingTime 0 turns this off with the keep-alive.
static bool kws_rest_stalled(const kWS_CONTEXT* context, const kWS_SOCKET* kws, RTS_UI32 now) {
    if (!context || !kws->unsentLen || kws->state != WSI_STATE_OPEN || kws->mode != kWS_MODE_WEBSOCKET) return false;
    const kWS_SERVER_SETTINGS& st = context->settings;
    if (st.PingTime <= 0) return false;
    RTS_UI32 retries = st.PingRetry > 1 ? (RTS_UI32)st.PingRetry : 1;
    RTS_UI32 interval = st.PingInterval > 0 ? (RTS_UI32)st.PingInterval : 0;
    RTS_UI32 span = (RTS_UI32)st.PingTime + (retries + 1) * interval;
    return MsPassed(kws->unsentMovedMs, now, span + 1);
}

extern "C" int kWS_service_timeout_check(kWS_CONTEXT* context, kWS_SOCKET** ppkws, RTS_UI32 now) {
    kWS_SOCKET* kws = ppkws ? *ppkws : nullptr;
    if (!kws) return 1;
    if (kws_rest_stalled(context, kws, now)) {
        kws_log(LOG_INFO, "Connection stalled: Socket: %08X, %lu bytes unsent since %lu, Current: %lu.",
                kws_hx(kws->hSocket), (unsigned long)kws->unsentLen, (unsigned long)kws->unsentMovedMs,
                (unsigned long)now);
        kWS_close_and_free_session(context, &kws, kWS_CLOSE_KILL);
        *ppkws = kws;
        return 1;
    }
    if (kws->timeoutReason == kWS_TIMEOUT_NONE) return 0;
    if (!MsReached(kws->timeoutDeadlineMs + 1, now)) return 0;  // once the deadline has passed
    kws_log(LOG_INFO, "TIMEDOUT WAITING on %d (sec: %ld, Limit: %ld) Socket: %08X.", kws->timeoutReason, (long)now,
            (long)kws->timeoutDeadlineMs, kws_hx(kws->hSocket));
    int reason = kws->timeoutReason;
    kws->timeoutReason = kWS_TIMEOUT_NONE;
    // An idle "http-only" connection is closed with a close frame; every other time-out ends it at once.
    RTS_I32 status = (reason == kWS_TIMEOUT_IDLE) ? 1001 : kWS_CLOSE_NONE;
    if (reason == kWS_TIMEOUT_FLUSH) kws->flags |= kWS_FLAG_SEND_FAILED;
    kWS_close_and_free_session(context, &kws, status);
    *ppkws = kws;
    return kws ? 0 : 1;
}
