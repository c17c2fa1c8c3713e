// "login", "logout", "alive", "refresh", the session token and the authtoken rule.
#include "Brisa.h"
#include "BrisaMessages.h"
#include "OPCUABridge.h"
#include "PlcText.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 (RFC 4648, with padding) of in[0..len), cut after max characters; NUL behind.
void Base64Cut(const unsigned char* in, size_t len, char* out, size_t max) {
    size_t o = 0;
    // Three input bytes become four characters of 6 bits. The single byte 0x41 gives v = 0x410000,
    // whose top two groups are both 16, so the output is "QQ==". The buffer needs max + 1 bytes,
    // since the NUL is written behind the last character.
    for (size_t i = 0; i < len && o < max; i += 3) {
        RTS_UI32 v = static_cast<RTS_UI32>(in[i]) << 16;
        if (i + 1 < len) v |= static_cast<RTS_UI32>(in[i + 1]) << 8;
        if (i + 2 < len) v |= in[i + 2];
        char quad[4] = {kB64[(v >> 18) & 63], kB64[(v >> 12) & 63], i + 1 < len ? kB64[(v >> 6) & 63] : '=',
                        i + 2 < len ? kB64[v & 63] : '='};
        for (int q = 0; q < 4 && o < max; q++) out[o++] = quad[q];
    }
    out[o] = '\0';
}

// A token whose positions are unset or reversed counts as empty, so callers never get a negative
// length.
int TokenLen(const JsonToken& t) {
    return (t.start >= 0 && t.end >= t.start) ? t.end - t.start : 0;
}

// The session token doubles as the login flag: LoginAccepted fills it and Logout zeroes it.
bool LoggedIn(const kWS_SOCKET* kws) {
    return kws->sessionToken[0] != '\0';
}

// Puts a NUL behind a token's text for a while.
struct TokenText {
    char* text;
    int end;
    char saved;
    // The request text itself is changed, so the byte behind the token, often a comma or brace of
    // the JSON, is saved before the NUL overwrites it. The destructor puts it back; until then the
    // text must not be parsed further.
    TokenText(char* t, const JsonToken& tok) : text(t), end(tok.end), saved(t[tok.end]) { text[end] = '\0'; }
    ~TokenText() { text[end] = saved; }
};

// Returns 0 to accept and 1 to refuse, also when the runtime offers no password check. nameLen
// must lie in 0..BRISA_USERNAME_MAX, because the name is copied without a further test:
// LoginValidate keeps the upper bound and Login turns away negative lengths.
int CheckRuntimeUser(const char* name, int nameLen, char* password) {
    if (pfSysParameterSettings_VerifyPassword == nullptr) return 1;
    char user[BRISA_USERNAME_MAX + 1];
    memcpy(user, name, static_cast<size_t>(nameLen));
    user[nameLen] = '\0';
    return pfSysParameterSettings_VerifyPassword(user, password) != ERR_OK ? 1 : 0;
}

// UTF-8 text into an IEC STRING(80) in the runtime's code page; false when it does not fit whole.
bool ToIecString(const char* utf8, int len, char* out, int size) {
    bool cut = false;
    return PlcStringFromUtf8(utf8, len, out, size, &cut) >= 0 && !cut;
}

// What the login check's result word holds before the call: a check that writes no verdict refuses.
const RTS_I32 kLoginNotChecked = -1;

