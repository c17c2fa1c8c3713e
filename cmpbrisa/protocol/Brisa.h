// Request layer of CmpBrisa: handler signature, error numbers, replies, sessions and the
// PLC program's callback slots.
#ifndef BRISA_H
#define BRISA_H

#include <string.h>

#include "rts.h"
#include "kWS.h"
#include "jsmn.h"
#include "CmpBrisa.h"
#include "CmpBrisaServer.h"
#include "CmpBrisaImports.h"
#include "linux-util.h"

// Reply buffer: replies are written from offset 18 so that the frame header fits in front.
#define BRISA_REPLY_BUFFER_SIZE 204822
#define BRISA_REPLY_ROOM 18
#define BRISA_REPLY_CAPACITY (BRISA_REPLY_BUFFER_SIZE - BRISA_REPLY_ROOM)
#define BRISA_VALUE_BUFFER_SIZE 200000
#define BRISA_MAX_TOKENS 1280
// Longest request text that 16-bit token offsets describe.
#define BRISA_MAX_REQUEST_LEN JSMN_MAX_TEXT
#define BRISA_USERNAME_MAX 65
#define BRISA_TOKEN_LEN 22
#define BRISA_LAST_ERROR_SIZE 161

// Value of "nr" in error replies. 15 is returned by a handler, never sent; 31 is unused.
enum ErrorNr : int {
    ERR_NONE = 0,
    ERR_LOGIN_REJECTED = 1,
    ERR_TYPE_INFO = 2,
    ERR_LOGOUT_NAME = 3,
    ERR_SYMBOL_NOT_FOUND = 4,
    ERR_SET_FAILED = 5,
    ERR_NO_MEMORY = 6,
    ERR_TYPE_NOT_SUPPORTED = 7,
    ERR_NO_INTERFACE = 8,
    ERR_NO_WRITE_RIGHT = 9,
    ERR_NO_READ_RIGHT = 10,
    ERR_VALUE_RANGE = 11,
    ERR_INVALID_REQUEST = 12,
    ERR_INVALID_VALUE = 13,
    ERR_INTERNAL = 14,
    ERR_SOCKET_WRITE = 15,
    ERR_LOGIN_REQUIRED = 16,
    ERR_AUTHTOKEN_INVALID = 17,
    ERR_NOT_A_STRUCTURE = 18,
    ERR_NOT_REGISTERED = 19,
    ERR_WRITE_SIZE = 20,
    ERR_NAME_TOO_LONG = 21,
    ERR_UNKNOWN_REQUEST = 22,
    ERR_ALREADY_REGISTERED = 23,
    ERR_PATH_TOO_LONG = 24,
    ERR_BUFFER_TOO_SMALL = 25,
    ERR_NO_PARAMETER_SERVER = 26,
    ERR_PARAMETER_NOT_FOUND = 27,
    ERR_PARAMETER_TYPE = 28,
    ERR_NAMESPACE_NOT_FOUND = 29,
    ERR_VALUE_READ = 30,
    ERR_NO_MSGGETTYPE = 32,
    ERR_NO_MSGGETALL = 33,
    ERR_MESSAGES_UNDEFINED = 34,
    ERR_MSGGETTYPE_FAILED = 35,
    ERR_MSGGETALL_FAILED = 36,
    ERR_TCALLBACK_SIZE = 37,
    ERR_CALLBACK_READ = 38,
    ERR_CALL_NOT_FOUND = 39,
    ERR_NO_CALLBACK = 40,
    ERR_MSG_KINDS_FULL = 41,
    ERR_NO_LOGIN_CALLBACK = 42,
    // ERR_NOT_SUPPORTED (43) is taken by the runtime's result code of the same name.
    ERR_PS_NOT_SUPPORTED = 43,
    ERR_INVALID_PARAMETERS = 44,
    ERR_NO_CALL_RIGHT = 45,
    ERR_NO_OPCUA_CLIENT = 46,
    ERR_OPCUA_REGISTER = 47,
    ERR_OPCUA_SUBSCRIPTION = 48
};

// Every command handler: context, record, session, request text (writable, NUL-terminated),
// tokens, token count, index of the command's value token, index of the uuid's value token,
// reply buffer (offset 18 of the reply buffer) and its capacity. Returns the reply's ErrorNr,
// or 15 when the transport did not take the reply whole.
typedef int (*RequestHandler)(kWS_CONTEXT* context, kWS_SOCKET* kws, SessionData* session, char* text,
                              JsonToken* tokens, int count, int commandIndex, int uuidIndex, char* out,
                              int outSize);

