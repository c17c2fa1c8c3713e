// Writable and pong callbacks of "KorvelWS" and "PeltoWS": "upd" pushes of registered values,
// the message-list pass of "PeltoWS" sessions and the keep-alive of silent peers.
#include <cstring>

#include "Brisa.h"
#include "BrisaMessages.h"
#include "ParamService.h"
#include "RegTree.h"

namespace {

char s_push[BRISA_REPLY_BUFFER_SIZE];
char s_value[BRISA_VALUE_BUFFER_SIZE];

RTS_UI32 Now() {
    return pfSysTimeGetMs != nullptr ? pfSysTimeGetMs() : 0;
}

// Writes a stored (decoded) path into a JSON string.
void PathText(ReplyBuilder& b, const char* path) {
    b.Escaped(path);
}

// The registration element under the cursor: its node, or null when it has none to push.
ValueNode* CursorNode(RegEntry* e, RTS_UI16 index, const char** member) {
    *member = nullptr;
    if (e->subPathCount == 0) return &e->root;
    if (index >= e->subPathCount) return nullptr;
    *member = e->subPaths[index].name;
    return e->subPaths[index].node;
}

// Moves the cursor to the next element; false when it fell off the list's end.
bool Advance(SessionData* s, RegEntry* e, bool wrap) {
    if (e->subPathCount == 0 || s->pushIndex + 1 >= e->subPathCount) {
        s->pushIndex = 0;
        s->pushCursor = e->next != nullptr ? e->next : (wrap ? s->head : nullptr);
        return s->pushCursor != nullptr;
    }
    s->pushIndex++;
    return true;
}

// `{"upd":{"paths":["<path>"(,"<member>")],` of a push.
void PushHead(ReplyBuilder& b, const RegEntry* e, const char* member) {
    b.Fmt("{\"upd\":{\"paths\":[\"");
    PathText(b, e->path);
    if (member != nullptr && member[0] != '\0') {
        b.Fmt("\",\"");
        PathText(b, member);
    }
    b.Fmt("\"],");
}

// Sends the built push. 1 sent, -1 the transport failed.
int SendPush(kWS_SOCKET* kws, const ReplyBuilder& b) {
    int w = kWS_write(kws, b.out, b.n, kWS_WRITE_TEXT);
    if (w < 0 || w < b.n) {
        BrisaLog(LOG_ERROR, "ERROR %d writing to di socket.", b.n);
        return -1;
    }
    return 1;
}

// A value that no push can carry: the client is told once, and the values read become the
// compared-against ones, so that later changes are pushed again.
int PushTooSmall(kWS_SOCKET* kws, RegEntry* e, ValueNode* node, const char* member, const char* uuid) {
    ReplyBuilder b(s_push + BRISA_REPLY_ROOM, BRISA_REPLY_CAPACITY);
    PushHead(b, e, member);
    b.Fmt("\"error\":{\"nr\":%d,\"msg\":\"Buffer too small. (%ld Kbytes).\"}},\"uuid\":\"%s\"}",
          ERR_BUFFER_TOO_SMALL, (long)(BRISA_VALUE_BUFFER_SIZE / 1000), uuid);
    if (!b.ok) return 0;  // a path that long was refused at "reg"
    static LogLimit s_tooSmall = {0, false};
    if (LogLimitDue(&s_tooSmall))
        BrisaLog(LOG_ERROR, "upd.ERROR %d. Buffer too small.(%ld KBytes)", ERR_BUFFER_TOO_SMALL,
                 (long)(BRISA_VALUE_BUFFER_SIZE / 1000));
    int r = SendPush(kws, b);
    if (r > 0) {
        SettleValues(node);
        node->lastSentMs = Now();
    }
    return r;
}

// Builds and sends the "upd" of one node. 1 sent, 0 nothing to send, -1 the transport failed.
int PushNode(kWS_SOCKET* kws, RegEntry* e, ValueNode* node, const char* member, bool force) {
    const char* owner = ParamOwner(kws->loginContext, kws->userName);
    int r = Value3S2JS(e, node, "", REG_PATH_SIZE, 1, 0, e->subPathCount > 0 ? 1 : 0, force ? 1 : 0, s_value,
                       BRISA_VALUE_BUFFER_SIZE, owner);
    if (r == 0) return 0;
    char uuid[BRISA_TOKEN_LEN + 1] = "";
    CreateUUID(uuid, sizeof(uuid), 0);
    if (r < 0) return PushTooSmall(kws, e, node, member, uuid);
    s_value[r < BRISA_VALUE_BUFFER_SIZE ? r : BRISA_VALUE_BUFFER_SIZE - 1] = '\0';
    ReplyBuilder b(s_push + BRISA_REPLY_ROOM, BRISA_REPLY_CAPACITY);
    PushHead(b, e, member);
    b.Fmt("\"value\":%s},\"uuid\":\"%s\"}", s_value, uuid);
    if (!b.ok) {
        DiscardValues(node);
        return PushTooSmall(kws, e, node, member, uuid);
    }
    r = SendPush(kws, b);
    if (r < 0) {
        DiscardValues(node);
        return -1;
    }
    CommitValues(node);
    node->lastSentMs = Now();
    return 1;
}

int ValuePass(kWS_SOCKET* kws, SessionData* s) {
    if (s->head == nullptr) {
        s->pushCursor = nullptr;
        s->pushIndex = 0;
        return 0;
    }
    if (s->pushCursor == nullptr) {
        s->pushCursor = s->head;
        s->pushIndex = 0;
    }
    // One full pass at most: the walk ends where it began.
    RegEntry* startEntry = static_cast<RegEntry*>(s->pushCursor);
    RTS_UI16 startIndex = s->pushIndex;
    RTS_UI32 now = Now();
    do {
        RegEntry* e = static_cast<RegEntry*>(s->pushCursor);
        const char* member = nullptr;
        ValueNode* node = CursorNode(e, s->pushIndex, &member);
        if (node != nullptr) {
            RTS_UI32 interval = node->refreshMin != 0 ? node->refreshMin : s->defaultRefreshMin;
            bool force = node->refreshMax != 0 && MsPassed(node->lastSentMs, now, node->refreshMax);
            bool due = interval == 0 || MsPassed(node->lastSentMs, now, interval) || force;
            if (due) {
                int r = PushNode(kws, e, node, member, force);
                if (r != 0) {
                    if (r > 0) Advance(s, e, true);
                    return r;
                }
            }
        }
        Advance(s, e, true);
    } while (s->pushCursor != nullptr && (s->pushCursor != startEntry || s->pushIndex != startIndex));
    return 0;
}

// 0 when the keep-alive did nothing, 1 when it pinged, -1 when the ping was not taken; closes a
// silent peer (the record pointer is then null).
int KeepAlive(kWS_CONTEXT* context, kWS_SOCKET** ppkws) {
    kWS_SOCKET* kws = *ppkws;
    const kWS_SERVER_SETTINGS& st = context->settings;
    if (st.PingTime <= 0) return 0;
    RTS_UI32 now = Now();
    // More than PingTime of silence, pings more than PingInterval apart.
    bool silent = MsPassed(kws->lastReceiveMs, now, (RTS_UI32)st.PingTime + 1);
    now = Now();
    bool spaced = MsPassed(kws->lastPingMs, now, (RTS_UI32)(st.PingInterval > 0 ? st.PingInterval : 0) + 1);
    if (!silent || !spaced) return 0;
    RTS_UI32 retry = st.PingRetry > 0 ? (RTS_UI32)st.PingRetry : 0;
    if (kws->unansweredPings < retry || (kws->unansweredPings == 0 && retry == 0)) {
        kws->lastPingMs = now;
        if (kws->pingPending == 1) kws->unansweredPings++;
        char* out = s_push + BRISA_REPLY_ROOM;
        memcpy(out, "alive", 6);
        kws->pingPending = 1;
        int w = kWS_write(kws, out, 5, kWS_WRITE_PING);
        if (w < 5) {
            BrisaLog(LOG_ERROR, "ERROR %d writing to di socket.", 5);
            return -1;
        }
        return 1;
    }
    kws->unansweredPings = 0;
    BrisaLog(LOG_INFO, "Connection not active: Socket: %08X, LastReceived: %ld, LastPing: %ld, Current:%ld.",
             (unsigned)(RTS_UINTPTR)kws->hSocket, (long)kws->lastReceiveMs, (long)kws->lastPingMs, (long)now);
    kWS_close_and_free_session(context, ppkws, 1005);
    return 0;
}

}  // namespace

