// OPC UA server for the client component's tests, on open62541's server API.
// Usage: ua_test_server PORT. Listens on 127.0.0.1:PORT and prints "READY" when it serves; with PORT 0 it
// listens on a port the kernel chooses and prints "PORT <port>" first. A port another process listens on is
// refused (exit 1).
// Its FindServers answer names the server by its own URL only, opc.tcp://127.0.0.1:PORT, whatever
// URL the client used (open62541 would echo the client's URL; servers of other makers do not).
// Lines on stdin (each answered with a line "OK <command>" or "ERR <command>" once done):
//   close-sessions        closes every session ("CLOSED" is printed too)
//   write <id> <value>    writes a new value of the node's current type to the string id <id> of ns 2
//                         (numbers, true/false, nan/inf/-inf, the rest of the line for String)
//   bad <id>              gives the node a value with the status BadOutOfService
//   add <id>              adds a writable Int32 variable <id> under Objects
//   sessions              prints "SESSIONS <n>": the sessions the server holds, activated or not,
//                         once the messages received so far are handled
//   delay <service> <ms>  answers of the service (read, write, browse, browsenext, createsession,
//                         createmonitoreditems, modifymonitoreditems, deletemonitoreditems,
//                         deletesubscriptions, publish, or all) go out ms late; the answers behind a late
//                         one on its connection wait for it (0: on time again); those of a connection that
//                         closes before they are due are dropped
//   hold <service>        answers of the service (as for delay, but not all) are kept back, the other
//                         answers go on past them, until "release <service>" sends them in the order made
//                         and holds no more; those of a connection that closes are dropped
//   unpublished           prints "UNPUBLISHED <n>": the monitored items made (and not deleted, nor their
//                         subscription, session or connection) whose first value no publish answer has
//                         carried yet, held ones included
//   limit read <n>        MaxNodesPerRead (0: none): a Read of more nodes is refused as a whole
//   limit publishing <ms> the shortest publishing interval granted to the subscriptions made from
//                         now on (0: the default): no notification goes out before it has passed
//   refuse <service>      answers of the service (as for delay) carry the service result
//                         BadInternalError, whatever the server did (again: "refuse <service> off")
//   answers <service>     prints "ANSWERS <n>": the answers of the service (as for delay) sent so far
//                         (a late one counts once it was made)
//   read-requests <attribute>  prints "READ-REQUESTS <n>": the Read requests received so far that read the
//                         attribute (value, datatype, displayname or useraccesslevel) of one node at least
//   value <id>            prints "VALUE <json>": the value of the string id <id> of ns 2 in the library's
//                         JSON form of a variant ({"Type":6,"Body":[11,22,33]} for an Int32 array)
//   reads <id>            prints "READS <n>": how often the server looked up a session's right to read
//                         the string id <id> of ns 2 so far (each Read of its Value or UserAccessLevel,
//                         each sample of an item on it), also for reads whose answers are late
//   stop                  shuts down; EOF stops too
#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <open62541/plugin/accesscontrol_default.h>
#include <open62541/plugin/eventloop.h>
#include <open62541/plugin/log.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>

// open62541 makes its listening socket reusable with SO_REUSEADDR and SO_REUSEPORT; with the latter two
// servers on one port would both listen and the kernel would split the connections between them. The
// library's calls come here first and SO_REUSEPORT is left out: a port another process listens on is then
// refused, while SO_REUSEADDR still lets a server started again take its port beside the old connections.
extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length) noexcept {
    using Setsockopt = int (*)(int, int, int, const void*, socklen_t);
    static const Setsockopt next = reinterpret_cast<Setsockopt>(dlsym(RTLD_NEXT, "setsockopt"));
    if (level == SOL_SOCKET && name == SO_REUSEPORT) return 0;
    return next ? next(fd, level, name, value, length) : -1;
}

