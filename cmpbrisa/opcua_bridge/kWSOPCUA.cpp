// The "kWSOPCUA" row's callback: OPC UA connect at the upgrade, request dispatch, the pump on
// every writable event, keep-alive pings and the release of the OPC UA client at the close.
#include "OPCUABridge.h"

#include <string.h>

namespace {

char buf[BRISA_REPLY_BUFFER_SIZE];

const DispatchCommand kTable[] = {
    {"login", Login, OBJECT_VALUE, true},
    {"logout", OffCycle<Logout>, OBJECT_VALUE, true},  // drops the registrations
    {"reg", OffCycle<RegisterOPCUAValue>, OBJECT_VALUE, false},
    {"unreg", OffCycle<UnregisterItem>, OBJECT_VALUE, false},
    {"unregall", OffCycle<UnregisterAllItems>, ANY_VALUE, true},
    {"set", OffCycle<SetOPCUAValue>, OBJECT_VALUE, false},
    {"get", OffCycle<GetOPCUAValue, false>, OBJECT_VALUE, false},
    {"refresh", Refresh, ANY_VALUE, true},
    {"alive", Alive, ANY_VALUE, true},
    {"browse", OffCycle<BrowseOPCUA>, ANY_VALUE, true},
    {"getinfo", nullptr, NO_HANDLER, false},
};

// The requests of the sub-protocol; the records that a component call marked dead go after each.
const Dispatcher kDispatcher = {kTable, sizeof(kTable) / sizeof(kTable[0]), "Request not supportted.", 2, buf,
                                nullptr, ReleaseDeadItems};

RTS_UI32 NowMs() {
    return pfSysTimeGetMs != nullptr ? pfSysTimeGetMs() : 0;
}

void CallbackOPCUAConnectionState(void* client, RTS_I32 state) {
    static const char* const kTexts[] = {"OPCUA Client disconnected.",        "OPCUA Client waiting for ACK.",
                                         "OPCUA Client connected.",           "OPCUA Client secure connected.",
                                         "OPCUA Client session opened.",      "OPCUA Client session disconnected.",
                                         "OPCUA Client session is renewed."};
    if (state >= 0 && state <= 6)
        BrisaLog(LOG_INFO, "%s", kTexts[state]);
    else
        BrisaLog(LOG_INFO, "OPCUA Client unknown state: %d.", static_cast<int>(state));
    // Disconnected, or its session gone: the connection is lost for good.
    if (state == 0 || state == 5) OPCUAClientLost(client);
}

void CallbackOPCUAConnectionInactivity(void* client) {
    (void)client;
    BrisaLog(LOG_INFO, "OPCUA Client inactivity.");
}

bool HasClient(const kWS_SOCKET* kws) {
    return kws->opcua.hOPCUAClient != 0 && kws->opcua.hOPCUAClient != -1;
}

bool SchemeChar(unsigned char c) {
    return c_isalnum(c) || c == '+' || c == '-' || c == '.';
}

// The URL's scheme in lower case: its letter case does not matter, and the client library knows it
// only so. Host, port and path stay as written (a server may tell paths apart by their case).
void LowerScheme(char* url) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(url);
    size_t n = 0;
    while (SchemeChar(u[n])) n++;
    // A scheme begins with a letter and ends at its colon.
    if (n == 0 || u[n] != ':' || c_isdigit(u[0]) || !c_isalnum(u[0])) return;
    for (size_t i = 0; i < n; i++) url[i] = static_cast<char>(c_tolower(u[i]));
}

