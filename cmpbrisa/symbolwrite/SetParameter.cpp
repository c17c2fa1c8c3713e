// The ParameterServer branch of "set": one parameter, parsed and range-tested by its reported
// type and bounds, handed to the ParameterServer.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "ParamService.h"
#include "PlcText.h"
#include "SetRequest.h"

namespace {

// Longest parameter name accepted, without its terminator. SetParameter guards the copies into
// name and rec.name by this limit alone, so both buffers must hold this many bytes plus one.
#define PARAM_NAME_MAX 80

// Working state of one request: SetParameter fills it from the server's answers, the arms read
// type, sizes and bounds from it, and Store completes rec and records the outcome.
struct Param {
    const char* owner;
    char ns[DP_NAME_SIZE];
    char name[DP_NAME_SIZE];
    RTS_UI16 flags;
    RTS_I16 type;
    RTS_UI32 size;
    RTS_UI32 length;
    // What min and max mean depends on type: signed limits for the small integers and DINT,
    // unsigned bit patterns in UnsignedArm, input to ParamFloatRange for reals. For an array, min
    // holds the element type.
    RTS_I32 min;
    RTS_I32 max;
    ParameterRecord rec;
    // Set by Store. SetParameter needs it beside result, because a cleared result alone cannot
    // show that the server was asked.
    bool called;
    RTS_RESULT result;
};

// The conversions in fmt must agree with unsignedFmt: %lu when it is true, %ld when it is false.
// The limits travel as long long so that both signed and unsigned 32-bit bounds fit.
void Range(SetRequest& rq, const char* fmt, long long lo, long long hi, bool unsignedFmt) {
    char msg[128];
    if (unsignedFmt)
        sprintf_s(msg, sizeof(msg), fmt, (unsigned long)lo, (unsigned long)hi);
    else
        sprintf_s(msg, sizeof(msg), fmt, (long)lo, (long)hi);
    ValueError(rq, ERR_VALUE_RANGE, msg, nullptr, false);
}

// Hands one finished value image to the server. The image belongs to the calling arm, as a local
// variable or a buffer freed right afterwards, so rec.value must not be used once the arm has
// returned.
void Store(Param& p, void* image, RTS_UI32 size) {
    p.rec.value = image;
    p.rec.size = size;
    p.result = pfParameterServerSet(p.owner, p.ns, &p.rec, 1, 0);
    p.called = true;
}

long long Larger(long long a, long long b) {
    return a > b ? a : b;
}
long long Smaller(long long a, long long b) {
    return a < b ? a : b;
}

// Narrows the parameter's bounds to what its type can hold, then tests the value against the
// result. A USINT reported as [-5, 300] is tested and reported as [0, 255], so 256 is refused.
void IntegerArm(SetRequest& rq, Param& p) {
    long long lo = p.min, hi = p.max;
    const char* fmt = "Value out of range [%ld, %ld].";
    bool unsignedFmt = false;
    RTS_UI32 width = 1;
    switch (p.type) {
        case TYPE3_BYTE: case TYPE3_USINT:
            lo = Larger(lo, 0), hi = Smaller(hi, 255), fmt = "Value out of range [%d, %d].";
            break;
        case TYPE3_WORD: case TYPE3_UINT:
            lo = Larger(lo, 0), hi = Smaller(hi, 65535), fmt = "Value out of range [%lu, %lu].", unsignedFmt = true,
            width = 2;
            break;
        case TYPE3_SINT: lo = Larger(lo, -128), hi = Smaller(hi, 127); break;
        case TYPE3_INT: lo = Larger(lo, -32768), hi = Smaller(hi, 32767), width = 2; break;
        // The reported bounds are already signed 32-bit values, so nothing needs narrowing here.
        default: width = 4; break;  // DINT
    }
    long long v = 0;
    bool ok = ParseInt32Text(rq.value, &v) && v >= lo && v <= hi;
    // DINT text has to pass a second test on its spelling as well as its value; it runs only after
    // parsing and the range test have succeeded.
    if (ok && p.type == TYPE3_DINT) ok = DintCanonical(rq.value, v, lo, hi);
    if (!ok) {
        // The format for these two types uses %d and needs int arguments. Range passes long, so
        // the message is built here instead.
        if (p.type == TYPE3_BYTE || p.type == TYPE3_USINT) {
            char msg[96];
            sprintf_s(msg, sizeof(msg), fmt, (int)lo, (int)hi);
            ValueError(rq, ERR_VALUE_RANGE, msg, nullptr, false);
        } else {
            Range(rq, fmt, lo, hi, unsignedFmt);
        }
        return;
    }
    // The bounds were cut to the type's range above, so the narrowing casts below lose nothing:
    // SINT -1 becomes the single byte 0xFF. Only the first width bytes are handed over.
    unsigned char img[4] = {0};
    if (width == 1) {
        RTS_UI8 b = (RTS_UI8)v;
        memcpy(img, &b, 1);
    } else if (width == 2) {
        RTS_UI16 w = (RTS_UI16)v;
        memcpy(img, &w, 2);
    } else {
        RTS_I32 d = (RTS_I32)v;
        memcpy(img, &d, 4);
    }
    Store(p, img, width);
}

// Works in double, which holds every unsigned 32-bit value exactly, so the comparisons with the
// bounds do not round.
void UnsignedArm(SetRequest& rq, Param& p) {
    const char* fmt = "Value out of range [%lu, %lu].";
    switch (p.type) {
        case TYPE3_TIME: fmt = "Time out of range [%lu, %lu] ms."; break;
        case TYPE3_DATE: fmt = "Date out of range [%lu, %lu]."; break;
        case TYPE3_DATEANDTIME: fmt = "DateTime out of range [%lu, %lu]."; break;
        case TYPE3_TIMEOFDAY: fmt = "TimeOfDay - Milliseconds since 00:00 - out of range [%lu, %lu]."; break;
        default: break;
    }
    // The bounds arrive in signed fields; the cast restores the upper half of the range, so a
    // stored -1 reads as 4294967295.
    double lo = (double)(RTS_UI32)p.min, hi = (double)(RTS_UI32)p.max;
    double x = 0;
    if (!ParseNumberText(rq.value, &x) || x < lo || x > hi || x < 0 || x > 4294967295.0) {
        Range(rq, fmt, (long long)(RTS_UI32)p.min, (long long)(RTS_UI32)p.max, true);
        return;
    }
    // Drops a fraction, but only after the range test: with a maximum of 12, 11.7 is stored as 11
    // while 12.7 is refused.
    RTS_UI32 v = (RTS_UI32)x;
    Store(p, &v, 4);
}

void RealArm(SetRequest& rq, Param& p) {
    bool real = p.type == TYPE3_REAL;
    double x = 0;
    bool ok = ParseNumberText(rq.value, &x) && std::isfinite(x);
    double lo = 0, hi = 0;
    // When this returns false the parameter has no usable bounds, and lo and hi must not be tested
    // or printed.
    bool bounded = ParamFloatRange(real, p.min, p.max, &lo, &hi);
    // Has to come before the casts to float below, since a double beyond the float range, such as
    // 1e39, has no defined conversion.
    if (ok && real && fabs(x) > FLT_MAX) ok = false;
    if (ok && bounded) {
        // The value stored lies between the bounds, sign included.
        double v = real ? (double)(float)x : x;
        // A REAL is compared after rounding to float, because that is what gets stored: 16777217
        // rounds to 16777216 and so passes a maximum of 16777216.
        if (v < lo || v > hi) ok = false;
    }
    if (!ok) {
        if (!bounded) {
            // Reached without bounds when the text is no number, the result is not finite, or a
            // REAL exceeds FLT_MAX. There are no parameter limits to print, so the text is fixed.
            ValueError(rq, ERR_VALUE_RANGE,
                       real ? "Value out of range [1.401e-45, 3.403e+38]."
                            : "Value out of range [2.2250738585072014e-308, 1.7976931348623158e+308].",
                       nullptr, false);
            return;
        }
        // The bounds as "getinfo" answers them.
        char a[40], b[40], msg[128];
        ParamFloatBound(a, sizeof(a), real, lo);
        ParamFloatBound(b, sizeof(b), real, hi);
        sprintf_s(msg, sizeof(msg), "Value out of range [%s, %s].", a, b);
        ValueError(rq, ERR_VALUE_RANGE, msg, nullptr, false);
        return;
    }
    if (real) {
        float f = (float)x;
        Store(p, &f, 4);
    } else {
        Store(p, &x, 8);
    }
}

void StringArm(SetRequest& rq, Param& p) {
    char msg[96];
    // Counts the decoded characters without the terminator. A valueLen of -1, escapes that cannot
    // be decoded, is carried on as -1 and refused below.
    int need = rq.valueLen >= 0 ? PlcStringLength(rq.value, rq.valueLen) : -1;
    // Characters after the escapes are decoded; a text that does not fit is refused, not cut.
    if (need < 0 || (RTS_UI32)need > p.length || (RTS_UI32)need + 1 > p.size) {
        // Both limits apply: with length 80 and size 81, 80 characters plus the terminator fit and
        // 81 are refused.
        sprintf_s(msg, sizeof(msg), "Max. %d characters are allowed.", (int)p.length);
        ValueError(rq, ERR_VALUE_RANGE, msg, nullptr, true);
        return;
    }
    char* buf = static_cast<char*>(WriteAlloc(p.size, "DP_Mem27: Allocated %ld for %p."));
    if (!buf) {
        SYM_LOG(LOG_ERROR, "set. Could not allocate %d bytes for a paramter string. (%ld)", (int)p.size,
                (long)ERR_NOMEMORY);
        sprintf_s(msg, sizeof(msg), "Could not allocate memory for %d Bytes.", (int)p.size);
        ValueError(rq, ERR_NO_MEMORY, msg, nullptr, true);
        return;
    }
    PlcStringFromUtf8(rq.value, rq.valueLen, buf, (int)(p.size > 32767 ? 32767 : p.size), nullptr);
    // The record carries the parameter's full reported size, not the length of the text.
    Store(p, buf, p.size);
    WriteFree(buf, "DP_Mem_27: to deallocate %p.");
}

void WStringArm(SetRequest& rq, Param& p) {
    char msg[96];
    // Two more bytes than reported: the converter's terminator never lands outside the buffer.
    void* buf = WriteAlloc(p.size + 2, "DP_Mem29: Allocated %ld for %p.");
    if (!buf) {
        SYM_LOG(LOG_ERROR, "set. Could not allocate %d bytes for a paramter string. (%ld)", (int)p.size,
                (long)ERR_NOMEMORY);
        sprintf_s(msg, sizeof(msg), "Could not allocate memory for %d Bytes.", (int)p.size);
        ValueError(rq, ERR_NO_MEMORY, msg, nullptr, true);
        return;
    }
    bool ok = true;
    // An empty text skips the conversion, and the buffer is stored as WriteAlloc returned it.
    if (rq.valueLen != 0) {
        RTS_I16 cnt = 0;
        RTS_RESULT r = ERR_FAILED;
        // The converter counts wide characters in a signed 16-bit number, so the byte size is
        // halved and capped: 162 bytes give room for 81.
        RTS_UI32 cap = p.size / 2 > 32767 ? 32767 : p.size / 2;
        if (rq.valueLen > 0)
            r = pfSysUtilConvUTF8ToWString(rq.value, (RTS_I16)rq.valueLen, WideChars(buf),
                                           (RTS_I16)cap, &cnt);
        // Also catches a valueLen of -1: the conversion was skipped, so cnt is still 0 and r is
        // still ERR_FAILED.
        if (cnt <= 0) {
            SYM_LOG(LOG_ERROR, "set. Could not convert a string from UTF8 to wstring. (%ld)", (long)r);
            ValueError(rq, ERR_INVALID_VALUE, "OS Error. Could not convert string from UTF8 to Wide string.", nullptr,
                       true);
            ok = false;
        } else if ((RTS_UI32)cnt + 2 > p.size) {
            sprintf_s(msg, sizeof(msg), "Max. %d wide characters are allowed.", (int)(p.size / 2) - 1);
            ValueError(rq, ERR_VALUE_RANGE, msg, nullptr, true);
            ok = false;
        }
    }
    // Each failure above has already left its reply and only cleared ok, so that all paths after
    // the allocation reach the one WriteFree.
    if (ok) Store(p, buf, p.size);
    WriteFree(buf, "DP_Mem_29: to deallocate %p.");
}

// Works on the raw JSON text of the value token rather than on rq.value, since the converter needs
// the tokens of the array's elements.
void StringListArm(SetRequest& rq, Param& p) {
    const JsonToken& v = rq.tokens[rq.valueIndex];
    int len = v.end - v.start;
    if (len < 2 || rq.text[v.start] != '[' || rq.text[v.end - 1] != ']') {
        SYM_LOG(LOG_ERROR, "set. Invalid JSON for the value.An Array is expected.");
        ValueError(rq, ERR_INVALID_VALUE, "Invalid JSON for the value.An Array is expected.", nullptr, false);
        return;
    }
    char msg[96];
    // Buffer and record size both follow the JSON text, brackets and quotes included, not p.size:
    // ["ab","c"] gives 10 bytes.
    void* buf = WriteAlloc((RTS_UI32)len, "DP_Mem24: Allocated %ld for %p.");
    if (!buf) {
        sprintf_s(msg, sizeof(msg), "Could not allocate memory for %d Bytes.", len);
        ValueError(rq, ERR_NO_MEMORY, msg, nullptr, false);
        return;
    }
    // The token pointer starts at the value itself, so the count is reduced by valueIndex to match
    // it.
    if (!ConvertJSONArrayToCSTRINGArray(rq.text, &v, rq.count - rq.valueIndex, buf, len)) {
        ValueError(rq, ERR_SET_FAILED, "Could not be set. Error in JSON Object.", nullptr, false);
    } else {
        Store(p, buf, (RTS_UI32)len);
    }
    WriteFree(buf, "DP_Mem_26: to deallocate %p.");
}

// Also answers for arrays whose elements are not STRING; the number shown is then the array's
// type, not the element's.
void NotSupported(SetRequest& rq, int cls) {
    SYM_LOG(LOG_ERROR, "set. Paramter type %d not supportted.", cls);
    char msg[80];
    sprintf_s(msg, sizeof(msg), "Paramter of type: %d not supported to be set.", cls);
    ValueError(rq, ERR_TYPE_NOT_SUPPORTED, msg, nullptr, false);
}

// Picks the arm by the reported type. Each path ends either in Store or in an error reply, and
// SetParameter tells the two apart by replyLen.
void RunArm(SetRequest& rq, Param& p) {
    switch (p.type) {
        case TYPE3_BOOL: {
            bool on;
            int len = rq.valueLen;
            // The length is compared first because the comparison covers only the given number of
            // characters; without it, "trueish" would count as true.
            if (len == 4 && pfCMUtlStrNICmp(rq.value, "true", 4) == 0) on = true;
            else if (len == 5 && pfCMUtlStrNICmp(rq.value, "false", 5) == 0) on = false;
            else {
                ValueError(rq, ERR_INVALID_VALUE, "Invalid value for the paramter type.Only true or false are allowed.",
                           nullptr, false);
                return;
            }
            RTS_UI8 b = on ? 1 : 0;
            return Store(p, &b, 1);
        }
        case TYPE3_BYTE: case TYPE3_USINT: case TYPE3_WORD: case TYPE3_UINT: case TYPE3_SINT: case TYPE3_INT:
        case TYPE3_DINT:
            return IntegerArm(rq, p);
        case TYPE3_DWORD: case TYPE3_UDINT: case TYPE3_TIME: case TYPE3_DATE: case TYPE3_DATEANDTIME:
        case TYPE3_TIMEOFDAY:
            return UnsignedArm(rq, p);
        case TYPE3_REAL: case TYPE3_LREAL: return RealArm(rq, p);
        case TYPE3_STRING: return StringArm(rq, p);
        case TYPE3_WSTRING: return WStringArm(rq, p);
        case TYPE3_ARRAY:
            // For an array this field names the element type and is no lower bound.
            if (p.min == TYPE3_STRING) return StringListArm(rq, p);
            return NotSupported(rq, p.type);
        default: return NotSupported(rq, p.type);
    }
}

}  // namespace