namespace {

const UA_UInt16 kNs = 2;
const int kBigChildren = 120;
const UA_UInt32 kBrowsePage = 50;
const int kHugeChildren = 1200;

std::atomic<bool> g_stop{false};
std::mutex g_commandsLock;
std::vector<std::string> g_commands;  // filled by the stdin thread, run by the server thread
std::vector<UA_NodeId> g_sessions;  // server thread only
UA_StatusCode (*g_activate)(UA_Server*, UA_AccessControl*, const UA_EndpointDescription*, const UA_ByteString*,
                            const UA_NodeId*, const UA_ExtensionObject*, void**);
void (*g_close)(UA_Server*, UA_AccessControl*, const UA_NodeId*, void*);
UA_Byte (*g_userAccessLevel)(UA_Server*, UA_AccessControl*, const UA_NodeId*, void*, const UA_NodeId*, void*);
std::map<std::string, size_t> g_reads;  // string ids of ns 2 -> the read-right look-ups (server thread only)

void QuietLog(void*, UA_LogLevel level, UA_LogCategory, const char* msg, va_list args) {
    static const bool verbose = getenv("UA_TEST_SERVER_LOG") != nullptr;
    if (level < (verbose ? UA_LOGLEVEL_INFO : UA_LOGLEVEL_ERROR)) return;
    fprintf(stderr, "ua_test_server: ");
    vfprintf(stderr, msg, args);
    fprintf(stderr, "\n");
}
UA_Logger g_logger = {QuietLog, nullptr, nullptr};

UA_StatusCode ActivateSession(UA_Server* server, UA_AccessControl* ac, const UA_EndpointDescription* ep,
                              const UA_ByteString* cert, const UA_NodeId* sessionId, const UA_ExtensionObject* token,
                              void** sessionContext) {
    UA_StatusCode s = g_activate(server, ac, ep, cert, sessionId, token, sessionContext);
    if (s == UA_STATUSCODE_GOOD) {
        UA_NodeId copy;
        UA_NodeId_copy(sessionId, &copy);
        g_sessions.push_back(copy);
    }
    return s;
}

void CloseSession(UA_Server* server, UA_AccessControl* ac, const UA_NodeId* sessionId, void* sessionContext) {
    for (size_t i = 0; i < g_sessions.size(); ++i) {
        if (UA_NodeId_equal(&g_sessions[i], sessionId)) {
            UA_NodeId_clear(&g_sessions[i]);
            g_sessions.erase(g_sessions.begin() + (long)i);
            break;
        }
    }
    g_close(server, ac, sessionId, sessionContext);
}

UA_Byte UserAccessLevel(UA_Server* server, UA_AccessControl* ac, const UA_NodeId* sessionId, void* sessionContext,
                        const UA_NodeId* nodeId, void* nodeContext) {
    if (nodeId->namespaceIndex == kNs && nodeId->identifierType == UA_NODEIDTYPE_STRING)
        g_reads[std::string(reinterpret_cast<const char*>(nodeId->identifier.string.data),
                            nodeId->identifier.string.length)]++;
    return g_userAccessLevel(server, ac, sessionId, sessionContext, nodeId, nodeContext);
}

void CloseAllSessions(UA_Server* server) {
    std::vector<UA_NodeId> ids;
    for (auto& id : g_sessions) {
        UA_NodeId copy;
        UA_NodeId_copy(&id, &copy);
        ids.push_back(copy);
    }
    for (auto& id : ids) {
        UA_Server_closeSession(server, &id);
        UA_NodeId_clear(&id);
    }
}

// ---- FindServers answered with the server's own URL

UA_String g_ownUrl = UA_STRING_NULL;
UA_StatusCode (*g_send)(UA_ConnectionManager*, uintptr_t, const UA_KeyValueMap*, UA_ByteString*);

// Sequence numbers of the chunks sent, per connection: a held answer goes out behind later ones, so every
// chunk is numbered when it is sent (an OPN chunk sets where its channel counts from).
std::map<uintptr_t, UA_UInt32> g_sequence;

UA_UInt32 Le32(const UA_Byte* p) {
    return (UA_UInt32)p[0] | (UA_UInt32)p[1] << 8 | (UA_UInt32)p[2] << 16 | (UA_UInt32)p[3] << 24;
}

void Renumber(uintptr_t connectionId, UA_ByteString* m) {
    if (m->length < 24) return;
    if (memcmp(m->data, "OPN", 3) == 0) {
        // Behind the channel id: policy URI, sender certificate and thumbprint, each length-prefixed.
        size_t at = 12;
        for (int field = 0; field < 3 && at + 4 <= m->length; field++) {
            UA_UInt32 len = Le32(m->data + at);
            at += 4 + (len == 0xFFFFFFFFu ? 0 : len);
        }
        if (at + 4 <= m->length) g_sequence[connectionId] = Le32(m->data + at);
    } else if (memcmp(m->data, "MSG", 3) == 0 || memcmp(m->data, "CLO", 3) == 0) {
        auto it = g_sequence.find(connectionId);
        if (it == g_sequence.end()) return;
        UA_UInt32 n = ++it->second;
        for (int b = 0; b < 4; b++) m->data[16 + b] = (UA_Byte)(n >> (8 * b));
    }
}

UA_StatusCode SendOut(UA_ConnectionManager* cm, uintptr_t connectionId, const UA_KeyValueMap* params, UA_ByteString* buf) {
    Renumber(connectionId, buf);
    return g_send(cm, connectionId, params, buf);
}

// The binary FindServersResponse of a MSG chunk with the discovery URLs replaced; false for any other message.
bool RewriteFindServers(const UA_ByteString& in, UA_ByteString* out) {
    const size_t kHeader = 24;  // "MSGF", size, channel id, token id, sequence number, request id
    if (in.length < kHeader + 4 || memcmp(in.data, "MSGF", 4) != 0) return false;
    const UA_Byte* type = in.data + kHeader;  // four-byte node id: 0x01, namespace 0, 16-bit identifier
    if (type[0] != 0x01 || type[1] != 0 || (type[2] | type[3] << 8) != UA_NS0ID_FINDSERVERSRESPONSE_ENCODING_DEFAULTBINARY)
        return false;
    UA_ByteString body = {in.length - kHeader - 4, in.data + kHeader + 4};
    UA_FindServersResponse response;
    if (UA_decodeBinary(&body, &response, &UA_TYPES[UA_TYPES_FINDSERVERSRESPONSE], nullptr) != UA_STATUSCODE_GOOD)
        return false;
    for (size_t i = 0; i < response.serversSize; i++) {
        UA_ApplicationDescription& server = response.servers[i];
        UA_Array_delete(server.discoveryUrls, server.discoveryUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
        server.discoveryUrls = UA_String_new();
        UA_String_copy(&g_ownUrl, server.discoveryUrls);
        server.discoveryUrlsSize = 1;
    }
    UA_ByteString encoded = UA_BYTESTRING_NULL;
    bool ok = UA_encodeBinary(&response, &UA_TYPES[UA_TYPES_FINDSERVERSRESPONSE], &encoded) == UA_STATUSCODE_GOOD &&
              UA_ByteString_allocBuffer(out, kHeader + 4 + encoded.length) == UA_STATUSCODE_GOOD;
    if (ok) {
        memcpy(out->data, in.data, kHeader + 4);
        memcpy(out->data + kHeader + 4, encoded.data, encoded.length);
        UA_UInt32 size = (UA_UInt32)out->length;
        for (int b = 0; b < 4; b++) out->data[4 + b] = (UA_Byte)(size >> (8 * b));
    }
    UA_ByteString_clear(&encoded);
    UA_FindServersResponse_clear(&response);
    return ok;
}

// ---- Late answers (server thread only)

std::map<UA_UInt32, UA_DateTime> g_delays;  // encoding id of a response type (0: every answer) -> its delay
struct LateAnswer {
    UA_DateTime due;
    UA_ByteString message;
};
std::map<uintptr_t, std::deque<LateAnswer>> g_late;  // per connection, in the order sent
UA_ConnectionManager* g_cm = nullptr;
std::map<UA_UInt32, size_t> g_answers;  // answers sent, by the encoding id of their type
std::map<UA_UInt32, bool> g_refused;     // answers whose service result is made BadInternalError

UA_DateTime DelayOf(const UA_ByteString& m) {
    if (g_delays.empty() || m.length < 28 || memcmp(m.data, "MSG", 3) != 0) return 0;
    const UA_Byte* type = m.data + 24;
    UA_UInt32 id = type[0] == 0x01 ? (UA_UInt32)(type[2] | type[3] << 8) : 0;
    auto it = g_delays.find(id);
    if (it != g_delays.end()) return it->second;
    it = g_delays.find(0);
    return it != g_delays.end() ? it->second : 0;
}

UA_StatusCode SendNow(UA_ConnectionManager* cm, uintptr_t connectionId, const UA_ByteString& m) {
    UA_ByteString out = UA_BYTESTRING_NULL;
    UA_StatusCode s = cm->allocNetworkBuffer(cm, connectionId, &out, m.length);
    if (s != UA_STATUSCODE_GOOD) return s;
    memcpy(out.data, m.data, m.length);
    return SendOut(cm, connectionId, nullptr, &out);
}

void SendLateAnswers() {
    UA_DateTime now = UA_DateTime_nowMonotonic();
    for (auto it = g_late.begin(); it != g_late.end();) {
        auto& q = it->second;
        while (!q.empty() && q.front().due <= now) {
            SendNow(g_cm, it->first, q.front().message);
            UA_ByteString_clear(&q.front().message);
            q.pop_front();
        }
        it = q.empty() ? g_late.erase(it) : std::next(it);
    }
}

void LateTick(UA_Server*, void*) { SendLateAnswers(); }

// ---- Answers held until told (server thread only)

std::map<UA_UInt32, bool> g_holding;  // answers held, by the encoding id of their type
struct HeldAnswer {
    uintptr_t connectionId;
    UA_UInt32 type;
    UA_ByteString message;
};
std::deque<HeldAnswer> g_held;  // in the order made

// Sends the held answers of a type, in order: behind what waits late on their connection, else now.
void ReleaseHeld(UA_UInt32 type) {
    g_holding.erase(type);
    UA_DateTime now = UA_DateTime_nowMonotonic();
    for (auto it = g_held.begin(); it != g_held.end();) {
        if (it->type != type) {
            ++it;
            continue;
        }
        auto late = g_late.find(it->connectionId);
        if (late != g_late.end()) {
            UA_DateTime due = late->second.empty() || late->second.back().due < now ? now : late->second.back().due;
            late->second.push_back(LateAnswer{due, it->message});
        } else {
            SendNow(g_cm, it->connectionId, it->message);
            UA_ByteString_clear(&it->message);
        }
        it = g_held.erase(it);
    }
}

// ---- First values of monitored items (server thread only)

struct ItemRequest {
    UA_UInt32 subscriptionId;
    std::vector<UA_UInt32> handles;  // the client handles asked for, in the request's order
};
std::map<std::pair<uintptr_t, UA_UInt32>, ItemRequest> g_itemRequests;  // (connection, request id)
struct UnpublishedItem {
    uintptr_t connectionId;
    UA_UInt32 subscriptionId;
    UA_UInt32 clientHandle;
    UA_UInt32 monitoredItemId;
};
std::vector<UnpublishedItem> g_unpublished;  // items made whose first value no publish answer carried yet

template <typename Pred>
void Forget(Pred gone) {
    g_unpublished.erase(std::remove_if(g_unpublished.begin(), g_unpublished.end(), gone), g_unpublished.end());
}

UA_UInt32 RequestIdOf(const UA_Byte* chunk) { return Le32(chunk + 20); }

bool Holds(const UA_UInt32* list, size_t n, UA_UInt32 v) { return std::find(list, list + n, v) != list + n; }

// Hands the body, decoded as the type, to use (nothing when it is none).
template <typename T, typename F>
void Decoded(const UA_ByteString& body, int typeIndex, F use) {
    T r;
    if (UA_decodeBinary(&body, &r, &UA_TYPES[typeIndex], nullptr) != UA_STATUSCODE_GOOD) return;
    use(r);
    UA_clear(&r, &UA_TYPES[typeIndex]);
}

// A request that makes or deletes monitored items (the body behind its type id).
void NoteItemRequest(uintptr_t c, UA_UInt32 type, const UA_Byte* chunk, const UA_ByteString& body) {
    if (type == UA_NS0ID_CREATEMONITOREDITEMSREQUEST_ENCODING_DEFAULTBINARY) {
        Decoded<UA_CreateMonitoredItemsRequest>(body, UA_TYPES_CREATEMONITOREDITEMSREQUEST, [&](const auto& r) {
            ItemRequest& items = g_itemRequests[{c, RequestIdOf(chunk)}];
            items.subscriptionId = r.subscriptionId;
            for (size_t i = 0; i < r.itemsToCreateSize; i++)
                items.handles.push_back(r.itemsToCreate[i].requestedParameters.clientHandle);
        });
    } else if (type == UA_NS0ID_DELETEMONITOREDITEMSREQUEST_ENCODING_DEFAULTBINARY) {
        Decoded<UA_DeleteMonitoredItemsRequest>(body, UA_TYPES_DELETEMONITOREDITEMSREQUEST, [&](const auto& r) {
            Forget([&](const UnpublishedItem& m) {
                return m.connectionId == c && m.subscriptionId == r.subscriptionId &&
                       Holds(r.monitoredItemIds, r.monitoredItemIdsSize, m.monitoredItemId);
            });
        });
    } else if (type == UA_NS0ID_DELETESUBSCRIPTIONSREQUEST_ENCODING_DEFAULTBINARY) {
        Decoded<UA_DeleteSubscriptionsRequest>(body, UA_TYPES_DELETESUBSCRIPTIONSREQUEST, [&](const auto& r) {
            Forget([&](const UnpublishedItem& m) {
                return m.connectionId == c && Holds(r.subscriptionIds, r.subscriptionIdsSize, m.subscriptionId);
            });
        });
    } else if (type == UA_NS0ID_CLOSESESSIONREQUEST_ENCODING_DEFAULTBINARY) {
        Forget([&](const UnpublishedItem& m) { return m.connectionId == c; });
    }
}

// An answer made for the connection: the items it made, the first values it carries.
void NoteAnswer(uintptr_t c, const UA_ByteString& m) {
    const size_t kHeader = 24;
    if (m.length < kHeader + 4 || memcmp(m.data, "MSGF", 4) != 0 || m.data[kHeader] != 0x01) return;
    UA_UInt32 type = (UA_UInt32)(m.data[kHeader + 2] | m.data[kHeader + 3] << 8);
    UA_ByteString body = {m.length - kHeader - 4, m.data + kHeader + 4};
    if (type == UA_NS0ID_CREATEMONITOREDITEMSRESPONSE_ENCODING_DEFAULTBINARY) {
        auto req = g_itemRequests.find({c, RequestIdOf(m.data)});
        if (req == g_itemRequests.end()) return;
        Decoded<UA_CreateMonitoredItemsResponse>(body, UA_TYPES_CREATEMONITOREDITEMSRESPONSE, [&](const auto& r) {
            for (size_t i = 0; i < r.resultsSize && i < req->second.handles.size(); i++)
                if (r.results[i].statusCode == UA_STATUSCODE_GOOD)
                    g_unpublished.push_back(
                        {c, req->second.subscriptionId, req->second.handles[i], r.results[i].monitoredItemId});
        });
        g_itemRequests.erase(req);
    } else if (type == UA_NS0ID_PUBLISHRESPONSE_ENCODING_DEFAULTBINARY) {
        Decoded<UA_PublishResponse>(body, UA_TYPES_PUBLISHRESPONSE, [&](const auto& r) {
            const UA_NotificationMessage& message = r.notificationMessage;
            for (size_t k = 0; k < message.notificationDataSize; k++) {
                const UA_ExtensionObject& data = message.notificationData[k];
                if (data.encoding < UA_EXTENSIONOBJECT_DECODED ||
                    data.content.decoded.type != &UA_TYPES[UA_TYPES_DATACHANGENOTIFICATION])
                    continue;
                const auto* change = static_cast<const UA_DataChangeNotification*>(data.content.decoded.data);
                for (size_t i = 0; i < change->monitoredItemsSize; i++)
                    Forget([&](const UnpublishedItem& u) {
                        return u.connectionId == c && u.subscriptionId == r.subscriptionId &&
                               u.clientHandle == change->monitoredItems[i].clientHandle;
                    });
            }
        });
    }
}

// Keeps a late or held answer, and every answer behind a late one on the same connection, for later.
bool KeptLate(UA_ConnectionManager* cm, uintptr_t connectionId, UA_ByteString* buf) {
    if (buf->length >= 44 && memcmp(buf->data, "MSG", 3) == 0 && buf->data[24] == 0x01) {
        UA_UInt32 type = (UA_UInt32)(buf->data[26] | buf->data[27] << 8);
        g_answers[type]++;
        // The response header behind the type id: timestamp, request handle, service result.
        if (g_refused[type]) {
            UA_UInt32 bad = UA_STATUSCODE_BADINTERNALERROR;
            for (int b = 0; b < 4; b++) buf->data[40 + b] = (UA_Byte)(bad >> (8 * b));
        }
        NoteAnswer(connectionId, *buf);
        if (g_holding.count(type) != 0) {
            HeldAnswer h{connectionId, type, UA_BYTESTRING_NULL};
            UA_ByteString_copy(buf, &h.message);
            g_held.push_back(h);
            g_cm = cm;
            cm->freeNetworkBuffer(cm, connectionId, buf);
            return true;
        }
    }
    UA_DateTime delay = DelayOf(*buf);
    auto it = g_late.find(connectionId);
    if (delay == 0 && it == g_late.end()) return false;
    auto& q = g_late[connectionId];
    UA_DateTime due = UA_DateTime_nowMonotonic() + delay;
    if (!q.empty() && q.back().due > due) due = q.back().due;
    LateAnswer a{due, UA_BYTESTRING_NULL};
    UA_ByteString_copy(buf, &a.message);
    q.push_back(a);
    g_cm = cm;
    cm->freeNetworkBuffer(cm, connectionId, buf);
    return true;
}

// What was kept for a connection goes with it: its id (the socket) can be the next connection's.
void DropLateAnswers(uintptr_t connectionId) {
    for (auto it = g_held.begin(); it != g_held.end();) {
        if (it->connectionId != connectionId) {
            ++it;
            continue;
        }
        UA_ByteString_clear(&it->message);
        it = g_held.erase(it);
    }
    Forget([&](const UnpublishedItem& m) { return m.connectionId == connectionId; });
    g_sequence.erase(connectionId);
    for (auto it = g_itemRequests.begin(); it != g_itemRequests.end();)
        it = it->first.first == connectionId ? g_itemRequests.erase(it) : std::next(it);
    auto it = g_late.find(connectionId);
    if (it == g_late.end()) return;
    for (auto& a : it->second) UA_ByteString_clear(&a.message);
    g_late.erase(it);
}

// ---- Read requests received, by the attributes they read (server thread only)

struct Received {
    std::string bytes;        // a chunk not yet whole
    bool inMessage = false;   // an intermediate chunk came: the next ones continue its message
};
std::map<uintptr_t, Received> g_received;
std::map<UA_UInt32, size_t> g_readRequests;  // attribute id -> the Read requests reading it of a node at least

// A request of one chunk: a Read counted by the attributes it reads, the items a CreateMonitoredItems asks for.
void NoteRequest(uintptr_t connectionId, const UA_Byte* chunk, size_t length) {
    const size_t kHeader = 24;  // as in a sent MSG chunk
    if (length < kHeader + 4) return;
    const UA_Byte* type = chunk + kHeader;
    if (type[0] != 0x01 || type[1] != 0) return;
    UA_UInt32 id = (UA_UInt32)(type[2] | type[3] << 8);
    UA_ByteString body = {length - kHeader - 4, const_cast<UA_Byte*>(chunk) + kHeader + 4};
    if (id != UA_NS0ID_READREQUEST_ENCODING_DEFAULTBINARY) {
        NoteItemRequest(connectionId, id, chunk, body);
        return;
    }
    UA_ReadRequest request;
    if (UA_decodeBinary(&body, &request, &UA_TYPES[UA_TYPES_READREQUEST], nullptr) != UA_STATUSCODE_GOOD) return;
    std::map<UA_UInt32, bool> read;
    for (size_t i = 0; i < request.nodesToReadSize; i++) read[request.nodesToRead[i].attributeId] = true;
    for (auto& r : read) g_readRequests[r.first]++;
    UA_ReadRequest_clear(&request);
}

// Splits what a connection received into chunks; the requests of one chunk each are noted.
void NoteReceived(uintptr_t connectionId, const UA_ByteString& msg) {
    const size_t kMaxChunk = 1 << 20;
    Received& r = g_received[connectionId];
    r.bytes.append(reinterpret_cast<const char*>(msg.data), msg.length);
    size_t at = 0;
    while (r.bytes.size() - at >= 8) {
        const UA_Byte* chunk = reinterpret_cast<const UA_Byte*>(r.bytes.data()) + at;
        size_t size = (size_t)chunk[4] | (size_t)chunk[5] << 8 | (size_t)chunk[6] << 16 | (size_t)chunk[7] << 24;
        if (size < 8 || size > kMaxChunk) {  // not a chunk: the server closes the connection
            r.bytes.clear();
            return;
        }
        if (r.bytes.size() - at < size) break;
        if (memcmp(chunk, "MSG", 3) == 0) {
            if (chunk[3] == 'F' && !r.inMessage) NoteRequest(connectionId, chunk, size);
            r.inMessage = chunk[3] == 'C';
        }
        at += size;
    }
    r.bytes.erase(0, at);
}

UA_ConnectionManager_connectionCallback g_serverCallback = nullptr;

// The server's callback of its listening sockets, also called for every connection they accept.
void ServerConnectionEvent(UA_ConnectionManager* cm, uintptr_t connectionId, void* application,
                           void** connectionContext, UA_ConnectionState state, const UA_KeyValueMap* params,
                           UA_ByteString msg) {
    if (state == UA_CONNECTIONSTATE_CLOSING) {
        DropLateAnswers(connectionId);
        g_received.erase(connectionId);
    } else if (msg.length > 0) {
        NoteReceived(connectionId, msg);
    }
    g_serverCallback(cm, connectionId, application, connectionContext, state, params, msg);
}

UA_StatusCode (*g_open)(UA_ConnectionManager*, const UA_KeyValueMap*, void*, void*,
                        UA_ConnectionManager_connectionCallback);

UA_StatusCode OpenWatched(UA_ConnectionManager* cm, const UA_KeyValueMap* params, void* application, void* context,
                          UA_ConnectionManager_connectionCallback callback) {
    if (!g_serverCallback) g_serverCallback = callback;
    if (callback == g_serverCallback) callback = ServerConnectionEvent;
    return g_open(cm, params, application, context, callback);
}

UA_StatusCode SendRewritten(UA_ConnectionManager* cm, uintptr_t connectionId, const UA_KeyValueMap* params,
                            UA_ByteString* buf) {
    if (KeptLate(cm, connectionId, buf)) return UA_STATUSCODE_GOOD;
    UA_ByteString plain = UA_BYTESTRING_NULL;
    if (!RewriteFindServers(*buf, &plain)) return SendOut(cm, connectionId, params, buf);
    UA_ByteString out = UA_BYTESTRING_NULL;
    UA_StatusCode s = cm->allocNetworkBuffer(cm, connectionId, &out, plain.length);
    if (s == UA_STATUSCODE_GOOD) memcpy(out.data, plain.data, plain.length);
    UA_ByteString_clear(&plain);
    cm->freeNetworkBuffer(cm, connectionId, buf);
    return s == UA_STATUSCODE_GOOD ? SendOut(cm, connectionId, params, &out) : s;
}

// The TCP connections' sends and events come here first (FindServers rewritten, late answers, closes).
void InterceptTcp(UA_ServerConfig* config) {
    for (UA_EventSource* es = config->eventLoop->eventSources; es; es = es->next) {
        if (es->eventSourceType != UA_EVENTSOURCETYPE_CONNECTIONMANAGER) continue;
        UA_ConnectionManager* cm = reinterpret_cast<UA_ConnectionManager*>(es);
        UA_String tcp = UA_STRING_STATIC("tcp");
        if (!UA_String_equal(&cm->protocol, &tcp)) continue;
        g_send = cm->sendWithConnection;
        cm->sendWithConnection = SendRewritten;
        g_open = cm->openConnection;
        cm->openConnection = OpenWatched;
    }
}

UA_NodeId Sid(const char* s) { return UA_NODEID_STRING(kNs, const_cast<char*>(s)); }

void AddVariable(UA_Server* server, const UA_NodeId& id, const char* name, const UA_NodeId& parent,
                 const UA_Variant& value, bool writable, const UA_NodeId& dataType,
                 const UA_NodeId& refType = UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                 const UA_NodeId& typeDef = UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE)) {
    UA_VariableAttributes attr = UA_VariableAttributes_default;
    attr.displayName = UA_LOCALIZEDTEXT(const_cast<char*>("en"), const_cast<char*>(name));
    attr.accessLevel = UA_ACCESSLEVELMASK_READ | (writable ? UA_ACCESSLEVELMASK_WRITE : 0);
    attr.userAccessLevel = attr.accessLevel;
    attr.dataType = dataType;
    attr.valueRank = UA_VALUERANK_ANY;
    attr.value = value;
    UA_StatusCode s = UA_Server_addVariableNode(server, id, parent, refType,
                                                UA_QUALIFIEDNAME(kNs, const_cast<char*>(name)), typeDef, attr,
                                                nullptr, nullptr);
    if (s != UA_STATUSCODE_GOOD) fprintf(stderr, "ua_test_server: adding %s failed: %s\n", name, UA_StatusCode_name(s));
}

void AddScalar(UA_Server* server, const char* id, const void* v, int typeIndex, bool writable = true) {
    UA_Variant value;
    UA_Variant_setScalar(&value, const_cast<void*>(v), &UA_TYPES[typeIndex]);
    AddVariable(server, Sid(id), id, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER), value, writable,
                UA_TYPES[typeIndex].typeId);
}

