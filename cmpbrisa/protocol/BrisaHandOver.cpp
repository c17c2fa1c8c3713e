// Hand-over of upgrade requests that reached the runtime's web server.
#include "Brisa.h"

#include <string.h>

namespace {

// Copy of the handed-over request text (the transport may write into what it reads).
unsigned char s_request[kWS_SERVICE_BUFFER_SIZE];

// Turns a connected socket into a kWS connection and feeds it the request bytes that were already
// read elsewhere, so the handshake need not wait for them on the network. Until kws_add_socket
// succeeds the socket belongs to this function, and the early failures close it. After that point
// it is not closed here, even when kWS_read fails.
RTS_RESULT Adopt(kWS_CONTEXT* context, RTS_HANDLE hSocket, const char* request, RTS_I32 len, const char* peer) {
    kWS_set_socket_options(context, hSocket);
    kWS_CALLBACK_FUNCTION admit = context->settings.protocols != nullptr ? context->settings.protocols[0].callback
                                                                         : nullptr;
    // There is no connection object yet, so the filter gets null for it and the bare handle as its
    // data. Any result other than 0 refuses the connection.
    if (admit != nullptr && admit(context, nullptr, kWS_STATE_ACCEPT_FILTER, nullptr,
                                  reinterpret_cast<void*>(hSocket), 0) != 0) {
        BrisaLog(LOG_DEBUG, "Callback denied network connection.");
        SocketClose(hSocket);
        return ERR_HANDOVER_FAILED;
    }
    kWS_SOCKET* kws = kWS_create(context);
    if (kws == nullptr) {
        SocketClose(hSocket);
        return ERR_HANDOVER_FAILED;
    }
    kws->hSocket = hSocket;
    kWS_set_timeout(kws, kWS_TIMEOUT_HANDSHAKE, kWS_HANDSHAKE_TIMEOUT_S);
    if (kws_add_socket(context, kws) != 0) {
        SocketClose(hSocket);
        MemFreeWSSocket(kws);
        return ERR_HANDOVER_FAILED;
    }
    if (kws->pollPos >= 0 && kws->pollPos < context->iCountOfSockets) context->pollFds[kws->pollPos].revents = POLLIN;
    kws->state = WSI_STATE_NEW;
    memset(kws->peerAddress, 0, sizeof(kws->peerAddress));
    if (peer != nullptr) strncpy(kws->peerAddress, peer, sizeof(kws->peerAddress) - 1);
    // IsLocalClient reads the stored copy, so the address must be in place first. A null peer
    // leaves it an empty string.
    kws->isLocal = static_cast<RTS_UI32>(IsLocalClient(kws->peerAddress, nullptr));
    kws->handedOver = 1;
    if (request == nullptr || len <= 0) len = 0;
    if (len > static_cast<RTS_I32>(sizeof(s_request))) len = sizeof(s_request);
    if (len > 0) memcpy(s_request, request, static_cast<size_t>(len));
    // kWS_read gets the address of the pointer and may clear it, so both the result and kws are
    // tested afterwards.
    int r = kWS_read(context, &kws, s_request, len);
    return (r < 0 || kws == nullptr) ? ERR_HANDOVER_FAILED : ERR_OK;
}

RTS_RESULT UpgradeHandle(RTS_HANDLE hSocket, const char* request, RTS_I32 len, const char* peer) {
    // Both entry points share s_request, so the lock must span the copy and kWS_read. Both
    // branches reach the one release below.
    bool locked = BrisaEnterRequestLock();
    BrisaLog(LOG_DEBUG, "Request forwarded from 3S - WebServer.");
    RTS_RESULT result;
    kWS_CONTEXT* context = BrisaContext();
    if (context == nullptr) {
        BrisaLog(LOG_WARNING, "Brisa not initialised yet.");
        // The socket was handed to us: close it rather than leave it open.
        if (RTS_HANDLE_VALID(hSocket)) SocketClose(hSocket);
        result = ERR_HANDOVER_FAILED;
    } else {
        result = Adopt(context, hSocket, request, len, peer);
    }
    BrisaLeaveRequestLock(locked);
    return result;
}

}  // namespace

int KorvelWSUpgradeHandle(RTS_HANDLE hSocket, const char* request, RTS_I32 len, const char* peer) {
    return UpgradeHandle(hSocket, request, len, peer);
}

int PeltoWSUpgradeHandle(RTS_HANDLE hSocket, const char* request, RTS_I32 len, const char* peer) {
    return UpgradeHandle(hSocket, request, len, peer);
}
