// Registrations of OPC UA nodes: one subscription per session, one monitored item per node
// path, "reg", "unreg", "unregall" and the data-change pushes.
#include "OPCUABridge.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

const int kPushCapacity = 204782;

// Value answered once: data stays NULL in the record, this flag tells waiting from answered.
const RTS_UI8 kAnswered = 1;

int TokenLen(const JsonToken& t) {
    return t.end - t.start;
}


MonItem* Head(SessionData* s) {
    return s != nullptr ? static_cast<MonItem*>(s->head) : nullptr;
}

void FreeItem(MonItem* m) {
    if (m == nullptr) return;
    if (m->path != nullptr) pfSysMemFreeData("CmpBrisa", m->path);
    pfSysMemFreeData("CmpBrisa", m);
}

void Unlink(SessionData* s, MonItem* m) {
    MonItem** p = reinterpret_cast<MonItem**>(&s->head);
    while (*p != nullptr && *p != m) p = &(*p)->next;
    if (*p == m) *p = m->next;
    m->next = nullptr;
}

char* CopyPath(const char* path, size_t len) {
    RTS_RESULT r = ERR_OK;
    char* p = static_cast<char*>(pfSysMemAllocData("CmpBrisa", static_cast<RTS_UI32>(len + 1), &r));
    if (p == nullptr || r != ERR_OK) {
        if (p != nullptr) pfSysMemFreeData("CmpBrisa", p);
        BrisaLog(LOG_ERROR, "Could not allocate memory for an OPCUA monitoring item. ErrorCode: %ld",
                 static_cast<long>(r != ERR_OK ? r : ERR_NOMEMORY));
        return nullptr;
    }
    memcpy(p, path, len);
    p[len] = '\0';
    return p;
}

// The record with that id (never a dead one); with a path and no such record a new one at the tail.
MonItem* GetMonItem(SessionData* s, RTS_UI32 id, const char* path) {
    MonItem* last = nullptr;
    for (MonItem* m = Head(s); m != nullptr; m = m->next) {
        last = m;
        if (m->dead || m->creating || m->monitoredItemId != id) continue;
        if (path != nullptr && strcmp(m->path, path) != 0) {
            char* copy = CopyPath(path, strlen(path));
            if (copy != nullptr) {
                pfSysMemFreeData("CmpBrisa", m->path);
                m->path = copy;
            }
        }
        return m;
    }
    if (path == nullptr) return nullptr;
    RTS_RESULT r = ERR_OK;
    MonItem* m = static_cast<MonItem*>(pfSysMemAllocData("CmpBrisa", sizeof(MonItem), &r));
    if (m == nullptr || r != ERR_OK) {
        if (m != nullptr) pfSysMemFreeData("CmpBrisa", m);
        BrisaLog(LOG_ERROR, "Could not allocate memory for an OPCUA monitoring item. ErrorCode: %ld",
                 static_cast<long>(r != ERR_OK ? r : ERR_NOMEMORY));
        return nullptr;
    }
    memset(m, 0, sizeof(*m));
    m->monitoredItemId = id;
    m->path = CopyPath(path, strlen(path));
    if (m->path == nullptr) {
        pfSysMemFreeData("CmpBrisa", m);
        return nullptr;
    }
    if (last != nullptr)
        last->next = m;
    else
        s->head = m;
    return m;
}