// Upgrade pending: the connect starts on a task of its own; the transport asks again on every
// service cycle (Admitted) and answers the upgrade when the connect has ended.
int Filter(kWS_CONTEXT* context, kWS_SOCKET* kws) {
    if (pfkUA_Connect == nullptr) {
        BrisaLog(LOG_ERROR, "The component CmpKorvelOPCUAClient needed.");
        return -1;
    }
    LowerScheme(kws->opcua.url);
    if (!OPCUAEndpointAllowed(kws->opcua.url)) {
        BrisaLog(LOG_ERROR, "The OPC UA server %s is not allowed (kWSOPCUA).", kws->opcua.url);
        return -1;
    }
    if (OPCUAConnectStart(context, kws, CallbackOPCUAConnectionState, CallbackOPCUAConnectionInactivity) != 0)
        return -1;
    // A connect that has not ended by then (a stalled server, a task that does not run) refuses the
    // upgrade: the record is closed and the connect, given up, is ended once it has returned.
    kWS_set_timeout(kws, kWS_TIMEOUT_HANDSHAKE, OPCUAConnectBoundS());
    return kWS_FILTER_PENDING;
}

int Admitted(kWS_CONTEXT* context, kWS_SOCKET* kws) {
    RTS_INTPTR h = -1;
    if (OPCUAConnectPoll(kws, &h) != 0) return kWS_FILTER_PENDING;
    kWS_set_timeout(kws, kWS_TIMEOUT_NONE, 0);  // the connect's bound is over
    if (h == -1 || h == 0) {
        kws->opcua.hOPCUAClient = -1;
        return -1;
    }
    // From here on the session's task owns the client.
    if (OPCUASessionStart(context, kws, h) != 0) {
        if (pfkUA_Disconnect != nullptr) pfkUA_Disconnect(h);
        kws->opcua.hOPCUAClient = -1;
        return -1;
    }
    kws->opcua.hOPCUAClient = h;
    kws->loginContext = 2;
    BrisaLog(LOG_INFO, "Client connected to the OPCUA server: %s.", kws->opcua.url);
    return 0;
}

void Open(kWS_CONTEXT* context, kWS_SOCKET* kws, SessionData* session) {
    if (session != nullptr) {
        session->kind = 2;
        session->defaultRefreshMin = static_cast<RTS_UI32>(context->settings.RefreshTime);
    }
    kws->lastReceiveMs = NowMs();
    kws->lastPingMs = 0;
    BrisaLog(LOG_INFO, "Connection established.(%d)", BrisaClientCount(context));
}

// The session's task drops the registrations and the client once its request has ended.
void Closed(kWS_CONTEXT* context, kWS_SOCKET* kws, SessionData* session) {
    UnregisterAllItems(context, kws, session);
    if (OPCUASessionOf(kws)) {
        OPCUASessionClose(kws);
    } else if (pfkUA_Disconnect != nullptr && HasClient(kws)) {
        pfkUA_Disconnect(kws->opcua.hOPCUAClient);
    }
    kws->opcua.hOPCUAClient = -1;
    // The disconnect's subscription delete may have marked records: none stays behind.
    ReleaseDeadItems(session);
    ClearReadCache(&kws->opcua);
    BrisaLog(LOG_INFO, "Connection closed.(%d)", BrisaClientCount(context));
}

