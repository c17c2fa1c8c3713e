// The sub-protocol table and row 0's admission callback.
#include "CmpBrisaImports.h"
#include "kws_internal.h"

// Ties each sub-protocol name to its callback, with a null row closing the table. The callback of
// row 0 also limits connections: a nonzero return to the accept filter means refusal.
kWS_PROTOCOL protocols[kWS_PROTOCOL_ROWS + 1] = {
    {"http-only", callback_http, 0, 0, 0, nullptr, 0},
    {"KorvelWS", callback_WS, 0, 1, 0, nullptr, 0},
    {"PeltoWS", callback_peltoWS, 0, 1, 0, nullptr, 0},
    {"kWSOPCUA", callback_kWSOPCUA, 0, 1, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

extern "C" int callback_http(kWS_CONTEXT* context, kWS_SOCKET** ppkws, int reason, SessionData* sessionData,
                             void* data, int len) {
    (void)ppkws;
    (void)sessionData;
    (void)data;
    (void)len;
    if (reason != kWS_STATE_ACCEPT_FILTER || !context) return 0;
    // The listening socket is not a client: 11 sockets with the listener open give 10, which a
    // MaxClients of 10 refuses.
    int n = context->iCountOfSockets - (context->hListenSocket != 0 ? 1 : 0);
    if (context->settings.MaxClients <= n) {
        kws_log(LOG_ERROR, "Too many clients (%d).", context->settings.MaxClients);
        return 1;
    }
    return 0;
}
