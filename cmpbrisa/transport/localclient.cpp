// Local-client test.
#include <strings.h>

#include "CmpBrisaImports.h"
#include "kws_internal.h"

// Decides whether a peer is on this machine: first by the loopback prefix, then by the addresses
// the own host name resolves to, last by the configured list. The answer and *pResult are
// separate, so a 0 may also mean that a lookup failed. Without a context the list counts as empty.
static bool kws_in_list(RTS_UI32 addr) {
    kWS_CONTEXT* c = s_kwsContext;
    if (!c) return false;
    for (int i = 0; i < kWS_LOCAL_CLIENTS; i++) {
        RTS_UI32 a = c->settings.LocalClients[i];
        // A zero entry ends the list; entries behind it are not looked at.
        if (a == 0) break;
        if (a == addr) return true;
    }
    return false;
}

extern "C" int IsLocalClient(const char* peerAddress, RTS_RESULT* pResult) {
    if (pResult) *pResult = ERR_OK;
    if (!peerAddress) return 0;
    // Loopback is settled before any lookup, so it works without a resolvable host name.
    if (strncasecmp(peerAddress, "127.", 4) == 0) return 1;
    RTS_RESULT r = ERR_FAILED;
    char host[128] = {0};
    if (!pfSysSockGetHostName || (r = pfSysSockGetHostName(host, sizeof(host))) != ERR_OK) {
        kws_log_rt(LOG_ERROR, "Can't get hostname");
        if (pResult) *pResult = r;
        return 0;
    }
    SOCK_HOSTENT he = {};
    r = pfSysSockGetHostByName ? pfSysSockGetHostByName(host, &he) : ERR_FAILED;
    if (r != ERR_OK || he.count == 0) {
        kws_log_rt(LOG_ERROR, "Can't get ip-address - no ethernet interface configured");
        if (pResult) *pResult = r;
        return 0;
    }
    RTS_UI32 addr = 0;
    r = pfSysSockInetAddr ? pfSysSockInetAddr(peerAddress, &addr) : ERR_FAILED;
    if (pResult) *pResult = r;
    if (r != ERR_OK) return 0;
    // Reads at most 8 addresses, even if count is larger.
    for (RTS_UI32 i = 0; i < he.count && i < 8; i++) {
        if (he.addr[i] == addr) return 1;
    }
    return kws_in_list(addr) ? 1 : 0;
}
