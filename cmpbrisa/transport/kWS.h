// kWS: the WebSocket transport of CmpBrisa (context, connection records, frames).
#ifndef KWS_H
#define KWS_H

#include "rts.h"

#define kWS_MAX_SOCKETS 64
#define kWS_HASH_BUCKETS 32
#define kWS_BUCKET_SIZE 64
#define kWS_POOL_RECORDS 30
#define kWS_SERVICE_BUFFER_SIZE 65536
#define kWS_RX_PAYLOAD_SIZE 65560
#define kWS_FRAME_ROOM 18
#define kWS_SEND_BUFFER_SIZE 65558
#define kWS_LOCAL_CLIENTS 10
#define kWS_READ_CACHE_SLOTS 1000
// Unsent bytes (about two reply buffers) above which a connection's requests are not answered.
#define kWS_READ_PAUSE_UNSENT (512u * 1024u)

#ifndef POLLIN
#define POLLIN 1
#endif
#ifndef POLLOUT
#define POLLOUT 4
#endif

// Record flags.
#define kWS_FLAG_REQUEST_SEEN 0x01
#define kWS_FLAG_SEND_FAILED 0x02

// Close statuses (internal reasons; see kWS_wire_close_status for what goes on the wire).
#define kWS_CLOSE_NONE 0
#define kWS_CLOSE_PROTOCOL 1002
#define kWS_CLOSE_NOT_UTF8 1007
#define kWS_CLOSE_TOO_BIG 1009
#define kWS_CLOSE_SILENT 1005
#define kWS_CLOSE_KILL 9999
#define kWS_CLOSE_OPCUA_LOST 10000

typedef enum kWS_CONNECTION_MODE {
    kWS_MODE_HTTP = 0,
    kWS_MODE_HEADERS = 2,
    kWS_MODE_WEBSOCKET = 3,
    kWS_MODE_LISTENER = 4
} kWS_CONNECTION_MODE;

typedef enum kWS_CONNECTION_STATE {
    WSI_STATE_NEW = 0,
    WSI_STATE_DEAD = 2,
    WSI_STATE_OPEN = 3,
    WSI_STATE_CLOSE_ANSWERED = 5,
    WSI_STATE_CLOSE_SENT = 6,
    WSI_STATE_FLUSHING_STORED_SEND_BEFORE_CLOSE = 7
} kWS_CONNECTION_STATE;

typedef enum kWS_TIMEOUT_REASON {
    kWS_TIMEOUT_NONE = 0,
    kWS_TIMEOUT_HANDSHAKE = 1,  // 20 s for the upgrade request
    kWS_TIMEOUT_CLOSE_ACK = 2,  // 1 s for the answer to our close
    kWS_TIMEOUT_IDLE = 3,       // "http-only" connection without traffic
    kWS_TIMEOUT_FLUSH = 4       // unsent rest before a close
} kWS_TIMEOUT_REASON;

#define kWS_HANDSHAKE_TIMEOUT_S 20
#define kWS_CLOSE_ACK_TIMEOUT_S 1
#define kWS_IDLE_TIMEOUT_S 20
#define kWS_FLUSH_TIMEOUT_S 10

typedef enum kWS_CALLBACK_REASON {
    kWS_STATE_OPEN = 0,
    kWS_STATE_CLOSED = 1,
    kWS_STATE_RECEIVE = 2,
    kWS_STATE_PONG = 3,
    kWS_STATE_WRITABLE = 4,
    kWS_STATE_ACCEPT_FILTER = 5,
    kWS_STATE_OPCUA_FILTER = 6,
    // Asked on every service cycle while an OPC UA admission is pending (no 101 sent yet):
    // kWS_FILTER_PENDING still pending, 0 admitted, -1 refused.
    kWS_STATE_OPCUA_PENDING = 7
} kWS_CALLBACK_REASON;
// Result of the OPC UA admission (reasons 6 and 7): the answer to the upgrade comes later.
#define kWS_FILTER_PENDING 1
// Result of a RECEIVE callback that refuses the message for its length: the connection is closed with
// 1009, as for a message that does not fit the receive buffer.
#define kWS_RECEIVE_TOO_BIG (-2)

