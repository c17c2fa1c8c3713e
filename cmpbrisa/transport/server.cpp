// Socket objects, listener, accept and the HTTP-phase service.
#include <string.h>

#include "CmpBrisa.h"
#include "CmpBrisaImports.h"
#include "kws_internal.h"

// Wraps each socket in a component-manager instance and serves connections during their HTTP
// phase. The handle passed around is the instance's ISysSocket2 interface pointer; the OS handle
// stays behind it in hOs. kWS_context_init_server opens, binds and registers the listener, and
// kWS_server_socket_service then accepts from it through kws_accept or hands received bytes to
// kWS_read. s_WSSContext keeps the TLS context from the opening of a TLS listener until
// kWS_deinit_server frees it.
RTS_HANDLE s_WSSContext = RTS_INVALID_HANDLE;

void kws_delete_pool(void);

// Returns 0 on success and RTS_INVALID_HANDLE otherwise, so the result is a status and not a
// usable handle. On failure *ppInst is null. The class id is kept in the instance because
// SocketCloseUnlogged needs it for the deletion.
static RTS_HANDLE kws_instance_socket(RTS_UI32 classId, RTS_INSTANCE** ppInst) {
    *ppInst = nullptr;
    if (!s_pfCMCreateInstance) return RTS_INVALID_HANDLE;
    RTS_INSTANCE* inst = (RTS_INSTANCE*)s_pfCMCreateInstance(classId, nullptr);
    if (!inst) return RTS_INVALID_HANDLE;
    inst->classId = classId;
    *ppInst = inst;
    return 0;
}

static void kws_delete_instance(RTS_INSTANCE* inst, RTS_UI32 classId) {
    if (s_pfCMDeleteInstance2) s_pfCMDeleteInstance2(classId, inst);
}

// The instance is made first because create takes it as an argument, and each later failure
// deletes it again. Only create is given pResult, so a missing instance or interface leaves it as
// the caller set it.
extern "C" RTS_HANDLE SocketCreate(RTS_UI32 classId, const void* pCreateBlock, RTS_RESULT* pResult) {
    RTS_INSTANCE* inst;
    if (kws_instance_socket(classId, &inst) != 0) return RTS_INVALID_HANDLE;
    ISysSocket2* itf = (ISysSocket2*)inst->QueryInterface(inst, ITFID_ISysSocket2, nullptr);
    if (!itf) {
        kws_delete_instance(inst, classId);
        return RTS_INVALID_HANDLE;
    }
    inst->hOs = itf->create(inst, classId, pCreateBlock, pResult);
    if (inst->hOs == RTS_INVALID_HANDLE) {
        kws_delete_instance(inst, classId);
        return RTS_INVALID_HANDLE;
    }
    return (RTS_HANDLE)inst->QueryInterface(inst, ITFID_ISysSocket2, nullptr);
}

// Works like SocketCreate, but fills hOs from the listener's accept. The instance is made before
// accept is called, so a failure to get one leaves the connection untaken.
extern "C" RTS_HANDLE SocketAccept(RTS_UI32 classId, RTS_HANDLE hListener, SOCKADDRESS* pAddr, RTS_I32* pAddrLen,
                                   RTS_RESULT* pResult) {
    ISysSocket2* lis = kws_itf(hListener);
    if (!lis) {
        if (pResult) *pResult = ERR_PARAMETER;
        return RTS_INVALID_HANDLE;
    }
    RTS_INSTANCE* inst;
    if (kws_instance_socket(classId, &inst) != 0) {
        if (pResult) *pResult = ERR_NOMEMORY;
        return RTS_INVALID_HANDLE;
    }
    ISysSocket2* itf = (ISysSocket2*)inst->QueryInterface(inst, ITFID_ISysSocket2, nullptr);
    if (!itf) {
        kws_delete_instance(inst, classId);
        return RTS_INVALID_HANDLE;
    }
    inst->hOs = lis->accept(lis, classId, lis->pObject->hOs, pAddr, pAddrLen, pResult);
    if (inst->hOs == RTS_INVALID_HANDLE) {
        kws_delete_instance(inst, classId);
        return RTS_INVALID_HANDLE;
    }
    return (RTS_HANDLE)inst->QueryInterface(inst, ITFID_ISysSocket2, nullptr);
}