int CheckPlcUser(const char* name, int nameLen, const char* password, int passwordLen, RTS_I32* callbackResult) {
    // The slot is read once into a local copy, so the test for a callback, the choice of block and
    // the call all see the same registration.
    TCallback slot = ReadSlot(sgCallbackFctLogin);
    if (slot.pfCode == 0) return ERR_NO_LOGIN_CALLBACK;
    LoginCredentials cred;
    memset(&cred, 0, sizeof(cred));
    // The callback sees at most 80 characters of the password: a longer one cannot match.
    if (!ToIecString(name, nameLen, cred.name, sizeof(cred.name)) ||
        !ToIecString(password, passwordLen, cred.password, sizeof(cred.password))) {
        return 1;
    }
    RTS_RESULT r;
    RTS_I32 result;
    // A callback registered with an instance expects that instance word in front of its
    // parameters; a plain function gets the parameters alone. The verdict is read back from the
    // block that was passed, since the callee writes it there.
    if (slot.dwInstance != 0) {
        IecInstanceBlock<LoginCallParams> block{slot.dwInstance, {&cred, kLoginNotChecked}};
        r = CallPlc(slot, &block, sizeof(block));
        result = block.params.result;
    } else {
        LoginCallParams block{&cred, kLoginNotChecked};
        r = CallPlc(slot, &block, sizeof(block));
        result = block.result;
    }
    if (r != ERR_OK) {
        // No verdict from a call that did not run: the refusal carries the runtime's error.
        BrisaLog(LOG_ERROR, "login. Calling the login callback failed.(%ld)", static_cast<long>(r));
        if (callbackResult != nullptr) *callbackResult = r;
        return 1;
    }
    if (callbackResult != nullptr) *callbackResult = result;
    // A verdict of 0 accepts. Any other value refuses and has already been handed out through
    // callbackResult, from where Login puts it into the reply.
    return result != 0 ? 1 : 0;
}

// `"name":"<name as sent>", ` for the failure replies of login and logout.
const char* NameEcho(char* echo, int size, const char* text, const JsonToken* tokens, int nameIndex,
                     const char* extra) {
    ReplyBuilder e(echo, size);
    e.Fmt("\"name\":");
    e.Echo(text, &tokens[nameIndex], ECHO_AS_STRING);
    e.Fmt(", %s", extra);
    // When the echo does not fit, it is emptied as a whole: half a member would break the JSON of
    // the reply it is inserted into.
    if (!e.ok) echo[0] = '\0';
    return echo;
}

char s_echo[BRISA_REPLY_CAPACITY / 2];
// Decoded login texts (requests are served one at a time).
char s_user[BRISA_MAX_REQUEST_LEN + 1];
char s_password[BRISA_MAX_REQUEST_LEN + 1];

// The JSON string of a token decoded into buf; -1 when it does not decode.
int Decoded(const char* text, const JsonToken& t, char* buf, int size) {
    return JsonDecodeString(text + t.start, TokenLen(t), buf, size);
}

int LoginAccepted(kWS_SOCKET* kws, char* text, JsonToken* tokens, int uuidIndex, int nameIndex, const char* user,
                  RTS_UI8 ctx, char* out, int outSize) {
    char token[BRISA_TOKEN_LEN + 1];
    // The token is made before the session is touched, because everything below overwrites the
    // previous login.
    if (CreateUUID(token, sizeof(token), 0) != 1) {
        // Never hand out an empty token: the login fails and the session stays as it was.
        BrisaLog(LOG_ERROR, "login. Could not create a session token.");
        return ErrorReply(kws, out, outSize, text, tokens, uuidIndex, "login",
                          NameEcho(s_echo, sizeof(s_echo), text, tokens, nameIndex, ""), ERR_INTERNAL,
                          "Could not create a session token.", nullptr);
    }
    // Subscriptions belong to the user who made them.
    if (kws->userName[0] != '\0' && pfCMUtlStrICmp(kws->userName, user) != 0)
        DropMessageSubscriptions(&kws->sessionData);
    memset(kws->sessionToken, 0, sizeof(kws->sessionToken));
    // The NUL is copied along with the token, so the field must hold at least BRISA_TOKEN_LEN + 1
    // bytes.
    memcpy(kws->sessionToken, token, sizeof(token));
    memset(kws->userName, 0, sizeof(kws->userName));
    const JsonToken& name = tokens[nameIndex];
    RTS_RESULT r = pfCMUtlSafeStrNCpy(kws->userName, sizeof(kws->userName), user,
                                      static_cast<RTS_UI32>(strlen(user)));
    if (r != ERR_OK) BrisaLog(LOG_ERROR, "login.CMUtlSafeStrCpy23 failed.(%ld)", static_cast<long>(r));
    // Context values other than 1 and 2 are stored as 0, the same values for which LoginValidate
    // asks the PLC callback. A request with context 7 is therefore reported back as context 0.
    kws->loginContext = (ctx == 1 || ctx == 2) ? ctx : 0;
    ReplyBuilder b(out, outSize);
    b.Head(text, tokens, uuidIndex, "login");
    b.Fmt("{\"name\":");
    // The name goes back as the client sent it, while the session keeps the decoded form.
    b.Echo(text, &name, ECHO_AS_STRING);
    b.Fmt(", \"authtoken\":\"%s\",\"local\":%s,\"context\":%d}}", kws->sessionToken,
          kws->isLocal ? "true" : "false", kws->loginContext);
    return b.Send(kws, ERR_NONE);
}

