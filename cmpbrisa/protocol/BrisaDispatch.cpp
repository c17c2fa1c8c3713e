// Session callbacks of "KorvelWS" and "PeltoWS" and the dispatch of requests by keyword.
#include "Brisa.h"
#include "BrisaMessages.h"

#include <string.h>

RTS_HANDLE s_hInterface = RTS_INVALID_HANDLE;

namespace {

char buf[BRISA_REPLY_BUFFER_SIZE];
// Shared by the dispatch of every sub-protocol: requests are served one at a time.
JsmnParser parser;
// Request text with its secrets masked, for the log.
char s_traceBuf[2 * (BRISA_MAX_REQUEST_LEN + 1)];

// Commands by keyword. NotServedYet stands in for the handlers that are not built yet
// (none at the moment); replace it when one lands.
const DispatchCommand kTable[] = {
    {"login", Login, OBJECT_VALUE, true},
    {"logout", Logout, OBJECT_VALUE, true},
    {"reg", RegisterSymbol, OBJECT_VALUE, false},
    {"unreg", UnregisterSymbol, OBJECT_VALUE, false},
    {"unregall", UnregisterAllSymbols, ANY_VALUE, true},
    {"set", SetSymbol, OBJECT_VALUE, false},
    {"get", GetSymbol, OBJECT_VALUE, false},
    {"refresh", Refresh, ANY_VALUE, true},
    {"alive", Alive, ANY_VALUE, true},
    {"getinfo", GetInfo, OBJECT_VALUE, false},
    {"regmsg", RegisterMessages, ANY_VALUE, true},
    {"unregmsg", UnRegisterMessages, ANY_VALUE, true},
    {"call", Call, OBJECT_VALUE, true},
    {"browse", Browse3SSymbols, ANY_VALUE, true},
};

const char* Masked(const char* text) {
    return MaskSecrets(text, s_traceBuf, sizeof(s_traceBuf));
}

RTS_UI32 NowMs() {
    return pfSysTimeGetMs != nullptr ? pfSysTimeGetMs() : 0;
}

RTS_HANDLE FirstInterface() {
    return pfIecVarAccGetFirstInterface != nullptr ? pfIecVarAccGetFirstInterface(0) : RTS_INVALID_HANDLE;
}

struct Found {
    int uuidIndex = -1;
    int commandIndex = -1;
    const DispatchCommand* command = nullptr;
};

Found FindCommand(const Dispatcher& d, const char* text, const JsonToken* tokens, int n) {
    Found f;
    int i = 1;
    while (i < n && (f.uuidIndex == -1 || f.commandIndex == -1)) {
        if (jsoneq(text, &tokens[i], "uuid") == 0 && i + 1 < n &&
            (tokens[i + 1].type == JSMN_STRING || tokens[i + 1].type == JSMN_PRIMITIVE)) {
            f.uuidIndex = i + 1;
            i += 2;
            if (i >= n || f.commandIndex != -1) break;
        }
        for (int c = 0; c < d.commands; c++) {
            const DispatchCommand& cmd = d.table[c];
            if (jsoneq(text, &tokens[i], cmd.keyword) != 0 || i + 1 >= n) continue;
            if (cmd.value == OBJECT_VALUE && tokens[i + 1].type != JSMN_OBJECT) continue;
            if (cmd.value == NO_HANDLER) break;
            f.commandIndex = i + 1;
            f.command = &cmd;
            memcpy(gLastRequest, cmd.keyword, strlen(cmd.keyword) + 1);
            if (cmd.clearsPar) gLastReqPar[0] = '\0';
            break;
        }
        int v = i + 1;
        i += 2;
        while (i < n && v < n && tokens[i].start <= tokens[v].end) i++;
    }
    return f;
}

// The request itself with an error in place of its closing braces (one; the sub-protocol's count
// for an unknown request). A text that is no strict JSON object, or whose copy would be none, is
// not echoed: the error then stands alone (with the uuid when found).
int EchoWithError(const Dispatcher& d, kWS_SOCKET* kws, const char* text, const JsonToken* tokens, int n,
                  const Found& f) {
    char* out = d.buf + BRISA_REPLY_ROOM;
    const int cap = BRISA_REPLY_CAPACITY;
    bool unknown = f.command == nullptr;
    int nr = unknown ? ERR_UNKNOWN_REQUEST : ERR_INVALID_REQUEST;
    const char* msg = unknown ? d.unknown : "Invalid request. No 'uuid' found.";
    int cut = unknown ? d.unknownBraces : 1;
    int len = static_cast<int>(pfCMUtlStrLen(text));
    bool closed = len > cut;
    for (int k = 1; closed && k <= cut; k++) closed = text[len - k] == '}';
    ReplyBuilder b(out, cap);
    if (n > 0 && tokens[0].type == JSMN_OBJECT && tokens[0].size > 0 && closed && IsStrictJson(text, len)) {
        RTS_RESULT r = pfCMUtlSafeStrCpy(out, static_cast<RTS_UI32>(cap), text);
        if (r != ERR_OK && pfLogAdd != nullptr) {
            pfLogAdd(s_hLog, CMPID_CmpBrisa, LOG_ERROR, 0, 0, "CMUtlSafeStrCpy12(pingpong, %d, %s) failed.(%ld)", cap,
                     Masked(text), static_cast<long>(r));
        }
        b.n = len - cut;
        b.Put(", ");
        b.Error(nr, msg);
        b.Put("}}}}", cut);
        // The copy ends in an empty object or in an array: that answer would be no JSON.
        if (!b.ok || !IsStrictJson(out, b.n)) {
            b.n = 0;
            b.ok = true;
        }
    }
    if (b.n == 0) {
        // Built fresh: the copy's own braces are not relied on.
        b.Fmt("{");
        if (f.uuidIndex >= 0) {
            b.Fmt("\"uuid\":");
            b.Echo(text, &tokens[f.uuidIndex], ECHO_AS_STRING);
            b.Fmt(", ");
        }
        b.Error(nr, msg);
        b.Put("}");
    }
    return b.Send(kws, 0) == ERR_SOCKET_WRITE ? -1 : 0;
}

// The IEC interface of the running application; drops the session's registrations when the
// application's symbols vanished since the last request.
void CheckInterface(kWS_CONTEXT* context, kWS_SOCKET* kws, SessionData* session) {
    CheckSessionInterface(context, kws, session, FirstInterface(), buf + BRISA_REPLY_ROOM, BRISA_REPLY_CAPACITY);
}

const Dispatcher kDispatcher = {kTable,  sizeof(kTable) / sizeof(kTable[0]), "Unknown request.", 1, buf,
                                CheckInterface, nullptr};

void Open(kWS_CONTEXT* context, kWS_SOCKET* kws, SessionData* session) {
    if (session != nullptr) {
        session->kind = 0;
        session->defaultRefreshMin = static_cast<RTS_UI32>(context->settings.RefreshTime);
    }
    UnregisterAllSymbols(context, kws, session, nullptr, nullptr, 0, -1, -1, nullptr, 0);
    // No session starts with message-list subscriptions.
    DropMessageSubscriptions(session);
    if (!RTS_HANDLE_VALID(s_hInterface)) s_hInterface = FirstInterface();
    kws->lastReceiveMs = NowMs();
    kws->lastPingMs = 0;
    BrisaLog(LOG_INFO, "Connection established.(%d)", BrisaClientCount(context));
}

}  // namespace