extern "C" RTS_RESULT SocketClose(RTS_HANDLE hSocket) {
    kws_log(LOG_DEBUG, "going to close the socket: %08X", kws_hx(hSocket));
    return SocketCloseUnlogged(hSocket);
}

// Returns 2 for a handle without an interface and 1 when the OS close fails; in that second case
// the instance is kept. It is deleted only after close has succeeded, because it holds the OS
// handle that close needs.
RTS_RESULT SocketCloseUnlogged(RTS_HANDLE hSocket) {
    ISysSocket2* itf = kws_itf(hSocket);
    if (!itf) return 2;
    RTS_INSTANCE* inst = itf->pObject;
    if (itf->close(inst->hOs) != ERR_OK) return 1;
    RTS_UI32 classId = inst->classId;
    return s_pfCMDeleteInstance2 ? s_pfCMDeleteInstance2(classId, inst) : ERR_FAILED;
}

static RTS_HANDLE kws_open_listener_socket(const kWS_SERVER_SETTINGS* settings) {
    RTS_RESULT r = ERR_OK;
    if (settings->ConnectionType == 0) {
        SOCKET_CREATE_PLAIN block = {1, 2, 1, 0};
        RTS_HANDLE h = SocketCreate(CLASSID_CSysSocket2, &block, &r);
        if (h == RTS_INVALID_HANDLE)
            kws_log(LOG_ERROR, "ERROR opening socket. Maybe CLASSID_CSysSocket2 not available.\n");
        return h;
    }
    if (settings->ConnectionType == 1) {
        if (!pfTlsCreateContext) {
            kws_log_rt(LOG_ERROR, "HTTPS not supported! TLS interface missing!");
            return RTS_INVALID_HANDLE;
        }
        // The context must exist before the socket, as the create block below carries it. Success
        // is judged by r and not by the returned handle.
        s_WSSContext = pfTlsCreateContext("WebServer", &r);
        if (r != ERR_OK) {
            kws_log_rt(LOG_ERROR, "Get TLS pContext failed!");
            return RTS_INVALID_HANDLE;
        }
        SOCKET_CREATE_TLS block = {2, s_WSSContext};
        RTS_HANDLE h = SocketCreate(CLASSID_CCmpTls, &block, &r);
        if (h == RTS_INVALID_HANDLE)
            kws_log(LOG_ERROR, "ERROR opening socket. Maybe CLASSID_CCmpTls not available.\n");
        return h;
    }
    kws_log(LOG_DEBUG, "Unexpected ConnectionType: %d.", settings->ConnectionType);
    return RTS_INVALID_HANDLE;
}

// Returns 0 on success and 1 on failure. The order is open, options, bind, register the record,
// listen; a failure from bind to registration closes the socket again. Port -1 counts as success
// without opening a listener.
extern "C" int kWS_context_init_server(const kWS_SERVER_SETTINGS* settings, kWS_CONTEXT* context) {
    if (settings->PortNr == -1) {
        kws_log(LOG_INFO, "Brisa: Waiting for 3S WebServer to get connections.");
        return 0;
    }
    RTS_HANDLE h = kws_open_listener_socket(settings);
    if (h == RTS_INVALID_HANDLE) return 1;
    ISysSocket2* itf = kws_itf(h);
    RTS_HANDLE os = kws_os(h);
    kws_log(LOG_DEBUG, "OpenSocketConnection: SockCreate hSocket %08X", kws_hx(h));
    RTS_I32 one = 1;
    RTS_RESULT r = itf->setOption(os, SOCKET_SOL, SOCKET_SO_REUSEADDR, &one, 4);
    if (r != ERR_OK)
        kws_log(LOG_ERROR, "SysSockSetOption2(%08X,SOCKET_SOL,SOCKET_SO_REUSEADDR) failed(%ld). ", kws_hx(h), (long)r);
    // Makes the listener non-blocking too, so an accept with nothing waiting returns instead of
    // stalling the service loop.
    kWS_set_socket_options(context, h);
    SOCKADDRESS addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = SOCKET_AF_INET;
    // The port goes in network byte order: 8080 is 0x1F90 and is stored as the bytes 1F 90.
    // Address 0 below binds to all local interfaces.
    addr.sin_port = pfSysSockHtons((RTS_UI16)settings->PortNr);
    addr.sin_addr = 0;
    r = itf->bind(os, &addr, 16);
    if (r != ERR_OK) {
        kws_log(LOG_ERROR, "ERROR on binding to port %d (%ld)\n", settings->PortNr, (long)r);
        SocketClose(h);
        return 1;
    }
    context->settings.PortNr = settings->PortNr;
    kWS_SOCKET* kws = MemAllocateWSSocket();
    if (!kws) {
        SocketClose(h);
        return 1;
    }
    kws->hSocket = h;
    kws->mode = kWS_MODE_LISTENER;
    if (kws_add_socket(context, kws)) {
        MemFreeWSSocket(kws);
        SocketClose(h);
        return 1;
    }
    // With these start values kws_listener_polls looks at an idle listener on every tenth service
    // of another connection.
    context->listenPollEvery = 10;
    context->servicesSinceListenPoll = 0;
    context->hListenSocket = h;
    r = itf->listen(os, 128);
    if (r != ERR_OK) {
        // Nothing could ever be accepted: fail the start instead of running deaf.
        kws_log(LOG_ERROR, "Could not listen to the socket %08X(%ld).", kws_hx(h), (long)r);
        return 1;
    }
    kws_log(LOG_DEBUG, "Listening on port %d.", settings->PortNr);
    return 0;
}