// Whether p[0..6) is a \u escape of a UTF-16 surrogate in [lo, lo + 0x400).
bool Surrogate(const char* p, unsigned lo) {
    if (p[0] != '\\' || p[1] != 'u') return false;
    unsigned v = 0;
    for (int i = 2; i < 6; i++) {
        char c = p[i];
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    return v >= lo && v < lo + 0x400;
}

// Bytes of the unit of a token's text at p (avail bytes left): an escape sequence of a string, a
// surrogate pair's two escapes, or one UTF-8 character.
int UnitLen(const char* p, int avail, bool string) {
    unsigned char c = static_cast<unsigned char>(*p);
    int n = 1;
    if (string && c == '\\') {
        n = p[1] != 'u' ? 2 : (avail >= 12 && Surrogate(p, 0xD800) && Surrogate(p + 6, 0xDC00)) ? 12 : 6;
    } else if (c >= 0xC0) {
        n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    }
    return n < avail ? n : avail;
}

// The uuid as JSON string text, cut to the 23 bytes of the record behind a whole unit: a character,
// an escape or a surrogate pair is kept whole or left out.
void CopyUuid(char* dst, const char* text, const JsonToken& t) {
    ReplyBuilder b(dst, 24);
    dst[0] = '\0';
    JsonToken unit = t;
    for (int at = t.start; at < t.end && b.ok; at = unit.end) {
        unit.start = static_cast<int16_t>(at);
        unit.end = static_cast<int16_t>(at + UnitLen(text + at, t.end - at, t.type == JSMN_STRING));
        int mark = b.n;
        b.Token(text, &unit);
        if (!b.ok) dst[mark] = '\0';
    }
}

// A string token over a stored path (JSON string text, escapes kept).
JsonToken PathToken(const char* path) {
    JsonToken t;
    t.type = JSMN_STRING;
    t.start = 0;
    size_t len = strlen(path);
    t.end = static_cast<int16_t>(len > 32767 ? 32767 : len);
    t.size = 0;
    return t;
}

// The stored path as a JSON string, or as its text inside one.
void PathText(ReplyBuilder& b, const char* path, bool quoted = true) {
    JsonToken t = PathToken(path);
    if (quoted)
        b.Echo(path, &t, ECHO_AS_STRING);
    else
        b.Token(path, &t);
}

// `{"uuid":"<uuid>","reg":{"paths":"<path>"` of the answer to a "reg", or of an update
// `{"uuid":"<uuid>","upd":{"paths":["<path>"]`: the head of every push.
void PushHead(ReplyBuilder& b, const char* uuid, bool update, const char* path) {
    b.Fmt("{\"uuid\":\"%s\",\"%s\":{\"paths\":%s", uuid, update ? "upd" : "reg", update ? "[" : "");
    PathText(b, path);
    if (update) b.Fmt("]");
}

// A push with an error in place of the value; a path named in the text (msg, the path, "'.").
void ErrorPush(ReplyBuilder& b, const char* uuid, bool update, const char* path, int nr, const char* msg,
               const char* named) {
    b.n = 0;
    b.ok = true;
    PushHead(b, uuid, update, path);
    b.Fmt(",\"error\":{\"nr\":%d,\"msg\":\"", nr);
    b.Escaped(msg);
    if (named != nullptr) {
        PathText(b, named, false);
        b.Fmt("'.");
    }
    b.Fmt("\"}}}");
}

void SendPush(kWS_SOCKET* kws, ReplyBuilder& b) {
    if (!b.ok) return;
    int w = kWS_write(kws, b.out, b.n, kWS_WRITE_TEXT);
    if (w < 0 || w < b.n) BrisaLog(LOG_ERROR, "ERROR %d writing to di socket.", b.n);
}

// Whether the record's "reg" still waits for its answer. Every message that tells of the record (an answer
// or an update) is taken through TakeAnswer.
bool Waits(const MonItem* m) {
    return m->data == nullptr;
}

// The one place that records what went out of m, with its error number nr (0 for a value): true once for
// the "reg" that waits (the message is its answer), and the record is marked answered. A message that says
// that the value's type has no text marks the type told: nothing tells it again, and its item is given up.
bool TakeAnswer(MonItem* m, int nr) {
    bool waited = Waits(m);
    m->data = reinterpret_cast<void*>(static_cast<RTS_UINTPTR>(kAnswered));
    if (nr == ERR_TYPE_NOT_SUPPORTED) m->unsupportedSent = 1;
    return waited;
}

// A new "reg" of the record's path waits for its answer.
void AwaitAnswer(MonItem* m) {
    m->data = nullptr;
}

// The answer of m's "reg" from a read of its node, written into a: the value, or without a value to show
// the error a "get" of the node answers (only with errors). Its error number, or -1 when none was written.
int ReadAnswer(ReplyBuilder& a, kWS_SOCKET* kws, const MonItem* m, NodeRead v, bool errors) {
    if (v.nr == ERR_NONE) {
        PushHead(a, m->uuid, false, m->path);
        a.Fmt(", \"value\":");
        AppendNodeValue(a, &kws->opcua, v);
    }
    if (v.nr != ERR_NONE) {
        if (!errors) return -1;
        ErrorPush(a, m->uuid, false, m->path, v.nr, v.msg, nullptr);
    }
    return v.nr;
}

// Answers the waiting "reg" of m from the read v through out (a handler's reply buffer that holds nothing
// yet), unless it was answered meanwhile (a change during the read). True when it answered.
bool AnswerFromRead(kWS_SOCKET* kws, char* out, int outSize, MonItem* m, const NodeRead& v, bool errors) {
    if (!Waits(m)) return false;
    ReplyBuilder a(out, outSize);
    int nr = ReadAnswer(a, kws, m, v, errors);
    if (nr < 0) return false;
    TakeAnswer(m, nr);
    a.Send(kws, ERR_NONE);
    return true;
}

// A "reg" of the record that still waits is answered before the record goes, with the value read
// now; nothing is sent without a buffer or to a connection that closed.
void AnswerWaiting(kWS_SOCKET* kws, MonItem* m, char* out, int outSize) {
    if (out == nullptr || !Waits(m) || OPCUASessionClosing(kws)) return;
    char path[kNodePathMax + 1];
    NodeRead v = ReadNode(&kws->opcua, NodePath(m->path, PathToken(m->path), path) >= 0 ? path : nullptr);
    AnswerFromRead(kws, out, outSize, m, v, true);
}

// Deletes the item of a record given up for its type; the record goes at the next safe point.
void DeleteGivenUp(kWS_SOCKET* kws, RTS_UI32 subId, MonItem* m) {
    if (pfkUA_UnregValue != nullptr)
        Unlocked([&] { return pfkUA_UnregValue(kws->opcua.hOPCUAClient, subId, m->monitoredItemId); });
    m->dead = 1;
}

// Drops one record: the item at the client (when the subscription still exists and the session goes
// on), then the record, whose waiting "reg" is answered through out first (when given).
// With keep, a record whose item the server did not delete stays (its item samples on).
RTS_RESULT DropItem(kWS_SOCKET* kws, SessionData* s, MonItem* m, char* out, int outSize, bool keep = false) {
    RTS_RESULT r = 0;
    // A closing session's items go with its session: its client is disconnected next.
    if (!m->dead && pfkUA_UnregValue != nullptr && !OPCUASessionClosing(kws))
        r = Unlocked([&] { return pfkUA_UnregValue(kws->opcua.hOPCUAClient, SubscriptionId(s), m->monitoredItemId); });
    if (r != 0 && keep && !m->dead) return r;
    AnswerWaiting(kws, m, out, outSize);
    Unlink(s, m);
    FreeItem(m);
    return r;
}

// The items given up for their type: their monitored items are deleted (a request of no text).
int DropUnsupportedItems(BRISA_HANDLER_ARGS) {
    (void)context;
    (void)text;
    (void)tokens;
    (void)count;
    (void)commandIndex;
    (void)uuidIndex;
    (void)out;
    (void)outSize;
    for (MonItem* m = Head(session); m != nullptr; m = m->next)
        if (m->unsupportedSent && !m->dead) DeleteGivenUp(kws, SubscriptionId(session), m);
    return ERR_NONE;
}

void SubscriptionStateCallback(void* client, RTS_UI32 subId, void* subContext, void* notification) {
    (void)client;
    (void)subContext;
    (void)notification;
    BrisaLog(LOG_INFO, "Subscription %u state changed.", static_cast<unsigned>(subId));
}

// The library dropped the subscription: its records are marked and freed at the next safe point,
// since a handler up the stack may still hold one.
void SubscriptionDeleteCallback(void* client, RTS_UI32 subId, void* subContext) {
    kWS_SOCKET* kws = static_cast<kWS_SOCKET*>(subContext);
    if (kws != nullptr && kws->opcua.hOPCUAClient == reinterpret_cast<KUA_HANDLE>(client)) {
        SessionData* s = &kws->sessionData;
        if (SubscriptionId(s) == subId) {
            for (MonItem* m = Head(s); m != nullptr; m = m->next) m->dead = 1;
            SetSubscriptionId(s, 0);
            s->defaultRefreshMin = 0;
        }
    }
    BrisaLog(LOG_INFO, "Subscription %u deleted.", static_cast<unsigned>(subId));
}

void SubscriptionDeleteMonitoredItemCallback(void* client, RTS_UI32 subId, void* subContext, RTS_UI32 monId,
                                             void* monContext) {
    (void)client;
    (void)subId;
    (void)subContext;
    (void)monContext;
    BrisaLog(LOG_INFO, "Monitored Item %u deleted.", static_cast<unsigned>(monId));
}

void SubscriptionDataChangeNotificationCallback(void* client, RTS_UI32 subId, void* subContext, RTS_UI32 monId,
                                                void* monContext, void* dataValue) {
    (void)subContext;
    kWS_SOCKET* kws = static_cast<kWS_SOCKET*>(monContext);
    if (kws == nullptr || kws->opcua.hOPCUAClient != reinterpret_cast<KUA_HANDLE>(client)) return;
    SessionData* s = &kws->sessionData;
    MonItem* m = GetMonItem(s, monId, nullptr);
    if (m == nullptr) {
        // The item being made right now: its id is known from its first notification on.
        for (MonItem* p = Head(s); p != nullptr && m == nullptr; p = p->next)
            if (p->creating && !p->dead) m = p;
        if (m == nullptr) return;
        m->monitoredItemId = monId;
    }
    if (m->unsupportedSent) return;
    void* data = nullptr;
    RTS_UI16 typeIndex = 0;
    RTS_RESULT r = pfkUA_GetValueAndTypeFromHandle != nullptr
                       ? pfkUA_GetValueAndTypeFromHandle(dataValue, &data, &typeIndex)
                       : 1;
    char* pushBuf = OPCUAPushBuffer(kws);
    if (pushBuf == nullptr) return;
    ReplyBuilder b(pushBuf + BRISA_REPLY_ROOM, kPushCapacity);
    // No value (or a bad one): an update is not pushed; a waiting "reg" gets an error answer.
    bool noValue = r != 0 || data == nullptr;
    // The answer of a waiting "reg"; else an update.
    bool first = Waits(m);
    if (noValue && !first) return;
    char fresh[128];
    memset(fresh, 0, sizeof(fresh));
    if (!first) CreateUUID(fresh, sizeof(fresh), 0);
    const char* uuid = first ? m->uuid : fresh;
    char msg[80];
    int nr = ERR_NONE;
    if (noValue) {
        nr = ERR_VALUE_READ;
        ErrorPush(b, uuid, false, m->path, nr, "Could not get the value for '", m->path);
    } else {
        m->typeIndex = typeIndex;
        PushHead(b, uuid, !first, m->path);
        b.Fmt(first ? ", \"value\":" : ",\"value\":");
        if (!AppendUAValue(b, typeIndex, data)) {
            nr = ERR_TYPE_NOT_SUPPORTED;
            sprintf_s(msg, sizeof(msg), "OPCUA Data type %d not supportted.", static_cast<int>(typeIndex));
            ErrorPush(b, uuid, !first, m->path, nr, msg, nullptr);
        } else if (!b.ok) {
            // The value does not fit: an error in its place, never a cut text.
            nr = ERR_BUFFER_TOO_SMALL;
            sprintf_s(msg, sizeof(msg), "Buffer too small (%ld KBytes).", static_cast<long>(kPushCapacity / 1024));
            ErrorPush(b, uuid, !first, m->path, nr, msg, nullptr);
        }
    }
    TakeAnswer(m, nr);
    SendPush(kws, b);
    kws->opcua.pushSent = 1;
    if (!m->unsupportedSent) return;
    // Told once (the "reg" answer, or an update when the "reg" was answered already): the item is given
    // up. The delete waits for the server: the service cycle leaves it to the session's task.
    if (OPCUAOnSessionTask())
        DeleteGivenUp(kws, subId, m);
    else
        OPCUALeaveToTask(kws, DropUnsupportedItems);
}

// 1 when the token holds a number of milliseconds within [0, 4294967295].
bool ParseInterval(char* text, const JsonToken& t, RTS_UI32* value) {
    char saved = text[t.end];
    text[t.end] = '\0';
    char* end = nullptr;
    errno = 0;
    double v = strtod_p(text + t.start, &end);
    bool ok = errno == 0 && end != text + t.start && end == text + t.end && !isnan(v) && v >= 0 && v <= 4294967295.0;
    text[t.end] = saved;
    if (ok) *value = static_cast<RTS_UI32>(v);
    return ok;
}

// "unreg" of the path token pt: 0, or the number of its error reply. The registration goes once the
// server deleted its item; a "reg" of it that still waits is answered through out first.
int UnregisterPath(kWS_SOCKET* kws, SessionData* session, char* text, const JsonToken& pt, char* out, int outSize) {
    char path[kNodePathMax + 1];
    if (NodePath(text, pt, path) < 0) return ERR_SYMBOL_NOT_FOUND;
    size_t len = static_cast<size_t>(TokenLen(pt));
    for (MonItem* m = Head(session); m != nullptr; m = m->next) {
        if (!m->dead && strlen(m->path) == len && memcmp(m->path, text + pt.start, len) == 0)
            return DropItem(kws, session, m, out, outSize, true) != 0 ? ERR_OPCUA_REGISTER : ERR_NONE;
    }
    return ERR_NOT_REGISTERED;
}

}  // namespace

