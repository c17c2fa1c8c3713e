// The round-robin service loop.
#include <string.h>

#include "CmpBrisaImports.h"
#include "kws_internal.h"

// Serves the sockets of a context from repeated kWS_service calls. Each call first runs pending
// upgrades and requested writable callbacks, then asks the sockets one after another with select
// and hands the chosen one to kWS_service_poll. That function sweeps timeouts, gives the listener
// a turn and dispatches by mode to the HTTP or WebSocket handler; a negative result from a handler
// makes it close the session. iConnection is the index at which the next scan starts, so a busy
// socket does not starve those behind it.
RTS_I32 iConnection = 0;
// Number of the current kWS_service call (never 0, the value of a fresh record).
static RTS_UI32 s_serviceCycle = 0;

extern "C" RTS_UI32 kWS_service_number(void) {
    return s_serviceCycle ? s_serviceCycle : 1;
}

static void kws_fd_zero(SOCKET_FD_SET* s) {
    if (pfSysSockFdZero)
        pfSysSockFdZero(s);
    else
        memset(s, 0, sizeof(*s));
}

extern "C" int kws_calllback_as_writeable(kWS_CONTEXT* context, kWS_SOCKET** ppkws) {
    (void)context;
    if (!ppkws || !*ppkws) return 0;
    return kws_protocol_callback(ppkws, kWS_STATE_WRITABLE, nullptr, 0);
}

// Uses a writable socket for one thing per call, in this order: the unsent rest, the close that
// waited for that rest, a pending pong, then the protocol's writable callback. A non-zero result
// makes kws_serve_websocket ask for a close.
extern "C" int kWS_handle_POLLOUT_event(kWS_CONTEXT* context, kWS_SOCKET** ppkws, kWS_POLLFD* pollFd) {
    kWS_SOCKET* kws = ppkws ? *ppkws : nullptr;
    if (!kws) return -1;
    if (kws->unsentLen) {
        int r = kWS_send_raw(kws, kws->unsentBuf + kws->unsentOffset, (int)kws->unsentLen);
        if (r == -1 || r == -2) {
            kws_log(LOG_INFO, "kWS_handle_POLLOUT_event signalling to close.(%ld, %ld, %lu, %ld)", (long)r, -2L,
                    (unsigned long)r, -2L);
            return -1;
        }
        return 0;
    }
    // Reached with no unsent bytes left, so the stored data is out and the session can close.
    if (kws->state == WSI_STATE_FLUSHING_STORED_SEND_BEFORE_CLOSE) {
        kws_log(LOG_INFO, "Socket %x signalling to close in POLLOUT handler.", kws_hx((RTS_HANDLE)kws));
        return -1;
    }
    if (kws->state == WSI_STATE_OPEN && kws->pongPending) return kws_send_pong(kws);
    // One writable callback per connection and service: a socket found writable again by the scan
    // only gets its rest or pong.
    if (kws->writableCycle == s_serviceCycle) return 0;
    kws->writableCycle = s_serviceCycle;
    // POLLOUT is withdrawn before the callback runs, so a request made inside the callback
    // survives for the next service.
    if (pollFd && kWS_change_poll(kws, POLLOUT, 0)) {
        kws_log(LOG_INFO, "Failled at set pPoll.");
        return 1;
    }
    return kws_calllback_as_writeable(context, ppkws);
}

// Asks the listener with a zero timeout, so it does not wait. Returns the ready count, or 0 for a
// timeout, an error or an entry whose events are not exactly POLLIN.
extern "C" int kWS_poll_listen(kWS_POLLFD* pollFd) {
    if (pollFd->events != POLLIN) {
        kws_log(LOG_WARNING, "kWS_poll_listen, socket %ld. (%ld!=%ld)", (long)pollFd->events, (long)pollFd->events, 1L);
        return 0;
    }
    ISysSocket2* itf = kws_itf(pollFd->fd);
    if (!itf) return 0;
    RTS_HANDLE os = itf->pObject->hOs;
    SOCKET_FD_SET rd;
    kws_fd_zero(&rd);
    RTS_RESULT r = itf->fdAdd(os, &rd);
    if (r != ERR_OK) kws_log(LOG_ERROR, "SysSock2FdInit(%08X) failed (%ld).", kws_hx(pollFd->fd), (long)r);
    SOCKET_TIMEOUT tv = {0, 0};
    RTS_I32 ready = 0;
    r = itf->select(os, SOCKET_FD_SETSIZE, &rd, nullptr, nullptr, &tv, &ready);
    if (r != ERR_OK && r != ERR_TIMEOUT) {
        kws_log(LOG_ERROR, "SysSock2Select(%08X) failed (%ld).", kws_hx(pollFd->fd), (long)r);
        return 0;
    }
    return r == ERR_OK ? ready : 0;
}