// Resetting the handle after the free keeps a second call from freeing the same TLS context twice.
extern "C" int kWS_deinit_server(void) {
    if (s_WSSContext != RTS_INVALID_HANDLE && pfTlsFreeContext) {
        pfTlsFreeContext(s_WSSContext);
        s_WSSContext = RTS_INVALID_HANDLE;
    }
    kws_delete_pool();
    return 0;
}

// Used for the listener and for accepted sockets. Returns 1 for a missing context or interface or
// when a keepalive option fails; a failed FIONBIO is logged but does not change the result. KATime
// 0 skips the keepalive options altogether.
extern "C" int kWS_set_socket_options(kWS_CONTEXT* context, RTS_HANDLE hSocket) {
    if (!context) {
        kws_log(LOG_ERROR, "Websocket server not initialised yet.");
        return 1;
    }
    ISysSocket2* itf = kws_itf(hSocket);
    if (!itf) return 1;
    RTS_HANDLE os = kws_os(hSocket);
    int result = 0;
    if (context->settings.KATime != 0) {
        RTS_I32 one = 1;
        RTS_RESULT r = itf->setOption(os, SOCKET_SOL, SOCKET_SO_KEEPALIVE, &one, 4);
        if (r != ERR_OK) {
            kws_log(LOG_ERROR, "SysSockSetOption2(%08X, SOCKET_SOL, SO_KEEPALIVE, 1) failed (%ld).", kws_hx(hSocket),
                    (long)r);
            result = 1;
        } else {
            // The same option is set a second time with a longer block that carries KARetry,
            // KATime and KAInterval. The slot after KARetry starts at 0 and is read back after a
            // successful call, where ERR_NOT_SUPPORTED reports that KARetry was not taken.
            RTS_I32 block[SOCKET_KEEPALIVE_BLOCK_WORDS] = {1, context->settings.KARetry, 0, context->settings.KATime, 0,
                                                          context->settings.KAInterval, 0};
            r = itf->setOption(os, SOCKET_SOL, SOCKET_SO_KEEPALIVE, block, (RTS_I32)sizeof(block));
            if (r != ERR_OK) {
                kws_log(LOG_ERROR, "CAL_SysSock2SetOption failed %p(%ld).", (void*)hSocket, (long)r);
                result = 1;
            } else if (block[2] == ERR_NOT_SUPPORTED) {
                kws_log(LOG_INFO, "KARetry not supported.");
            }
        }
    }
    RTS_I32 on = 1;
    RTS_RESULT r = itf->ioctl(os, SOCKET_FIONBIO, &on);
    if (r != ERR_OK) kws_log(LOG_ERROR, "SysSock2Ioctl(%08X, FIONBIO, 1) failed(%ld).", kws_hx(hSocket), (long)r);
    return result;
}