MonItem* FindMonItem(MonItem* head, const char* path) {
    if (path == nullptr) return nullptr;
    for (MonItem* m = head; m != nullptr; m = m->next)
        if (!m->dead && m->path != nullptr && strcmp(m->path, path) == 0) return m;
    return nullptr;
}

void ReleaseDeadItems(SessionData* session) {
    if (session == nullptr || session->kind != 2) return;
    MonItem** p = reinterpret_cast<MonItem**>(&session->head);
    while (*p != nullptr) {
        MonItem* m = *p;
        if (m->dead) {
            *p = m->next;
            FreeItem(m);
        } else {
            p = &m->next;
        }
    }
}

int RegisterOPCUAValue(BRISA_HANDLER_ARGS) {
    Request rq;
    int checked = StartRequest(BRISA_HANDLER_PASS, CHECKS_REG, rq);
    if (checked != ERR_NONE) return checked;
    int minIndex = rq.index[2];
    int pathIndex = FirstPath(tokens, count, rq.index[0]);
    char path[kNodePathMax + 1];
    if (NodePath(text, tokens[pathIndex], path) < 0) {
        BrisaLog(LOG_ERROR, "reg. Symbol path longer than %d characters.", kNodePathMax);
        return rq.Fail(ERR_SYMBOL_NOT_FOUND, "Symbol not found.");
    }
    RTS_UI32 interval = 0;
    if (minIndex >= 0 && !ParseInterval(text, tokens[minIndex], &interval)) {
        BrisaLog(LOG_ERROR, "Invalid value for 'reg.refresh_min'. Valid range:[0,4294967295].");
        return rq.Fail(ERR_INVALID_VALUE, "Invalid value for 'refresh_min'. Valid range:[0,4294967295].");
    }
    if (SubscriptionId(session) == 0) {
        double publishing = 100.0;
        RTS_UI32 lifetime = 600000, keepAlive = 0, subId = 0;
        RTS_RESULT r = pfkUA_CreateSubscription == nullptr ? 1 : Unlocked([&] {
            return pfkUA_CreateSubscription(kws->opcua.hOPCUAClient, &publishing, &lifetime, &keepAlive, 0, 1, 0, kws,
                                            SubscriptionStateCallback, SubscriptionDeleteCallback, &subId);
        });
        if (r != 0 || subId == 0) {
            return rq.Fail(ERR_OPCUA_SUBSCRIPTION, "Could not create the subscription.");
        }
        SetSubscriptionId(session, subId);
    }
    // A connection that closed meanwhile gets no answer: no further call for it (its client is
    // disconnected next, with the subscription).
    if (OPCUASessionClosing(kws)) return ERR_NONE;
    const JsonToken& pt = tokens[pathIndex];
    RTS_UI32 newId = 0;
    RTS_RESULT r;
    char* keyPath = text + pt.start;
    char saved = text[pt.end];
    text[pt.end] = '\0';
    CopyLastReqPar(text, pt);
    MonItem* known = FindMonItem(Head(session), keyPath);
    bool renewed = false;
    if (known != nullptr) {
        // A value that comes during the change still answers the earlier "reg".
        r = pfkUA_RegValueChange == nullptr ? 1 : Unlocked([&] {
            return pfkUA_RegValueChange(kws->opcua.hOPCUAClient, SubscriptionId(session), known->monitoredItemId,
                                        interval);
        });
        renewed = r == 0;
    } else {
        // The record exists before the item: the first value may arrive while the item is made.
        MonItem* pending = GetMonItem(session, 0, keyPath);
        if (pending == nullptr) {
            text[pt.end] = saved;
            return rq.Fail(ERR_NO_MEMORY, "Could not allocate memory.");
        }
        pending->creating = 1;
        CopyUuid(pending->uuid, text, tokens[uuidIndex]);
        r = pfkUA_RegValue == nullptr ? 1 : Unlocked([&] {
            return pfkUA_RegValue(kws->opcua.hOPCUAClient, SubscriptionId(session), path, interval, kws,
                                  SubscriptionDataChangeNotificationCallback, SubscriptionDeleteMonitoredItemCallback,
                                  &newId);
        });
        if (r == 0 && !pending->dead) {
            pending->monitoredItemId = newId;
            pending->creating = 0;
        } else {
            // Refused, or dropped with its subscription meanwhile: the record goes, and the "reg" is
            // answered here unless its first value answered it.
            bool answered = !TakeAnswer(pending, ERR_OPCUA_REGISTER);
            Unlink(session, pending);
            FreeItem(pending);
            if (r == 0 && pfkUA_UnregValue != nullptr)
                Unlocked([&] { return pfkUA_UnregValue(kws->opcua.hOPCUAClient, SubscriptionId(session), newId); });
            if (answered) {
                text[pt.end] = saved;
                return ERR_NONE;
            }
            if (r == 0) r = 1;
        }
    }
    text[pt.end] = saved;
    if (r != 0) {
        char msg[64];
        sprintf_s(msg, sizeof(msg), "Could not register the OPCUA item: %d.",
                  known != nullptr ? static_cast<int>(known->monitoredItemId) : 0);
        return rq.Fail(ERR_OPCUA_REGISTER, msg);
    }
    if (OPCUASessionClosing(kws)) return ERR_NONE;
    if (renewed) {
        // A "reg" of a registered path is answered now, with the value read; when there is none to
        // show, the next change answers it. An earlier one that still waits (unless a value answered it
        // during the change or the read) is answered first, in any case (the record keeps one uuid):
        // with the value, or with the error a "get" answers.
        NodeRead v = ReadNode(&kws->opcua, path);
        AnswerFromRead(kws, out, outSize, known, v, true);
        // A record given up meanwhile (its type without text was told to the earlier "reg", by its first
        // value or by this read; or the subscription went) gets no change to answer this one: it is
        // answered now, with the error when there is no value to show.
        bool gone = known->dead || known->unsupportedSent;
        CopyUuid(known->uuid, text, tokens[uuidIndex]);
        AwaitAnswer(known);
        AnswerFromRead(kws, out, outSize, known, v, gone);
        if (known->unsupportedSent && !known->dead) DeleteGivenUp(kws, SubscriptionId(session), known);
    }
    if (pfkUA_Client_run_iterate != nullptr)
        Unlocked([&] { return pfkUA_Client_run_iterate(kws->opcua.hOPCUAClient, 0); });
    return ERR_NONE;
}