void AddObject(UA_Server* server, const UA_NodeId& id, const char* name, const UA_NodeId& parent,
               const UA_NodeId& typeDef) {
    UA_ObjectAttributes attr = UA_ObjectAttributes_default;
    attr.displayName = UA_LOCALIZEDTEXT(const_cast<char*>("en"), const_cast<char*>(name));
    UA_Server_addObjectNode(server, id, parent, UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                            UA_QUALIFIEDNAME(kNs, const_cast<char*>(name)), typeDef, attr, nullptr, nullptr);
}

UA_StatusCode Method(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void*, const UA_NodeId*, void*, size_t,
                     const UA_Variant*, size_t, UA_Variant*) {
    return UA_STATUSCODE_GOOD;
}

void AddScalars(UA_Server* server) {
    UA_Boolean b = true;
    UA_SByte sb = -5;
    UA_Byte by = 200;
    UA_Int16 i16 = -1234;
    UA_UInt16 u16 = 54321;
    UA_Int32 i32 = -123456;
    UA_UInt32 u32 = 3000000000u;
    UA_Int64 i64 = -9000000000LL;
    UA_UInt64 u64 = 18000000000000000000ULL;
    UA_Float f = 1.5f;
    UA_Double d = 2.25;
    UA_String s = UA_STRING(const_cast<char*>("hello \"world\""));
    UA_DateTime dt = UA_DateTime_fromUnixTime(1700000000);
    UA_LocalizedText lt = UA_LOCALIZEDTEXT(const_cast<char*>("en"), const_cast<char*>("text"));
    AddScalar(server, "Boolean", &b, UA_TYPES_BOOLEAN);
    AddScalar(server, "SByte", &sb, UA_TYPES_SBYTE);
    AddScalar(server, "Byte", &by, UA_TYPES_BYTE);
    AddScalar(server, "Int16", &i16, UA_TYPES_INT16);
    AddScalar(server, "UInt16", &u16, UA_TYPES_UINT16);
    AddScalar(server, "Int32", &i32, UA_TYPES_INT32);
    AddScalar(server, "UInt32", &u32, UA_TYPES_UINT32);
    AddScalar(server, "Int64", &i64, UA_TYPES_INT64);
    AddScalar(server, "UInt64", &u64, UA_TYPES_UINT64);
    AddScalar(server, "Float", &f, UA_TYPES_FLOAT);
    AddScalar(server, "Double", &d, UA_TYPES_DOUBLE);
    AddScalar(server, "String", &s, UA_TYPES_STRING);
    AddScalar(server, "DateTime", &dt, UA_TYPES_DATETIME);
    AddScalar(server, "LocalizedText", &lt, UA_TYPES_LOCALIZEDTEXT);
    AddScalar(server, "ReadOnly", &i32, UA_TYPES_INT32, false);
    UA_Int32 c = 7;
    AddScalar(server, "Counter", &c, UA_TYPES_INT32, false);
    AddScalar(server, "Constant", &c, UA_TYPES_INT32, false);
}