// The turns of the writable callback: each callback sends at most one frame, and the pass after
// the one that sent comes first at the next callback, so that values changing in every cycle
// neither hold back the message lists nor the keep-alive.
enum PushTurn { TURN_VALUES = 0, TURN_MESSAGES = 1, TURN_KEEPALIVE = 2, TURNS = 3 };

// The sessions served in one service cycle share their reads of the same symbols.
struct PushRound {
    PushRound() { BeginPushRound(kWS_service_number()); }
    ~PushRound() { EndPushRound(); }
};

int BrisaWritable(kWS_CONTEXT* context, kWS_SOCKET** ppkws, SessionData* session) {
    kWS_SOCKET* kws = ppkws != nullptr ? *ppkws : nullptr;
    if (kws == nullptr || context == nullptr || session == nullptr) return 0;
    PushRound round;
    int first = session->pushPhase < TURNS ? static_cast<int>(session->pushPhase) : static_cast<int>(TURN_VALUES);
    for (int k = 0; k < TURNS; k++) {
        // A record that is no longer open (the keep-alive's close frame went out) sends nothing more.
        if (kws->state != WSI_STATE_OPEN) return 0;
        int turn = (first + k) % TURNS;
        int r = 0;
        if (turn == TURN_VALUES)
            r = ValuePass(kws, session);
        else if (turn == TURN_MESSAGES)
            r = session->kind == 1 ? MessagePushPass(kws, session) : 0;
        else
            r = KeepAlive(context, ppkws);
        if (r < 0) return -1;
        if (*ppkws == nullptr) return 0;  // the keep-alive closed a silent peer
        if (r > 0) {
            session->pushPhase = static_cast<RTS_UI16>((turn + 1) % TURNS);
            return 0;
        }
    }
    session->pushPhase = TURN_VALUES;
    return 0;
}

void BrisaPong(kWS_SOCKET* kws) {
    if (kws == nullptr) return;
    kws->pingPending = 0;
    kws->unansweredPings = 0;
    kws->lastReceiveMs = Now();
}