int UnregisterItem(BRISA_HANDLER_ARGS) {
    Request rq;
    int checked = StartRequest(BRISA_HANDLER_PASS, CHECKS_UNREG, rq);
    if (checked != ERR_NONE) return checked;
    const JsonToken& paths = tokens[rq.index[0]];
    const JsonToken& pt = tokens[FirstPath(tokens, count, rq.index[0])];
    int nr = UnregisterPath(kws, session, text, pt, out, outSize);
    ReplyBuilder b(out, outSize);
    b.Head(text, tokens, uuidIndex, "unreg");
    b.Fmt("{\"paths\":");
    b.Echo(text, &paths, ECHO_AS_SENT);
    const char* msg = nr == ERR_SYMBOL_NOT_FOUND ? "Symbol not found."
                      : nr == ERR_NOT_REGISTERED ? "Symbol not registered."
                                                 : "Could not unregister the OPCUA item.";
    if (nr != ERR_NONE)
        b.Fmt(",\"error\":{\"nr\":%d,\"msg\":\"%s\"}}}", nr, msg);
    else
        b.Fmt("}}");
    return b.Send(kws, nr);
}

namespace {

// Frees every record of the session, deleting nothing at the client.
void FreeAllItems(SessionData* session) {
    while (session->head != nullptr) {
        MonItem* m = Head(session);
        Unlink(session, m);
        FreeItem(m);
    }
}

}  // namespace