const char* RefreshEcho(const char* text, const JsonToken* tokens, int commandIndex) {
    return EchoMembers(s_echo, sizeof(s_echo), text, tokens, commandIndex);
}

// 1 when the "min" token holds a usable number of milliseconds.
bool ParseMin(char* text, const JsonToken& t, double* value) {
    // The number has no terminator of its own inside the request, so one is lent to it while
    // strtod_p runs. Every return restores the text.
    TokenText nul(text, t);
    char* end = nullptr;
    errno = 0;
    double v = strtod_p(text + t.start, &end);
    // The conversion must end exactly at the token's end: "12x" stops after two characters and is
    // refused, as is an empty token.
    if (errno != 0 || end == text + t.start || end != text + t.end) return false;
    // NaN needs its own test because it compares false with both bounds. The upper bound is the
    // largest 32-bit unsigned value, which the cast in Refresh relies on.
    if (isnan(v) || v < 0 || v > 4294967295.0) return false;
    *value = v;
    return true;
}

}  // namespace

// Writes a token of at most BRISA_TOKEN_LEN characters and returns 1, or returns 0 and leaves out
// untouched. The size argument is not consulted, so out must hold BRISA_TOKEN_LEN + 1 bytes.
int CreateUUID(char* out, int size, int flag) {
    (void)size;
    (void)flag;
    if (pfSysUtilCreateUUID == nullptr) return 0;
    char uuid[40];
    memset(uuid, 0, sizeof(uuid));
    RTS_UI32 uuidSize = sizeof(uuid);
    if (pfSysUtilCreateUUID(uuid, &uuidSize) != ERR_OK) return 0;
    uuid[sizeof(uuid) - 1] = '\0';
    size_t len = strlen(uuid);
    if (len < 16) return 0;
    // The characters of the UUID text are encoded, not its binary value. The minimum of 16
    // characters yields 24 Base64 characters before the cut.
    Base64Cut(reinterpret_cast<const unsigned char*>(uuid), len, out, BRISA_TOKEN_LEN);
    return 1;
}

// The login test comes first, so a missing token on a session without login reports
// ERR_LOGIN_REQUIRED. It also means the stored token is not empty below, and an empty token in the
// request cannot match it.
int CheckAuthToken(kWS_SOCKET* kws, const char* text, const JsonToken* tokens, int tokenIndex) {
    if (!LoggedIn(kws)) return ERR_LOGIN_REQUIRED;
    if (tokenIndex < 0) return ERR_INVALID_REQUEST;
    const JsonToken& t = tokens[tokenIndex];
    size_t len = static_cast<size_t>(TokenLen(t));
    // Lengths are compared before the bytes, so a mere prefix of the token fails. The request text
    // is taken as sent, without decoding JSON escapes.
    if (len == strlen(kws->sessionToken) && memcmp(text + t.start, kws->sessionToken, len) == 0) return ERR_NONE;
    return ERR_AUTHTOKEN_INVALID;
}

// Returns 0 for accepted, 1 for refused, or an error number that Login answers with its own
// message. The context picks the judge: 2 depends on the session's stored context alone, 1 asks
// the runtime's user check, and the rest go to the PLC callback. The name length is tested first
// because CheckRuntimeUser copies into a fixed buffer.
int LoginValidate(kWS_SOCKET* kws, const char* name, int nameLen, const char* password, int passwordLen,
                  RTS_UI8 context, RTS_I32* callbackResult) {
    if (callbackResult != nullptr) *callbackResult = 0;
    if (nameLen > BRISA_USERNAME_MAX) return ERR_NAME_TOO_LONG;
    if (context == 2) return kws->loginContext == 2 ? 0 : 1;
    if (context == 1) return CheckRuntimeUser(name, nameLen, const_cast<char*>(password));
    return CheckPlcUser(name, nameLen, password, passwordLen, callbackResult);
}

