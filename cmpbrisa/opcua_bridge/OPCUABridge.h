// The "kWSOPCUA" sub-protocol: one OPC UA client per WebSocket session, its read cache,
// get, set, reg, unreg, unregall and browse on OPC UA nodes, and the data-change pushes.
#ifndef OPCUABRIDGE_H
#define OPCUABRIDGE_H

#include "Brisa.h"
#include "kUA.h"

// open62541's type indexes of the values the bridge shows.
enum OPCUATypeIndex : RTS_UI16 {
    UATYPE_BOOLEAN = 0,
    UATYPE_SBYTE = 1,
    UATYPE_BYTE = 2,
    UATYPE_INT16 = 3,
    UATYPE_UINT16 = 4,
    UATYPE_INT32 = 5,
    UATYPE_UINT32 = 6,
    UATYPE_INT64 = 7,
    UATYPE_UINT64 = 8,
    UATYPE_FLOAT = 9,
    UATYPE_DOUBLE = 10,
    UATYPE_STRING = 11,
    UATYPE_LOCALIZEDTEXT = 20
};

// Layout of the library's String and LocalizedText as the client component hands them out.
struct OPCUAString {
    size_t length;
    RTS_UI8* data;
};
struct OPCUALocalizedText {
    OPCUAString locale;
    OPCUAString text;
};
// Layout of the library's Variant, as the read cache holds the values read.
struct OPCUAVariant {
    const void* type;
    RTS_I32 storageType;
    size_t arrayLength;
    void* data;  // the library's empty-array mark is the address 1
    size_t arrayDimensionsSize;
    RTS_UI32* arrayDimensions;
};
// Layout of the library's NodeId as the browse callback receives it.
struct OPCUANodeId {
    RTS_UI16 namespaceIndex;
    RTS_I32 identifierType;  // 0 numeric, 3 string, 4 GUID, 5 opaque
    union {
        RTS_UI32 numeric;
        OPCUAString string;
    } identifier;
};

// One registered node path of a session.
struct MonItem {
    RTS_UI32 monitoredItemId;
    char* path;  // as sent, escapes kept
    void* data;  // NULL while the "reg" waits for its answer
    RTS_UI16 typeIndex;
    char uuid[24];
    RTS_UI8 unsupportedSent;  // given up for a type without text (told once)
    RTS_UI8 dead;             // freed by the library's subscription delete; released at a safe point
    RTS_UI8 creating;         // its monitored item is being made
    MonItem* next;
};

// ---- Text copies (request text <-> plain text)
// JSON text to plain text: \\ and \" lose their backslash. Returns the characters written.
int strcpy_2(char* dst, int capacity, const char* src);
// Plain text of srcLen bytes to JSON text: a backslash before every backslash and quote.
int strcpy_3(char* dst, int capacity, const char* src, int srcLen);
// Appends the JSON-string form of src[0..len) (quotes and backslashes escaped, control
// characters as \u00XX) to b.
void AppendUAText(ReplyBuilder& b, const RTS_UI8* src, size_t len);

// ---- Node paths of requests
// Longest node path: a longer one is refused (cut, it would name another node).
const int kNodePathMax = 255;
// The node path of a JSON string token, decoded into path (kNodePathMax + 1 bytes): its length, or
// -1 when it is longer than kNodePathMax or no valid JSON string text.
int NodePath(char* text, const JsonToken& t, char* path);
// The raw text of a token into gLastReqPar (on the service cycle; a session task keeps its own).
void CopyLastReqPar(const char* text, const JsonToken& t);
// The buffer CopyLastReqPar writes for the caller.
char* LastReqPar();

// ---- Read cache and get
RTS_UI32 GetAttributeValue(OPCUAConnectionBlock* block, const char* path, int* slotIndex);
void ClearReadCache(OPCUAConnectionBlock* block);
// Whether the value a slot read is an array (of any length or dimensions), not a scalar.
bool SlotHoldsArray(const AttributeValueSlot& slot);
// Appends the value text and "}}" for a value of typeIndex at data; false for a type that has
// no text (the caller answers 7). An absent value (empty array) is written as null.
bool AppendUAValue(ReplyBuilder& b, RTS_UI16 typeIndex, const void* data);
// A node's value as a "get" reads it, through the read cache: nr 0 and the cache slot, or the
// error number a "get" of the node answers and its text.
struct NodeRead {
    int nr;
    int slot;
    RTS_UI32 result;  // of the read
    char msg[64];
};
NodeRead ReadNode(OPCUAConnectionBlock* block, const char* path);
// Appends the value text of a read and "}}"; false, with the error a "get" answers in r, when the
// value has no text or does not fit.
bool AppendNodeValue(ReplyBuilder& b, const OPCUAConnectionBlock* block, NodeRead& r);