int Writable(kWS_CONTEXT* context, kWS_SOCKET** ppkws, SessionData* session) {
    kWS_SOCKET* kws = *ppkws;
    if (kws->state != WSI_STATE_OPEN) return 0;  // closing: nothing more to pump or ping
    (void)session;
    // The pump, and the answers and pushes of the session's task; a client that the client component
    // ended (its session was found invalid) or whose connection closed cannot serve any request again.
    int served = OPCUASessionService(kws);
    if (served == kBridgeSessionLost || served == kBridgeConnectionLost) {
        BrisaLog(LOG_WARNING, "%s: %s.", served == kBridgeSessionLost ? "OPCUA session lost" : "OPCUA connection lost",
                 kws->opcua.url);
        kWS_close_and_free_session(context, ppkws, kWS_CLOSE_OPCUA_LOST);
        return 0;
    }
    if (served == kBridgeSent) return 0;
    const kWS_SERVER_SETTINGS& s = context->settings;
    if (s.PingTime == 0) return 0;
    RTS_UI32 now = NowMs();
    bool silent = MsElapsed(kws->lastReceiveMs, now) > static_cast<RTS_UI32>(s.PingTime);
    bool due = MsElapsed(kws->lastPingMs, now) > static_cast<RTS_UI32>(s.PingInterval);
    if (!silent || !due) return 0;
    RTS_UI32 retry = static_cast<RTS_UI32>(s.PingRetry);
    if (kws->unansweredPings >= retry && !(kws->unansweredPings == 0 && retry == 0)) {
        // A peer waiting for its own answer, or whose next bytes are held unread behind it (its pongs
        // among them), is not silent: it is closed only once it has been read again.
        if (kws->requestPending || kws->rxHeldLen) return 0;
        BrisaLog(LOG_INFO, "Connection not active: Socket: %08X, LastReceived: %ld, LastPing: %ld, Current:%ld.",
                 static_cast<unsigned>(kws->hSocket),
                 static_cast<long>(kws->lastReceiveMs), static_cast<long>(kws->lastPingMs), static_cast<long>(now));
        BrisaLog(LOG_INFO, "      => PingTime: %ld, PingInterval: %ld, PingCurrentRetry: %d, PingRetry:%d",
                 static_cast<long>(s.PingTime), static_cast<long>(s.PingInterval),
                 static_cast<int>(kws->unansweredPings), static_cast<int>(s.PingRetry));
        kws->unansweredPings = 0;
        kWS_close_and_free_session(context, ppkws, kWS_CLOSE_SILENT);
        return 0;
    }
    kws->lastPingMs = now;
    if (kws->pingPending == 1) kws->unansweredPings++;
    char* out = buf + BRISA_REPLY_ROOM;
    RTS_RESULT r = pfCMUtlSafeStrCpy(out, BRISA_REPLY_CAPACITY, "alive");
    if (r != ERR_OK) {
        BrisaLog(LOG_ERROR, "CMUtlSafeStrCpy11(pingpong, %d, alive) failed.(%ld)", BRISA_REPLY_CAPACITY,
                 static_cast<long>(r));
    }
    int w = kWS_write(kws, out, 5, kWS_WRITE_PING);
    kws->pingPending = 1;
    if (w < 5) {
        BrisaLog(LOG_ERROR, "ERROR %d writing to di socket.", 5);
        return -1;
    }
    return 0;
}

}  // namespace

RTS_UI32 SubscriptionId(const SessionData* session) {
    return session != nullptr ? static_cast<RTS_UI32>(reinterpret_cast<RTS_UINTPTR>(session->pushCursor)) : 0;
}

void SetSubscriptionId(SessionData* session, RTS_UI32 id) {
    if (session != nullptr) session->pushCursor = reinterpret_cast<void*>(static_cast<RTS_UINTPTR>(id));
}

void OPCUAUpgradeFailed(kWS_SOCKET* kws) {
    if (kws == nullptr) return;
    OPCUAConnectAbandon(kws);
    if (OPCUASessionOf(kws))
        OPCUASessionClose(kws);
    else if (HasClient(kws) && pfkUA_Disconnect != nullptr)
        pfkUA_Disconnect(kws->opcua.hOPCUAClient);
    kws->opcua.hOPCUAClient = -1;
    ClearReadCache(&kws->opcua);
}