int LogoutValidate(kWS_SOCKET* kws, const char* name, int nameLen) {
    size_t userLen = strlen(kws->userName);
    if (nameLen < 0) return ERR_LOGOUT_NAME;
    if (static_cast<size_t>(nameLen) != userLen) return ERR_LOGOUT_NAME;
    // Letter case is ignored, as in LoginAccepted. Equal lengths were established above, so
    // comparing nameLen characters covers both names completely.
    return pfCMUtlStrNICmp(name, kws->userName, static_cast<RTS_UI32>(nameLen)) == 0 ? 0 : ERR_LOGOUT_NAME;
}

int Login(BRISA_HANDLER_ARGS) {
    int index[3];
    int checked = CheckCommand(BRISA_HANDLER_PASS, CHECKS_LOGIN, index);
    if (checked != ERR_NONE) return checked;
    int nameIndex = index[0], passIndex = index[1], ctxIndex = index[2];
    RTS_UI8 ctx = 0;
    // Kept as an unsigned byte: 257 reads as 1, -1 as 255.
    if (ctxIndex >= 0) ctx = static_cast<RTS_UI8>(TokenUnsigned(text, tokens[ctxIndex]));
    // A session that already has context 2 keeps it, whatever the request asks for.
    if (kws->loginContext == 2) ctx = 2;
    const JsonToken& name = tokens[nameIndex];
    RTS_I32 cbResult = 0;
    int r;
    // Name and password are compared as the texts their JSON strings stand for.
    int nameLen = Decoded(text, name, s_user, sizeof(s_user));
    int passwordLen = 0;
    s_password[0] = '\0';
    if (passIndex >= 0) passwordLen = Decoded(text, tokens[passIndex], s_password, sizeof(s_password));
    // A text that does not decode is refused like a wrong password. The callback is not asked, so
    // the reply carries 0 as its extra value.
    if (nameLen < 0 || passwordLen < 0) {
        r = 1;
    } else {
        r = LoginValidate(kws, s_user, nameLen, s_password, passwordLen, ctx, &cbResult);
    }
    // The buffer is static and would keep the password after the request, so it is wiped before
    // any reply is built.
    memset(s_password, 0, sizeof(s_password));
    char msg[64];
    switch (r) {
    case 0:
        return LoginAccepted(kws, text, tokens, uuidIndex, nameIndex, s_user, ctx, out, outSize);
    case ERR_NAME_TOO_LONG:
        sprintf_s(msg, sizeof(msg), "User name tool long. Max %d bytes are allowed.", BRISA_USERNAME_MAX);
        return ErrorReply(kws, out, outSize, text, tokens, uuidIndex, "login",
                          NameEcho(s_echo, sizeof(s_echo), text, tokens, nameIndex, ""), ERR_NAME_TOO_LONG, msg,
                          nullptr);
    case ERR_NO_LOGIN_CALLBACK:
        return ErrorReply(kws, out, outSize, text, tokens, uuidIndex, "login",
                          NameEcho(s_echo, sizeof(s_echo), text, tokens, nameIndex, "\"context\":0,"),
                          ERR_NO_LOGIN_CALLBACK,
                          "Please register in IEC Application a callback function for validating a login.", nullptr);
    default:
        sprintf_s(msg, sizeof(msg), "%ld", static_cast<long>(cbResult));
        return ErrorReply(kws, out, outSize, text, tokens, uuidIndex, "login",
                          NameEcho(s_echo, sizeof(s_echo), text, tokens, nameIndex, ""), ERR_LOGIN_REJECTED,
                          "Invalid user/password.", msg);
    }
}