int UnregisterAllItems(kWS_CONTEXT* context, kWS_SOCKET* kws, SessionData* session, char* out, int outSize) {
    (void)context;
    if (kws == nullptr || session == nullptr || session->kind != 2) return 0;
    if (out == nullptr) {
        // The client is disconnected next: its CloseSession deletes the subscription and its items on the
        // server in one request, so no item is deleted on its own (a late server would be waited for once
        // per item).
        FreeAllItems(session);
        return 0;
    }
    RTS_UI32 subId = SubscriptionId(session);
    if (pfkUA_DeleteSubscription != nullptr && subId != 0 && !OPCUASessionClosing(kws)) {
        // The "reg"s that still wait are answered first; then the subscription goes with all its items
        // in one request (its delete callback marks the records), not one request per item.
        for (MonItem* m = Head(session); m != nullptr; m = m->next) AnswerWaiting(kws, m, out, outSize);
        Unlocked([&] { return pfkUA_DeleteSubscription(kws->opcua.hOPCUAClient, subId); });
        FreeAllItems(session);
        return 0;
    }
    while (session->head != nullptr) DropItem(kws, session, Head(session), out, outSize);
    return 0;
}

int UnregisterAllItems(BRISA_HANDLER_ARGS) {
    (void)count;
    (void)commandIndex;
    if (text == nullptr || tokens == nullptr || out == nullptr) return UnregisterAllItems(context, kws, session);
    int checked = CheckCommand(BRISA_HANDLER_PASS, CHECKS_UNREGALL, nullptr);
    if (checked != ERR_NONE) return checked;
    // The answers of waiting "reg"s go out before the reply.
    UnregisterAllItems(context, kws, session, out, outSize);
    ReplyBuilder b(out, outSize);
    b.Head(text, tokens, uuidIndex, "unregall");
    b.Fmt("1}");
    return b.Send(kws, ERR_NONE);
}
