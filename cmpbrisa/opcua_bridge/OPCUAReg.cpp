// Registrations of OPC UA nodes: one subscription per session, one monitored item per node
// path, "reg", "unreg", "unregall" and the data-change pushes.
#include "OPCUABridge.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

char s_pushBuf[BRISA_REPLY_BUFFER_SIZE];
const int kPushCapacity = 204782;
char s_echo[BRISA_REPLY_CAPACITY / 2];

// Value answered once: data stays NULL in the record, this flag tells waiting from answered.
const RTS_UI8 kAnswered = 1;

int TokenLen(const JsonToken& t) {
    return t.end - t.start;
}

// Raw text of a value token as sent (a string with its quotes).
int RawLen(const JsonToken& t) {
    return TokenLen(t) + (t.type == JSMN_STRING ? 2 : 0);
}
const char* RawStart(const char* text, const JsonToken& t) {
    return text + t.start - (t.type == JSMN_STRING ? 1 : 0);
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

// The uuid token's text, at most 23 characters, never cut inside an escape sequence.
void CopyUuid(char* dst, const char* text, const JsonToken& t) {
    int len = TokenLen(t), n = 0, i = 0;
    while (i < len) {
        int unit = 1;
        if (text[t.start + i] == '\\') unit = (i + 1 < len && text[t.start + i + 1] == 'u') ? 6 : 2;
        if (n + unit > 23 || i + unit > len) break;
        memcpy(dst + n, text + t.start + i, static_cast<size_t>(unit));
        n += unit;
        i += unit;
    }
    dst[n] = '\0';
}

// The stored path as a JSON string's content.
void PathText(ReplyBuilder& b, const char* path) {
    JsonToken t;
    t.type = JSMN_STRING;
    t.start = 0;
    size_t len = strlen(path);
    t.end = static_cast<int16_t>(len > 32767 ? 32767 : len);
    t.size = 0;
    b.Token(path, &t);
}

void SendPush(kWS_SOCKET* kws, ReplyBuilder& b) {
    if (!b.ok) return;
    int w = kWS_write(kws, b.out, b.n, kWS_WRITE_TEXT);
    if (w < 0 || w < b.n) BrisaLog(LOG_ERROR, "ERROR %d writing to di socket.", b.n);
}

// Drops one record: the item at the client (when the subscription still exists), then the record.
RTS_RESULT DropItem(kWS_SOCKET* kws, SessionData* s, MonItem* m) {
    RTS_RESULT r = 0;
    if (!m->dead && pfkUA_UnregValue != nullptr)
        r = pfkUA_UnregValue(kws->opcua.hOPCUAClient, SubscriptionId(s), m->monitoredItemId);
    Unlink(s, m);
    FreeItem(m);
    return r;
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
    ReplyBuilder b(s_pushBuf + BRISA_REPLY_ROOM, kPushCapacity);
    bool first = m->data == nullptr;
    if (r != 0 || data == nullptr) {
        // No value (or a bad one): an update is not pushed; a waiting "reg" gets an error answer.
        if (!first) return;
        b.Fmt("{\"uuid\":\"%s\",\"reg\":{\"paths\":\"", m->uuid);
        PathText(b, m->path);
        b.Fmt("\",\"error\":{\"nr\":%d,\"msg\":\"Could not get the value for '", ERR_VALUE_READ);
        PathText(b, m->path);
        b.Fmt("'.\"}}}");
        m->data = reinterpret_cast<void*>(static_cast<RTS_UINTPTR>(kAnswered));
        SendPush(kws, b);
        kws->opcua.pushSent = 1;
        return;
    }
    m->typeIndex = typeIndex;
    if (first) {
        b.Fmt("{\"uuid\":\"%s\",\"reg\":{\"paths\":\"", m->uuid);
        PathText(b, m->path);
        b.Fmt("\", \"value\":");
    } else {
        char uuid[128];
        memset(uuid, 0, sizeof(uuid));
        CreateUUID(uuid, sizeof(uuid), 0);
        b.Fmt("{\"uuid\":\"%s\",\"upd\":{\"paths\":[\"", uuid);
        PathText(b, m->path);
        b.Fmt("\"],\"value\":");
    }
    if (!AppendUAValue(b, typeIndex, data)) {
        // Answered once with the "reg" uuid, then the item is given up.
        b.n = 0;
        b.ok = true;
        b.Fmt("{\"uuid\":\"%s\",\"reg\":{\"paths\":\"", m->uuid);
        PathText(b, m->path);
        b.Fmt("\",\"error\":{\"nr\":%d,\"msg\":\"OPCUA Data type %d not supportted.\"}}}", ERR_TYPE_NOT_SUPPORTED,
              static_cast<int>(typeIndex));
        SendPush(kws, b);
        kws->opcua.pushSent = 1;
        m->unsupportedSent = 1;
        if (pfkUA_UnregValue != nullptr) pfkUA_UnregValue(kws->opcua.hOPCUAClient, subId, m->monitoredItemId);
        m->dead = 1;
        return;
    }
    if (!b.ok) {
        // The value does not fit: an error in its place, never a cut text.
        b.n = 0;
        b.ok = true;
        b.Fmt("{\"uuid\":\"%s\",\"%s\":{\"paths\":\"", first ? m->uuid : "", first ? "reg" : "upd");
        PathText(b, m->path);
        b.Fmt("\",\"error\":{\"nr\":%d,\"msg\":\"Buffer too small (%ld KBytes).\"}}}", ERR_BUFFER_TOO_SMALL,
              static_cast<long>(kPushCapacity / 1024));
    }
    m->data = reinterpret_cast<void*>(static_cast<RTS_UINTPTR>(kAnswered));
    SendPush(kws, b);
    kws->opcua.pushSent = 1;
}

bool LoggedIn(const kWS_SOCKET* kws) {
    return kws->sessionToken[0] != '\0';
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
    (void)context;
    KeySpec keys[] = {{"paths", 1, -1}, {"authtoken", 1, -1}, {"refresh_min", 1, -1}, {"refresh_max", 1, -1},
                      {"delta", 1, -1}};
    FindKeys(text, tokens, count, commandIndex, keys, 5);
    int pathsIndex = keys[0].index, tokenIndex = keys[1].index, minIndex = keys[2].index;
    ReplyBuilder b(out, outSize);
    b.Head(text, tokens, uuidIndex, "reg");
    if (!LoggedIn(kws)) {
        BrisaLog(LOG_WARNING, "No 'reg' allowed without 'login'.");
        b.Fmt("{\"error\":{\"nr\":%d,\"msg\":\"Please log in.\"}}}", ERR_LOGIN_REQUIRED);
        return b.Send(kws, ERR_LOGIN_REQUIRED);
    }
    if (pathsIndex < 0 && tokenIndex < 0) {
        BrisaLog(LOG_ERROR, "reg. No 'authtoken' and no 'paths' found.");
        b.Fmt("{\"error\":{\"nr\":%d,\"msg\":\"No 'paths' and no 'authtoken' found.\"}}}", ERR_INVALID_REQUEST);
        return b.Send(kws, ERR_INVALID_REQUEST);
    }
    if (pathsIndex < 0) {
        BrisaLog(LOG_ERROR, "reg. No 'paths' found.");
        b.Fmt("{\"authtoken\":\"%.*s\",\"error\":{\"nr\":%d,\"msg\":\"No 'paths' found.\"}}}",
              TokenLen(tokens[tokenIndex]), text + tokens[tokenIndex].start, ERR_INVALID_REQUEST);
        return b.Send(kws, ERR_INVALID_REQUEST);
    }
    const JsonToken& paths = tokens[pathsIndex];
    if (tokenIndex < 0) {
        BrisaLog(LOG_ERROR, "reg. No 'authtoken' found.");
        b.Fmt("{\"paths\":%.*s,\"error\":{\"nr\":%d,\"msg\":\"No 'authtoken' found.\"}}}", RawLen(paths),
              RawStart(text, paths), ERR_INVALID_REQUEST);
        return b.Send(kws, ERR_INVALID_REQUEST);
    }
    if (CheckAuthToken(kws, text, tokens, tokenIndex, "reg") != ERR_NONE) {
        b.Fmt("{\"paths\":%.*s,\"authtoken\":\"%.*s\", \"error\":{\"nr\":%d,\"msg\":\"'authtoken' not valid.\"}}}",
              RawLen(paths), RawStart(text, paths), TokenLen(tokens[tokenIndex]), text + tokens[tokenIndex].start,
              ERR_AUTHTOKEN_INVALID);
        return b.Send(kws, ERR_AUTHTOKEN_INVALID);
    }
    const char* echo = EchoMembers(s_echo, sizeof(s_echo), text, tokens, commandIndex);
    int pathIndex = -1;
    if (paths.type == JSMN_STRING)
        pathIndex = pathsIndex;
    else if (paths.type == JSMN_ARRAY && paths.size > 0 && tokens[pathsIndex + 1].type == JSMN_STRING)
        pathIndex = pathsIndex + 1;
    if (pathIndex < 0) {
        BrisaLog(LOG_ERROR, "reg. Invalid token type for 'paths'. ARRAY or STRING is expected.(%d)",
                 static_cast<int>(paths.type));
        return ErrorReply(kws, out, outSize, text, tokens, uuidIndex, "reg", echo, ERR_INVALID_REQUEST,
                          "Invalid type of 'paths'. ARRAY or STRING is expected.", nullptr);
    }
    RTS_UI32 interval = 0;
    if (minIndex >= 0 && !ParseInterval(text, tokens[minIndex], &interval)) {
        BrisaLog(LOG_ERROR, "Invalid value for 'reg.refresh_min'. Valid range:[0,4294967295].");
        return ErrorReply(kws, out, outSize, text, tokens, uuidIndex, "reg", echo, ERR_INVALID_VALUE,
                          "Invalid value for 'refresh_min'. Valid range:[0,4294967295].", nullptr);
    }
    if (SubscriptionId(session) == 0) {
        double publishing = 100.0;
        RTS_UI32 lifetime = 600000, keepAlive = 0, subId = 0;
        RTS_RESULT r = pfkUA_CreateSubscription != nullptr
                           ? pfkUA_CreateSubscription(kws->opcua.hOPCUAClient, &publishing, &lifetime, &keepAlive, 0,
                                                      1, 0, kws, SubscriptionStateCallback,
                                                      SubscriptionDeleteCallback, &subId)
                           : 1;
        if (r != 0 || subId == 0) {
            return ErrorReply(kws, out, outSize, text, tokens, uuidIndex, "reg", echo, ERR_OPCUA_SUBSCRIPTION,
                              "Could not create the subscription.", nullptr);
        }
        SetSubscriptionId(session, subId);
    }
    const JsonToken& pt = tokens[pathIndex];
    char path[256];
    RTS_UI32 newId = 0;
    RTS_RESULT r;
    char* keyPath = text + pt.start;
    char saved = text[pt.end];
    text[pt.end] = '\0';
    strcpy_2(path, sizeof(path), keyPath);
    size_t pl = strlen(keyPath);
    if (pl > sizeof(gLastReqPar) - 1) pl = sizeof(gLastReqPar) - 1;
    memcpy(gLastReqPar, keyPath, pl);
    gLastReqPar[pl] = '\0';
    MonItem* known = FindMonItem(Head(session), keyPath);
    bool renewed = false;
    bool earlierWaits = false;
    char oldUuid[sizeof(known->uuid)];
    if (known != nullptr) {
        memcpy(oldUuid, known->uuid, sizeof(oldUuid));
        void* oldData = known->data;
        CopyUuid(known->uuid, text, tokens[uuidIndex]);
        r = pfkUA_RegValueChange != nullptr ? pfkUA_RegValueChange(kws->opcua.hOPCUAClient, SubscriptionId(session),
                                                                   known->monitoredItemId, interval)
                                            : 1;
        if (r != 0) {
            memcpy(known->uuid, oldUuid, sizeof(oldUuid));  // the registration keeps its state
        } else {
            renewed = true;
            // An earlier "reg" of the path still waits when no value came during the change.
            earlierWaits = oldData == nullptr && known->data == nullptr;
            known->data = nullptr;
        }
    } else {
        // The record exists before the item: the first value may arrive while the item is made.
        MonItem* pending = GetMonItem(session, 0, keyPath);
        if (pending == nullptr) {
            text[pt.end] = saved;
            return ErrorReply(kws, out, outSize, text, tokens, uuidIndex, "reg", echo, ERR_NO_MEMORY,
                              "Could not allocate memory.", nullptr);
        }
        pending->creating = 1;
        CopyUuid(pending->uuid, text, tokens[uuidIndex]);
        r = pfkUA_RegValue != nullptr
                ? pfkUA_RegValue(kws->opcua.hOPCUAClient, SubscriptionId(session), path, interval, kws,
                                 SubscriptionDataChangeNotificationCallback, SubscriptionDeleteMonitoredItemCallback,
                                 &newId)
                : 1;
        if (r == 0 && !pending->dead) {
            pending->monitoredItemId = newId;
            pending->creating = 0;
        } else {
            // Answered already (a type that is not shown) or dropped with its subscription.
            bool answered = pending->unsupportedSent != 0;
            Unlink(session, pending);
            FreeItem(pending);
            if (r == 0 && pfkUA_UnregValue != nullptr)
                pfkUA_UnregValue(kws->opcua.hOPCUAClient, SubscriptionId(session), newId);
            if (r == 0 && answered) {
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
        return ErrorReply(kws, out, outSize, text, tokens, uuidIndex, "reg", echo, ERR_OPCUA_REGISTER, msg, nullptr);
    }
    if (renewed) {
        // A "reg" of a registered path is answered now, with the value read (so is an earlier one
        // that still waits); when the read fails, the next change answers it.
        int slot = -1;
        RTS_UI32 rr = GetAttributeValue(&kws->opcua, path, &slot);
        if (rr == 0 && slot >= 0) {
            const AttributeValueSlot& sl = kws->opcua.readCache[slot];
            for (int k = earlierWaits ? 0 : 1; k < 2; k++) {
                ReplyBuilder a(out, outSize);
                a.Fmt("{\"uuid\":\"%s\",\"reg\":{\"paths\":\"", k == 0 ? oldUuid : known->uuid);
                PathText(a, known->path);
                a.Fmt("\", \"value\":");
                if (AppendUAValue(a, sl.typeIndex, sl.pData) && a.ok) {
                    known->data = reinterpret_cast<void*>(static_cast<RTS_UINTPTR>(kAnswered));
                    a.Send(kws, ERR_NONE);
                }
            }
        }
    }
    if (pfkUA_Client_run_iterate != nullptr) pfkUA_Client_run_iterate(kws->opcua.hOPCUAClient, 0);
    return ERR_NONE;
}

int UnregisterItem(BRISA_HANDLER_ARGS) {
    (void)context;
    KeySpec keys[] = {{"paths", 1, -1}, {"authtoken", 1, -1}};
    FindKeys(text, tokens, count, commandIndex, keys, 2);
    int pathsIndex = keys[0].index, tokenIndex = keys[1].index;
    ReplyBuilder b(out, outSize);
    b.Head(text, tokens, uuidIndex, "unreg");
    if (!LoggedIn(kws)) {
        BrisaLog(LOG_WARNING, "No 'unreg' allowed without 'login'.");
        b.Fmt("{\"error\":{\"nr\":%d,\"msg\":\"Please log in.\"}}}", ERR_LOGIN_REQUIRED);
        return b.Send(kws, ERR_LOGIN_REQUIRED);
    }
    if (pathsIndex < 0 && tokenIndex < 0) {
        BrisaLog(LOG_ERROR, "unreg.no 'paths' and no 'authtoken' not found.");
        b.Fmt("{\"error\":{\"nr\":%d,\"msg\":\"No 'paths' and no 'authtoken' found.\"}}}", ERR_INVALID_REQUEST);
        return b.Send(kws, ERR_INVALID_REQUEST);
    }
    if (tokenIndex < 0) {
        BrisaLog(LOG_ERROR, "unreg.authtoken not found.");
        b.Fmt("{\"paths\":%.*s,\"error\":{\"nr\":%d,\"msg\":\"No 'authtoken' found.\"}}}",
              RawLen(tokens[pathsIndex]), RawStart(text, tokens[pathsIndex]), ERR_INVALID_REQUEST);
        return b.Send(kws, ERR_INVALID_REQUEST);
    }
    if (pathsIndex < 0) {
        BrisaLog(LOG_ERROR, "unreg.paths not found.");
        b.Fmt("{\"authtoken\":\"%.*s\",\"error\":{\"nr\":%d,\"msg\":\"No 'paths' found.\"}}}",
              TokenLen(tokens[tokenIndex]), text + tokens[tokenIndex].start, ERR_INVALID_REQUEST);
        return b.Send(kws, ERR_INVALID_REQUEST);
    }
    const JsonToken& paths = tokens[pathsIndex];
    if (CheckAuthToken(kws, text, tokens, tokenIndex, "unreg") != ERR_NONE) {
        b.Fmt("{\"paths\":%.*s,\"authtoken\":\"%.*s\", \"error\":{\"nr\":%d,\"msg\":\"'authtoken' not valid.\"}}}",
              RawLen(paths), RawStart(text, paths), TokenLen(tokens[tokenIndex]), text + tokens[tokenIndex].start,
              ERR_AUTHTOKEN_INVALID);
        return b.Send(kws, ERR_AUTHTOKEN_INVALID);
    }
    int pathIndex = -1;
    if (paths.type == JSMN_STRING)
        pathIndex = pathsIndex;
    else if (paths.type == JSMN_ARRAY && paths.size > 0 && tokens[pathsIndex + 1].type == JSMN_STRING)
        pathIndex = pathsIndex + 1;
    if (pathIndex < 0) {
        BrisaLog(LOG_ERROR, "unreg. Invalid token type for 'paths'. ARRAY or STRING is expected.(%d)",
                 static_cast<int>(paths.type));
        return ErrorReply(kws, out, outSize, text, tokens, uuidIndex, "unreg",
                          EchoMembers(s_echo, sizeof(s_echo), text, tokens, commandIndex), ERR_INVALID_REQUEST,
                          "Invalid type of 'paths'. ARRAY or STRING is expected.", nullptr);
    }
    const JsonToken& pt = tokens[pathIndex];
    size_t len = static_cast<size_t>(TokenLen(pt));
    MonItem* found = nullptr;
    for (MonItem* m = Head(session); m != nullptr; m = m->next) {
        if (!m->dead && strlen(m->path) == len && memcmp(m->path, text + pt.start, len) == 0) {
            found = m;
            break;
        }
    }
    b.Fmt("{");
    if (found == nullptr) {
        b.Fmt("\"paths\":%.*s,\"error\":{\"nr\":%d,\"msg\":\"Symbol not registered.\"}}}", RawLen(paths),
              RawStart(text, paths), ERR_NOT_REGISTERED);
        return b.Send(kws, ERR_NOT_REGISTERED);
    }
    // The registration goes whatever the client component answers.
    DropItem(kws, session, found);
    b.Fmt("\"paths\":%.*s}}", RawLen(paths), RawStart(text, paths));
    return b.Send(kws, ERR_NONE);
}

int UnregisterAllItems(kWS_CONTEXT* context, kWS_SOCKET* kws, SessionData* session) {
    (void)context;
    if (kws == nullptr || session == nullptr || session->kind != 2) return 0;
    while (session->head != nullptr) DropItem(kws, session, Head(session));
    return 0;
}

int UnregisterAllItems(BRISA_HANDLER_ARGS) {
    (void)count;
    (void)commandIndex;
    if (text == nullptr || tokens == nullptr || out == nullptr) return UnregisterAllItems(context, kws, session);
    ReplyBuilder b(out, outSize);
    b.Head(text, tokens, uuidIndex, "unregall");
    if (!LoggedIn(kws)) {
        b.Fmt("{\"error\":{\"nr\":%d,\"msg\":\"Please log in.\"}}}", ERR_LOGIN_REQUIRED);
        return b.Send(kws, ERR_LOGIN_REQUIRED);
    }
    UnregisterAllItems(context, kws, session);
    b.Fmt("1}");
    return b.Send(kws, ERR_NONE);
}