static void kws_sweep(kWS_CONTEXT* context, RTS_UI32 now) {
    for (int i = 0; i < context->iCountOfSockets; i++) {
        kWS_SOCKET* kws = kWS_fromHandle(context, context->pollFds[i].fd);
        if (!kws || kws->mode == kWS_MODE_LISTENER) continue;
        kWS_service_timeout_check(context, &kws, now);
    }
}

// Adapts how often the listener is asked. With listenHits at 0 it waits until
// servicesSinceListenPoll reaches listenPollEvery; with hits it asks on each call, and up to twice
// once they exceed 5. For example, one successful poll raises hits from 0 to 1, the next call asks
// again, and an empty answer brings hits back to 0 and the slow rhythm.
static void kws_listener_polls(kWS_CONTEXT* context, int listenPos) {
    context->servicesSinceListenPoll++;
    if (context->listenHits == 0 && context->servicesSinceListenPoll != context->listenPollEvery) return;
    context->servicesSinceListenPoll = 0;
    int n = context->listenHits > 5 ? 2 : 1;
    for (int k = 0; k < n; k++) {
        if (listenPos < 0 || listenPos >= context->iCountOfSockets) return;
        kWS_POLLFD* lp = &context->pollFds[listenPos];
        if (kWS_poll_listen(lp) <= 0) {
            if (context->listenHits) context->listenHits--;
            return;
        }
        lp->revents = POLLIN;
        // This re-enters kWS_service_poll, but with the listener's own entry, for which the
        // listener turn is skipped, so the recursion ends there.
        kWS_service_poll(context, lp);
        context->listenHits++;
    }
}

// Returns -1 when the caller must close the session. Writing comes first, then held requests, then
// new bytes; serving a held request ends the call, so the socket is not read in the same turn.
static int kws_serve_websocket(kWS_CONTEXT* context, kWS_SOCKET** ppkws, kWS_POLLFD* pollFd) {
    kWS_SOCKET* kws = *ppkws;
    // A close frame kept as a rest still has to go out while its answer is awaited.
    bool closeRest = kws->state == WSI_STATE_CLOSE_SENT && kws->unsentLen;
    if ((pollFd->revents & POLLOUT) &&
        (kws->state == WSI_STATE_OPEN || kws->state == WSI_STATE_FLUSHING_STORED_SEND_BEFORE_CLOSE || closeRest)) {
        int r = kWS_handle_POLLOUT_event(context, ppkws, pollFd);
        if (r != 0 || !*ppkws) {
            kws_log(LOG_INFO, "kWS_service_poll: closing.");
            return -1;
        }
        kws = *ppkws;
    }
    // Requests held back behind unsent replies come before anything new from the socket.
    if (kWS_held_ready(kws)) {
        kWS_read_held(context, ppkws);
        return 0;
    }
    // Back-pressure: while a peer does not read its replies, or its request is in flight, only its
    // control frames are read.
    if ((pollFd->revents & POLLIN) && kWS_may_read(kws)) {
        int n = kWS_receive(context, kws, context->serviceBuffer, kWS_SERVICE_BUFFER_SIZE);
        if (n == -1) {
            kws_log(LOG_INFO, "Closing when error.");
            return -1;
        }
        // -2 is no failure: the connection stays open and is served again later.
        if (n == -2) {
            kws_log(LOG_INFO, "Receive more service.");
            return 0;
        }
        kWS_read(context, ppkws, context->serviceBuffer, n);
    }
    return 0;
}