typedef enum kWS_WRITE_CODE {
    kWS_WRITE_TEXT = 0,
    kWS_WRITE_BINARY = 1,
    kWS_WRITE_CONTINUATION = 2,
    kWS_WRITE_CLOSE = 3,
    kWS_WRITE_PING = 4,
    kWS_WRITE_PONG = 5,
    kWS_WRITE_HTTP = 6
} kWS_WRITE_CODE;
#define kWS_WRITE_NO_FIN 0x40

// Receive states of the frame parser.
enum {
    kWS_RX_HEADER = 0,
    kWS_RX_LENGTH = 2,
    kWS_RX_LEN16_HIGH = 3,
    kWS_RX_LEN16_LOW = 4,
    kWS_RX_LEN64_1 = 5,
    kWS_RX_LEN64_8 = 12,
    kWS_RX_MASK_1 = 13,
    kWS_RX_MASK_4 = 16,
    kWS_RX_PAYLOAD = 17
};

struct kWS_CONTEXT;
struct kWS_SOCKET;
struct SessionData;

// Protocol callback: context, address of the caller's record pointer, reason, session area,
// data, data length. A callee that frees the record stores null through the second argument.
typedef int (*kWS_CALLBACK_FUNCTION)(struct kWS_CONTEXT* context, struct kWS_SOCKET** ppkws, int reason,
                                     struct SessionData* sessionData, void* data, int len);

typedef struct kWS_PROTOCOL {
    const char* name;
    kWS_CALLBACK_FUNCTION callback;
    RTS_UI32 major;
    RTS_UI32 maxMinor;
    RTS_UI32 minor;  // not written: the negotiated minor is the connection's protocolMinor
    struct kWS_CONTEXT* context;
    RTS_UI32 index;
} kWS_PROTOCOL;

// Rows "http-only", "KorvelWS", "PeltoWS", "kWSOPCUA", then a null row.
extern kWS_PROTOCOL protocols[];
#define kWS_PROTOCOL_ROWS 4

typedef struct kWS_SERVER_SETTINGS {
    RTS_I32 WebServerPortNr;
    RTS_I32 PortNr;  // -1: no own listener
    RTS_I32 ConnectionType;
    RTS_I32 MaxClients;
    RTS_I32 RefreshTime;
    RTS_I32 PingTime;
    RTS_I32 PingInterval;
    RTS_I32 PingRetry;
    RTS_I32 KATime;
    RTS_I32 KARetry;
    RTS_I32 KAInterval;
    RTS_UI32 LocalClients[kWS_LOCAL_CLIENTS];  // SysSockInetAddr values; 0 ends the list
    RTS_UI32 TaskPriority;
    RTS_UI32 TaskInterval;
    RTS_UI32 StackSize;
    kWS_PROTOCOL* protocols;
    RTS_UI32 protocolCount;  // written by kWS_context_create
} kWS_SERVER_SETTINGS;

typedef struct kWS_POLLFD {
    RTS_HANDLE fd;  // the record's hSocket (ISysSocket2*)
    RTS_UI16 events;
    RTS_UI16 revents;
} kWS_POLLFD;

typedef struct kWS_HASH_BUCKET {
    struct kWS_SOCKET** records;
    RTS_I32 count;
} kWS_HASH_BUCKET;

typedef struct MsgSubscription {
    RTS_I16 slot;  // -1 free
    RTS_UI8 pending;
} MsgSubscription;

#define kWS_MSG_SUBSCRIPTIONS 10

// Per-session area of the protocol layer.
typedef struct SessionData {
    RTS_UI8 kind;  // 0 "KorvelWS", 1 "PeltoWS", 2 "kWSOPCUA"
    RTS_UI32 defaultRefreshMin;
    void* head;        // RegEntry* (kinds 0, 1) or MonItem* (kind 2)
    void* pushCursor;  // RegEntry*; kind 2 keeps its subscription id here
    RTS_UI16 pushIndex;
    RTS_UI16 pushPhase;
    MsgSubscription msgSubscriptions[kWS_MSG_SUBSCRIPTIONS];
    RTS_UI8 symbolsGone;  // its registrations went with the application's symbols: the next request hears of it
} SessionData;

