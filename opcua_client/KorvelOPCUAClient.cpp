// The kUA_ functions over the open62541 client: node paths, connection, read, write,
// subscriptions, monitored items, browse and the pump.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_subscriptions.h>
#include <open62541/plugin/eventloop.h>

#include "KorvelOPCUAClient.h"

namespace {

// Client-state numbers handed to the caller's state callback.
enum : RTS_I32 {
    kStateDisconnected = 0,
    kStateWaitingForAck = 1,
    kStateConnected = 2,
    kStateSecureChannel = 3,
    kStateSession = 4,
    kStateSessionDisconnected = 5,
    kStateSessionRenewed = 6,
};

// Bounds every wait for an answer on the caller's thread (the server task): a server that stays
// silent this long counts as lost.
const UA_UInt32 kResponseTimeoutMs = 10000;
// The library's connectivity check (a Read every interval) starts once kUA_Connect has activated the
// session: sent before, it goes without the session's token, the server refuses it, and the library
// then drops the session it created without closing it and closes the channel.
const UA_UInt32 kConnectivityCheckMs = 10000;
const UA_UInt32 kQueueSize = 20;
const UA_DateTime kIterateLogInterval = 10 * UA_DATETIME_SEC;
// Upper bound of the activation guards of one connect: a server that keeps answering them before
// the ActivateSession is not sent more (each is one round trip of the activation's time).
const int kMaxActivationGuards = 64;
// Upper bound of BrowseNext round trips for one browse.
const int kMaxBrowsePages = 10000;

struct ItemCtx;
struct SubCtx;

// Per client: the caller's callbacks, reached through the client context, and the items made.
struct ClientCtx {
    KUA_CLIENTSTATE_CALLBACK stateCallback = nullptr;
    KUA_INACTIVITY_CALLBACK inactivityCallback = nullptr;
    RTS_I32 lastState = -1;
    bool hadSession = false;
    int callbackDepth = 0;   // > 0 while a callback of the caller runs
    bool lost = false;       // the connection was found closed or silent; it is never taken up again
    bool singleNodeReads = false;  // the server refused a Read of two nodes (BadTooManyOperations)
    bool unanswered = false;  // the last call ran into the response time-out: the disconnect does not wait
    ItemCtx* items = nullptr;  // monitored items the library holds
    SubCtx* subs = nullptr;    // subscriptions the library holds
    // The connect (kUA_Connect): the library stops at the created session, which kUA_Connect
    // activates itself, so that a refused activation closes it on the server at once.
    bool connecting = false;
    bool sessionCreated = false;    // the library stopped at a created session
    bool activating = false;        // the ActivateSession is under way
    UA_NodeId sessionToken = {};    // of the created session
    int guards = 0;                 // activation guards sent (OnActivationGuard)
    UA_DelayedCallback noWait = {};  // queued while connecting when the channel closed
    bool noWaitQueued = false;
    UA_DateTime lastIterateLog = 0;  // the last "OPCUA Iterating failed" line of this client
};

// Per subscription and per monitored item: the caller's context and callbacks.
// Owned by the library entry they belong to; freed in its deleted callback.
struct SubCtx {
    void* userContext;
    KUA_SUBSCRIPTION_STATUS_CALLBACK statusCallback;
    KUA_SUBSCRIPTION_DELETED_CALLBACK deletedCallback;
    UA_UInt32 subId;
    SubCtx* next;
};

struct ItemCtx {
    void* userContext;
    KUA_DATACHANGE_CALLBACK dataChangeCallback;
    KUA_ITEM_DELETED_CALLBACK deletedCallback;
    bool creating;  // set while kUA_RegValue waits for the server
    bool dropped;   // the library gave the item up while it was being created
    bool gone;      // the caller was told of its deletion; the library drops it later
    UA_UInt32 subId;
    UA_UInt32 monId;
    ItemCtx* prev;
    ItemCtx* next;
};

ClientCtx* CtxOf(UA_Client* client) { return static_cast<ClientCtx*>(UA_Client_getContext(client)); }

void LinkItem(ClientCtx* ctx, ItemCtx* item) {
    item->prev = nullptr;
    item->next = ctx->items;
    if (ctx->items) ctx->items->prev = item;
    ctx->items = item;
}

void UnlinkItem(ClientCtx* ctx, ItemCtx* item) {
    if (item->prev) item->prev->next = item->next;
    else if (ctx->items == item) ctx->items = item->next;
    if (item->next) item->next->prev = item->prev;
    item->prev = item->next = nullptr;
}

void LinkSub(ClientCtx* ctx, SubCtx* sub) {
    sub->next = ctx->subs;
    ctx->subs = sub;
}

void UnlinkSub(ClientCtx* ctx, SubCtx* sub) {
    for (SubCtx** p = &ctx->subs; *p; p = &(*p)->next) {
        if (*p == sub) {
            *p = sub->next;
            return;
        }
    }
}

void* UserSubContextOf(ClientCtx* ctx, UA_UInt32 subId) {
    for (SubCtx* s = ctx->subs; s; s = s->next)
        if (s->subId == subId) return s->userContext;
    return nullptr;
}

ItemCtx* FindItem(ClientCtx* ctx, UA_UInt32 subId, UA_UInt32 monId) {
    for (ItemCtx* i = ctx->items; i; i = i->next)
        if (i->subId == subId && i->monId == monId && !i->gone) return i;
    return nullptr;
}

// open62541 takes a recv that returned 0 (the server closed the connection) for a temporary error
// when errno, which such a recv leaves as it was, still holds EAGAIN or EINTR from an earlier call of
// the thread: the close then goes unseen until a send fails. So errno is cleared before the library
// runs, and the caller's callbacks (and the log) leave it as they found it.
void ClearErrno() { errno = 0; }

// Counts the caller's callbacks that are running, so that calls made from inside them are known.
struct InCallback {
    explicit InCallback(ClientCtx* c) : ctx(c), savedErrno(errno) {
        if (ctx) ctx->callbackDepth++;
    }
    ~InCallback() {
        if (ctx) ctx->callbackDepth--;
        errno = savedErrno;
    }
    ClientCtx* ctx;
    int savedErrno;
};

const RTS_I32 kDefaultConnectTimeoutMs = 5000;

UA_UInt32 ConnectTimeoutMs() {
    RTS_I32 v = kDefaultConnectTimeoutMs;
    if (pfSettgGetIntValue) pfSettgGetIntValue("CmpKorvelOPCUAClient", "ConnectTimeout", &v, kDefaultConnectTimeoutMs, 0);
    if (v <= 0 || (UA_UInt32)v > kResponseTimeoutMs) v = kDefaultConnectTimeoutMs;
    return (UA_UInt32)v;
}

bool NoClient(KUA_HANDLE h) { return h == 0 || h == -1; }

UA_Client* ClientOf(KUA_HANDLE h) { return reinterpret_cast<UA_Client*>(h); }

bool NoVariant(const void* p) { return p == nullptr || p == reinterpret_cast<const void*>(-1); }

// ---- Node paths

const char* const kPathFormatWarning = "Invalid path to OPC Attribute. Format: NamespaceIndex|Path.";
const char* const kPathNamespaceWarning =
    "Invalid path to OPC Attribute. Format: NamespaceIndex|Path. NamespaceIndex must be a positive integer.";

// True when the text is exactly the decimal print of a signed 32-bit value: an optional "-", then
// digits without a leading zero ("0" alone; no "-0"), within the range.
bool IsNumericIdentifier(const char* text, UA_UInt32* value) {
    const char* p = text;
    bool negative = *p == '-';
    if (negative) p++;
    if (*p < '0' || *p > '9' || (*p == '0' && (p[1] != '\0' || negative))) return false;
    long long v = 0;
    for (; *p != '\0'; p++) {
        if (*p < '0' || *p > '9' || p - text > 11) return false;
        v = v * 10 + (*p - '0');
    }
    if (negative) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return false;
    *value = (UA_UInt32)(int32_t)v;
    return true;
}

// Parses "ns|identifier"; a string id refers to the path text. Returns 0 or 2.
RTS_UI32 ParseNodePath(const char* path, UA_NodeId* nodeId, const char** identifier) {
    const char* bar = strchr(path, '|');
    if (!bar) {
        KUA_LOG(LOG_WARNING, "%s", kPathFormatWarning);
        return 2;
    }
    unsigned long ns = 0;
    for (const char* p = path; p < bar; ++p) {
        if (*p < '0' || *p > '9' || p - path >= 5) {
            KUA_LOG(LOG_WARNING, "%s", kPathNamespaceWarning);
            return 2;
        }
        ns = ns * 10 + (unsigned long)(*p - '0');
    }
    if (ns > UA_UINT16_MAX) {
        KUA_LOG(LOG_WARNING, "%s", kPathNamespaceWarning);
        return 2;
    }
    const char* ident = bar + 1;
    UA_UInt32 numeric = 0;
    if (IsNumericIdentifier(ident, &numeric))
        *nodeId = UA_NODEID_NUMERIC((UA_UInt16)ns, numeric);
    else
        *nodeId = UA_NODEID_STRING((UA_UInt16)ns, const_cast<char*>(ident));
    *identifier = ident;
    return 0;
}

// ---- Values

RTS_UI16 TypeIndexOf(const UA_DataType* type) {
    if (type < &UA_TYPES[0] || type >= &UA_TYPES[UA_TYPES_COUNT]) return UA_TYPES_COUNT;
    return (RTS_UI16)(type - &UA_TYPES[0]);
}

// The data of a variant; null for an empty array (never the library's sentinel).
void* DataOf(const UA_Variant* v) {
    if (v->data == nullptr || v->data == UA_EMPTY_ARRAY_SENTINEL) return nullptr;
    if (!UA_Variant_isScalar(v) && v->arrayLength == 0) return nullptr;
    return v->data;
}

// Bytes of a library string for the caller; null when it has none.
const char* TextOf(const UA_String& s) {
    if (s.length == 0 || s.data == nullptr || s.data == UA_EMPTY_ARRAY_SENTINEL) return nullptr;
    return reinterpret_cast<const char*>(s.data);
}

RTS_UI16 Len16(size_t n) { return (RTS_UI16)(n > 0xFFFF ? 0xFFFF : n); }

// One attribute of a read result, as the library's single-attribute reads judge it: its status
// (Good with any info bits counts), then a value must be there.
UA_StatusCode AttributeStatus(const UA_DataValue& dv) {
    if (!UA_StatusCode_isEqualTop(dv.status, UA_STATUSCODE_GOOD)) return dv.status;
    return dv.hasValue ? dv.status : UA_STATUSCODE_BADUNEXPECTEDERROR;
}

void NoteStatus(UA_Client* client, UA_StatusCode status);

// One Read of n attributes of a node: the service's status (bad as well when results are missing).
UA_StatusCode ReadAttributes(UA_Client* client, const UA_NodeId& node, const UA_UInt32* attributes, size_t n,
                             UA_ReadResponse* response) {
    UA_ReadValueId items[2];
    for (size_t i = 0; i < n; i++) {
        UA_ReadValueId_init(&items[i]);
        items[i].nodeId = node;
        items[i].attributeId = attributes[i];
    }
    UA_ReadRequest request;
    UA_ReadRequest_init(&request);
    request.nodesToRead = items;
    request.nodesToReadSize = n;
    *response = UA_Client_Service_read(client, request);
    UA_StatusCode status = response->responseHeader.serviceResult;
    if (status == UA_STATUSCODE_GOOD && response->resultsSize != n) status = UA_STATUSCODE_BADUNEXPECTEDERROR;
    return status;
}

bool LevelOf(const UA_DataValue& dv, UA_Byte* level) {
    if (AttributeStatus(dv) != UA_STATUSCODE_GOOD || !UA_Variant_hasScalarType(&dv.value, &UA_TYPES[UA_TYPES_BYTE]))
        return false;
    *level = *static_cast<const UA_Byte*>(dv.value.data);
    return true;
}

// Reads the Value attribute into value and, when level is given, the UserAccessLevel: in one
// request, or in two where the server takes one node per Read (it refused two with
// BadTooManyOperations once). Returns the status of the value (as UA_Client_readValueAttribute
// would), noted like the level's in the order read; *levelRead tells whether the level was read.
UA_StatusCode ReadValueAndLevel(UA_Client* client, const UA_NodeId& node, UA_Variant* value, UA_Byte* level,
                                bool* levelRead) {
    static const UA_UInt32 kAttributes[2] = {UA_ATTRIBUTEID_VALUE, UA_ATTRIBUTEID_USERACCESSLEVEL};
    ClientCtx* ctx = CtxOf(client);
    bool both = level && !(ctx && ctx->singleNodeReads);
    UA_ReadResponse response;
    UA_StatusCode status = ReadAttributes(client, node, kAttributes, both ? 2 : 1, &response);
    if (both && status == UA_STATUSCODE_BADTOOMANYOPERATIONS) {
        if (ctx) ctx->singleNodeReads = true;
        both = false;
        UA_ReadResponse_clear(&response);
        status = ReadAttributes(client, node, kAttributes, 1, &response);
    }
    *levelRead = false;
    if (status == UA_STATUSCODE_GOOD) {
        status = AttributeStatus(response.results[0]);
        if (UA_StatusCode_isEqualTop(status, UA_STATUSCODE_GOOD)) {
            *value = response.results[0].value;
            UA_Variant_init(&response.results[0].value);
        }
        if (both) *levelRead = LevelOf(response.results[1], level);
    }
    UA_ReadResponse_clear(&response);
    NoteStatus(client, status);
    if (level && !both && UA_StatusCode_isEqualTop(status, UA_STATUSCODE_GOOD)) {
        // The level on its own; when that read fails the caller's byte keeps its content.
        UA_StatusCode s = ReadAttributes(client, node, kAttributes + 1, 1, &response);
        NoteStatus(client, s);
        if (s == UA_STATUSCODE_GOOD) *levelRead = LevelOf(response.results[0], level);
        UA_ReadResponse_clear(&response);
    }
    return status;
}

// ---- Client state

RTS_I32 DerivedState(ClientCtx* ctx, UA_SecureChannelState channel, UA_SessionState session) {
    if (session == UA_SESSIONSTATE_ACTIVATED) {
        RTS_I32 s = ctx->hadSession && ctx->lastState != kStateSession ? kStateSessionRenewed : kStateSession;
        ctx->hadSession = true;
        return s;
    }
    switch (channel) {
        case UA_SECURECHANNELSTATE_CLOSED:
            return kStateDisconnected;
        case UA_SECURECHANNELSTATE_CONNECTING:
        case UA_SECURECHANNELSTATE_CONNECTED:
        case UA_SECURECHANNELSTATE_HEL_SENT:
            return kStateWaitingForAck;
        case UA_SECURECHANNELSTATE_OPEN:
            return ctx->hadSession ? kStateSessionDisconnected : kStateSecureChannel;
        case UA_SECURECHANNELSTATE_CLOSING:
            return ctx->hadSession ? kStateSessionDisconnected : kStateDisconnected;
        default:
            return kStateConnected;
    }
}

void NoWaitDone(void* application, void*) { static_cast<ClientCtx*>(application)->noWaitQueued = false; }

// A callback queued in the event loop makes the run under way return without waiting for its next
// timer (up to a second): a connect that failed or must be made again goes on at once.
void EndTheRunsWait(UA_Client* client, ClientCtx* ctx) {
    UA_EventLoop* el = UA_Client_getConfig(client)->eventLoop;
    if (ctx->noWaitQueued || !el) return;
    ctx->noWait.callback = NoWaitDone;
    ctx->noWait.application = ctx;
    ctx->noWaitQueued = true;
    el->addDelayedCallback(el, &ctx->noWait);
}

void OnClientState(UA_Client* client, UA_SecureChannelState channel, UA_SessionState session,
                   UA_StatusCode connectStatus) {
    ClientCtx* ctx = CtxOf(client);
    if (!ctx) return;
    if (ctx->connecting && (channel == UA_SECURECHANNELSTATE_CLOSED || connectStatus != UA_STATUSCODE_GOOD))
        EndTheRunsWait(client, ctx);
    if (ctx->connecting && !ctx->activating && session == UA_SESSIONSTATE_CREATED) {
        // The library would activate the session next: it stops here (it sees itself connected
        // without a session) and kUA_Connect activates the session.
        UA_Client_getConfig(client)->noSession = true;
        ctx->sessionCreated = true;
    }
    RTS_I32 state = DerivedState(ctx, channel, session);
    if (ctx->hadSession && (state == kStateDisconnected || state == kStateSessionDisconnected)) ctx->lost = true;
    if (state == ctx->lastState) return;
    ctx->lastState = state;
    InCallback in(ctx);
    if (ctx->stateCallback) ctx->stateCallback(client, state);
}

// The connection is lost for good. The caller's state callback hears "disconnected" once, also where
// the library still holds the channel (a server that let a call run into the response time-out).
void Lose(UA_Client* client, ClientCtx* ctx) {
    if (!ctx) return;
    ctx->lost = true;
    if (ctx->lastState == kStateDisconnected) return;
    ctx->lastState = kStateDisconnected;
    InCallback in(ctx);
    if (ctx->stateCallback) ctx->stateCallback(client, kStateDisconnected);
}

void OnInactivity(UA_Client* client) {
    ClientCtx* ctx = CtxOf(client);
    InCallback in(ctx);
    if (ctx && ctx->inactivityCallback) ctx->inactivityCallback(client);
}

UA_Client* NewClient(ClientCtx* ctx) {
    UA_ClientConfig config;
    memset(&config, 0, sizeof(config));
    config.logging = &g_kUA_Logger;  // before the defaults, so nothing logs to stdout
    if (UA_ClientConfig_setDefault(&config) != UA_STATUSCODE_GOOD) {
        UA_ClientConfig_clear(&config);
        return nullptr;
    }
    config.timeout = kResponseTimeoutMs;
    config.connectivityCheckInterval = 0;  // set once the session is activated
    config.stateCallback = OnClientState;
    config.inactivityCallback = OnInactivity;
    config.clientContext = ctx;
    // A lost connection or session stays lost; the caller decides what follows.
    config.noReconnect = true;
    config.noNewSession = true;
    UA_Client* client = UA_Client_newWithConfig(&config);
    if (!client) UA_ClientConfig_clear(&config);
    return client;
}

void DeleteClient(UA_Client* client) {
    ClientCtx* ctx = CtxOf(client);
    UA_Client_delete(client);  // may still call the state callback
    if (ctx) UA_NodeId_clear(&ctx->sessionToken);
    delete ctx;
}

// ---- Connect

// Connect attempts: the library closes the channel to use the URL its discovery found, and
// (without the library's own reconnects, kept off for good) the connect is made again.
const int kMaxConnectAttempts = 4;

UA_UInt32 MsLeft(UA_DateTime deadline) {
    UA_DateTime left = deadline - UA_DateTime_nowMonotonic();
    return left <= 0 ? 0 : (UA_UInt32)(left / UA_DATETIME_MSEC);
}

// Runs the library's connect until it stopped at the created session (OnClientState), failed, or
// its bound ran out. A CreateSession still under way at the bound is waited for, up to the
// library's response time-out, so that the session it makes can be closed.
UA_StatusCode RunConnect(UA_Client* client, ClientCtx* ctx, UA_DateTime deadline) {
    bool inGrace = false;
    for (;;) {
        UA_SessionState session = UA_SESSIONSTATE_CLOSED;
        UA_StatusCode connect = UA_STATUSCODE_GOOD;
        UA_Client_getState(client, nullptr, &session, &connect);
        if (connect != UA_STATUSCODE_GOOD) return connect;
        if (ctx->sessionCreated) return UA_STATUSCODE_GOOD;
        UA_UInt32 left = MsLeft(deadline);
        if (left == 0 && session == UA_SESSIONSTATE_CREATE_REQUESTED && !inGrace) {
            KUA_LOG(LOG_WARNING, "The CreateSession is not answered in time: its answer is waited for up to %u ms "
                    "more, so that the session can be closed.", (unsigned)kResponseTimeoutMs);
            deadline += (UA_DateTime)kResponseTimeoutMs * UA_DATETIME_MSEC;
            inGrace = true;
            continue;
        }
        if (left == 0) return UA_STATUSCODE_BADTIMEOUT;
        UA_StatusCode status = UA_Client_run_iterate(client, left);
        if (status != UA_STATUSCODE_GOOD) return status;
    }
}

// Opens the channel (and, up to the created session, the session) to the URL as written.
UA_StatusCode ConnectChannel(UA_Client* client, ClientCtx* ctx, const char* url, UA_DateTime deadline) {
    UA_ClientConfig* cfg = UA_Client_getConfig(client);
    UA_StatusCode status = UA_STATUSCODE_BADTIMEOUT;
    for (int attempt = 0; attempt < kMaxConnectAttempts; attempt++) {
        UA_UInt32 left = MsLeft(deadline);
        if (left == 0) return UA_STATUSCODE_BADTIMEOUT;
        cfg->timeout = kResponseTimeoutMs;  // the library's bound of each request, behind ours
        status = UA_Client_connectAsync(client, url);
        if (status == UA_STATUSCODE_GOOD) status = RunConnect(client, ctx, deadline);
        if (status != UA_STATUSCODE_BADNOTCONNECTED) return status;
    }
    return status;
}

// A CloseSessionRequest whose token the library leaves as given: it puts its own token into
// requests of the library's CloseSession type, and has none once an activation was refused.
const UA_DataType* CloseSessionRequestType() {
    static const UA_DataType type = UA_TYPES[UA_TYPES_CLOSESESSIONREQUEST];
    return &type;
}

// Sends a CloseSession without waiting for its answer: the channel is closed right after, and the
// server handles the request before that close. Without a token, the library puts in its own.
void SendCloseSession(UA_Client* client, const UA_NodeId* token) {
    UA_CloseSessionRequest request;
    UA_CloseSessionRequest_init(&request);
    if (token) request.requestHeader.authenticationToken = *token;
    request.deleteSubscriptions = true;
    const UA_DataType* type = token ? CloseSessionRequestType() : &UA_TYPES[UA_TYPES_CLOSESESSIONREQUEST];
    __UA_Client_AsyncService(client, &request, type, nullptr, &UA_TYPES[UA_TYPES_CLOSESESSIONRESPONSE], nullptr,
                             nullptr);
}

// The created session, closed as the library closes the channel.
void CloseCreatedSession(UA_Client* client, ClientCtx* ctx) {
    if (UA_NodeId_isNull(&ctx->sessionToken)) return;
    SendCloseSession(client, &ctx->sessionToken);
    UA_NodeId_clear(&ctx->sessionToken);
}

// The session of a server that let a call run into the response time-out: it is not waited for
// again. The channel closes behind the CloseSession; the session then counts as created only, so
// that the library's disconnect sends no CloseSession of its own.
void CloseSessionWithoutWaiting(UA_Client* client) {
    UA_SessionState session = UA_SESSIONSTATE_CLOSED;
    UA_Client_getState(client, nullptr, &session, nullptr);
    if (session == UA_SESSIONSTATE_ACTIVATED) SendCloseSession(client, nullptr);
    UA_Client_disconnectSecureChannel(client);
}

UA_StatusCode SendActivationGuard(UA_Client* client, ClientCtx* ctx);

// Answer of the request sent behind the ActivateSession (the guard). When the library gives the
// session up (a refused or timed-out activation), it cancels the guard before it closes the
// channel: the moment to close the session. A server that answers the guard before the
// ActivateSession (not every server answers in order) gets the next guard, so that one is under
// way for as long as the activation is.
void OnActivationGuard(UA_Client* client, void* userdata, UA_UInt32, void* response) {
    ClientCtx* ctx = static_cast<ClientCtx*>(userdata);
    const UA_ResponseHeader* header = static_cast<const UA_ResponseHeader*>(response);
    if (!ctx || !ctx->activating || !header) return;
    if (header->serviceResult == UA_STATUSCODE_BADSESSIONCLOSED) {
        CloseCreatedSession(client, ctx);
        return;
    }
    UA_SessionState session = UA_SESSIONSTATE_CLOSED;
    UA_StatusCode connect = UA_STATUSCODE_GOOD;
    UA_Client_getState(client, nullptr, &session, &connect);
    if (session == UA_SESSIONSTATE_ACTIVATE_REQUESTED && connect == UA_STATUSCODE_GOOD &&
        ctx->guards < kMaxActivationGuards)
        SendActivationGuard(client, ctx);
}

// A FindServers: a discovery service, answered whatever the session's state.
UA_StatusCode SendActivationGuard(UA_Client* client, ClientCtx* ctx) {
    UA_FindServersRequest guard;
    UA_FindServersRequest_init(&guard);
    ctx->guards++;
    return __UA_Client_AsyncService(client, &guard, &UA_TYPES[UA_TYPES_FINDSERVERSREQUEST], OnActivationGuard,
                                    &UA_TYPES[UA_TYPES_FINDSERVERSRESPONSE], ctx, nullptr);
}

// Activates the session the library created (with the configured user token).
UA_StatusCode ActivateCreatedSession(UA_Client* client, ClientCtx* ctx, UA_DateTime deadline) {
    UA_ByteString nonce = UA_BYTESTRING_NULL;
    UA_StatusCode status = UA_Client_getSessionAuthenticationToken(client, &ctx->sessionToken, &nonce);
    UA_ByteString_clear(&nonce);
    if (status != UA_STATUSCODE_GOOD) return status;
    ctx->activating = true;
    ctx->guards = 0;
    // Created after the bound (in the grace): closed without an activation.
    if (MsLeft(deadline) == 0) status = UA_STATUSCODE_BADTIMEOUT;
    if (status == UA_STATUSCODE_GOOD) status = UA_Client_activateCurrentSessionAsync(client);
    if (status == UA_STATUSCODE_GOOD) status = SendActivationGuard(client, ctx);
    UA_SessionState session = UA_SESSIONSTATE_CLOSED;
    UA_StatusCode connect = status;
    while (status == UA_STATUSCODE_GOOD) {
        UA_Client_getState(client, nullptr, &session, &connect);
        if (session == UA_SESSIONSTATE_ACTIVATED || connect != UA_STATUSCODE_GOOD) break;
        UA_UInt32 left = MsLeft(deadline);
        if (left == 0) {
            status = UA_STATUSCODE_BADTIMEOUT;
            break;
        }
        status = UA_Client_run_iterate(client, left);
    }
    if (status == UA_STATUSCODE_GOOD) status = connect;
    if (status == UA_STATUSCODE_GOOD && session != UA_SESSIONSTATE_ACTIVATED) status = UA_STATUSCODE_BADSESSIONCLOSED;
    // Still created on the server (not sent, or no answer in time): closed now.
    if (status != UA_STATUSCODE_GOOD) CloseCreatedSession(client, ctx);
    ctx->activating = false;
    UA_NodeId_clear(&ctx->sessionToken);
    UA_Client_getConfig(client)->noSession = false;
    return status;
}

// ---- Subscription callbacks

void OnSubStatus(UA_Client* client, UA_UInt32 subId, void* subContext, UA_StatusChangeNotification* notification) {
    SubCtx* sub = static_cast<SubCtx*>(subContext);
    InCallback in(CtxOf(client));
    if (sub && sub->statusCallback) sub->statusCallback(client, subId, sub->userContext, notification);
}

void OnSubDeleted(UA_Client* client, UA_UInt32 subId, void* subContext) {
    SubCtx* sub = static_cast<SubCtx*>(subContext);
    if (!sub) return;
    ClientCtx* ctx = CtxOf(client);
    if (ctx) UnlinkSub(ctx, sub);
    {
        InCallback in(ctx);
        if (sub->deletedCallback) sub->deletedCallback(client, subId, sub->userContext);
    }
    delete sub;
}

void* UserSubContext(void* subContext) {
    return subContext ? static_cast<SubCtx*>(subContext)->userContext : nullptr;
}

void OnDataChange(UA_Client* client, UA_UInt32 subId, void* subContext, UA_UInt32 monId, void* monContext,
                  UA_DataValue* value) {
    ItemCtx* item = static_cast<ItemCtx*>(monContext);
    if (!item || item->gone || !item->dataChangeCallback) return;
    InCallback in(CtxOf(client));
    item->dataChangeCallback(client, subId, UserSubContext(subContext), monId, item->userContext, value);
}

void OnItemDeleted(UA_Client* client, UA_UInt32 subId, void* subContext, UA_UInt32 monId, void* monContext) {
    ItemCtx* item = static_cast<ItemCtx*>(monContext);
    if (!item) return;
    // An item the server refused was never created: kUA_RegValue reports it and frees the record.
    if (item->creating) {
        item->dropped = true;
        return;
    }
    ClientCtx* ctx = CtxOf(client);
    if (ctx) UnlinkItem(ctx, item);
    if (!item->gone && item->deletedCallback) {
        InCallback in(ctx);
        item->deletedCallback(client, subId, UserSubContext(subContext), monId, item->userContext);
    }
    delete item;
}

// ---- Browse

bool IsTypeNode(const UA_ReferenceDescription& rd) {
    const UA_NodeId& id = rd.nodeId.nodeId;
    if (id.namespaceIndex == 0 && id.identifierType == UA_NODEIDTYPE_NUMERIC) {
        UA_UInt32 n = id.identifier.numeric;
        if (n == UA_NS0ID_BASEOBJECTTYPE || n == UA_NS0ID_FOLDERTYPE || n == UA_NS0ID_BASEVARIABLETYPE ||
            n == UA_NS0ID_PROPERTYTYPE)
            return true;
    }
    return (rd.nodeClass & (UA_NODECLASS_OBJECTTYPE | UA_NODECLASS_VARIABLETYPE | UA_NODECLASS_REFERENCETYPE |
                            UA_NODECLASS_DATATYPE)) != 0;
}

bool IsProperty(const UA_ReferenceDescription& rd) {
    const UA_NodeId& t = rd.typeDefinition.nodeId;
    return t.namespaceIndex == 0 && t.identifierType == UA_NODEIDTYPE_NUMERIC &&
           t.identifier.numeric == UA_NS0ID_PROPERTYTYPE;
}

bool Lost(UA_Client* client) {
    ClientCtx* ctx = CtxOf(client);
    return ctx != nullptr && ctx->lost;
}

// After a call: whether the server answered it in time (an answer clears an earlier time-out).
void NoteAnswer(UA_Client* client, UA_StatusCode status) {
    ClientCtx* ctx = CtxOf(client);
    if (ctx && status == UA_STATUSCODE_BADTIMEOUT) ctx->unanswered = true;
    else if (ctx && status == UA_STATUSCODE_GOOD) ctx->unanswered = false;
}

// After a call: a closed or silent connection is lost for good.
void NoteStatus(UA_Client* client, UA_StatusCode status) {
    NoteAnswer(client, status);
    if (status != UA_STATUSCODE_BADTIMEOUT && status != UA_STATUSCODE_BADCONNECTIONCLOSED &&
        status != UA_STATUSCODE_BADSECURECHANNELCLOSED && status != UA_STATUSCODE_BADSESSIONCLOSED)
        return;
    Lose(client, CtxOf(client));
}

// A browse as a whole is bounded by ConnectTimeout: each of its calls waits at most for the time left.
struct BrowseBound {
    UA_Client* client;
    UA_DateTime deadline;
    bool over = false;  // the bound ran out: the browse fails
    // Before a call: false when no time is left.
    bool Arm() {
        UA_UInt32 left = MsLeft(deadline);
        if (left == 0 || Lost(client)) {
            over = over || left == 0;
            return false;
        }
        UA_Client_getConfig(client)->timeout = left < kResponseTimeoutMs ? left : kResponseTimeoutMs;
        ClearErrno();
        return true;
    }
    // After a call: a time-out of the browse's own bound does not count as a lost connection.
    void Note(UA_StatusCode status) {
        UA_Client_getConfig(client)->timeout = kResponseTimeoutMs;
        if (status == UA_STATUSCODE_BADTIMEOUT && MsLeft(deadline) == 0) {
            over = true;
            NoteAnswer(client, status);
            return;
        }
        NoteStatus(client, status);
    }
};

// Reads one attribute of n nodes into values (one DataValue per node, initialised by the caller): one
// Read for all of them, or one per node where the server takes one node per Read.
void ReadBatch(BrowseBound& bound, const UA_NodeId* const* nodes, size_t n, UA_UInt32 attribute, UA_DataValue* values) {
    ClientCtx* ctx = CtxOf(bound.client);
    size_t step = ctx && ctx->singleNodeReads ? 1 : n;
    UA_ReadValueId* items = static_cast<UA_ReadValueId*>(UA_calloc(n, sizeof(UA_ReadValueId)));
    if (!items) return;
    for (size_t i = 0; i < n; i++) {
        UA_ReadValueId_init(&items[i]);
        items[i].nodeId = *nodes[i];
        items[i].attributeId = attribute;
    }
    for (size_t at = 0; at < n;) {
        if (!bound.Arm()) break;
        UA_ReadRequest request;
        UA_ReadRequest_init(&request);
        request.nodesToRead = items + at;
        request.nodesToReadSize = step < n - at ? step : n - at;
        UA_ReadResponse response = UA_Client_Service_read(bound.client, request);
        UA_StatusCode status = response.responseHeader.serviceResult;
        bound.Note(status);
        if (status == UA_STATUSCODE_BADTOOMANYOPERATIONS && step > 1) {
            if (ctx) ctx->singleNodeReads = true;
            step = 1;
            UA_ReadResponse_clear(&response);
            continue;
        }
        if (status == UA_STATUSCODE_GOOD && response.resultsSize == request.nodesToReadSize) {
            for (size_t i = 0; i < response.resultsSize; i++) {
                values[at + i] = response.results[i];
                UA_DataValue_init(&response.results[i]);
            }
        }
        UA_ReadResponse_clear(&response);
        if (status != UA_STATUSCODE_GOOD) break;
        at += request.nodesToReadSize;
    }
    UA_free(items);
}

// The display names of the data types of a page's shown references (names[i] stays empty where there
// is none): the DataType of every reference in one Read, then the DisplayName of every data type in one.
void ReadTypeNames(BrowseBound& bound, const UA_ReferenceDescription* const* refs, size_t n, UA_LocalizedText* names) {
    if (n == 0) return;
    const UA_NodeId** targets = static_cast<const UA_NodeId**>(UA_calloc(n, sizeof(UA_NodeId*)));
    UA_DataValue* types = static_cast<UA_DataValue*>(UA_calloc(n, sizeof(UA_DataValue)));
    UA_DataValue* texts = static_cast<UA_DataValue*>(UA_calloc(n, sizeof(UA_DataValue)));
    size_t* of = static_cast<size_t*>(UA_calloc(n, sizeof(size_t)));
    if (targets && types && texts && of) {
        for (size_t i = 0; i < n; i++) targets[i] = &refs[i]->nodeId.nodeId;
        ReadBatch(bound, targets, n, UA_ATTRIBUTEID_DATATYPE, types);
        size_t m = 0;
        for (size_t i = 0; i < n; i++) {
            const UA_DataValue& dv = types[i];
            if (AttributeStatus(dv) != UA_STATUSCODE_GOOD || !UA_Variant_hasScalarType(&dv.value, &UA_TYPES[UA_TYPES_NODEID]))
                continue;
            const UA_NodeId* type = static_cast<const UA_NodeId*>(dv.value.data);
            if (UA_NodeId_isNull(type)) continue;
            of[m] = i;
            targets[m++] = type;
        }
        ReadBatch(bound, targets, m, UA_ATTRIBUTEID_DISPLAYNAME, texts);
        for (size_t k = 0; k < m; k++) {
            const UA_DataValue& dv = texts[k];
            if (AttributeStatus(dv) == UA_STATUSCODE_GOOD && UA_Variant_hasScalarType(&dv.value, &UA_TYPES[UA_TYPES_LOCALIZEDTEXT]))
                UA_LocalizedText_copy(static_cast<const UA_LocalizedText*>(dv.value.data), &names[of[k]]);
        }
    }
    if (types) UA_Array_delete(types, n, &UA_TYPES[UA_TYPES_DATAVALUE]);
    if (texts) UA_Array_delete(texts, n, &UA_TYPES[UA_TYPES_DATAVALUE]);
    UA_free(targets);
    UA_free(of);
}

// Reports the shown references of one result; returns the callback's non-zero result or 0.
int ReportReferences(BrowseBound& bound, const UA_BrowseResult& result, KUA_BROWSE_CALLBACK callback, void* context,
                     bool* found) {
    size_t n = 0;
    const UA_ReferenceDescription** shown =
        static_cast<const UA_ReferenceDescription**>(UA_calloc(result.referencesSize + 1, sizeof(void*)));
    UA_LocalizedText* names = static_cast<UA_LocalizedText*>(UA_calloc(result.referencesSize + 1, sizeof(UA_LocalizedText)));
    int r = 0;
    if (!shown || !names) {
        r = 1;
    } else {
        for (size_t i = 0; i < result.referencesSize; ++i)
            if (!IsTypeNode(result.references[i])) shown[n++] = &result.references[i];
        if (n > 0) *found = true;
        ReadTypeNames(bound, shown, n, names);
        for (size_t i = 0; i < n && r == 0 && !bound.over; ++i) {
            const UA_ReferenceDescription& rd = *shown[i];
            const char* type = TextOf(names[i].text);
            r = callback(context, TextOf(rd.displayName.text), Len16(rd.displayName.text.length), &rd.nodeId.nodeId,
                         (int)rd.nodeClass, type, type ? Len16(names[i].text.length) : 0, IsProperty(rd) ? 1 : 0);
        }
    }
    if (names) UA_Array_delete(names, result.referencesSize + 1, &UA_TYPES[UA_TYPES_LOCALIZEDTEXT]);
    UA_free(shown);
    return r;
}

const UA_ByteString* ContinuationOf(const UA_BrowseResult* results, size_t count) {
    if (count == 0 || results[0].continuationPoint.length == 0) return nullptr;
    return &results[0].continuationPoint;
}

// Tells the server to drop a continuation point the browse no longer follows.
void ReleaseContinuation(BrowseBound& bound, const UA_ByteString* point) {
    if (!bound.Arm()) return;
    UA_BrowseNextRequest request;
    UA_BrowseNextRequest_init(&request);
    request.releaseContinuationPoints = true;
    request.continuationPoints = const_cast<UA_ByteString*>(point);
    request.continuationPointsSize = 1;
    UA_BrowseNextResponse response = UA_Client_Service_browseNext(bound.client, request);
    bound.Note(response.responseHeader.serviceResult);
    UA_BrowseNextResponse_clear(&response);
}

// Page loop over BrowseNext. Returns the callback's result or 0; takes over the first page.
int BrowsePages(BrowseBound& bound, UA_BrowseResponse* first, KUA_BROWSE_CALLBACK callback, void* context,
                bool* found) {
    int result = 0;
    UA_BrowseNextResponse next;
    UA_BrowseNextResponse_init(&next);
    UA_BrowseResult* results = first->results;
    size_t count = first->resultsSize;
    bool onFirst = true;
    for (int page = 0;; ++page) {
        for (size_t i = 0; i < count && result == 0 && !bound.over; ++i)
            result = ReportReferences(bound, results[i], callback, context, found);
        if (bound.over) break;
        const UA_ByteString* point = ContinuationOf(results, count);
        if (!point) break;
        if (Lost(bound.client)) break;
        if (result != 0 || page + 1 >= kMaxBrowsePages) {
            ReleaseContinuation(bound, point);
            break;
        }
        if (!bound.Arm()) break;
        UA_BrowseNextRequest request;
        UA_BrowseNextRequest_init(&request);
        request.releaseContinuationPoints = false;
        request.continuationPoints = const_cast<UA_ByteString*>(point);
        request.continuationPointsSize = 1;
        UA_BrowseNextResponse reply = UA_Client_Service_browseNext(bound.client, request);
        bound.Note(reply.responseHeader.serviceResult);
        // The previous page is released only after the next one was answered.
        if (onFirst) {
            UA_BrowseResponse_clear(first);
            onFirst = false;
        } else {
            UA_BrowseNextResponse_clear(&next);
        }
        next = reply;
        results = next.results;
        count = next.resultsSize;
    }
    if (onFirst)
        UA_BrowseResponse_clear(first);
    else
        UA_BrowseNextResponse_clear(&next);
    return result;
}

// Inside a callback the library cannot wait for an answer: the delete is sent without waiting,
// the caller is told at once, and the library drops the item when the server has answered.
UA_StatusCode UnregFromCallback(UA_Client* client, ClientCtx* ctx, UA_UInt32 subId, UA_UInt32 monId) {
    ItemCtx* item = FindItem(ctx, subId, monId);
    if (!item) return UA_STATUSCODE_BADMONITOREDITEMIDINVALID;
    UA_DeleteMonitoredItemsRequest request;
    UA_DeleteMonitoredItemsRequest_init(&request);
    request.subscriptionId = subId;
    request.monitoredItemIds = &monId;
    request.monitoredItemIdsSize = 1;
    UA_StatusCode status = UA_Client_MonitoredItems_delete_async(client, request, nullptr, nullptr, nullptr);
    if (status != UA_STATUSCODE_GOOD) return status;
    item->gone = true;
    if (item->deletedCallback) {
        InCallback in(ctx);
        item->deletedCallback(client, subId, UserSubContextOf(ctx, subId), monId, item->userContext);
    }
    return UA_STATUSCODE_GOOD;
}

bool ConnectionUnusable(UA_Client* client) {
    UA_SecureChannelState channel = UA_SECURECHANNELSTATE_CLOSED;
    UA_SessionState session = UA_SESSIONSTATE_CLOSED;
    UA_StatusCode connect = UA_STATUSCODE_GOOD;
    UA_Client_getState(client, &channel, &session, &connect);
    return connect != UA_STATUSCODE_GOOD || channel != UA_SECURECHANNELSTATE_OPEN ||
           session != UA_SESSIONSTATE_ACTIVATED;
}

// Before a call that waits for the server: false (with a log line) when the call must not be made.
// The library would connect anew on its own (a new session without the old subscriptions), and it
// cannot wait for an answer from inside one of its callbacks.
bool MayCall(UA_Client* client, const char* what) {
    ClientCtx* ctx = CtxOf(client);
    if (ctx && ctx->callbackDepth > 0) {
        KUA_LOG(LOG_WARNING, "%s refused: not possible from inside an OPCUA callback.", what);
        return false;
    }
    if ((ctx && ctx->lost) || ConnectionUnusable(client)) {
        Lose(client, ctx);
        KUA_LOG(LOG_WARNING, "%s refused: the connection to the OPCUA server is not up.", what);
        return false;
    }
    ClearErrno();
    return true;
}

}  // namespace