namespace {

bool Digits(const char* p, const char* end) {
    if (p == end) return false;
    for (; p < end; p++)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// Whether url matches an entry "<prefix>*". Within a path the "*" stands for any rest; else it never
// continues a host name or a port number: right after the host any port (or none) may follow, right
// after "host:" any port, right after "host:port" only a path.
bool MatchesWildcard(const char* url, const char* prefix, size_t len) {
    if (len == 0) return true;  // "*" alone: every endpoint
    if (pfCMUtlStrNICmp(url, prefix, static_cast<RTS_UI32>(len)) != 0) return false;
    const char* rest = url + len;
    const char* scheme = strstr(prefix, "://");
    const char* authority = scheme != nullptr && static_cast<size_t>(scheme - prefix) + 3 <= len ? scheme + 3 : prefix;
    const char* prefixEnd = prefix + len;
    if (memchr(authority, '/', static_cast<size_t>(prefixEnd - authority)) != nullptr) return true;  // in the path
    const char* pathAt = strchr(rest, '/');
    const char* restEnd = pathAt != nullptr ? pathAt : rest + strlen(rest);
    // The port separator of the entry: a ':' behind the host (behind a bracketed address's ']').
    const char* hostEnd = authority;
    if (*authority == '[') {
        const char* close = static_cast<const char*>(memchr(authority, ']', static_cast<size_t>(prefixEnd - authority)));
        if (close == nullptr) return false;  // "*" inside an address
        hostEnd = close + 1;
    }
    const char* colon = static_cast<const char*>(memchr(hostEnd, ':', static_cast<size_t>(prefixEnd - hostEnd)));
    if (colon == nullptr) {
        if (*authority == '[' && hostEnd != prefixEnd) return false;
        // Right after the host: nothing, a port or a path.
        return rest == restEnd || (rest[0] == ':' && Digits(rest + 1, restEnd));
    }
    if (colon + 1 == prefixEnd) return Digits(rest, restEnd);  // "host:": any port
    return rest == restEnd;                                     // "host:port": a path only
}

}  // namespace

int OPCUAEndpointAllowed(const char* url) {
    if (url == nullptr) return 0;
    if (pfSettgGetStringValue == nullptr) return 0;
    bool any = false;
    for (int n = 1; n <= 100; n++) {
        char key[32];
        char value[256];
        sprintf_s(key, sizeof(key), "OPCUAEndpoint.%d", n);
        RTS_I32 len = sizeof(value) - 1;
        value[0] = '\0';
        if (pfSettgGetStringValue("CmpBrisa", key, value, &len, "", 0) != ERR_OK || value[0] == '\0') break;
        value[sizeof(value) - 1] = '\0';
        any = true;
        size_t vl = strlen(value);
        // "prefix*" allows the endpoints of the prefix (MatchesWildcard); else the whole text counts.
        if (vl > 0 && value[vl - 1] == '*') {
            value[vl - 1] = '\0';
            if (MatchesWildcard(url, value, vl - 1)) return 1;
        } else if (pfCMUtlStrICmp(url, value) == 0) {
            return 1;
        }
    }
    // No entry allows no endpoint.
    if (!any) BrisaLog(LOG_ERROR, "No OPC UA server is allowed: the setting OPCUAEndpoint.1 of CmpBrisa names none.");
    return 0;
}

extern "C" int callback_kWSOPCUA(kWS_CONTEXT* context, kWS_SOCKET** ppkws, int reason, SessionData* sessionData,
                                 void* data, int len) {
    kWS_SOCKET* kws = (ppkws != nullptr) ? *ppkws : nullptr;
    if (kws == nullptr || context == nullptr)
        return reason == kWS_STATE_OPCUA_FILTER || reason == kWS_STATE_OPCUA_PENDING ? -1 : 0;
    switch (reason) {
    case kWS_STATE_OPCUA_FILTER:
        return Filter(context, kws);
    case kWS_STATE_OPCUA_PENDING:
        return Admitted(context, kws);
    case kWS_STATE_OPEN:
        Open(context, kws, sessionData);
        return 0;
    case kWS_STATE_CLOSED:
        Closed(context, kws, sessionData);
        return 0;
    case kWS_STATE_RECEIVE:
        if (data == nullptr) return 0;
        return DispatchRequest(kDispatcher, context, kws, sessionData, static_cast<char*>(data), len);
    case kWS_STATE_PONG:
        kws->pingPending = 0;
        kws->unansweredPings = 0;
        kws->lastReceiveMs = NowMs();
        return 0;
    case kWS_STATE_WRITABLE:
        return Writable(context, ppkws, sessionData);
    default:
        return 0;
    }
}
