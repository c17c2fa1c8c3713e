// The "set" request: writes an IEC variable or a ParameterServer parameter, through the PLC
// program's write check, the variable's "_CBS" write function and the write notification.
#include <cmath>
#include <cstring>

#include "Brisa.h"
#include "PlcText.h"
#include "SetRequest.h"

namespace {

char s_path[SET_MAX_TEXT];
char s_value[SET_MAX_TEXT];

// ---------------------------------------------------------------- replies

void Path(ReplyBuilder& b, const SetRequest& rq) {
    b.Echo(rq.text, &rq.tokens[rq.pathIndex], ECHO_AS_STRING);
}

// The value as sent (quoted: always as a JSON string).
void Value(ReplyBuilder& b, const SetRequest& rq, bool quoted) {
    b.Echo(rq.text, &rq.tokens[rq.valueIndex], quoted ? ECHO_AS_STRING : ECHO_AS_SENT);
}

void ErrorTail(ReplyBuilder& b, int nr, const char* msg, const char* ext) {
    b.Error(nr, msg, ext);
    b.Put("}}");
}

void Stand(SetRequest& rq, ReplyBuilder& b, int nr) {
    rq.nr = nr;
    rq.replyLen = b.ok ? b.n : -1;
    if (rq.replyLen == 0) rq.replyLen = -1;
}

}  // namespace

void ObjectError(SetRequest& rq, int nr, const char* msg) {
    ReplyBuilder b(rq.out, rq.outSize);
    b.Head(rq.text, rq.tokens, rq.uuidIndex, "set");
    b.Fmt("{%s", rq.echo);
    ErrorTail(b, nr, msg, nullptr);
    Stand(rq, b, nr);
}

// `{"uuid":U,"set":{"path":P,"value":` of the replies that show the path and the value.
void PathHead(ReplyBuilder& b, const SetRequest& rq) {
    b.Head(rq.text, rq.tokens, rq.uuidIndex, "set");
    b.Fmt("{\"path\":");
    Path(b, rq);
    b.Fmt(",\"value\":");
}

void ValueError(SetRequest& rq, int nr, const char* msg, const char* ext, bool quoted) {
    ReplyBuilder b(rq.out, rq.outSize);
    PathHead(b, rq);
    Value(b, rq, quoted);
    b.Fmt(",");
    ErrorTail(b, nr, msg, ext);
    Stand(rq, b, nr);
}

void WriteError(SetRequest& rq, const char* valueJson, const char* msg) {
    ReplyBuilder b(rq.out, rq.outSize);
    PathHead(b, rq);
    if (valueJson)
        b.Fmt("%s", valueJson);
    else
        Value(b, rq, false);
    b.Fmt(",");
    ErrorTail(b, ERR_SET_FAILED, msg, sIECLastError);
    Stand(rq, b, ERR_SET_FAILED);
}

void Success(SetRequest& rq) {
    ReplyBuilder b(rq.out, rq.outSize);
    PathHead(b, rq);
    Value(b, rq, false);
    b.Fmt("}}");
    Stand(rq, b, ERR_NONE);
}

// ---------------------------------------------------------------- write check

int ValidateSet(const char* user, const char* path, int pathLen, RTS_UI8 local) {
    SetValidateParams params;
    memset(&params, 0, sizeof(params));
    if (path) PlcStringFromUtf8(path, pathLen < 0 ? 0 : pathLen, params.path, sizeof(params.path), nullptr);
    if (user) PlcStringFromUtf8(user, (int)strlen(user), params.user, sizeof(params.user), nullptr);
    params.local = local;
    TCallback slot = ReadSlot(sgCallbackFctSet);
    if (slot.pfCode == 0) return 0;
    IecInstanceBlock<SetValidateCallParams> call;
    memset(&call, 0, sizeof(call));
    call.instance = slot.dwInstance;
    call.params.pParams = &params;
    // A check that writes no verdict refuses.
    call.params.result = -1;
    RTS_RESULT r = slot.dwInstance != 0 ? CallPlc(slot, &call, sizeof(call))
                                        : CallPlc(slot, &call.params, sizeof(call.params));
    // A check that could not run allows nothing.
    if (r != ERR_OK) return r;
    return (int)call.params.result;
}

// ---------------------------------------------------------------- the handler

int SetSymbol(BRISA_HANDLER_ARGS) {
    SetRequest rq{};
    rq.value = s_value;
    PrepareLastError();
    int nr = StartRequest(BRISA_HANDLER_PASS, CHECKS_SET, rq);
    if (nr != ERR_NONE) return nr;
    rq.echo = rq.EchoM();
    rq.pathIndex = rq.index[0];
    rq.valueIndex = rq.index[2];
    // The checks decoded the path.
    rq.pathLen = DecodedPathLen(0);
    memcpy(s_path, DecodedPath(0), (size_t)rq.pathLen + 1);
    rq.path = s_path;
    rq.valueLen = DecodeTokenText(text, &tokens[rq.valueIndex], s_value, sizeof(s_value));
    SymPrintf(gLastReqPar, sizeof(gLastReqPar), "%s", s_path);
    const char* colon = strchr(s_path, ':');
    bool iec = true;
    if (colon) {
        int prefix = (int)(colon - s_path);
        // An empty prefix, "D" or "DP" in any case.
        iec = prefix == 0 || (prefix <= 2 && pfCMUtlStrNICmp(s_path, "DP", (RTS_UI32)prefix) == 0);
    }
    rq.name = colon ? colon + 1 : s_path;
    if (iec) {
        SetIecSymbol(rq);
    } else {
        rq.colon = (int)(colon - s_path);
        SetParameter(rq);
    }
    if (rq.replyLen == 0) {
        // Every branch leaves a reply; this stands in for one that did not.
        ValueError(rq, ERR_SET_FAILED, "Could not set the value.", nullptr, false);
    }
    if (rq.replyLen < 0) {
        // The reply did not fit the buffer.
        return SendReply(kws, out, -1, rq.nr);
    }
    return SendReply(kws, out, rq.replyLen, rq.nr);
}