typedef struct AttributeValueSlot {
    char path[256];  // empty: free slot
    void* pVariant;
    RTS_UI16 typeIndex;  // index into UA_TYPES, 255 after close
    RTS_UI8 userAccessLevel;
    void* pData;
} AttributeValueSlot;

typedef struct OPCUAConnectionBlock {
    char url[256];
    char user[100];
    char password[100];
    RTS_INTPTR hOPCUAClient;  // 0 or -1: none
    AttributeValueSlot readCache[kWS_READ_CACHE_SLOTS];
    RTS_UI32 pushSent;
} OPCUAConnectionBlock;

typedef struct kWS_SOCKET {
    // transport
    kWS_PROTOCOL* protocol;
    RTS_I32 mode;   // kWS_CONNECTION_MODE
    RTS_I32 state;  // kWS_CONNECTION_STATE
    RTS_UI32 rxState;
    RTS_UI8 flags;
    RTS_I32 timeoutReason;  // kWS_TIMEOUT_REASON
    RTS_UI32 timeoutDeadlineMs;
    RTS_HANDLE hSocket;  // ISysSocket2*; -1 none
    RTS_I32 pollPos;
    RTS_UI8* unsentBuf;
    RTS_UI32 unsentSize;
    RTS_UI32 unsentOffset;
    RTS_UI32 unsentLen;
    // Read in every service cycle of the connection, so kept beside the fields above (the record is
    // large: its far parts cost a cache miss each).
    RTS_UI32 unsentMovedMs;  // clock value at which the unsent rest was made or last moved on
    RTS_UI32 writableCycle;  // service call that gave the row callback its writable turn
    // Received bytes not parsed yet because the unsent rest passed kWS_READ_PAUSE_UNSENT; they wait at
    // the start of rxPayload (free between two messages) and are parsed before the socket is read again.
    RTS_UI32 rxHeldLen;
    RTS_UI8 upgradePending;  // its OPC UA admission is still under way: not answered, not read
    RTS_UI8 txInFrame;
    RTS_UI8 pongPending;
    RTS_UI8 pingPending;       // protocol layer: keep-alive state
    RTS_UI32 lastReceiveMs;
    RTS_UI32 lastPingMs;
    RTS_UI32 unansweredPings;
    SessionData sessionData;
    // request headers (one block, cleared together)
    char hdrHost[128];
    char hdrConnection[32];
    char hdrUpgrade[32];
    char hdrOrigin[128];
    char hdrKey[128];
    char hdrProtocol[32];
    RTS_UI8 hdrVersion;
    // receive
    RTS_UI8 rxPayload[kWS_RX_PAYLOAD_SIZE];
    RTS_I32 rxHead;
    RTS_UI8 rxMask[4];
    RTS_UI8 rxMaskIndex;
    RTS_UI32 rxRemaining;
    RTS_UI32 rxOpcode;
    RTS_UI8 rxFin;
    RTS_UI8 rxRsv;
    RTS_UI8 rxFlags;
    RTS_UI32 closeStatus;
    RTS_UI8* ping_payload_buf;
    RTS_UI32 pingPayloadLen;
    RTS_UI8 wouldBlock;
    // protocol layer
    char userName[66];
    char sessionToken[128];
    char peerAddress[16];
    RTS_UI32 isLocal;
    RTS_UI8 loginContext;
    RTS_UI8 handedOver;
    // OPC UA bridge
    OPCUAConnectionBlock opcua;
    // transport, per connection
    RTS_UI32 protocolMinor;  // minor version negotiated for this connection
    RTS_UI32 requestLen;     // bytes of an upgrade request collected in rxPayload
    RTS_UI8 opcuaRequest;    // request line was "GET /kWSOPCUA"
    RTS_I32 flushCloseStatus;  // close frame status to send once the unsent rest is out (0: none)
    RTS_UI32 rxCloseStatus;    // status of a close the parser asked for (0: protocol error)
    RTS_UI8 rxInMessage;       // a fragmented message is being joined in rxPayload
    RTS_I32 rxCtlHead;         // payload bytes of the current control frame in rxCtl
    RTS_UI8 rxCtl[kWS_FRAME_ROOM + 128];  // control frame payload, with room in front for the close echo
    RTS_UI8 rxUtf8;             // UTF-8 check of the text message being received (0: between characters)
    RTS_UI8 closeNoWait;        // the connection was failed: it ends behind its close frame, unanswered
    // A request of the record is served off the service task: no further request is parsed meanwhile.
    RTS_UI8 requestPending;
    // Set on a record that has no socket: kWS_write hands every frame here instead.
    int (*writeSink)(struct kWS_SOCKET* kws, void* buf, int len, int code);
} kWS_SOCKET;