int DispatchRequest(const Dispatcher& d, kWS_CONTEXT* context, kWS_SOCKET* kws, SessionData* session, char* text,
                    int len) {
    kws->lastReceiveMs = NowMs();
    if (len > BRISA_MAX_REQUEST_LEN || pfCMUtlStrLen(text) > BRISA_MAX_REQUEST_LEN) {
        // 16-bit token offsets cannot describe longer texts.
        BrisaLog(LOG_ERROR, "Request of %d bytes refused. Max %d bytes are allowed.", len, BRISA_MAX_REQUEST_LEN);
        return kWS_RECEIVE_TOO_BIG;
    }
    jsmn_init(&parser);
    if (pfLogAdd != nullptr) pfLogAdd(s_hLog, CMPID_CmpBrisa, LOG_REQUEST_TRACE, 0, 0, "=>%s", Masked(text));
    JsonToken tokens[BRISA_MAX_TOKENS];
    int n = jsmn_parse(&parser, text, pfCMUtlStrLen(text), tokens, BRISA_MAX_TOKENS);
    if (n < 0) {
        if (pfLogAdd != nullptr) {
            pfLogAdd(s_hLog, CMPID_CmpBrisa, LOG_ERROR, 0, 0, "Error JSON parsing %s: %d.", Masked(text), n);
        }
        return -1;
    }
    Found f = FindCommand(d, text, tokens, n);
    if (f.command == nullptr || f.uuidIndex == -1) return EchoWithError(d, kws, text, tokens, n, f);
    if (d.before != nullptr) d.before(context, kws, session);
    f.command->handler(context, kws, session, text, tokens, n, f.commandIndex, f.uuidIndex,
                       d.buf + BRISA_REPLY_ROOM, BRISA_REPLY_CAPACITY);
    if (d.after != nullptr) d.after(session);
    return 0;
}