void AddIdentifiers(UA_Server* server) {
    UA_NodeId objects = UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER);
    struct {
        UA_NodeId id;
        const char* name;
        UA_Int32 value;
    } ids[] = {
        {UA_NODEID_NUMERIC(kNs, 42), "Numeric42", 42},
        {UA_NODEID_NUMERIC(kNs, 4294967295u), "NumericMax", -1},
        {UA_NODEID_NUMERIC(kNs, 2147483648u), "NumericMin", -2147483647 - 1},
        {Sid("42x"), "42x", 1042},
        {Sid("042"), "042", 2042},
        {Sid("+42"), "+42", 3042},
        {Sid(" 42"), " 42", 4042},
        {Sid("42 "), "42 ", 5042},
        {Sid("2147483648"), "2147483648", 6042},
        {Sid("4294967295"), "4294967295", 7042},
        {Sid("a|b"), "a|b", 8042},
        {Sid("A"), "A", 9042},
    };
    for (auto& n : ids) {
        UA_Variant v;
        UA_Variant_setScalar(&v, &n.value, &UA_TYPES[UA_TYPES_INT32]);
        AddVariable(server, n.id, n.name, objects, v, true, UA_TYPES[UA_TYPES_INT32].typeId);
    }
    UA_Variant empty;
    UA_Variant_init(&empty);
    AddVariable(server, Sid("Empty"), "Empty", objects, empty, true, UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATATYPE));
    UA_Variant emptyArray;
    UA_Variant_setArray(&emptyArray, UA_EMPTY_ARRAY_SENTINEL, 0, &UA_TYPES[UA_TYPES_INT32]);
    AddVariable(server, Sid("EmptyArray"), "EmptyArray", objects, emptyArray, true, UA_TYPES[UA_TYPES_INT32].typeId);
    UA_Int32 items[3] = {11, 22, 33};
    UA_Variant array;
    UA_Variant_setArray(&array, items, 3, &UA_TYPES[UA_TYPES_INT32]);
    AddVariable(server, Sid("Array"), "Array", objects, array, true, UA_TYPES[UA_TYPES_INT32].typeId);
}