#define BRISA_HANDLER_ARGS                                                                                    \
    kWS_CONTEXT *context, kWS_SOCKET *kws, SessionData *session, char *text, JsonToken *tokens, int count,  \
        int commandIndex, int uuidIndex, char *out, int outSize

// ---- Shared state of the request layer
extern RTS_HANDLE s_hInterface;  // IEC variable-access interface; -1 or 0: none
extern char sIECLastError[BRISA_LAST_ERROR_SIZE];
extern RTS_HANDLE ghTaskCurrent;
extern TCallback sgCallbackFctLogin;
extern TCallback sgCallbackFctSet;
extern TCallback sgCallbackFctMsgGetType;
extern TCallback sgCallbackFctMsgGetAll;
extern TCallback sgCallbackFctSetP;

// ---- Log
// Own log (s_hLog); lines are dropped when the runtime offers no LogAdd.
void BrisaLog(RTS_UI32 classId, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The runtime's main log.
void BrisaLogMain(RTS_UI32 classId, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- Replies
// Bounded formatting (as sprintf_s, with an int size): the characters written, or -1.
int BrisaPrintf(char* out, int size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Sends out[0..len) as a text frame. nr when taken whole, else logs and returns 15.
int SendReply(kWS_SOCKET* kws, char* out, int len, int nr);
// Decodes the text of a JSON string (escapes resolved, as UTF-8) into out with a NUL behind:
// its length, or -1 for a bad escape, an escaped NUL or too little room.
int JsonDecodeString(const char* s, int len, char* out, int size);
// The integer keys of requests ("kind", "context", "refresh_min", "refresh_max"): the text of token t
// (of any type; a string's between its quotes) read as an unsigned decimal: blanks, one sign, the
// leading digits (none: 0), modulo 2^32, a minus negating modulo 2^32; *beyond (when given) tells
// whether the digits passed 32 bits. The caller keeps the bits of its key's width.
RTS_UI32 TokenUnsigned(const char* text, const JsonToken& t, bool* beyond = nullptr);
// Length of the well-formed UTF-8 sequence at p (avail bytes there), 0 when the bytes there form none.
int Utf8Len(const unsigned char* p, long avail);
// Writes the raw text of token t so that it stands safely inside a JSON string.
int WriteJsonStringText(char* out, int size, const char* text, const JsonToken* t);
// How request text goes back into a reply.
enum EchoForm {
    ECHO_AS_SENT = 0,    // strict JSON as sent (a string with its quotes), anything else as a JSON string
    ECHO_AS_STRING = 1,  // always a JSON string: a string's text, or any other value's text
};
// Builds a reply in the reply buffer; a part that does not fit spoils the whole reply.
struct ReplyBuilder {
    char* out;
    int cap;
    int n;
    bool ok;
    ReplyBuilder(char* o, int c) : out(o), cap(c), n(0), ok(o != nullptr && c > 0) {}
    void Fmt(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // Text as it stands.
    void Put(const char* s, int len);
    void Put(const char* s) { Put(s, static_cast<int>(strlen(s))); }
    // Raw text of a token, safe inside a JSON string.
    void Token(const char* text, const JsonToken* t);
    // The one way request text goes back into a reply: the value of token t in the given form.
    void Echo(const char* text, const JsonToken* t, EchoForm form);
    // `"key":<echo>,`
    void EchoKey(const char* key, const char* text, const JsonToken* t, EchoForm form);
    // The members of the command's object as sent and a comma; nothing when they are no strict JSON.
    void Members(const char* text, const JsonToken* tokens, int commandIndex);
    // Any text, escaped for a JSON string.
    void Escaped(const char* s);
    // `"error":{"nr":N,"msg":"<msg>"[,"ext":"<ext>"]}`, msg and ext escaped: the one error member.
    void Error(int nr, const char* msg, const char* ext = nullptr);
    // `{"uuid":"<uuid value as sent>","<keyword>":`
    void Head(const char* text, const JsonToken* tokens, int uuidIndex, const char* keyword);
    // Sends the reply: nr, or 15 when it did not fit or was not taken whole.
    int Send(kWS_SOCKET* kws, int nr);
};
// `{"uuid":"<uuid>","<keyword>":{<echo>"error":{"nr":N,"msg":"<msg>"[,"ext":"<ext>"]}}}`;
// echo (may be empty) is written as given. Sends it and returns nr or 15.
int ErrorReply(kWS_SOCKET* kws, char* out, int outSize, const char* text, const JsonToken* tokens, int uuidIndex,
               const char* keyword, const char* echo, int nr, const char* msg, const char* ext);
// The members of the command's object as sent, followed by a comma, or "" when the object has
// no members or its text is no strict JSON object. Writes into echo (size bytes).
const char* EchoMembers(char* echo, int size, const char* text, const JsonToken* tokens, int commandIndex);
// 1 when text[0..len) is one strict JSON value (blanks around it allowed).
int IsStrictJson(const char* text, int len);
// Copies text with the values of "password" and "authtoken" members masked. Returns out.
const char* MaskSecrets(const char* text, char* out, int size);

// ---- Keys of a handler: value token index of each key, -1 when absent.
// last: the last occurrence counts, else the first.
struct KeySpec {
    const char* key;
    int last;
    int index;
};
// Only the members of the command's object are looked at; a command value that is no object has none.
void FindKeys(const char* text, const JsonToken* tokens, int count, int commandIndex, KeySpec* keys, int nKeys);

// ---- Checks of a request before the handler's work: a table of rows, run in order; the first row
// that fails sends its error reply.
enum RequestCheckKind : RTS_UI8 {
    CHECK_LOGIN = 1,  // the session is logged in
    CHECK_OBJECT,     // the command's value is an object
    CHECK_KEY,        // key is there
    CHECK_EITHER,     // key or key2 is there
    CHECK_TOKEN,      // key is the session's token (CheckAuthToken)
    CHECK_TYPE,       // key is there and of type
    CHECK_TYPE_IF,    // key is absent or of type
    CHECK_DECODES,    // the key's string, or each string of its array, decodes (DecodePaths)
};
enum RequestKeyType : RTS_UI8 {
    KEY_STRING = 1,
    KEY_OBJECT,
    // "paths" of the sub-protocol: a string, or an array; "KorvelWS" and "PeltoWS" want strict JSON
    // and strings only, "kWSOPCUA" uses the first element, which must be a string.
    KEY_PATHS,
};
struct RequestCheckRow {
    RTS_UI8 check;  // RequestCheckKind
    RTS_UI8 key;    // index into the handler's keys
    RTS_UI8 key2;   // CHECK_EITHER
    RTS_UI8 type;   // CHECK_TYPE, CHECK_TYPE_IF: RequestKeyType
    RTS_UI32 logClass;
    // The log line, none when null: %s stands for the keyword, %d for the key's token type (-1 absent).
    // A table that two commands share may give the second one a line of its own.
    const char* log[2];
    // What the error reply echoes in front of "error", in order: 'M' the command's members, 'F' the
    // handler's fixed text, '0'..'9' that key as sent (`"key":<value>,`), 's' and a digit that key as a
    // string, ' ' a blank behind what was echoed.
    const char* echo;
    int nr;
    const char* msg;
};
struct RequestChecks {
    const RequestCheckRow* rows;
    int nRows;
    KeySpec* keys;  // found by FindKeys before the rows run
    int nKeys;
    const char* keyword;
    int variant;        // 1: the second log line of the rows that have one
    const char* fixed;  // for 'F'
};
#define BRISA_HANDLER_PASS context, kws, session, text, tokens, count, commandIndex, uuidIndex, out, outSize
// 0 when every row passed; else the number of the error reply sent (15 when it was not sent whole).
int CheckRequest(BRISA_HANDLER_ARGS, const RequestChecks& checks);
// The commands whose checks the table of BrisaReply.cpp holds (the keys of each in brackets).
enum CheckedCommand {
    CHECKS_GET,             // "get" [paths, authtoken]
    CHECKS_GETINFO,         // "getinfo" [paths, authtoken]
    CHECKS_SET,             // "set" [path, authtoken, value]
    CHECKS_REG,             // "reg" [paths, authtoken, refresh_min, refresh_max, delta]
    CHECKS_UNREG,           // "unreg" [paths, authtoken]
    CHECKS_BROWSE,          // "browse" of "KorvelWS" and "PeltoWS" [path, authtoken]
    CHECKS_BRIDGE_BROWSE,   // "browse" of "kWSOPCUA" [path, authtoken]
    CHECKS_REGMSG,          // "regmsg" [kind, authtoken]; fixed: the kind's member
    CHECKS_UNREGMSG,        // "unregmsg" [kind, authtoken]; fixed: the kind's member
    CHECKS_CALL,            // "call" [proc, authtoken, parameter]
    CHECKS_LOGIN,           // "login" [name, password, context]
    CHECKS_LOGOUT,          // "logout" [name]
    CHECKS_ALIVE,           // "alive"
    CHECKS_REFRESH,         // "refresh" [min]
    CHECKS_UNREGALL,        // "unregall"
};
// The checks of a command: its keys are found (their value indexes into index[], -1 absent), then its
// rows run. 0, or the number of the error reply sent.
int CheckCommand(BRISA_HANDLER_ARGS, CheckedCommand command, int* index, const char* fixed = nullptr);

// What a handler knows of its request once the checks of its command passed.
struct Request {
    kWS_SOCKET* kws;
    SessionData* session;
    char* text;
    JsonToken* tokens;
    int count;
    int uuidIndex;
    char* out;
    int outSize;
    const char* keyword;
    int commandIndex;
    int index[5];        // value indexes of the command's keys (CheckedCommand), -1 absent
    // The command object's members and a comma (built when an error reply needs them).
    const char* EchoM() const;
    // The error reply `{"uuid":U,"<keyword>":{<echo>"error":{..}}}`, sent: nr, or 15.
    int Fail(const char* echo, int nr, const char* msg) const;
    int Fail(int nr, const char* msg) const { return Fail(EchoM(), nr, msg); }
};
// The command's checks, then rq filled: 0, or the number of the error reply sent.
int StartRequest(BRISA_HANDLER_ARGS, CheckedCommand command, Request& rq);

// The requests whose first key is "paths" ("get", "getinfo", "reg", "unreg").
struct PathsRequest : Request {
    int pathsIndex;
    bool pathsArray;
    int nElems;          // elements of an ARRAY "paths", 1 for a STRING
    // `"<key>":P,` with "paths" as sent (built when an error reply needs it).
    const char* EchoP(const char* key = "paths") const;
};
// Element k (0: the main path) of "paths", as sent.
inline const JsonToken& Elem(const PathsRequest& rq, int k) {
    return rq.tokens[rq.pathsIndex + (rq.pathsArray ? 1 + k : 0)];
}
// The paths of a request, decoded by JsonDecodeString: the string at index, or each element of the
// array there (other tokens as they stand). False when one stands for no text (a NUL, half a surrogate
// pair, a broken escape). The texts stay until the next request's paths are decoded.
bool DecodePaths(const char* text, const JsonToken* tokens, int count, int index);
// Path k of the last DecodePaths, NUL-terminated, and its length ("" and 0 beyond the last).
const char* DecodedPath(int k);
int DecodedPathLen(int k);
// Element k of "paths", decoded (the checks of the paths commands decoded them).
inline const char* PathText(const PathsRequest&, int k) { return DecodedPath(k); }
inline int PathLen(const PathsRequest&, int k) { return DecodedPathLen(k); }
int StartPathsRequest(BRISA_HANDLER_ARGS, CheckedCommand command, PathsRequest& rq);
// The value index of a "paths" key's node path: the string, or an array's first element.
int FirstPath(const JsonToken* tokens, int count, int pathsIndex);

// ---- Sessions and login
int CreateUUID(char* out, int size, int flag);
// 0 when the session is logged in and "authtoken" (value index, -1 absent) is its token;
// else ERR_LOGIN_REQUIRED, ERR_INVALID_REQUEST or ERR_AUTHTOKEN_INVALID (the caller logs it).
int CheckAuthToken(kWS_SOCKET* kws, const char* text, const JsonToken* tokens, int tokenIndex);
int LoginValidate(kWS_SOCKET* kws, const char* name, int nameLen, const char* password, int passwordLen,
                  RTS_UI8 context, RTS_I32* callbackResult);
int LogoutValidate(kWS_SOCKET* kws, const char* name, int nameLen);
int Login(BRISA_HANDLER_ARGS);
int Logout(BRISA_HANDLER_ARGS);
int Alive(BRISA_HANDLER_ARGS);
int Refresh(BRISA_HANDLER_ARGS);
int UnregisterAllSymbols(BRISA_HANDLER_ARGS);
// The silent form (no reply) that the service cycle calls at an application change.
int UnregisterAllSymbols(kWS_CONTEXT* context, kWS_SOCKET* kws, SessionData* session, int bSilent);
// The interface check before a request: h is the running application's interface. When the
// application's symbols vanished (s_hInterface held one, h holds none), every session's
// registrations go; this session, and each other one that held registrations, is told with the
// push {"uuid":...,"unregall":2} (out, outSize: the reply buffer) before the reply of its next request.
void CheckSessionInterface(kWS_CONTEXT* context, kWS_SOCKET* kws, SessionData* session, RTS_HANDLE h, char* out,
                           int outSize);
// Diagnostics: logs every data type of the running application and its enumeration values.
void DisplayAllTypes();

// Handlers of other parts of the component. Commands whose handler is not built yet are
// answered by NotServedYet (BrisaDispatch.cpp).
int GetSymbol(BRISA_HANDLER_ARGS);
int SetSymbol(BRISA_HANDLER_ARGS);
int GetInfo(BRISA_HANDLER_ARGS);
int Browse3SSymbols(BRISA_HANDLER_ARGS);
int RegisterSymbol(BRISA_HANDLER_ARGS);
// "unreg"; without tokens and reply buffer the silent removal of the entry whose path is text.
int UnregisterSymbol(BRISA_HANDLER_ARGS);

// ---- Pushes (writable and pong callbacks of "KorvelWS" and "PeltoWS")
// One writable moment: at most one "upd", one "updmsg" or one keep-alive ping. 0, or -1 when the
// transport did not take the frame; a silent peer is closed and *ppkws becomes null.
int BrisaWritable(kWS_CONTEXT* context, kWS_SOCKET** ppkws, SessionData* session);
void BrisaPong(kWS_SOCKET* kws);
// Stand-in of a recognised command that is not served yet: nr 22 under the command's key.
int NotServedYet(BRISA_HANDLER_ARGS);

// ---- Dispatch of one request by keyword, for every sub-protocol
enum CommandValue : RTS_UI8 {
    ANY_VALUE = 0,
    OBJECT_VALUE = 1,   // the value must be an object, else the keyword is not recognised
    NO_HANDLER = 2,  // recognised and passed over
};
struct DispatchCommand {
    const char* keyword;
    RequestHandler handler;
    RTS_UI8 value;   // CommandValue
    bool clearsPar;  // the dispatcher empties gLastReqPar
};
struct Dispatcher {
    const DispatchCommand* table;
    int commands;
    const char* unknown;  // text of the nr 22 reply
    int unknownBraces;    // closing braces of the request that the nr 22 error replaces
    char* buf;            // reply buffer of BRISA_REPLY_BUFFER_SIZE bytes
    void (*before)(kWS_CONTEXT* context, kWS_SOCKET* kws, SessionData* session);  // before the handler
    void (*after)(SessionData* session);                                          // after the handler
};
// The received text of one data frame: 0, -1 when the connection is to be closed, or kWS_RECEIVE_TOO_BIG
// for a text longer than BRISA_MAX_REQUEST_LEN.
int DispatchRequest(const Dispatcher& d, kWS_CONTEXT* context, kWS_SOCKET* kws, SessionData* session, char* text,
                    int len);

// Number of client connections: poll entries less the own listener.
int BrisaClientCount(const kWS_CONTEXT* context);
// Calls PLC code; the runtime's result (non-zero: not run).
RTS_RESULT CallPlc(const TCallback& slot, void* block, RTS_UI32 size);
// Reads a slot's instance and code address as one pair (as the last registration or clearing left them).
TCallback ReadSlot(const TCallback& slot);

// ---- Hand-over from the runtime's web server
// Result 0 when the connection was adopted and its request accepted, 50 otherwise.
int KorvelWSUpgradeHandle(RTS_HANDLE hSocket, const char* request, RTS_I32 len, const char* peer);
int PeltoWSUpgradeHandle(RTS_HANDLE hSocket, const char* request, RTS_I32 len, const char* peer);

// ---- IEC library functions of the callback slots and last error
extern "C" {
void fc_registercallback(fc_registercallback_struct* p);
void registercallbackfun(fc_registercallback_struct* p);
void fc_setlasterror(fc_setlasterror_struct* p);
void setlasterrorfun(fc_setlasterror_struct* p);
void fc_setlasterrorstring(fc_setlasterrorstring_struct* p);
}
// Empties all five slots (application change, shutdown).
void ClearCallbackSlots();
// Clears the last-error text and records the current task as the one serving requests.
void PrepareLastError();

#endif