// Every path returns 0: a failed or denied accept costs only that one connection, and the listener
// stays in service. Until kWS_create succeeds there is no record, so SocketClose alone undoes the
// accept.
static int kws_accept(kWS_CONTEXT* context, kWS_SOCKET** ppkws, kWS_POLLFD* pollFd) {
    bool tls = context->settings.ConnectionType == 1;
    RTS_UI32 classId = tls ? CLASSID_CCmpTls : CLASSID_CSysSocket2;
    SOCKADDRESS addr;
    memset(&addr, 0, sizeof(addr));
    RTS_I32 addrLen = 16;
    RTS_RESULT r = ERR_OK;
    RTS_HANDLE h = SocketAccept(classId, pollFd->fd, &addr, &addrLen, &r);
    if (h == RTS_INVALID_HANDLE) {
        if (r == ERR_WOULD_BLOCK)
            kws_log(LOG_DEBUG, "Accept asks to try again.");
        else
            kws_log(LOG_ERROR, "SysSockAccept2(%s) failed(%ld).", tls ? "CLASSID_CCmpTls" : "CLASSID_CSysSocket2",
                    (long)r);
        return 0;
    }
    kWS_set_socket_options(context, h);
    kWS_PROTOCOL* row0 = context->settings.protocols;
    // The first protocol row may refuse the peer before a record is spent on it. The callback gets
    // the new handle, while ppkws still refers to the listener's record; a non-zero return denies
    // the connection.
    if (row0 && row0->callback && row0->callback(context, ppkws, kWS_STATE_ACCEPT_FILTER, nullptr, (void*)h, 0)) {
        kws_log(LOG_DEBUG, "Callback denied network connection.");
        SocketClose(h);
        return 0;
    }
    kWS_SOCKET* kws = kWS_create(context);
    if (!kws) {
        SocketClose(h);
        return 0;
    }
    kws->hSocket = h;
    memset(kws->peerAddress, 0, sizeof(kws->peerAddress));
    if (pfSysSockInetNtoa) pfSysSockInetNtoa(&addr.sin_addr, kws->peerAddress, sizeof(kws->peerAddress));
    kws->isLocal = (RTS_UI32)IsLocalClient(kws->peerAddress, nullptr);
    kws->handedOver = 0;
    kWS_set_timeout(kws, kWS_TIMEOUT_HANDSHAKE, kWS_HANDSHAKE_TIMEOUT_S);
    kws_log(LOG_DEBUG, "Accepted new conn  port %u on socket handle=%d.",
            (unsigned)(pfSysSockNtohs ? pfSysSockNtohs(addr.sin_port) : 0), (int)kws_hx(h));
    if (kws_add_socket(context, kws)) {
        SocketClose(h);
        MemFreeWSSocket(kws);
    }
    return 0;
}

// Returns -1 for missing arguments, which kWS_service_poll takes as a request to close. The local
// kws is written back to *ppkws after each call that may free the record, so the caller does not
// go on with a stale pointer.
extern "C" int kWS_server_socket_service(kWS_CONTEXT* context, kWS_SOCKET** ppkws, kWS_POLLFD* pollFd) {
    kWS_SOCKET* kws = ppkws ? *ppkws : nullptr;
    if (!kws || !pollFd) return -1;
    if (kws->mode == kWS_MODE_LISTENER) {
        if (pollFd->revents & POLLIN) kws_accept(context, ppkws, pollFd);
        return 0;
    }
    if (kws->mode != kWS_MODE_HTTP) return 0;
    if (pollFd->revents & POLLIN) {
        int n = kWS_receive(context, kws, context->serviceBuffer, kWS_SERVICE_BUFFER_SIZE);
        if (n == -1) {
            kWS_close_and_free_session(context, &kws, kWS_CLOSE_NONE);
            *ppkws = kws;
            return 0;
        }
        if (n > 0) {
            kWS_read(context, &kws, context->serviceBuffer, n);
            *ppkws = kws;
            return 0;
        }
    }
    // In the HTTP phase there is no writable callback: the request for POLLOUT is just withdrawn,
    // and failing to do so closes the session.
    if (pollFd->revents & POLLOUT) {
        if (kWS_change_poll(kws, POLLOUT, 0)) {
            kWS_close_and_free_session(context, &kws, kWS_CLOSE_NONE);
            *ppkws = kws;
            return 1;
        }
    }
    return 0;
}