void AddFolders(UA_Server* server) {
    UA_NodeId objects = UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER);
    UA_NodeId folderType = UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE);
    AddObject(server, Sid("Folder"), "Folder", objects, folderType);
    UA_Double d = 9.5;
    UA_Variant v;
    UA_Variant_setScalar(&v, &d, &UA_TYPES[UA_TYPES_DOUBLE]);
    AddVariable(server, Sid("Folder.Prop"), "Prop", Sid("Folder"), v, false, UA_TYPES[UA_TYPES_DOUBLE].typeId,
                UA_NODEID_NUMERIC(0, UA_NS0ID_HASPROPERTY), UA_NODEID_NUMERIC(0, UA_NS0ID_PROPERTYTYPE));
    UA_Int32 i = 5;
    UA_Variant_setScalar(&v, &i, &UA_TYPES[UA_TYPES_INT32]);
    AddVariable(server, Sid("Folder.Var"), "Var", Sid("Folder"), v, true, UA_TYPES[UA_TYPES_INT32].typeId);
    AddObject(server, UA_NODEID_NUMERIC(kNs, 58), "Object58", Sid("Folder"),
              UA_NODEID_NUMERIC(0, UA_NS0ID_BASEOBJECTTYPE));
    UA_MethodAttributes ma = UA_MethodAttributes_default;
    ma.displayName = UA_LOCALIZEDTEXT(const_cast<char*>("en"), const_cast<char*>("Method"));
    ma.executable = true;
    ma.userExecutable = true;
    UA_Server_addMethodNode(server, Sid("Folder.Method"), Sid("Folder"), UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT),
                            UA_QUALIFIEDNAME(kNs, const_cast<char*>("Method")), ma, Method, 0, nullptr, 0, nullptr,
                            nullptr, nullptr);

    AddObject(server, Sid("Big"), "Big", objects, folderType);
    for (int n = 0; n < kBigChildren; ++n) {
        char id[32];
        snprintf(id, sizeof(id), "Big.%03d", n);
        UA_Int32 val = n;
        UA_Variant_setScalar(&v, &val, &UA_TYPES[UA_TYPES_INT32]);
        AddVariable(server, Sid(id), id + 4, Sid("Big"), v, true, UA_TYPES[UA_TYPES_INT32].typeId);
    }
    AddObject(server, Sid("Bare"), "Bare", objects, UA_NODEID_NUMERIC(0, UA_NS0ID_BASEOBJECTTYPE));
}