int NotServedYet(BRISA_HANDLER_ARGS) {
    (void)context;
    (void)session;
    (void)count;
    // The command's key token stands right before its value; the dispatcher matched it exactly.
    char keyword[sizeof(gLastRequest)];
    int len = 0;
    if (commandIndex >= 1) {
        const JsonToken& key = tokens[commandIndex - 1];
        len = key.end - key.start;
        if (key.start < 0 || len <= 0 || len >= static_cast<int>(sizeof(keyword))) len = 0;
        if (len > 0) memcpy(keyword, text + key.start, static_cast<size_t>(len));
    }
    keyword[len] = '\0';
    return ErrorReply(kws, out, outSize, text, tokens, uuidIndex, keyword, "", ERR_UNKNOWN_REQUEST,
                      "Request not supportted.", nullptr);
}

int BrisaClientCount(const kWS_CONTEXT* context) {
    if (context == nullptr) return 0;
    return context->iCountOfSockets - (context->hListenSocket != 0 ? 1 : 0);
}

extern "C" int callback_WS(kWS_CONTEXT* context, kWS_SOCKET** ppkws, int reason, SessionData* sessionData,
                           void* data, int len) {
    kWS_SOCKET* kws = (ppkws != nullptr) ? *ppkws : nullptr;
    if (kws == nullptr) return 0;
    switch (reason) {
    case kWS_STATE_OPEN:
        Open(context, kws, sessionData);
        return 0;
    case kWS_STATE_CLOSED:
        UnregisterAllSymbols(context, kws, sessionData, nullptr, nullptr, 0, -1, -1, nullptr, 0);
        BrisaLog(LOG_INFO, "Connection closed.(%d)", BrisaClientCount(context));
        return 0;
    case kWS_STATE_RECEIVE:
        if (data == nullptr) return 0;
        return DispatchRequest(kDispatcher, context, kws, sessionData, static_cast<char*>(data), len);
    case kWS_STATE_WRITABLE:
        return BrisaWritable(context, ppkws, sessionData);
    case kWS_STATE_PONG:
        BrisaPong(kws);
        return 0;
    default:
        return 0;
    }
}

extern "C" int callback_peltoWS(kWS_CONTEXT* context, kWS_SOCKET** ppkws, int reason, SessionData* sessionData,
                                void* data, int len) {
    int r = callback_WS(context, ppkws, reason, sessionData, data, len);
    if (reason == kWS_STATE_OPEN && sessionData != nullptr) {
        sessionData->kind = 1;
        for (MsgSubscription& m : sessionData->msgSubscriptions) {
            m.slot = -1;
            m.pending = 0;
        }
    }
    return r;
}

extern "C" int callback_PeltoWS(kWS_CONTEXT* context, kWS_SOCKET** ppkws, int reason, SessionData* sessionData,
                                void* data, int len) {
    return callback_peltoWS(context, ppkws, reason, sessionData, data, len);
}