int Logout(BRISA_HANDLER_ARGS) {
    int nameIndex = -1;
    int checked = CheckCommand(BRISA_HANDLER_PASS, CHECKS_LOGOUT, &nameIndex);
    if (checked != ERR_NONE) return checked;
    const JsonToken& name = tokens[nameIndex];
    int nameLen = Decoded(text, name, s_user, sizeof(s_user));
    // A name that failed to decode arrives here with length -1 and is refused by the validation.
    if (LogoutValidate(kws, s_user, nameLen) != 0) {
        return ErrorReply(kws, out, outSize, text, tokens, uuidIndex, "logout",
                          NameEcho(s_echo, sizeof(s_echo), text, tokens, nameIndex, ""), ERR_LOGOUT_NAME,
                          "User not logged in.", nullptr);
    }
    if (session != nullptr && session->kind == 2)
        UnregisterAllItems(context, kws, session, out, outSize);  // a waiting "reg" is answered first
    else
        UnregisterAllSymbols(context, kws, session, nullptr, nullptr, 0, -1, -1, nullptr, 0);
    DropMessageSubscriptions(session);
    // Clearing the token is what ends the login: CheckAuthToken then answers ERR_LOGIN_REQUIRED.
    // loginContext stays, so a session of context 2 can log in again under it.
    memset(kws->userName, 0, sizeof(kws->userName));
    memset(kws->sessionToken, 0, sizeof(kws->sessionToken));
    ReplyBuilder b(out, outSize);
    b.Head(text, tokens, uuidIndex, "logout");
    b.Fmt("{\"name\":");
    b.Echo(text, &name, ECHO_AS_STRING);
    b.Fmt("}}");
    return b.Send(kws, ERR_NONE);
}

int Alive(BRISA_HANDLER_ARGS) {
    int checked = CheckCommand(BRISA_HANDLER_PASS, CHECKS_ALIVE, nullptr);
    if (checked != ERR_NONE) return checked;
    ReplyBuilder b(out, outSize);
    b.Head(text, tokens, uuidIndex, "alive");
    // The value is a bare number rather than an object, so a single brace closes the reply.
    b.Fmt("%ld}", static_cast<long>(nAppState));
    return b.Send(kws, ERR_NONE);
}

int Refresh(BRISA_HANDLER_ARGS) {
    int minIndex = -1;
    int checked = CheckCommand(BRISA_HANDLER_PASS, CHECKS_REFRESH, &minIndex);
    if (checked != ERR_NONE) return checked;
    // A "kWSOPCUA" session reads no IEC variables.
    bool needsInterface = session == nullptr || session->kind != 2;
    if (needsInterface && !RTS_HANDLE_VALID(s_hInterface)) {
        return ErrorReply(kws, out, outSize, text, tokens, uuidIndex, "refresh",
                          RefreshEcho(text, tokens, commandIndex), ERR_NO_INTERFACE, "No CoDeSys Interface.",
                          nullptr);
    }
    if (minIndex >= 0) {
        double v = 0;
        if (!ParseMin(text, tokens[minIndex], &v)) {
            BrisaLog(LOG_ERROR, "Invalid value for 'refresh.min'. Valid range:[0,4294967295].");
            return ErrorReply(kws, out, outSize, text, tokens, uuidIndex, "refresh",
                              RefreshEcho(text, tokens, commandIndex), ERR_INVALID_VALUE,
                              "Invalid value for 'min'. Valid range:[0,4294967295].", nullptr);
        }
        // A min of 0 selects the configured RefreshTime, and fractions are dropped, so 250.7 is
        // stored as 250. Without "min" the stored value stays and is merely reported below.
        if (session != nullptr) {
            session->defaultRefreshMin = (v == 0) ? static_cast<RTS_UI32>(context->settings.RefreshTime)
                                                  : static_cast<RTS_UI32>(v);
        }
    }
    ReplyBuilder b(out, outSize);
    b.Head(text, tokens, uuidIndex, "refresh");
    b.Fmt("{\"min\":%lu}}", static_cast<unsigned long>(session != nullptr ? session->defaultRefreshMin : 0));
    return b.Send(kws, ERR_NONE);
}