void AddSpecials(UA_Server* server) {
    UA_Float fnan = NAN, fmax = 3.4028234663852886e38f;
    UA_Double dinf = INFINITY, dninf = -INFINITY;
    UA_String quoted = UA_STRING(const_cast<char*>("quote \" back \\ slash"));
    UA_String empty = UA_STRING_NULL;
    UA_String ctrl = UA_STRING(const_cast<char*>("tab\tline\n"));
    UA_LocalizedText noLocale = UA_LOCALIZEDTEXT(const_cast<char*>(""), const_cast<char*>("plain"));
    UA_LocalizedText quotedText = UA_LOCALIZEDTEXT(const_cast<char*>("de-DE"), const_cast<char*>("\"Grüße\""));
    UA_Int32 v = 1;
    AddScalar(server, "FloatNaN", &fnan, UA_TYPES_FLOAT);
    AddScalar(server, "FloatMax", &fmax, UA_TYPES_FLOAT);
    AddScalar(server, "DoubleInf", &dinf, UA_TYPES_DOUBLE);
    AddScalar(server, "DoubleNegInf", &dninf, UA_TYPES_DOUBLE);
    AddScalar(server, "StringQuoted", &quoted, UA_TYPES_STRING);
    AddScalar(server, "StringEmpty", &empty, UA_TYPES_STRING);
    AddScalar(server, "StringControl", &ctrl, UA_TYPES_STRING);
    AddScalar(server, "TextNoLocale", &noLocale, UA_TYPES_LOCALIZEDTEXT);
    AddScalar(server, "TextQuoted", &quotedText, UA_TYPES_LOCALIZEDTEXT);
    AddScalar(server, "Steady", &v, UA_TYPES_INT32);
    AddScalar(server, "Fast", &v, UA_TYPES_INT32, false);
    AddScalar(server, "Changing", &v, UA_TYPES_INT32, false);
    AddScalar(server, "q\"id", &v, UA_TYPES_INT32);
    AddScalar(server, "back\\id", &v, UA_TYPES_INT32);
    AddScalar(server, "CaseNode", &v, UA_TYPES_INT32);
    UA_Int32 w = 2;
    AddScalar(server, "casenode", &w, UA_TYPES_INT32);
    UA_Int32 u = 31;
    AddScalar(server, "gr\u00fc\u00dfe", &u, UA_TYPES_INT32);  // UTF-8 identifier
    UA_Int32 sl = 32;
    AddScalar(server, "a/b", &sl, UA_TYPES_INT32);
}

// A folder with a child whose string identifier is longer than 255 bytes, and a child whose
// identifier is the first 255 bytes of it.
void AddLong(UA_Server* server) {
    UA_NodeId objects = UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER);
    AddObject(server, Sid("Long"), "Long", objects, UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE));
    std::string id = "Long." + std::string(295, 'y');
    UA_Int32 v = 33;
    UA_Variant value;
    UA_Variant_setScalar(&value, &v, &UA_TYPES[UA_TYPES_INT32]);
    UA_NodeId longId = UA_NODEID_STRING_ALLOC(kNs, id.c_str());
    AddVariable(server, longId, "LongChild", Sid("Long"), value, true, UA_TYPES[UA_TYPES_INT32].typeId);
    UA_NodeId_clear(&longId);
    UA_Int32 p = 34;
    UA_Variant_setScalar(&value, &p, &UA_TYPES[UA_TYPES_INT32]);
    UA_NodeId cutId = UA_NODEID_STRING_ALLOC(kNs, id.substr(0, 255).c_str());
    AddVariable(server, cutId, "CutChild", objects, value, true, UA_TYPES[UA_TYPES_INT32].typeId);
    UA_NodeId_clear(&cutId);
}

// A folder whose children are identified by a GUID, an opaque id and a plain string.
void AddMixed(UA_Server* server) {
    UA_NodeId objects = UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER);
    UA_NodeId folderType = UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE);
    AddObject(server, Sid("Mixed"), "Mixed", objects, folderType);
    UA_Guid guid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    AddObject(server, UA_NODEID_GUID(kNs, guid), "GuidChild", Sid("Mixed"),
              UA_NODEID_NUMERIC(0, UA_NS0ID_BASEOBJECTTYPE));
    AddObject(server, UA_NODEID_BYTESTRING(kNs, const_cast<char*>("opaque")), "OpaqueChild", Sid("Mixed"),
              UA_NODEID_NUMERIC(0, UA_NS0ID_BASEOBJECTTYPE));
    AddObject(server, Sid("Mixed.Plain"), "Plain", Sid("Mixed"), UA_NODEID_NUMERIC(0, UA_NS0ID_BASEOBJECTTYPE));
    // More children than one reply holds.
    AddObject(server, Sid("Huge"), "Huge", objects, folderType);
    std::string pad(180, 'x');
    for (int n = 0; n < kHugeChildren; ++n) {
        char id[32];
        snprintf(id, sizeof(id), "Huge.%04d.", n);
        std::string name = std::string(id) + pad;
        UA_NodeId child = UA_NODEID_STRING_ALLOC(kNs, name.c_str());
        AddObject(server, child, name.c_str(), Sid("Huge"), UA_NODEID_NUMERIC(0, UA_NS0ID_BASEOBJECTTYPE));
        UA_NodeId_clear(&child);
    }
}

void Reply(const std::string& line, bool ok) {
    printf("%s %s\n", ok ? "OK" : "ERR", line.c_str());
    fflush(stdout);
}