extern "C" {

KUA_HANDLE kUA_Connect(const char* url, const char* user, const char* password, KUA_CLIENTSTATE_CALLBACK stateCallback,
                       KUA_INACTIVITY_CALLBACK inactivityCallback) {
    if (!url) return -1;
    ClientCtx* ctx = new (std::nothrow) ClientCtx;
    if (!ctx) return -1;
    ctx->stateCallback = stateCallback;
    ctx->inactivityCallback = inactivityCallback;
    UA_Client* client = NewClient(ctx);
    if (!client) {
        delete ctx;
        return -1;
    }
    // The connect waits at most ConnectTimeout ms: a server that never answers must not
    // hold the caller for the response time-out.
    UA_ClientConfig* cfg = UA_Client_getConfig(client);
    UA_DateTime deadline = UA_DateTime_nowMonotonic() + (UA_DateTime)ConnectTimeoutMs() * UA_DATETIME_MSEC;
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    if (user && user[0]) status = UA_ClientConfig_setAuthenticationUsername(cfg, user, password ? password : "");
    ctx->connecting = true;
    ClearErrno();
    if (status == UA_STATUSCODE_GOOD) status = ConnectChannel(client, ctx, url, deadline);
    if (status == UA_STATUSCODE_GOOD && ctx->sessionCreated) status = ActivateCreatedSession(client, ctx, deadline);
    ctx->connecting = false;
    if (status == UA_STATUSCODE_GOOD && ConnectionUnusable(client)) status = UA_STATUSCODE_BADCONNECTIONCLOSED;
    if (status != UA_STATUSCODE_GOOD) {
        DeleteClient(client);
        return -1;
    }
    cfg->timeout = kResponseTimeoutMs;
    cfg->connectivityCheckInterval = kConnectivityCheckMs;
    const UA_ClientConfig* config = cfg;
    KUA_LOG(LOG_INFO, "OPCUA Client connectedc to: %s", url);
    KUA_LOG(LOG_INFO, " timeout(ms): %u", (unsigned)config->timeout);
    KUA_LOG(LOG_INFO, " secureChannelLifeTime(ms): %u", (unsigned)config->secureChannelLifeTime);
    KUA_LOG(LOG_INFO, " requestedSessionTimeout(ms): %u", (unsigned)config->requestedSessionTimeout);
    KUA_LOG(LOG_INFO, " connectivityCheckInterval(ms): %u", (unsigned)config->connectivityCheckInterval);
    return reinterpret_cast<KUA_HANDLE>(client);
}

RTS_RESULT kUA_Disconnect(KUA_HANDLE hClient) {
    if (NoClient(hClient)) return 2;
    UA_Client* client = ClientOf(hClient);
    ClientCtx* ctx = CtxOf(client);
    ClearErrno();
    if (ctx && ctx->unanswered) CloseSessionWithoutWaiting(client);
    UA_StatusCode status = UA_Client_disconnect(client);
    if (status == UA_STATUSCODE_GOOD)
        KUA_LOG(LOG_INFO, "Disconnected from the OPCUA server.");
    else
        KUA_LOG(LOG_WARNING, "Could not disconnect from the OPCUA server. ErrorCode: %d", (int)status);
    DeleteClient(client);
    return 0;
}

RTS_UI32 kUA_GetValue(KUA_HANDLE hClient, const char* nodePath, void** ppVariant, RTS_UI16* pTypeIndex,
                      RTS_UI8* pUserAccessLevel, void** ppData) {
    if (NoClient(hClient) || !nodePath || !nodePath[0] || !ppVariant) return 2;
    UA_NodeId nodeId;
    const char* ident = nullptr;
    if (ParseNodePath(nodePath, &nodeId, &ident) != 0) return 2;
    UA_Client* client = ClientOf(hClient);
    if (!MayCall(client, "Read")) return 1;

    bool fresh = NoVariant(*ppVariant);
    UA_Variant* value;
    if (fresh) {
        value = UA_Variant_new();
        if (!value) {
            KUA_LOG(LOG_WARNING, "Not memory for OPC UA value.");
            return 0x11;
        }
    } else {
        value = static_cast<UA_Variant*>(*ppVariant);
        UA_Variant_clear(value);
    }

    UA_Byte level = 0;
    bool levelRead = false;
    UA_StatusCode status = ReadValueAndLevel(client, nodeId, value, pUserAccessLevel ? &level : nullptr, &levelRead);
    if (status == UA_STATUSCODE_GOOD && value->type) {
        if (fresh) *ppVariant = value;
        if (pTypeIndex) *pTypeIndex = TypeIndexOf(value->type);
        if (pUserAccessLevel && levelRead) *pUserAccessLevel = level;
        if (ppData) *ppData = DataOf(value);
        return 0;
    }

    // Failed: a fresh variant is dropped, a reused one is left empty.
    UA_Variant_clear(value);
    if (fresh) UA_Variant_delete(value);
    if (status == UA_STATUSCODE_GOOD) return 1;
    if (status == UA_STATUSCODE_BADSESSIONIDINVALID) {
        KUA_LOG(LOG_ERROR, "Could not read value of OPC node id: %s. Invalid session ID.", ident);
        kUA_Disconnect(hClient);
        return KUA_BAD_SESSIONIDINVALID;
    }
    KUA_LOG(LOG_ERROR, "Could not read value of OPC node id: %s. ErrorCode: %X", ident, (unsigned)status);
    return 1;
}

RTS_RESULT kUA_ClearValue(void* pVariant) {
    if (NoVariant(pVariant)) return 0;
    UA_Variant* v = static_cast<UA_Variant*>(pVariant);
    UA_Variant_clear(v);
    UA_Variant_delete(v);
    return 0;
}

RTS_RESULT kUA_GetValueAndTypeFromHandle(void* dataValue, void** ppData, RTS_UI16* pTypeIndex) {
    const UA_DataValue* dv = static_cast<const UA_DataValue*>(dataValue);
    if (!dv || !dv->hasValue || !dv->value.type) return 1;
    // A value of bad quality is no value to show.
    if (dv->hasStatus && UA_StatusCode_isBad(dv->status)) return 1;
    if (ppData) *ppData = DataOf(&dv->value);
    if (pTypeIndex) *pTypeIndex = TypeIndexOf(dv->value.type);
    return 0;
}

RTS_RESULT kUA_SetValue(KUA_HANDLE hClient, const char* nodePath, RTS_UI16 typeIndex, const void* pValue) {
    if (NoClient(hClient) || !nodePath || !nodePath[0] || !pValue || typeIndex >= UA_TYPES_COUNT) return 2;
    UA_NodeId nodeId;
    const char* ident = nullptr;
    if (ParseNodePath(nodePath, &nodeId, &ident) != 0) return 2;
    if (!MayCall(ClientOf(hClient), "Write")) return 1;
    UA_Variant value;
    UA_Variant_init(&value);
    UA_StatusCode status = UA_Variant_setScalarCopy(&value, pValue, &UA_TYPES[typeIndex]);
    if (status == UA_STATUSCODE_GOOD) {
        status = UA_Client_writeValueAttribute(ClientOf(hClient), nodeId, &value);
        NoteStatus(ClientOf(hClient), status);
        UA_Variant_clear(&value);
    }
    if (status == UA_STATUSCODE_GOOD) return 0;
    KUA_LOG(LOG_ERROR, "Could not write value of OPC node id: %s. ErrorCode: %X", ident, (unsigned)status);
    return 1;
}

RTS_RESULT kUA_CreateSubscription(KUA_HANDLE hClient, double* pPublishingInterval, RTS_UI32* pLifetimeCount,
                                  RTS_UI32* pMaxKeepAliveCount, RTS_UI32 maxNotificationsPerPublish,
                                  RTS_UI8 publishingEnabled, RTS_UI8 priority, void* subContext,
                                  KUA_SUBSCRIPTION_STATUS_CALLBACK statusCallback,
                                  KUA_SUBSCRIPTION_DELETED_CALLBACK deletedCallback, RTS_UI32* pSubId) {
    if (NoClient(hClient)) return 2;
    if (!MayCall(ClientOf(hClient), "Create subscription")) return 1;
    UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
    if (pPublishingInterval && *pPublishingInterval != 0.0) request.requestedPublishingInterval = *pPublishingInterval;
    if (pLifetimeCount && *pLifetimeCount != 0) request.requestedLifetimeCount = *pLifetimeCount;
    if (pMaxKeepAliveCount && *pMaxKeepAliveCount != 0) request.requestedMaxKeepAliveCount = *pMaxKeepAliveCount;
    request.maxNotificationsPerPublish = maxNotificationsPerPublish;
    request.publishingEnabled = publishingEnabled != 0;
    request.priority = priority;
    KUA_LOG(LOG_INFO, "Going to create subscription PublishingInterval: %.0g, LifeTimeCount: %u, MaxKeepAliveCount: %u.",
            request.requestedPublishingInterval, (unsigned)request.requestedLifetimeCount,
            (unsigned)request.requestedMaxKeepAliveCount);

    SubCtx* sub = new (std::nothrow) SubCtx{subContext, statusCallback, deletedCallback, 0, nullptr};
    if (!sub) return 1;
    UA_CreateSubscriptionResponse response =
        UA_Client_Subscriptions_create(ClientOf(hClient), request, sub, OnSubStatus, OnSubDeleted);
    NoteStatus(ClientOf(hClient), response.responseHeader.serviceResult);
    RTS_RESULT result = 0;
    if (response.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
        KUA_LOG(LOG_ERROR, "Could not create a subscription. ErrorCode: %u",
                (unsigned)response.responseHeader.serviceResult);
        delete sub;  // the library keeps no entry for a refused subscription
        result = 1;
    } else {
        sub->subId = response.subscriptionId;
        if (ClientCtx* ctx = CtxOf(ClientOf(hClient))) LinkSub(ctx, sub);
        if (pPublishingInterval) *pPublishingInterval = response.revisedPublishingInterval;
        if (pLifetimeCount) *pLifetimeCount = response.revisedLifetimeCount;
        if (pMaxKeepAliveCount) *pMaxKeepAliveCount = response.revisedMaxKeepAliveCount;
        if (pSubId) *pSubId = response.subscriptionId;
        KUA_LOG(LOG_INFO,
                "Create subscription succeeded, id %u. PublishingInterval: %.0g, LifeTimeCount: %u(%u), "
                "MaxKeepAliveCount: %u.",
                (unsigned)response.subscriptionId, response.revisedPublishingInterval,
                (unsigned)response.revisedLifetimeCount, (unsigned)request.requestedLifetimeCount,
                (unsigned)response.revisedMaxKeepAliveCount);
    }
    UA_CreateSubscriptionResponse_clear(&response);
    return result;
}

RTS_RESULT kUA_RegValue(KUA_HANDLE hClient, RTS_UI32 subId, const char* nodePath, RTS_UI32 samplingIntervalMs,
                        void* monContext, KUA_DATACHANGE_CALLBACK dataChangeCallback,
                        KUA_ITEM_DELETED_CALLBACK deletedCallback, RTS_UI32* pMonId) {
    if (NoClient(hClient) || !nodePath || !nodePath[0]) return 2;
    UA_NodeId nodeId;
    const char* ident = nullptr;
    if (ParseNodePath(nodePath, &nodeId, &ident) != 0) return 2;
    if (!MayCall(ClientOf(hClient), "Create MonitoredItem")) return 1;

    UA_MonitoredItemCreateRequest request = UA_MonitoredItemCreateRequest_default(nodeId);
    request.requestedParameters.samplingInterval = (UA_Double)samplingIntervalMs;
    request.requestedParameters.queueSize = kQueueSize;
    request.requestedParameters.discardOldest = true;

    ItemCtx* item = new (std::nothrow) ItemCtx{monContext, dataChangeCallback, deletedCallback, true, false, false, subId, 0,
                                               nullptr, nullptr};
    if (!item) return 1;
    UA_MonitoredItemCreateResult result = UA_Client_MonitoredItems_createDataChange(
        ClientOf(hClient), subId, UA_TIMESTAMPSTORETURN_BOTH, request, item, OnDataChange, OnItemDeleted);
    NoteStatus(ClientOf(hClient), result.statusCode);
    RTS_RESULT rc = 0;
    if (result.statusCode == UA_STATUSCODE_GOOD && item->dropped) result.statusCode = UA_STATUSCODE_BADOUTOFMEMORY;
    if (result.statusCode != UA_STATUSCODE_GOOD) {
        KUA_LOG(LOG_ERROR, "Could not create MonitoredItem for %s. ErrorCode: %X", nodePath,
                (unsigned)result.statusCode);
        delete item;  // never entered into the library's item list
        rc = 1;
    } else {
        item->creating = false;
        item->monId = result.monitoredItemId;
        if (ClientCtx* ctx = CtxOf(ClientOf(hClient))) LinkItem(ctx, item);
        if (pMonId) *pMonId = result.monitoredItemId;
        // The path from its "|" on, the "|" included.
        KUA_LOG(LOG_INFO, "Create MonitoredItem %s succeeded, id %u. QueueSize: %u, SamplingInterval: %u.",
                ident - 1, (unsigned)result.monitoredItemId, (unsigned)result.revisedQueueSize,
                (unsigned)result.revisedSamplingInterval);
    }
    UA_MonitoredItemCreateResult_clear(&result);
    return rc;
}

RTS_RESULT kUA_RegValueChange(KUA_HANDLE hClient, RTS_UI32 subId, RTS_UI32 monId, RTS_UI32 samplingIntervalMs) {
    if (NoClient(hClient)) return 2;
    if (!MayCall(ClientOf(hClient), "Change MonitoredItem")) return 1;
    UA_MonitoredItemModifyRequest item;
    UA_MonitoredItemModifyRequest_init(&item);
    item.monitoredItemId = monId;
    item.requestedParameters.clientHandle = monId;
    item.requestedParameters.samplingInterval = (UA_Double)samplingIntervalMs;
    item.requestedParameters.queueSize = kQueueSize;
    item.requestedParameters.discardOldest = true;
    UA_ModifyMonitoredItemsRequest request;
    UA_ModifyMonitoredItemsRequest_init(&request);
    request.subscriptionId = subId;
    request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
    request.itemsToModify = &item;
    request.itemsToModifySize = 1;

    UA_ModifyMonitoredItemsResponse response = UA_Client_MonitoredItems_modify(ClientOf(hClient), request);
    UA_StatusCode status = response.responseHeader.serviceResult;
    NoteStatus(ClientOf(hClient), status);
    if (status == UA_STATUSCODE_GOOD)
        status = response.resultsSize == 1 ? response.results[0].statusCode : UA_STATUSCODE_BADUNEXPECTEDERROR;
    RTS_RESULT rc = 0;
    if (status != UA_STATUSCODE_GOOD) {
        KUA_LOG(LOG_WARNING, "Could not change the OPCUA monitored item: %u. ErrorCode: %X.", (unsigned)monId,
                (unsigned)status);
        rc = 1;
    } else {
        KUA_LOG(LOG_INFO, "The OPCUA monitored item: %u. New SamplingInterval: %u. RevisedSamplingInterval: %u",
                (unsigned)monId, (unsigned)samplingIntervalMs, (unsigned)response.results[0].revisedSamplingInterval);
    }
    UA_ModifyMonitoredItemsResponse_clear(&response);
    return rc;
}

RTS_RESULT kUA_UnregValue(KUA_HANDLE hClient, RTS_UI32 subId, RTS_UI32 monId) {
    if (NoClient(hClient)) return 2;
    UA_Client* client = ClientOf(hClient);
    ClientCtx* ctx = CtxOf(client);
    UA_StatusCode status;
    if (ctx && ctx->callbackDepth > 0) {
        status = UnregFromCallback(client, ctx, subId, monId);
    } else if (!MayCall(client, "Delete MonitoredItem")) {
        return 1;
    } else {
        status = UA_Client_MonitoredItems_deleteSingle(client, subId, monId);
        NoteStatus(client, status);
    }
    if (status == UA_STATUSCODE_GOOD) return 0;
    KUA_LOG(LOG_ERROR, "Could not unregistzer the OPCUA Item(SubId: %u, MonId: %u). ErrorCode: %X", (unsigned)subId,
            (unsigned)monId, (unsigned)status);
    return 1;
}

RTS_RESULT kUA_DeleteSubscription(KUA_HANDLE hClient, RTS_UI32 subId) {
    if (NoClient(hClient)) return 2;
    UA_Client* client = ClientOf(hClient);
    if (!MayCall(client, "Delete Subscription")) return 1;
    UA_StatusCode status = UA_Client_Subscriptions_deleteSingle(client, subId);
    NoteStatus(client, status);
    if (status == UA_STATUSCODE_GOOD) return 0;
    KUA_LOG(LOG_ERROR, "Could not delete the OPCUA subscription %u. ErrorCode: %X", (unsigned)subId, (unsigned)status);
    return 1;
}

RTS_UI32 kUA_Client_run_iterate(KUA_HANDLE hClient, RTS_UI16 timeoutMs) {
    if (NoClient(hClient)) return 2;
    UA_Client* client = ClientOf(hClient);
    ClientCtx* ctx = CtxOf(client);
    // A lost connection stays lost: the library is not given the chance to connect anew.
    if (ctx && ctx->lost) return KUA_BAD_CONNECTIONCLOSED;
    ClearErrno();
    UA_StatusCode status = UA_Client_run_iterate(client, timeoutMs);
    if (status == UA_STATUSCODE_GOOD && !(ctx && ctx->lost)) return 0;
    if (status == UA_STATUSCODE_GOOD) status = UA_STATUSCODE_BADCONNECTIONCLOSED;
    // A failure that comes back on every pump is logged once per interval.
    UA_DateTime now = UA_DateTime_nowMonotonic();
    if (!ctx || ctx->lastIterateLog == 0 || now - ctx->lastIterateLog >= kIterateLogInterval) {
        if (ctx) ctx->lastIterateLog = now;
        KUA_LOG(LOG_WARNING, "OPCUA Iterating failed. ErrorCode: %X", (unsigned)status);
    }
    if (status == UA_STATUSCODE_BADCONNECTIONCLOSED || ConnectionUnusable(client)) {
        Lose(client, ctx);
        return KUA_BAD_CONNECTIONCLOSED;
    }
    return 1;
}

RTS_RESULT kUA_Browse(KUA_HANDLE hClient, const char* nodePath, KUA_BROWSE_CALLBACK callback, void* context) {
    if (NoClient(hClient) || !nodePath || !nodePath[0]) return 2;
    UA_NodeId nodeId;
    const char* ident = nullptr;
    if (ParseNodePath(nodePath, &nodeId, &ident) != 0) return 2;
    if (!callback) return 2;
    UA_Client* client = ClientOf(hClient);
    if (!MayCall(client, "Browse")) return 1;

    UA_BrowseDescription node;
    UA_BrowseDescription_init(&node);
    node.nodeId = nodeId;  // refers to the path text; not cleared
    node.browseDirection = UA_BROWSEDIRECTION_FORWARD;
    node.includeSubtypes = true;
    node.nodeClassMask = 0;
    node.resultMask = UA_BROWSERESULTMASK_ALL;
    UA_BrowseRequest request;
    UA_BrowseRequest_init(&request);
    request.requestedMaxReferencesPerNode = 0;
    request.nodesToBrowse = &node;
    request.nodesToBrowseSize = 1;

    BrowseBound bound{client, UA_DateTime_nowMonotonic() + (UA_DateTime)ConnectTimeoutMs() * UA_DATETIME_MSEC};
    bound.Arm();
    UA_BrowseResponse response = UA_Client_Service_browse(client, request);
    bound.Note(response.responseHeader.serviceResult);
    // A failed service or an unknown node is reported, not shown as a node without children.
    UA_StatusCode status = response.responseHeader.serviceResult;
    if (status == UA_STATUSCODE_GOOD && response.resultsSize > 0) status = response.results[0].statusCode;
    if (status != UA_STATUSCODE_GOOD) {
        KUA_LOG(LOG_WARNING, "Could not browse OPC node id: %s. ErrorCode: %X", ident, (unsigned)status);
        UA_BrowseResponse_clear(&response);
        return status == UA_STATUSCODE_BADNODEIDUNKNOWN ? 4 : 1;
    }
    if (response.resultsSize == 0) {
        UA_BrowseResponse_clear(&response);
        return 16;
    }
    bool found = false;
    int result = BrowsePages(bound, &response, callback, context, &found);
    if (bound.over) {
        KUA_LOG(LOG_WARNING, "Could not browse OPC node id: %s within %u ms.", ident, (unsigned)ConnectTimeoutMs());
        return 1;
    }
    return found ? result : 16;
}

}  // extern "C"