// A null pollFd means that no socket is to be served and only the timeout sweep is wanted. Records
// are looked up again by handle after the sweep and after the listener's turn, since pointers and
// poll positions may not survive either.
extern "C" int kWS_service_poll(kWS_CONTEXT* context, kWS_POLLFD* pollFd) {
    if (!context) {
        kws_log(LOG_WARNING, "%s; pContext is null", "kWS_service_poll");
        return 0;
    }
    int listenPos = -1;
    if (context->hListenSocket != 0) {
        kWS_SOCKET* lis = kWS_fromHandle(context, context->hListenSocket);
        if (!lis) return 0;
        listenPos = lis->pollPos;
    }
    RTS_HANDLE servedFd = pollFd ? pollFd->fd : 0;
    RTS_UI32 now = kws_now_ms();
    if (MsPassed(context->lastSweepMs, now, 1)) {  // the clock has moved
        context->lastSweepMs = now;
        kws_sweep(context, now);
        // The sweep may have closed the very connection the caller picked; its event is dropped
        // then.
        if (pollFd && !kWS_fromHandle(context, servedFd)) {
            pollFd->revents = 0;
            return 0;
        }
        // The served entry may have moved; the listener too.
        if (context->hListenSocket != 0) {
            kWS_SOCKET* lis = kWS_fromHandle(context, context->hListenSocket);
            listenPos = lis ? lis->pollPos : -1;
        }
    }
    if (!pollFd) return 0;
    kWS_SOCKET* kws = kWS_fromHandle(context, pollFd->fd);
    if (!kws) return 0;
    // Work on the record's own entry: it may have moved since the caller picked it.
    RTS_UI16 revents = pollFd->revents;
    pollFd->revents = 0;
    kWS_POLLFD* entry = &context->pollFds[kws->pollPos];
    entry->revents = revents;
    if (listenPos >= 0 && entry->fd != context->hListenSocket) {
        kws_listener_polls(context, listenPos);
        kws = kWS_fromHandle(context, servedFd);
        if (!kws) return 0;
        entry = &context->pollFds[kws->pollPos];
        entry->revents = revents;
    }
    int result = 0;
    int close = 0;
    switch (kws->mode) {
        case kWS_MODE_HTTP:
        case kWS_MODE_LISTENER: {
            int r = kWS_server_socket_service(context, &kws, entry);
            if (r < 0 || !kws) close = 1;
            result = r;
            break;
        }
        case kWS_MODE_WEBSOCKET:
            if (kws_serve_websocket(context, &kws, entry) < 0) close = 1;
            break;
        default:
            break;
    }
    if (close) {
        kws_log(LOG_DEBUG, "Close and handled.");
        kWS_close_and_free_session(context, &kws, kWS_CLOSE_NONE);
        result = 1;
    }
    if (kws && kws->pollPos >= 0) context->pollFds[kws->pollPos].revents = 0;
    return result;
}