bool WriteFromText(UA_Server* server, const std::string& id, const std::string& text) {
    UA_NodeId node = UA_NODEID_STRING(kNs, const_cast<char*>(id.c_str()));
    // The type of the value as stored, also while its status is bad.
    UA_ReadValueId rvi;
    UA_ReadValueId_init(&rvi);
    rvi.nodeId = node;
    rvi.attributeId = UA_ATTRIBUTEID_VALUE;
    UA_DataValue old = UA_Server_read(server, &rvi, UA_TIMESTAMPSTORETURN_NEITHER);
    const UA_DataType* type = old.hasValue ? old.value.type : nullptr;
    UA_DataValue_clear(&old);
    if (!type) return false;
    UA_Variant v;
    UA_Variant_init(&v);
    union {
        UA_Boolean b;
        UA_SByte sb;
        UA_Byte by;
        UA_Int16 i16;
        UA_UInt16 u16;
        UA_Int32 i32;
        UA_UInt32 u32;
        UA_Int64 i64;
        UA_UInt64 u64;
        UA_Float f;
        UA_Double d;
    } n;
    UA_String str = UA_STRING(const_cast<char*>(text.c_str()));
    double d = strtod(text.c_str(), nullptr);
    long long ll = strtoll(text.c_str(), nullptr, 10);
    if (type == &UA_TYPES[UA_TYPES_STRING]) {
        UA_Variant_setScalar(&v, &str, type);
    } else if (type == &UA_TYPES[UA_TYPES_BOOLEAN]) {
        n.b = text == "true";
        UA_Variant_setScalar(&v, &n.b, type);
    } else if (type == &UA_TYPES[UA_TYPES_FLOAT]) {
        n.f = (float)d;
        UA_Variant_setScalar(&v, &n.f, type);
    } else if (type == &UA_TYPES[UA_TYPES_DOUBLE]) {
        n.d = d;
        UA_Variant_setScalar(&v, &n.d, type);
    } else if (type == &UA_TYPES[UA_TYPES_UINT64]) {
        n.u64 = strtoull(text.c_str(), nullptr, 10);
        UA_Variant_setScalar(&v, &n.u64, type);
    } else if (type == &UA_TYPES[UA_TYPES_INT32]) {
        n.i32 = (UA_Int32)ll;
        UA_Variant_setScalar(&v, &n.i32, type);
    } else if (type == &UA_TYPES[UA_TYPES_UINT32]) {
        n.u32 = (UA_UInt32)ll;
        UA_Variant_setScalar(&v, &n.u32, type);
    } else if (type == &UA_TYPES[UA_TYPES_INT64]) {
        n.i64 = ll;
        UA_Variant_setScalar(&v, &n.i64, type);
    } else if (type == &UA_TYPES[UA_TYPES_INT16]) {
        n.i16 = (UA_Int16)ll;
        UA_Variant_setScalar(&v, &n.i16, type);
    } else if (type == &UA_TYPES[UA_TYPES_UINT16]) {
        n.u16 = (UA_UInt16)ll;
        UA_Variant_setScalar(&v, &n.u16, type);
    } else if (type == &UA_TYPES[UA_TYPES_SBYTE]) {
        n.sb = (UA_SByte)ll;
        UA_Variant_setScalar(&v, &n.sb, type);
    } else if (type == &UA_TYPES[UA_TYPES_BYTE]) {
        n.by = (UA_Byte)ll;
        UA_Variant_setScalar(&v, &n.by, type);
    } else {
        return false;
    }
    return UA_Server_writeValue(server, node, v) == UA_STATUSCODE_GOOD;
}

void RunCommand(UA_Server* server, const std::string& line) {
    std::string cmd = line.substr(0, line.find(' '));
    std::string rest = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
    std::string id = rest.substr(0, rest.find(' '));
    std::string arg = rest.size() > id.size() ? rest.substr(id.size() + 1) : "";
    if (cmd == "close-sessions") {
        CloseAllSessions(server);
        printf("CLOSED\n");
        Reply(line, true);
    } else if (cmd == "write") {
        Reply(line, WriteFromText(server, id, arg));
    } else if (cmd == "bad") {
        UA_DataValue dv;
        UA_DataValue_init(&dv);
        UA_NodeId node = UA_NODEID_STRING(kNs, const_cast<char*>(id.c_str()));
        bool ok = UA_Server_readValue(server, node, &dv.value) == UA_STATUSCODE_GOOD;
        dv.hasValue = ok;
        dv.hasStatus = true;
        dv.status = UA_STATUSCODE_BADOUTOFSERVICE;
        ok = ok && UA_Server_writeDataValue(server, node, dv) == UA_STATUSCODE_GOOD;
        UA_DataValue_clear(&dv);
        Reply(line, ok);
    } else if (cmd == "sessions") {
        UA_Server_run_iterate(server, false);
        UA_Variant list;
        UA_Variant_init(&list);
        UA_NodeId node = UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERDIAGNOSTICS_SESSIONSDIAGNOSTICSSUMMARY_SESSIONDIAGNOSTICSARRAY);
        bool ok = UA_Server_readValue(server, node, &list) == UA_STATUSCODE_GOOD;
        if (ok) printf("SESSIONS %zu\n", list.arrayLength);
        UA_Variant_clear(&list);
        Reply(line, ok);
    } else if (cmd == "delay" || cmd == "answers" || cmd == "refuse" || cmd == "hold" || cmd == "release") {
        static const std::map<std::string, int> kTypes = {
            {"read", UA_TYPES_READRESPONSE},
            {"write", UA_TYPES_WRITERESPONSE},
            {"browse", UA_TYPES_BROWSERESPONSE},
            {"browsenext", UA_TYPES_BROWSENEXTRESPONSE},
            {"createsession", UA_TYPES_CREATESESSIONRESPONSE},
            {"createmonitoreditems", UA_TYPES_CREATEMONITOREDITEMSRESPONSE},
            {"modifymonitoreditems", UA_TYPES_MODIFYMONITOREDITEMSRESPONSE},
            {"deletemonitoreditems", UA_TYPES_DELETEMONITOREDITEMSRESPONSE},
            {"deletesubscriptions", UA_TYPES_DELETESUBSCRIPTIONSRESPONSE},
            {"publish", UA_TYPES_PUBLISHRESPONSE},
            {"all", -1}};
        auto t = kTypes.find(id);
        bool ok = t != kTypes.end() && (!arg.empty() || cmd != "delay");
        if (ok && (cmd == "hold" || cmd == "release")) {
            ok = t->second >= 0;
            UA_UInt32 key = ok ? UA_TYPES[t->second].binaryEncodingId.identifier.numeric : 0;
            if (ok && cmd == "hold") g_holding[key] = true;
            if (ok && cmd == "release") ReleaseHeld(key);
        } else if (ok && cmd == "refuse") {
            if (t->second >= 0) g_refused[UA_TYPES[t->second].binaryEncodingId.identifier.numeric] = arg != "off";
            ok = t->second >= 0;
        } else if (ok && cmd == "answers") {
            size_t n = 0;
            for (auto& a : g_answers)
                if (t->second < 0 || a.first == UA_TYPES[t->second].binaryEncodingId.identifier.numeric) n += a.second;
            printf("ANSWERS %zu\n", n);
        } else if (ok) {
            UA_UInt32 key = t->second < 0 ? 0 : UA_TYPES[t->second].binaryEncodingId.identifier.numeric;
            UA_DateTime ms = (UA_DateTime)atol(arg.c_str());
            if (ms > 0)
                g_delays[key] = ms * UA_DATETIME_MSEC;
            else
                g_delays.erase(key);
        }
        Reply(line, ok);
    } else if (cmd == "read-requests") {
        static const std::map<std::string, UA_UInt32> kAttributes = {
            {"value", UA_ATTRIBUTEID_VALUE},
            {"datatype", UA_ATTRIBUTEID_DATATYPE},
            {"displayname", UA_ATTRIBUTEID_DISPLAYNAME},
            {"useraccesslevel", UA_ATTRIBUTEID_USERACCESSLEVEL}};
        auto a = kAttributes.find(id);
        if (a != kAttributes.end()) printf("READ-REQUESTS %zu\n", g_readRequests[a->second]);
        Reply(line, a != kAttributes.end());
    } else if (cmd == "unpublished") {
        printf("UNPUBLISHED %zu\n", g_unpublished.size());
        Reply(line, true);
    } else if (cmd == "value" && !id.empty()) {
        UA_Variant v;
        UA_Variant_init(&v);
        UA_ByteString text = UA_BYTESTRING_NULL;
        bool ok = UA_Server_readValue(server, Sid(id.c_str()), &v) == UA_STATUSCODE_GOOD &&
                  UA_encodeJson(&v, &UA_TYPES[UA_TYPES_VARIANT], &text, nullptr) == UA_STATUSCODE_GOOD;
        if (ok) printf("VALUE %.*s\n", (int)text.length, (const char*)text.data);
        UA_ByteString_clear(&text);
        UA_Variant_clear(&v);
        Reply(line, ok);
    } else if (cmd == "reads" && !id.empty()) {
        printf("READS %zu\n", g_reads[id]);
        Reply(line, true);
    } else if (cmd == "limit" && id == "read" && !arg.empty()) {
        UA_Server_getConfig(server)->maxNodesPerRead = (UA_UInt32)atol(arg.c_str());
        Reply(line, true);
    } else if (cmd == "limit" && id == "publishing" && !arg.empty()) {
        static const UA_Double kDefaultMin = UA_Server_getConfig(server)->publishingIntervalLimits.min;
        UA_DurationRange& limits = UA_Server_getConfig(server)->publishingIntervalLimits;
        UA_Double ms = atof(arg.c_str());
        limits.min = ms > 0 ? ms : kDefaultMin;
        if (limits.max < limits.min) limits.max = limits.min;
        Reply(line, true);
    } else if (cmd == "add") {
        UA_Int32 v = 77;
        UA_Variant value;
        UA_Variant_setScalar(&value, &v, &UA_TYPES[UA_TYPES_INT32]);
        UA_NodeId node = UA_NODEID_STRING(kNs, const_cast<char*>(id.c_str()));
        UA_VariableAttributes attr = UA_VariableAttributes_default;
        attr.displayName = UA_LOCALIZEDTEXT(const_cast<char*>("en"), const_cast<char*>(id.c_str()));
        attr.accessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
        attr.userAccessLevel = attr.accessLevel;
        attr.dataType = UA_TYPES[UA_TYPES_INT32].typeId;
        attr.value = value;
        Reply(line, UA_Server_addVariableNode(server, node, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                              UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                              UA_QUALIFIEDNAME(kNs, const_cast<char*>(id.c_str())),
                                              UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, nullptr,
                                              nullptr) == UA_STATUSCODE_GOOD);
    } else {
        Reply(line, false);
    }
}

