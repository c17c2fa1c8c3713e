// "set" on OPC UA nodes: the PLC program's write check, the node's type and access level from a
// fresh read, the value converted by that type and written through the client component.
#include "OPCUABridge.h"

#include "SymbolWrite.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace {

// A String value decoded from its JSON text; a request holds at most 32,767 characters. Each session
// task has its own: the write that reads it runs without the request lock.
thread_local char s_text[BRISA_MAX_REQUEST_LEN + 1];

int TokenLen(const JsonToken& t) {
    return t.end - t.start;
}

union UAValue {
    RTS_UI8 b;
    RTS_I8 sb;
    RTS_UI8 by;
    RTS_I16 i16;
    RTS_UI16 u16;
    RTS_I32 i32;
    RTS_UI32 u32;
    float f;
    double d;
    OPCUAString s;
};

// Integer of a type's range: the whole text by strtol in base 10.
bool ParseInt(const char* t, long lo, long hi, long* v) {
    char* end = nullptr;
    errno = 0;
    long r = strtol(t, &end, 10);
    if (errno != 0 || end == t || *end != '\0' || r < lo || r > hi) return false;
    *v = r;
    return true;
}

bool ParseNumber(const char* t, double* v) {
    char* end = nullptr;
    errno = 0;
    double r = strtod_p(t, &end);
    if (errno != 0 || end == t || *end != '\0' || isnan(r) || isinf(r)) return false;
    *v = r;
    return true;
}

struct Range {
    long lo, hi;
    const char* msg;
};

const Range kIntRanges[] = {
    {0, 0, nullptr},
    {-128, 127, "Value out of range [-128, 127]."},
    {0, 255, "Value out of range [0, 255]."},
    {-32768, 32767, "Value out of range [-32768, 32767]."},
    {0, 65535, "Value out of range [0, 65535]."},
    {-2147483647L - 1, 2147483647L, "Value out of range [-2147483648, 2147483647]."},
};

}  // namespace