// ---- Handlers
int GetOPCUAValue(BRISA_HANDLER_ARGS);
int SetOPCUAValue(BRISA_HANDLER_ARGS);
int RegisterOPCUAValue(BRISA_HANDLER_ARGS);
int UnregisterItem(BRISA_HANDLER_ARGS);
int UnregisterAllItems(BRISA_HANDLER_ARGS);
// Internal drop of every registration of a session. Without a buffer (close, application change,
// the session task's end: the client is disconnected next, and its CloseSession deletes the items)
// the records are only freed and nothing is sent; with one ("unregall", "logout") each "reg" that
// still waits is answered first, through it, and the subscription is deleted with its items (item by
// item with a client component that cannot); both are left out once the session closes.
int UnregisterAllItems(kWS_CONTEXT* context, kWS_SOCKET* kws, SessionData* session, char* out = nullptr,
                       int outSize = 0);
int BrowseOPCUA(BRISA_HANDLER_ARGS);

// Frees the records the subscription-delete callback marked while a component call ran.
void ReleaseDeadItems(SessionData* session);
MonItem* FindMonItem(MonItem* head, const char* path);

// The subscription id lives in the session's push-cursor word.
RTS_UI32 SubscriptionId(const SessionData* session);
void SetSubscriptionId(SessionData* session, RTS_UI32 id);

// ---- Upgrade
// Starts the OPC UA connect of an upgrade on a task of its own (URL, user and password of the
// record are copied). 0 started, -1 not (logged).
int OPCUAConnectStart(kWS_CONTEXT* context, kWS_SOCKET* kws, KUA_CLIENTSTATE_CALLBACK stateCallback,
                      KUA_INACTIVITY_CALLBACK inactivityCallback);
// Seconds an upgrade may wait for its connect: the client component's ConnectTimeout and a margin.
int OPCUAConnectBoundS(void);
// 1 while the record's connect runs; 0 once it has ended, with the client handle (-1 none).
int OPCUAConnectPoll(kWS_SOCKET* kws, RTS_INTPTR* handle);
// The record's upgrade was given up: its client is disconnected once the connect has ended.
void OPCUAConnectAbandon(kWS_SOCKET* kws);
// Once per service cycle: ends the connects whose upgrade was given up.
void OPCUAConnectService(void);
// At the stop: waits for every connect still running and disconnects what they made.
void OPCUAConnectEndAll(void);
// Disconnects the OPC UA client of a connection whose upgrade failed after it was connected.
void OPCUAUpgradeFailed(kWS_SOCKET* kws);
// 1 when an OPCUAEndpoint.N setting allows the endpoint (none set: no endpoint).
int OPCUAEndpointAllowed(const char* url);

// ---- Sessions: the OPC UA side of each connection runs on a task of its own
enum { kBridgeSent = 1, kBridgeSessionLost = 2, kBridgeConnectionLost = 3 };
// Starts the task of an admitted connection; it owns the client from here on. 0, or -1 (logged).
int OPCUASessionStart(kWS_CONTEXT* context, kWS_SOCKET* kws, RTS_INTPTR client);
// Hands a request to the connection's task; its reply comes through OPCUASessionService. The
// connection reads no further request until then.
// locked: the handler holds the request lock but for its calls of the client component (it uses
// state the service cycle shares); else it runs without it.
int OPCUAHandOff(RequestHandler handler, bool locked, BRISA_HANDLER_ARGS);
template <RequestHandler H, bool locked = true>
int OffCycle(BRISA_HANDLER_ARGS) {
    return OPCUAHandOff(H, locked, BRISA_HANDLER_PASS);
}
// Once per writable turn: takes the client back from the task that answered, pumps it while no
// request is in flight, and sends what the task answered and the pushes. kBridgeSent when frames
// went out, kBridgeSessionLost or kBridgeConnectionLost when the client is gone, else 0.
int OPCUASessionService(kWS_SOCKET* kws);
// From a pump's callback on the service cycle: the handler (which answers nothing) is run by the
// session's task, as a request of no text, once the pump has ended.
void OPCUALeaveToTask(kWS_SOCKET* shadow, RequestHandler handler);
// The client component reported the client's connection lost (its state callback): on a session
// task, the request under way is not answered and the connection closes (1011).
void OPCUAClientLost(void* client);
// The connection closed: its task ends once its request has, drops the registrations and the client.
void OPCUASessionClose(kWS_SOCKET* kws);
// Whether the connection has a task.
bool OPCUASessionOf(const kWS_SOCKET* kws);
// On a session task's record: whether its connection closed (or the stop came) meanwhile.
bool OPCUASessionClosing(const kWS_SOCKET* shadow);
// Once per service cycle: frees the tasks that ended and sends the answers that are there.
void OPCUASessionReap(void);
// Sends the answers that are there (under the request lock).
void OPCUASessionSendAnswers(void);
// At the stop, without the request lock: ends every task; false when one did not end.
bool OPCUASessionEndAll(void);
// The push buffer of a session task's record (BRISA_REPLY_BUFFER_SIZE bytes); null for any other.
char* OPCUAPushBuffer(kWS_SOCKET* kws);
// Whether the caller is a session task.
bool OPCUAOnSessionTask(void);
// On a session task: the request lock is let go of while a call of the client component waits.
struct UACall {
    bool held;
    UACall();
    ~UACall();
};
template <typename F>
auto Unlocked(F f) -> decltype(f()) {
    UACall c;
    return f();
}

#endif