void FastTick(UA_Server* server, void*) {
    static UA_Int32 fast = 1;
    ++fast;
    UA_Variant v;
    UA_Variant_setScalar(&v, &fast, &UA_TYPES[UA_TYPES_INT32]);
    UA_Server_writeValue(server, Sid("Fast"), v);
}

void Tick(UA_Server* server, void*) {
    static UA_Int32 counter = 7;
    ++counter;
    UA_Variant v;
    UA_Variant_setScalar(&v, &counter, &UA_TYPES[UA_TYPES_INT32]);
    UA_Server_writeValue(server, Sid("Counter"), v);
    UA_Server_writeValue(server, Sid("Changing"), v);
}

void ReadCommands() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "stop") break;
        std::lock_guard<std::mutex> lock(g_commandsLock);
        g_commands.push_back(line);
    }
    g_stop = true;
}

std::string UrlOf(UA_UInt16 port) { return "opc.tcp://127.0.0.1:" + std::to_string(port); }

// A list of one URL in place of a list of strings.
void SetUrl(UA_String** list, size_t* size, const std::string& url) {
    UA_Array_delete(*list, *size, &UA_TYPES[UA_TYPES_STRING]);
    *list = UA_String_new();
    **list = UA_STRING_ALLOC(url.c_str());
    *size = 1;
}

// The port the server listens on, once started: its discovery URLs hold the listener's own (port 0
// stands for the one the kernel chose).
UA_UInt16 ListenPort(UA_Server* server) {
    const UA_ApplicationDescription& app = UA_Server_getConfig(server)->applicationDescription;
    for (size_t i = 0; i < app.discoveryUrlsSize; i++) {
        UA_String host = UA_STRING_NULL, path = UA_STRING_NULL;
        UA_UInt16 port = 0;
        if (UA_parseEndpointUrl(&app.discoveryUrls[i], &host, &port, &path) == UA_STATUSCODE_GOOD && port != 0)
            return port;
    }
    return 0;
}

// Names the started server by the URL of its port only.
void NameServer(UA_Server* server, UA_UInt16 port) {
    UA_ServerConfig* config = UA_Server_getConfig(server);
    std::string url = UrlOf(port);
    SetUrl(&config->serverUrls, &config->serverUrlsSize, url);
    SetUrl(&config->applicationDescription.discoveryUrls, &config->applicationDescription.discoveryUrlsSize, url);
    UA_String_clear(&g_ownUrl);
    g_ownUrl = UA_STRING_ALLOC(url.c_str());
}

UA_Server* NewServer(UA_UInt16 port) {
    UA_ServerConfig config;
    memset(&config, 0, sizeof(config));
    config.logging = &g_logger;
    if (UA_ServerConfig_setMinimal(&config, port, nullptr) != UA_STATUSCODE_GOOD) return nullptr;
    SetUrl(&config.serverUrls, &config.serverUrlsSize, UrlOf(port));
    InterceptTcp(&config);
    config.maxReferencesPerNode = kBrowsePage;
    config.allowNonePolicyPassword = true;
    UA_UsernamePasswordLogin login[2] = {{UA_STRING_STATIC("korvel"), UA_STRING_STATIC("s3cr3t-pw")},
                                         {UA_STRING_STATIC("op/er'ator"), UA_STRING_STATIC("p%w/ d'")}};
    config.accessControl.clear(&config.accessControl);
    UA_AccessControl_default(&config, true, nullptr, 2, login);
    g_activate = config.accessControl.activateSession;
    g_close = config.accessControl.closeSession;
    config.accessControl.activateSession = ActivateSession;
    config.accessControl.closeSession = CloseSession;
    g_userAccessLevel = config.accessControl.getUserAccessLevel;
    config.accessControl.getUserAccessLevel = UserAccessLevel;
    return UA_Server_newWithConfig(&config);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    int wanted = atoi(argv[1]);
    if (wanted < 0 || wanted > UA_UINT16_MAX) {
        fprintf(stderr, "ua_test_server: no port: %s\n", argv[1]);
        return 2;
    }
    UA_Server* server = NewServer((UA_UInt16)wanted);
    if (!server) return 1;
    UA_Server_addNamespace(server, "urn:brisa:test");
    AddScalars(server);
    AddIdentifiers(server);
    AddFolders(server);
    AddSpecials(server);
    AddMixed(server);
    AddLong(server);
    UA_Server_addRepeatedCallback(server, Tick, nullptr, 100, nullptr);
    UA_Server_addRepeatedCallback(server, LateTick, nullptr, 5, nullptr);
    UA_Server_addRepeatedCallback(server, FastTick, nullptr, 10, nullptr);
    UA_UInt16 port = 0;
    if (UA_Server_run_startup(server) != UA_STATUSCODE_GOOD || (port = ListenPort(server)) == 0) {
        fprintf(stderr, "ua_test_server: cannot listen on 127.0.0.1:%d (in use?)\n", wanted);
        UA_Server_delete(server);
        return 1;
    }
    NameServer(server, port);
    if (wanted == 0) printf("PORT %u\n", (unsigned)port);
    printf("READY\n");
    fflush(stdout);
    std::thread commands(ReadCommands);
    commands.detach();
    while (!g_stop) {
        UA_Server_run_iterate(server, true);
        std::vector<std::string> commands;
        {
            std::lock_guard<std::mutex> lock(g_commandsLock);
            commands.swap(g_commands);
        }
        for (const auto& c : commands) RunCommand(server, c);
    }
    UA_Server_run_shutdown(server);
    for (auto& id : g_sessions) UA_NodeId_clear(&id);
    g_sessions.clear();
    UA_Server_delete(server);
    UA_String_clear(&g_ownUrl);
    return 0;
}