// Size of the request-header block hdrHost .. hdrVersion.
#define kWS_HEADER_BLOCK_SIZE (offsetof(kWS_SOCKET, hdrVersion) + 1 - offsetof(kWS_SOCKET, hdrHost))

typedef struct kWS_CONTEXT {
    kWS_POLLFD* pollFds;
    RTS_I32 iCountOfSockets;
    kWS_HASH_BUCKET hashBuckets[kWS_HASH_BUCKETS];
    RTS_I32 iMaxSockets;
    RTS_I32 listenPort;
    RTS_UI32 lastSweepMs;
    RTS_UI8 serviceBuffer[kWS_SERVICE_BUFFER_SIZE];
    RTS_I32 listenPollEvery;
    RTS_I32 servicesSinceListenPoll;
    RTS_HANDLE hListenSocket;  // 0: no listener
    RTS_UI32 listenHits;
    kWS_SERVER_SETTINGS settings;
} kWS_CONTEXT;

#ifdef __cplusplus
extern "C" {
#endif

// Context, records, socket table
kWS_CONTEXT* kWS_context_create(const kWS_SERVER_SETTINGS* settings);
void kWS_context_destroy(kWS_CONTEXT* context);
kWS_SOCKET* MemAllocateWSSocket(void);
void MemFreeWSSocket(kWS_SOCKET* kws);
void ReleaseAllWSSockets(void);
kWS_SOCKET* kWS_create(kWS_CONTEXT* context);
kWS_SOCKET* kWS_fromHandle(kWS_CONTEXT* context, RTS_HANDLE hSocket);
int insert_kws(kWS_CONTEXT* context, kWS_SOCKET* kws);
int kws_add_socket(kWS_CONTEXT* context, kWS_SOCKET* kws);
int kws_delete_socket(kWS_CONTEXT* context, RTS_HANDLE hSocket);
int kws_remove_socket(kWS_CONTEXT* context, kWS_SOCKET* kws);
int kWS_change_poll(kWS_SOCKET* kws, int clearBits, int setBits);
int kWS_callback_on_writable(kWS_CONTEXT* context, kWS_SOCKET* kws);
int kWS_callback_on_writable_all_protocol(const kWS_PROTOCOL* protocol);

// Socket objects and listener
RTS_HANDLE SocketCreate(RTS_UI32 classId, const void* pCreateBlock, RTS_RESULT* pResult);
RTS_HANDLE SocketAccept(RTS_UI32 classId, RTS_HANDLE hListener, SOCKADDRESS* pAddr, RTS_I32* pAddrLen,
                        RTS_RESULT* pResult);
RTS_RESULT SocketClose(RTS_HANDLE hSocket);
// The same without the log line: calls no import (a handler may run before they are bound).
RTS_RESULT SocketCloseUnlogged(RTS_HANDLE hSocket);
int kWS_context_init_server(const kWS_SERVER_SETTINGS* settings, kWS_CONTEXT* context);
int kWS_deinit_server(void);
int kWS_set_socket_options(kWS_CONTEXT* context, RTS_HANDLE hSocket);
int kWS_server_socket_service(kWS_CONTEXT* context, kWS_SOCKET** ppkws, kWS_POLLFD* pollFd);

// Upgrade request and response
int kWS_handshake_request(kWS_CONTEXT* context, kWS_SOCKET* kws, char** ppText, int len);
int kWS_handshake_response(kWS_CONTEXT* context, kWS_SOCKET* kws);
unsigned char* kWS_SHA1(const unsigned char* data, size_t len, unsigned char* digest);
int b64_encode_string2(const unsigned char* in, int inLen, char* out, int outSize);
int b64_encode_string1(const unsigned char* in, int inLen, char* out, int outSize);

// Receive path
int kWS_receive(kWS_CONTEXT* context, kWS_SOCKET* kws, unsigned char* buf, int size);
int kWS_read(kWS_CONTEXT* context, kWS_SOCKET** ppkws, unsigned char* buf, int len);
int kWS_process_ws_packet(kWS_SOCKET* kws, unsigned char* buf, RTS_UI32 len);
// Whether the connection holds received requests that may be parsed now.
int kWS_held_ready(const kWS_SOCKET* kws);
// Parses the held requests (through the shared receive buffer): 0, or -1 when the connection failed.
int kWS_read_held(kWS_CONTEXT* context, kWS_SOCKET** ppkws);
int kWS_process_ws_byte(kWS_SOCKET* kws, unsigned char c);
// Whether the connection's socket may be read now (see parser.cpp).
int kWS_may_read(const kWS_SOCKET* kws);
// UTF-8 check of a text, carried on from where it stopped: *state is 0 at the start of the text and after
// each complete character. 0 while the bytes so far can begin valid UTF-8, -1 from the first byte that
// cannot (the state then stays failed).
int kWS_utf8_check(RTS_UI8* state, const unsigned char* p, RTS_UI32 n);

// Frame writer. buf must have kWS_FRAME_ROOM (at least 12) bytes of room in front.
// code: kWS_WRITE_CODE, optionally | kWS_WRITE_NO_FIN.
int kWS_write(kWS_SOCKET* kws, void* buf, int len, int code);
int kWS_send_raw(kWS_SOCKET* kws, const unsigned char* buf, int len);
int kWS_send(kWS_SOCKET* kws, const unsigned char* buf, int len);

// Close and time-outs
void kWS_close_and_free_session(kWS_CONTEXT* context, kWS_SOCKET** ppkws, RTS_I32 status);
void kWS_set_timeout(kWS_SOCKET* kws, int reason, int seconds);
int kWS_service_timeout_check(kWS_CONTEXT* context, kWS_SOCKET** ppkws, RTS_UI32 now);
// Close status as sent in a close frame (1005 and 10000 are not allowed on the wire).
RTS_UI32 kWS_wire_close_status(RTS_UI32 status);

// Service loop
int kWS_service(kWS_CONTEXT* context, int timeoutMs);
// Number of the current (or last) service call; never 0.
RTS_UI32 kWS_service_number(void);
int kWS_service_poll(kWS_CONTEXT* context, kWS_POLLFD* pollFd);
int kWS_handle_POLLOUT_event(kWS_CONTEXT* context, kWS_SOCKET** ppkws, kWS_POLLFD* pollFd);
int kws_calllback_as_writeable(kWS_CONTEXT* context, kWS_SOCKET** ppkws);
int kWS_poll_listen(kWS_POLLFD* pollFd);

// Local-client test: 1 when the peer (dotted IPv4 text) is local, else 0.
int IsLocalClient(const char* peerAddress, RTS_RESULT* pResult);

// Row callbacks. callback_http and callback_kWSOPCUA are the transport's;
// callback_WS and callback_peltoWS (alias name callback_PeltoWS) belong to the request layer.
int callback_http(kWS_CONTEXT* context, kWS_SOCKET** ppkws, int reason, SessionData* sessionData, void* data,
                  int len);
int callback_kWSOPCUA(kWS_CONTEXT* context, kWS_SOCKET** ppkws, int reason, SessionData* sessionData,
                      void* data, int len);
int callback_WS(kWS_CONTEXT* context, kWS_SOCKET** ppkws, int reason, SessionData* sessionData, void* data,
                int len);
int callback_peltoWS(kWS_CONTEXT* context, kWS_SOCKET** ppkws, int reason, SessionData* sessionData,
                     void* data, int len);
int callback_PeltoWS(kWS_CONTEXT* context, kWS_SOCKET** ppkws, int reason, SessionData* sessionData,
                     void* data, int len);

#ifdef __cplusplus
}
#endif

#endif