// One call serves at most one socket found by its scan, after the writable requests. Returns 1 for
// a null context, -1 when a select fails, 0 when nothing was ready, and otherwise mostly what
// kWS_service_poll returns.
extern "C" int kWS_service(kWS_CONTEXT* context, int timeoutMs) {
    if (!context) return 1;
    if (++s_serviceCycle == 0) s_serviceCycle = 1;
    kws_service_pending_upgrades(context);
    // Writable requests.
    for (int i = 0; i < context->iCountOfSockets; i++) {
        kWS_POLLFD* e = &context->pollFds[i];
        if (e->fd == context->hListenSocket || !(e->events & POLLOUT)) continue;
        if (!kWS_fromHandle(context, e->fd)) continue;
        // The event is set without asking the socket; the request in events is enough to run the
        // writable path.
        e->revents = POLLOUT;
        kWS_service_poll(context, e);
    }
    // Splits milliseconds into seconds and microseconds: 1500 becomes {1, 500000}. The timeout
    // applies to each select and not to the whole scan, so ten idle sockets can take ten times as
    // long.
    SOCKET_TIMEOUT tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    SOCKET_FD_SET rd, wr, er;
    int i = iConnection, readable = -1, writable = -1, held = -1, selects = 0, timeouts = 0;
    RTS_RESULT last = ERR_OK;
    RTS_HANDLE lastFd = 0;
    for (;;) {
        if (i >= context->iCountOfSockets) {
            // A scan that began in the middle wraps once: with three sockets and a start at 2 it
            // visits 2, then 0, 1 and 2 again, and ends because iConnection is now 0.
            if (iConnection == 0) break;
            iConnection = 0;
            i = 0;
            continue;
        }
        RTS_HANDLE h = context->pollFds[i].fd;
        ISysSocket2* itf = kws_itf(h);
        if (!itf) {
            i++;
            continue;
        }
        kWS_SOCKET* rec = kWS_fromHandle(context, h);
        if (kWS_held_ready(rec)) {
            // Requests received earlier wait to be parsed: readable without asking the socket.
            held = i;
            readable = i;
            break;
        }
        // A socket is asked for bytes only when they would be read now: not while its next request waits
        // to be parsed or its upgrade is not answered, behind back-pressure, nor while it closes behind
        // its unsent rest.
        bool wantRead = !rec || (!rec->upgradePending && kWS_may_read(rec));
        RTS_HANDLE os = itf->pObject->hOs;
        kws_fd_zero(&rd);
        kws_fd_zero(&wr);
        kws_fd_zero(&er);
        if (wantRead) itf->fdAdd(os, &rd);
        itf->fdAdd(os, &wr);
        itf->fdAdd(os, &er);
        RTS_I32 ready = 0;
        last = itf->select(os, SOCKET_FD_SETSIZE, &rd, &wr, &er, &tv, &ready);
        lastFd = h;
        selects++;
        if (last == ERR_TIMEOUT) {
            timeouts++;
            i++;
            continue;
        }
        if (last != ERR_OK) {
            kws_log(LOG_ERROR, "SysSock2Select failed with error %d.", (int)last);
            return -1;
        }
        if (itf->fdIsSet(os, &er)) {
            RTS_I32 err = 0, len = 4;
            RTS_RESULT r = itf->getOption(os, SOCKET_SOL, SOCKET_SO_ERROR, &err, &len);
            kws_log(LOG_WARNING, "Socket error on connection %d: %d(%0X).(%d)(%0X)", i + 1, (int)err, (unsigned)err,
                    (int)r, kws_hx(h));
        }
        if (itf->fdIsSet(os, &rd)) {
            readable = i;
            break;
        }
        // A writable socket is only remembered, the first one found, and the search for a readable
        // one goes on.
        if (itf->fdIsSet(os, &wr) && writable < 0) writable = i;
        i++;
    }
    // True when each select timed out or none was made; the null entry makes kWS_service_poll run
    // just the timeout sweep.
    if (selects == timeouts && held < 0) {
        kWS_service_poll(context, nullptr);
        return 0;
    }
    int serve;
    if (readable >= 0) {
        // The next scan starts behind the socket served now. A merely writable one does not move
        // the start.
        iConnection = readable + 1 >= context->iCountOfSockets ? 0 : readable + 1;
        serve = readable;
    } else if (writable >= 0) {
        serve = writable;
    } else {
        kws_log(LOG_ERROR, "SysSock2Select failed with error %d.", (int)last);
        return -1;
    }
    kWS_POLLFD* e = &context->pollFds[serve];
    e->revents = 0;
    if (serve == held) {
        e->revents = POLLIN;
    } else if (e->fd == lastFd) {
        ISysSocket2* itf = kws_itf(e->fd);
        RTS_HANDLE os = itf->pObject->hOs;
        if (itf->fdIsSet(os, &rd)) e->revents |= POLLIN;
        if (itf->fdIsSet(os, &wr)) e->revents |= POLLOUT;
    }
    if ((e->revents & POLLOUT) && !kWS_fromHandle(context, e->fd)) return 1;
    return kWS_service_poll(context, e);
}