// Looks up the namespace, then the parameter, then checks the write right before the value is
// parsed. The caller must have set colon, path and pathLen.
void SetParameter(SetRequest& rq) {
    if (!pfParameterServerSet || !pfParameterServerGetInfo) {
        SYM_LOG(LOG_ERROR, "set. No ParameterServer-Component available.");
        ObjectError(rq, ERR_NO_PARAMETER_SERVER, "No ParameterServer-Component available.");
        return;
    }
    // One instance serves all calls, so they must not overlap, and it is cleared first to keep
    // called and result of an earlier request from counting.
    static Param p;
    memset(&p, 0, sizeof(p));
    p.owner = ParamOwner(rq.kws->loginContext, rq.kws->userName);
    const char* pname = rq.path + rq.colon + 1;
    // For "App:Speed" the colon is at 3 and pathLen is 9, which gives a namespace of 3 characters
    // and a name of 5 starting at offset 4.
    int nsLen = rq.colon;
    int nameLen = rq.pathLen - rq.colon - 1;
    // The namespace test uses >= to leave room for the terminator, whereas the name limit excludes
    // it, so exactly 80 characters pass.
    if (nsLen >= (int)sizeof(p.ns) || nameLen > PARAM_NAME_MAX) {
        // A cut name would name another parameter.
        SYM_LOG(LOG_ERROR, "set. Parameter '%.*s' not found. Max. %d characters are allowed.", nameLen > 200 ? 200 : nameLen,
                pname, PARAM_NAME_MAX);
        ObjectError(rq, ERR_PARAMETER_NOT_FOUND, "Parameter not found.");
        return;
    }
    memcpy(p.ns, rq.path, (size_t)nsLen);
    p.ns[nsLen] = '\0';
    memcpy(p.name, pname, (size_t)nameLen);
    p.name[nameLen] = '\0';

    // With no name and no output pointers only the result matters. Asking for the namespace alone
    // lets the reply distinguish a missing namespace from a missing parameter.
    RTS_RESULT r = pfParameterServerGetInfo(p.owner, p.ns, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (r != ERR_OK) {
        if (r == ERR_PARAMETER) {
            SYM_LOG(LOG_ERROR, "set. No Namespace '%s'.(%ld)", p.ns, (long)r);
            ObjectError(rq, ERR_INTERNAL, "No namespace. Internal error.");
        } else if (r == ERR_NO_OBJECT) {
            SYM_LOG(LOG_ERROR, "set. Namespace '%s' not found.(%ld)", p.ns, (long)r);
            ObjectError(rq, ERR_NAMESPACE_NOT_FOUND, "Namespace not found.");
        } else {
            SYM_LOG(LOG_ERROR, "set. No Namespace '%s'.(%ld)", p.ns, (long)r);
            ObjectError(rq, ERR_NAMESPACE_NOT_FOUND, "No Namespace.");
        }
        return;
    }
    r = pfParameterServerGetInfo(p.owner, p.ns, p.name, &p.flags, &p.type, &p.size, &p.length, &p.min, &p.max);
    if (r != ERR_OK) {
        if (r == ERR_PARAMETER) {
            SYM_LOG(LOG_ERROR, "set. No parameter '%s:%s'. Internal error.(%ld)", p.ns, p.name, (long)r);
            ObjectError(rq, ERR_INTERNAL, "No Parameter. Internal error.");
        } else if (r == ERR_NO_OBJECT) {
            SYM_LOG(LOG_ERROR, "set. Parameter '%s:%s' not found.(%ld)", p.ns, p.name, (long)r);
            ObjectError(rq, ERR_PARAMETER_NOT_FOUND, "Parameter not found.");
        } else {
            SYM_LOG(LOG_ERROR, "set. No Parameter '%s:%s'.(%ld)", p.ns, p.name, (long)r);
            ObjectError(rq, ERR_PARAMETER_NOT_FOUND, "No Parameter.");
        }
        return;
    }
    // Bit value 2 in flags grants writing.
    if (!(p.flags & 2)) {
        SYM_LOG(LOG_ERROR, "set. No right to set the parameter '%s:%s'.", p.ns, p.name);
        ValueError(rq, ERR_NO_WRITE_RIGHT, "No right to set the paramter.", nullptr, false);
        return;
    }
    // The extra byte copies the terminator. Store later adds value and size, which completes the
    // record.
    memcpy(p.rec.name, p.name, (size_t)nameLen + 1);
    p.rec.typeClass = p.type;
    RunArm(rq, p);
    // The arm has already refused the value, or its reply did not fit (-1). Another reply would
    // replace the specific message.
    if (rq.replyLen != 0) return;
    if (!p.called || p.result != ERR_OK) {
        SYM_LOG(LOG_ERROR, "Could not set the parameter value. (%ld)", (long)p.result);
        ValueError(rq, ERR_SET_FAILED, "Could not set the value.", nullptr, false);
        return;
    }
    // Echoes the value as it was sent, not as stored, so a dropped fraction or float rounding does
    // not show in the reply.
    Success(rq);
}