int SetOPCUAValue(BRISA_HANDLER_ARGS) {
    Request rq;
    int checked = StartRequest(BRISA_HANDLER_PASS, CHECKS_SET, rq);
    PrepareLastError();
    if (checked != ERR_NONE) return checked;
    const JsonToken& pt = tokens[rq.index[0]];
    const JsonToken& vt = tokens[rq.index[2]];
    // T of the replies: the value's text without quotes.
    const char* T = text + vt.start;
    int Tlen = TokenLen(vt);
    bool vString = vt.type == JSMN_STRING;
    // `{"path":P,"value":V,` of the refusals.
    auto head = [&](ReplyBuilder& b) {
        b.Head(text, tokens, uuidIndex, "set");
        b.Fmt("{");
        b.EchoKey("path", text, &pt, ECHO_AS_STRING);
        b.EchoKey("value", text, &vt, ECHO_AS_SENT);
    };
    auto valueReply = [&](int nr, const char* msg) {
        ReplyBuilder b(out, outSize);
        head(b);
        b.Error(nr, msg);
        b.Put("}}");
        return b.Send(kws, nr);
    };
    CopyLastReqPar(text, pt);
    char path[kNodePathMax + 1];
    if (NodePath(text, pt, path) < 0) {
        BrisaLog(LOG_ERROR, "set. Symbol '%s' not found.(%d)", LastReqPar(), 0x8000);
        return rq.Fail(ERR_SYMBOL_NOT_FOUND, "Symbol not found.");
    }
    // The check sees the node path that is written, and the OPC UA user of the connection.
    int verdict = ValidateSet(kws->opcua.user, path, static_cast<int>(strlen(path)),
                              static_cast<RTS_UI8>(kws->isLocal & 0xFF));
    if (verdict != 0) {
        BrisaLog(LOG_WARNING, "set. IEC-App not allow to set the value. (%ld)", static_cast<long>(verdict));
        ReplyBuilder b(out, outSize);
        head(b);
        b.Fmt("\"error\":{\"nr\":%d,\"msg\":\"No right to set the symbol.\",\"ext\":\"%ld\"}}}",
              ERR_NO_WRITE_RIGHT, static_cast<long>(verdict));
        return b.Send(kws, ERR_NO_WRITE_RIGHT);
    }
    int slot = -1;
    RTS_UI32 r = GetAttributeValue(&kws->opcua, path, &slot);
    if (r != 0 || slot < 0) {
        BrisaLog(LOG_ERROR, "set. Symbol '%s' not found.(%d)", LastReqPar(), static_cast<int>(r));
        return rq.Fail(ERR_SYMBOL_NOT_FOUND, "Symbol not found.");
    }
    const AttributeValueSlot& s = kws->opcua.readCache[slot];
    RTS_UI16 type = s.typeIndex;
    if ((s.userAccessLevel & 0x02) == 0) {
        BrisaLog(LOG_ERROR, "set. No right to set the value of symbol '%s'.", LastReqPar());
        return valueReply(ERR_NO_WRITE_RIGHT, "No right to set the symbol.");
    }
    char typeMsg[64];
    sprintf_s(typeMsg, sizeof(typeMsg), "Symbol of type: %d not supported to be set.", static_cast<int>(type));
    // Only scalars are written: a scalar would replace an array node's whole value.
    if (SlotHoldsArray(s)) {
        BrisaLog(LOG_ERROR, "set. Symbol '%s' holds an array: only scalars are set.", LastReqPar());
        return valueReply(ERR_TYPE_NOT_SUPPORTED, typeMsg);
    }
    UAValue v;
    memset(&v, 0, sizeof(v));
    char saved = text[vt.end];
    text[vt.end] = '\0';
    int nr = ERR_NONE;
    const char* msg = nullptr;
    if (type == UATYPE_BOOLEAN) {
        if (Tlen == 4 && pfCMUtlStrNICmp(T, "true", 4) == 0)
            v.b = 1;
        else if (Tlen == 5 && pfCMUtlStrNICmp(T, "false", 5) == 0)
            v.b = 0;
        else
            nr = ERR_INVALID_VALUE, msg = "Invalid value for the symbol type.Only true or false are allowed.";
    } else if (type >= UATYPE_SBYTE && type <= UATYPE_INT32) {
        long n = 0;
        const Range& rg = kIntRanges[type];
        bool ok = ParseInt(T, rg.lo, rg.hi, &n);
        // The extremes of Int32 only as their plain decimal text (a wider long reads more).
        if (ok && type == UATYPE_INT32 && (n == rg.hi || n == rg.lo)) {
            char print[16];
            sprintf_s(print, sizeof(print), "%ld", n);
            ok = strcmp(print, T) == 0;
        }
        if (!ok) {
            nr = ERR_VALUE_RANGE, msg = rg.msg;
        } else {
            switch (type) {
            case UATYPE_SBYTE: v.sb = static_cast<RTS_I8>(n); break;
            case UATYPE_BYTE: v.by = static_cast<RTS_UI8>(n); break;
            case UATYPE_INT16: v.i16 = static_cast<RTS_I16>(n); break;
            case UATYPE_UINT16: v.u16 = static_cast<RTS_UI16>(n); break;
            default: v.i32 = static_cast<RTS_I32>(n); break;
            }
        }
    } else if (type == UATYPE_UINT32) {
        double d = 0;
        if (!ParseNumber(T, &d) || d < 0 || d > 4294967295.0)
            nr = ERR_VALUE_RANGE, msg = "Value out of range [0, 4294967295].";
        else
            v.u32 = static_cast<RTS_UI32>(d);
    } else if (type == UATYPE_FLOAT) {
        double d = 0;
        // Magnitudes from the smallest denormal up to 3.402e+38 (a little below FLT_MAX; the message
        // names 3.403e+38).
        if (!ParseNumber(T, &d) || (d != 0 && (fabs(d) < 1.401e-45 || fabs(d) > 3.402e38)))
            nr = ERR_VALUE_RANGE, msg = "Value out of range [1.401e-45, 3.403e+38].";
        else
            v.f = static_cast<float>(d);
    } else if (type == UATYPE_DOUBLE) {
        double d = 0;
        if (!ParseNumber(T, &d) || (d != 0 && fabs(d) < 2.2250738585072014e-308))
            nr = ERR_VALUE_RANGE, msg = "Value out of range [2.2250738585072014e-308, 1.7976931348623158e+308].";
        else
            v.d = d;
    } else if (type == UATYPE_STRING) {
        // A JSON string is written with its escapes decoded; other values as their text.
        int n = vString ? JsonDecodeString(T, Tlen, s_text, sizeof(s_text)) : Tlen;
        if (!vString) memcpy(s_text, T, static_cast<size_t>(Tlen) + 1);
        if (n < 0) {
            nr = ERR_INVALID_VALUE, msg = "Invalid value for the symbol type.";
        } else {
            v.s.length = static_cast<size_t>(n);
            v.s.data = reinterpret_cast<RTS_UI8*>(s_text);
        }
    } else {
        BrisaLog(LOG_ERROR, "set. Symbol type %d not supportted.", static_cast<int>(type));
        nr = ERR_TYPE_NOT_SUPPORTED, msg = typeMsg;
    }
    text[vt.end] = saved;
    if (nr != ERR_NONE) return valueReply(nr, msg);
    RTS_RESULT w = pfkUA_SetValue == nullptr
                       ? 1
                       : Unlocked([&] { return pfkUA_SetValue(kws->opcua.hOPCUAClient, path, type, &v); });
    // The value as T, always in quotes.
    ReplyBuilder b(out, outSize);
    b.Head(text, tokens, uuidIndex, "set");
    b.Fmt("{");
    b.EchoKey("path", text, &pt, ECHO_AS_STRING);
    b.Fmt("\"value\":");
    b.Echo(text, &vt, ECHO_AS_STRING);
    if (w != 0) {
        BrisaLog(LOG_ERROR, "set. Could not set the value. (CoDeSysError: %ld)", static_cast<long>(w));
        b.Fmt(",\"error\":{\"nr\":%d,\"msg\":\"Could not set the value.\"}}}", ERR_SET_FAILED);
        return b.Send(kws, ERR_SET_FAILED);
    }
    b.Fmt("}}");
    return b.Send(kws, ERR_NONE);
}
