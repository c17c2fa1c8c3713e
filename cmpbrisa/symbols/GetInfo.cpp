// The "getinfo" request: type, size, range and access right of IEC variables, ParameterServer
// parameters and namespaces, and the call right of callables.
#include <cstring>

#include "Brisa.h"
#include "BrisaMessages.h"
#include "ParamService.h"
#include "SymbolsLocal.h"

namespace {

// Static buffer for the IEC or callable name, which GetInfo copies out of the path and terminates
// with a zero. InfoIecVariable and InfoCallable use it by pointer while they run, so one request
// must finish before the next one overwrites it.
char s_name[JSMN_MAX_TEXT + 1];

using InfoRequest = PathsRequest;

int Error(const InfoRequest& rq, const char* echo, int nr, const char* msg) {
    return rq.Fail(echo, nr, msg);
}

// fmt must contain one conversion for a long, such as %ld, because value goes through the variable
// arguments unchanged. Callers cast their counts, sizes and classes to long for that reason.
int ErrorNum(const InfoRequest& rq, const char* echo, int nr, const char* fmt, long value) {
    char msg[128];
    BrisaPrintf(msg, sizeof(msg), fmt, value);
    return Error(rq, echo, nr, msg);
}

// Only the two low bits count: bit 0 allows reading and bit 1 writing, so 3 gives readwrite and 4
// gives none.
const char* RightText(RTS_UI32 code) {
    switch (code & 3) {
        case 1: return "readonly";
        case 2: return "writeonly";
        case 3: return "readwrite";
        default: return "none";
    }
}

// {"uuid":"U","getinfo":{"paths":P,
void Head(const InfoRequest& rq, ReplyBuilder& b) {
    b.Head(rq.text, rq.tokens, rq.uuidIndex, "getinfo");
    b.Fmt("{");
    b.EchoKey("paths", rq.text, &rq.tokens[rq.pathsIndex], ECHO_AS_SENT);
}

// The builder's ok flag is tested once here, so callers can append without checking each write. On
// overflow the partly built text is given up for an error reply. The limit is shown in whole
// KBytes: 20000 bytes read as 19.
int SendBuilt(const InfoRequest& rq, ReplyBuilder& b) {
    if (!b.ok) {
        SYM_LOG(LOG_ERROR, "getinfo. Buffer too small.(%ld KBytes)", (long)(rq.outSize / 1024));
        return ErrorNum(rq, rq.EchoP(), ERR_BUFFER_TOO_SMALL, "Buffer too small (%ld KBytes).",
                        (long)(rq.outSize / 1024));
    }
    return b.Send(rq.kws, ERR_NONE);
}

// ---------------------------------------------------------------- IEC variables

struct IecRange {
    RTS_I32 cls;
    const char* name;
    // Bounds are kept as text because they go into the reply unquoted, as JSON numbers; this also
    // keeps the digits of the LREAL limits exactly as written.
    const char* min;  // nullptr: no range
    const char* max;
};

// Arrays and structures have no row because their replies are built separately. A new row makes
// its class acceptable to InfoIecVariable at once, with a range if both bounds are given.
const IecRange kIecTypes[] = {
    {TYPE3_BOOL, "RTS_IEC_BOOL", nullptr, nullptr},
    {TYPE3_BYTE, "RTS_IEC_BYTE", "0", "255"},
    {TYPE3_WORD, "RTS_IEC_WORD", "0", "65535"},
    {TYPE3_DWORD, "RTS_IEC_DWORD", "0", "4294967295"},
    {TYPE3_SINT, "SINT", "-128", "127"},
    {TYPE3_INT, "INT", "-32768", "32767"},
    {TYPE3_DINT, "DINT", "-2147483648", "2147483647"},
    {TYPE3_USINT, "USINT", "0", "255"},
    {TYPE3_UINT, "UINT", "0", "65535"},
    {TYPE3_UDINT, "UDINT", "0", "4294967295"},
    {TYPE3_REAL, "REAL", "-3.402e+38", "3.402e+38"},  // the magnitudes "set" takes
    {TYPE3_LREAL, "LREAL", "-1.7976931348623157e+308", "1.7976931348623158e+308"},
    {TYPE3_STRING, "STRING", nullptr, nullptr},
    {TYPE3_WSTRING, "WSTRING", nullptr, nullptr},
    {TYPE3_TIME, "TIME", "0", "4294967295"},
    {TYPE3_DATE, "DATE", "0", "4294967295"},
    {TYPE3_DATEANDTIME, "DATEANDTIME", "0", "4294967295"},
    {TYPE3_TIMEOFDAY, "TIMEOFDAY", "0", "4294967295"},
};

// Returns nullptr for a class without a row. InfoIecVariable relies on that twice: to print STRUCT
// for a structure and to refuse a class it cannot describe.
const IecRange* FindIecType(RTS_I32 cls) {
    for (const IecRange& r : kIecTypes) {
        if (r.cls == cls)
            return &r;
    }
    return nullptr;
}

// Lookup state that InfoIecVariable fills before it hands over to InfoArray or InfoMembers. name
// may point into a local buffer of InfoIecVariable, so an IecVar must not outlive that call.
struct IecVar {
    const char* name;  // as looked up
    RTS_IEC_HANDLE node;
    VarInfo info;
    RTS_UI32 size;
    const char* right;
};

int InfoArray(const InfoRequest& rq, IecVar& v) {
    RTS_RESULT r = ERR_OK;
    RTS_IEC_HANDLE hType = pfIecVarAccGetTypeNode3(s_hInterface, v.node, &v.info, &r);
    if (r != ERR_OK || hType == IECVARACC_INVALID) {
        SYM_LOG(LOG_ERROR, "Could not get a handle to an array type.(%ld)", (long)r);
        return Error(rq, rq.EchoP(), ERR_TYPE_INFO, "Could not get type handle.");
    }
    TypeDesc desc;
    memset(&desc, 0, sizeof(desc));
    r = pfIecVarAccGetTypeDesc(s_hInterface, hType, &desc);
    int nDims = desc._union._array.nDims;
    // The loops below index the bounds by nDims, so the count must be 1 to 3 before a bound is
    // read. The valid flag in the loop condition stops at the first dimension whose lower bound
    // exceeds its upper one; equal bounds are accepted as a dimension with one element.
    bool valid = r == ERR_OK && nDims >= 1 && nDims <= 3;
    for (int d = 0; valid && d < nDims; d++)
        valid = desc._union._array.bounds[d].lo <= desc._union._array.bounds[d].hi;
    if (!valid) {
        SYM_LOG(LOG_ERROR, "Could not get type description of an array.(%ld)", (long)r);
        return Error(rq, rq.EchoP(), ERR_TYPE_INFO, "Could not get type description.");
    }
    ReplyBuilder b(rq.out, rq.outSize);
    Head(rq, b);
    b.Fmt("\"type\":\"ARRAY\",\"size\":%ld,\"right\":\"%s\",\"array_dim\":[", (long)v.size, v.right);
    // The comma is written before each entry but the first, so none trails. An ARRAY[0..9, 1..3]
    // gives {"minRange":0,"maxRange":9},{"minRange":1,"maxRange":3}.
    for (int d = 0; d < nDims; d++) {
        b.Fmt("%s{\"minRange\":%d,\"maxRange\":%d}", d ? "," : "", (int)desc._union._array.bounds[d].lo,
              (int)desc._union._array.bounds[d].hi);
    }
    b.Fmt("]}}");
    return SendBuilt(rq, b);
}

// A structure with member names in "paths": the sum of the members' sizes.
int InfoMembers(const InfoRequest& rq, IecVar& v) {
    unsigned long sum = 0;
    // Element 0 is the structure's own path, so members start at 1 and k can serve as the subpath
    // number in messages. The first member that fails ends the request, so a partial sum is not
    // reported. Members of 4 and 2 bytes give 6, without regard to padding between them.
    for (int k = 1; k < rq.nElems; k++) {
        char path[DP_NAME_SIZE];
        char expanded[DP_NAME_SIZE];
        VarInfo mi;
        memset(&mi, 0, sizeof(mi));
        SYM_LOG(LOG_MEMORY_TRACE, "VarInfo: Init2 %p.", (void*)&mi);
        int w = SymPrintf(path, sizeof(path), "%s.%s", v.name, PathText(rq, k));
        const char* lookup = path;
        RTS_RESULT r = ERR_OK;
        if (w < 0) {
            r = ERR_EVALPATH_TOO_LONG;  // a cut name would name another symbol
        } else if (strchr(path, '$')) {
            r = EvalPath(path, expanded, sizeof(expanded));
            // lookup moves to the expanded text even when EvalPath failed, but r is then no longer
            // ERR_OK and the node query below is skipped.
            lookup = expanded;
        }
        RTS_IEC_HANDLE h = IECVARACC_INVALID;
        if (r == ERR_OK)
            h = pfIecVarAccGetNode3(lookup, &s_hInterface, &mi, &r);
        if (r != ERR_OK || h == IECVARACC_INVALID) {
            SYM_LOG(LOG_ERROR, "Could not get the symbol '%s'.(%ld)", path, (long)r);
            SYM_LOG(LOG_MEMORY_TRACE, "VarInfo: Exit2_2 %p.", (void*)&mi);
            return ErrorNum(rq, rq.EchoM(), ERR_SYMBOL_NOT_FOUND, "SubPath %ld not found.", (long)k);
        }
        RTS_UI32 size = pfIecVarAccGetSize3(s_hInterface, h, &mi, &r);
        if (r != ERR_OK) {
            SYM_LOG(LOG_ERROR, "Could not get the size of the symbol '%s'.(%ld)", lookup, (long)r);
            SYM_LOG(LOG_MEMORY_TRACE, "VarInfo: Exit2_2 %p.", (void*)&mi);
            return ErrorNum(rq, rq.EchoP(), ERR_TYPE_INFO, "Could not get the symbol size for subPath %ld.", (long)k);
        }
        SYM_LOG(LOG_MEMORY_TRACE, "VarInfo: Exit2_1 %p.", (void*)&mi);
        sum += size;
    }
    ReplyBuilder b(rq.out, rq.outSize);
    Head(rq, b);
    b.Fmt("\"type\":\"STRUCT\",\"size\":%lu,\"right\":\"%s\"}}", sum, v.right);
    return SendBuilt(rq, b);
}

// Resolves the name, then gets class, size and rights in that order, with an error reply of its
// own for a failed name, class or size. The branches store their result in nr instead of
// returning, so all of them reach the closing trace line.
int InfoIecVariable(const InfoRequest& rq, const char* name) {
    IecVar v{};
    v.name = name;
    memset(&v.info, 0, sizeof(v.info));
    SYM_LOG(LOG_MEMORY_TRACE, "VarInfo: Init1 %p.", (void*)&v.info);
    char expanded[DP_NAME_SIZE];
    RTS_RESULT r = ERR_OK;
    if (strchr(name, '$')) {
        r = EvalPath(name, expanded, sizeof(expanded));
        v.name = expanded;
    }
    v.node = IECVARACC_INVALID;
    if (r == ERR_OK)
        v.node = pfIecVarAccGetNode3(v.name, &s_hInterface, &v.info, &r);
    int nr;
    if (r != ERR_OK || v.node == IECVARACC_INVALID) {
        SYM_LOG(LOG_WARNING, "Symbol '%s' not found.(%ld)", name, (long)r);
        nr = Error(rq, rq.EchoM(), ERR_SYMBOL_NOT_FOUND, "Symbol not found.");
    } else {
        RTS_I32 cls = MyIecVarAccGetTypeClass3(s_hInterface, v.node, &v.info, &r);
        if (r != ERR_OK) {
            SYM_LOG(LOG_ERROR, "Could not get the type of symbol '%s'.(%ld)", v.name, (long)r);
            nr = Error(rq, rq.EchoP(), ERR_TYPE_INFO, "Could not get the symbol type.");
        } else if ((v.size = pfIecVarAccGetSize3(s_hInterface, v.node, &v.info, &r)), r != ERR_OK) {
            SYM_LOG(LOG_ERROR, "Could not get the size of symbol '%s'.(%ld)", v.name, (long)r);
            nr = Error(rq, rq.EchoP(), ERR_TYPE_INFO, "Could not get the symbol size.");
        } else {
            RTS_RESULT rr = ERR_OK;
            RTS_UI16 rights = pfIecVarAccGetAccessRights(s_hInterface, v.node, &rr);
            // A failed rights query does not fail the request: 0 is passed instead and the reply
            // says none.
            v.right = RightText(rr == ERR_OK ? rights : 0);
            const IecRange* t = FindIecType(cls);
            // The order matters. Only a structure with further path elements needs the sum over
            // members; a structure on its own falls through to the plain reply, where t is null.
            // For arrays and simple types further elements are ignored.
            if (cls == TYPE3_ARRAY) {
                nr = InfoArray(rq, v);
            } else if (cls == TYPE3_USERDEF && rq.nElems > 1) {
                nr = InfoMembers(rq, v);
            } else if (cls == TYPE3_USERDEF || t) {
                ReplyBuilder b(rq.out, rq.outSize);
                Head(rq, b);
                long size = (long)v.size;
                // Strings are reported in characters without the terminator: an 81 byte STRING
                // gives 80, and a 162 byte WSTRING gives 162 / 2 - 1 = 80. The tests keep a size
                // of 0 from turning negative.
                if (cls == TYPE3_STRING)
                    size = size > 0 ? size - 1 : 0;
                else if (cls == TYPE3_WSTRING)
                    size = size >= 2 ? size / 2 - 1 : 0;
                b.Fmt("\"type\":\"%s\",\"size\":%ld", t ? t->name : "STRUCT", size);
                if (t && t->min)
                    b.Fmt(",\"min\":%s,\"max\":%s", t->min, t->max);
                b.Fmt(",\"right\":\"%s\"}}", v.right);
                nr = SendBuilt(rq, b);
            } else {
                SYM_LOG(LOG_WARNING, "Symbol of type %d not supported.", (int)cls);
                nr = ErrorNum(rq, rq.EchoP(), ERR_TYPE_NOT_SUPPORTED, "Symbol of type: %ld not supported to get info.",
                              (long)cls);
            }
        }
    }
    SYM_LOG(LOG_MEMORY_TRACE, "VarInfo: Exit1 %p.", (void*)&v.info);
    return nr;
}

// ---------------------------------------------------------------- callables

int InfoCallable(const InfoRequest& rq, const char* name) {
    RTS_UI16 room = 0;
    int found = FindInfoCallable(name, &room);
    if (found == 0) {
        SYM_LOG(LOG_WARNING, "Call '%s' not found.", name);
        return Error(rq, rq.EchoM(), ERR_CALL_NOT_FOUND, "Call not found.");
    }
    ReplyBuilder b(rq.out, rq.outSize);
    Head(rq, b);
    b.Fmt("\"right\":\"");
    // A result of 1 is answered with readwrite without running anything. Other nonzero results go
    // on to run the info callable, which decides on the right itself.
    if (found == 1) {
        b.Fmt("readwrite\"}}");
        return SendBuilt(rq, b);
    }
    RpcNameValue* values = nullptr;
    RTS_UI32 bytes = (RTS_UI32)room * (RTS_UI32)sizeof(RpcNameValue);
    // With room 0 nothing is allocated and values stays null, so the loop and the release below
    // are skipped. The callable still runs and its verdict is still reported.
    if (room != 0) {
        values = static_cast<RpcNameValue*>(SymAlloc(bytes));
        if (!values) {
            SYM_LOG(LOG_ERROR, "getInfo(%sInfo). Could not allocate %ld bytes memory.", name, (long)bytes);
            return ErrorNum(rq, rq.EchoM(), ERR_NO_MEMORY, "Could not allocate %ld bytes memory.", (long)bytes);
        }
        SYM_LOG(LOG_MEMORY_TRACE, "DP_MemInf1: Allocated %ld for %p.", (long)bytes, (void*)values);
        // A zeroed entry has an empty name, and that is how the loop below recognises a pair the
        // callable did not fill.
        memset(values, 0, bytes);
    }
    RTS_UI16 returned = 0;
    bool allowed = RunInfoCallable(name, rq.kws->userName, rq.kws->isLocal ? 1 : 0, values, room, &returned);
    b.Fmt("%s\"", allowed ? "readwrite" : "none");
    // The pairs it returned, also when it refused; entries it left empty are none.
    for (RTS_UI16 i = 0; i < returned && values; i++) {
        if (values[i].name[0] == 0)
            continue;
        b.Fmt(",");
        AppendCallableValue(b, values[i]);
    }
    b.Fmt("}}");
    // Released before SendBuilt because that call is also the return, for the sent reply as well
    // as for the overflow error.
    if (values) {
        SYM_LOG(LOG_MEMORY_TRACE, "DP_MemInf1: to deallocate %p.", (void*)values);
        SymFree(values);
    }
    return SendBuilt(rq, b);
}

// ---------------------------------------------------------------- ParameterServer

struct PsInfo {
    RTS_UI16 access = 0;
    RTS_I16 cls = 0;
    RTS_UI32 size = 0;
    RTS_UI32 length = 0;
    RTS_I32 min = 0;
    RTS_I32 max = 0;
};

struct PsRequest {
    const char* owner;
    char ns[DP_NAME_SIZE];
    char name[DP_NAME_SIZE];
    // Set when the requested path ended in "()". It changes the wording of errors and makes
    // InfoParameter answer with type CALL. Unlike on the IEC side, name keeps its brackets.
    bool call;
};

// The namespace query's failures (also used for the whole-namespace description).
int NamespaceFailure(const InfoRequest& rq, const PsRequest& pr, RTS_RESULT r) {
    SYM_LOG(LOG_ERROR, "ParameterServerGetInfo('%s') failed. (%ld)", pr.ns, (long)r);
    if (r == ERR_PARAMETER)
        return Error(rq, rq.EchoM(), ERR_INTERNAL, "No namespace. Internal error.");
    if (r == ERR_NO_OBJECT)
        return Error(rq, rq.EchoM(), ERR_NAMESPACE_NOT_FOUND, "Namespace not found.");
    return Error(rq, rq.EchoM(), ERR_NAMESPACE_NOT_FOUND, "No Namespace.");
}

// Failures of the single-parameter queries.
int ParameterFailure(const InfoRequest& rq, const PsRequest& pr, RTS_RESULT r) {
    SYM_LOG(LOG_ERROR, "ParameterServerGetInfo failed. (%ld)", (long)r);
    // The same result reads differently by path: ERR_NO_OBJECT gives "Call not found." for a path
    // ending in "()" and "Parameter not found." otherwise.
    const char* what = pr.call ? "Call" : "Parameter";
    char msg[64];
    if (r == ERR_NO_OBJECT) {
        BrisaPrintf(msg, sizeof(msg), "%s not found.", what);
        return Error(rq, rq.EchoM(), ERR_PARAMETER_NOT_FOUND, msg);
    }
    if (r == ERR_NOT_SUPPORTED) {
        BrisaPrintf(msg, sizeof(msg), "%s not supported.", what);
        return Error(rq, rq.EchoM(), ERR_PS_NOT_SUPPORTED, msg);
    }
    if (r == ERR_PARAMETER) {
        BrisaPrintf(msg, sizeof(msg), "No %s. Internal error.", what);
        return Error(rq, rq.EchoM(), ERR_INTERNAL, msg);
    }
    return Error(rq, rq.EchoM(), ERR_PARAMETER_NOT_FOUND, "No Namespace.");
}

int StructReply(const InfoRequest& rq, RTS_UI32 size, RTS_UI16 access) {
    ReplyBuilder b(rq.out, rq.outSize);
    Head(rq, b);
    b.Fmt("\"type\":\"STRUCT\",\"size\":%lu,\"right\":\"%s\"}}", (unsigned long)size, RightText(access));
    return SendBuilt(rq, b);
}

// A null parameter name makes the query describe the namespace as a whole. Its size and access are
// then reported as if it were one structure.
int InfoWholeNamespace(const InfoRequest& rq, const PsRequest& pr) {
    PsInfo i;
    RTS_RESULT r = pfParameterServerGetInfo(pr.owner, pr.ns, nullptr, &i.access, nullptr, &i.size, nullptr, nullptr,
                                            nullptr);
    if (r != ERR_OK)
        return NamespaceFailure(rq, pr, r);
    return StructReply(rq, i.size, i.access);
}

// The reply says STRUCT and carries just size and right, whatever class the parameter has.
int InfoStructForm(const InfoRequest& rq, const PsRequest& pr, const char* name) {
    PsInfo i;
    RTS_RESULT r =
        pfParameterServerGetInfo(pr.owner, pr.ns, name, &i.access, &i.cls, &i.size, nullptr, nullptr, nullptr);
    if (r != ERR_OK)
        return ParameterFailure(rq, pr, r);
    return StructReply(rq, i.size, i.access);
}

// Classes whose range the ParameterServer gives; max unsigned where the type is.
struct PsRange {
    RTS_I32 cls;
    const char* name;
    bool unsignedMin;
    bool unsignedMax;
};

// Classes without an integer range, such as BOOL, REAL and the strings, are left to the switch in
// ParameterType.
const PsRange kPsRanges[] = {
    {TYPE3_BYTE, "RTS_IEC_BYTE", false, false},  {TYPE3_WORD, "RTS_IEC_WORD", false, true},
    {TYPE3_DWORD, "RTS_IEC_DWORD", true, true},  {TYPE3_SINT, "SINT", false, false},
    {TYPE3_INT, "INT", false, false},            {TYPE3_DINT, "DINT", false, false},
    {TYPE3_USINT, "USINT", true, true},          {TYPE3_UINT, "UINT", true, true},
    {TYPE3_UDINT, "UDINT", true, true},          {TYPE3_TIME, "TIME", true, true},
    {TYPE3_DATE, "DATE", true, true},            {TYPE3_DATEANDTIME, "DATEANDTIME", true, true},
    {TYPE3_TIMEOFDAY, "TIMEOFDAY", true, true},
};

// A range bound of the ParameterServer's 32-bit word, signed or unsigned.
void Bound(ReplyBuilder& b, const char* key, RTS_I32 v, bool isUnsigned, const char* tail) {
    // The cast to RTS_UI32 comes first so that a negative word is not sign-extended where long has
    // 64 bits: -1 prints as 4294967295 and not as 18446744073709551615.
    if (isUnsigned)
        b.Fmt("\"%s\":%lu%s", key, (unsigned long)(RTS_UI32)v, tail);
    else
        b.Fmt("\"%s\":%ld%s", key, (long)v, tail);
}

// REAL and LREAL: the range "set" enforces, the type's when the parameter has none.
void FloatParameterType(ReplyBuilder& b, const PsInfo& i) {
    bool real = i.cls == TYPE3_REAL;
    const IecRange* t = FindIecType(i.cls);
    // t is used without a null test: ParameterType comes here for REAL and LREAL alone, and
    // kIecTypes must keep a row with bounds for both.
    const char* min = t->min;
    const char* max = t->max;
    char lo[40], hi[40];
    double l = 0, h = 0;
    // When this reports no range, min and max keep pointing at the type's own limits. Otherwise
    // they point into lo and hi, which must therefore live until the text is written.
    if (ParamFloatRange(real, i.min, i.max, &l, &h)) {
        ParamFloatBound(lo, sizeof(lo), real, l);
        ParamFloatBound(hi, sizeof(hi), real, h);
        min = lo;
        max = hi;
    }
    b.Fmt("\"%s\",\"size\":%lu,\"min\":%s,\"max\":%s}}", t->name, (unsigned long)i.size, min, max);
}

// The type part of a parameter's reply; false for a class without one.
bool ParameterType(ReplyBuilder& b, const PsInfo& i) {
    unsigned long size = i.size;
    for (const PsRange& r : kPsRanges) {
        if (r.cls != i.cls)
            continue;
        b.Fmt("\"%s\",\"size\":%lu,", r.name, size);
        Bound(b, "min", i.min, r.unsignedMin, ",");
        Bound(b, "max", i.max, r.unsignedMax, "}}");
        return true;
    }
    switch (i.cls) {
        case TYPE3_BOOL: b.Fmt("\"RTS_IEC_BOOL\",\"size\":%lu}}", size); return true;
        case TYPE3_REAL:
        case TYPE3_LREAL: FloatParameterType(b, i); return true;
        case TYPE3_STRING:
        case TYPE3_WSTRING:
            b.Fmt("\"%s\",\"size\":%lu,\"length\":%lu}}", i.cls == TYPE3_STRING ? "STRING" : "WSTRING", size,
                  (unsigned long)i.length);
            return true;
        case TYPE3_ARRAY:
            // length is the element count, so 10 elements give the index range 0 to 9. The cast
            // comes before the subtraction so that a length of 0 gives -1; an unsigned subtraction
            // would wrap to 4294967295.
            b.Fmt("\"ARRAY\",\"size\":%lu,\"length\":%lu,\"array_dim\":[{\"minRange\":0,\"maxRange\":%ld}]}}", size,
                  (unsigned long)i.length, (long)i.length - 1);
            return true;
        case TYPE3_USERDEF: b.Fmt("\"STRUCT\",\"size\":%lu}}", size); return true;
        default: return false;
    }
}

int InfoParameter(const InfoRequest& rq, const PsRequest& pr, const char* name) {
    PsInfo i;
    RTS_RESULT r = pfParameterServerGetInfo(pr.owner, pr.ns, name, &i.access, &i.cls, &i.size, &i.length, &i.min,
                                            &i.max);
    if (r != ERR_OK)
        return ParameterFailure(rq, pr, r);
    ReplyBuilder b(rq.out, rq.outSize);
    Head(rq, b);
    // The right is written ahead of the type because ParameterType ends the reply. For a call the
    // class is not looked at.
    b.Fmt("\"right\":\"%s\",\"type\":", RightText(i.access));
    if (pr.call) {
        b.Fmt("\"CALL\"}}");
    } else if (!ParameterType(b, i)) {
        SYM_LOG(LOG_ERROR, "Parameter of type %d not supported.", (int)i.cls);
        return ErrorNum(rq, rq.EchoP(), ERR_TYPE_NOT_SUPPORTED, "Paramter of type: %ld not supported.", (long)i.cls);
    }
    return SendBuilt(rq, b);
}

// Sum of the sizes of the further elements, as members of prefix (empty: parameters themselves).
int InfoMemberSum(const InfoRequest& rq, const PsRequest& pr, const char* prefix) {
    unsigned long sum = 0;
    for (int k = 1; k < rq.nElems; k++) {
        char name[DP_NAME_SIZE];
        // With prefix P the element "a" is queried as "P.a", with an empty prefix as the parameter
        // "a" itself.
        int w = prefix[0] ? SymPrintf(name, sizeof(name), "%s.%s", prefix, PathText(rq, k))
                          : SymPrintf(name, sizeof(name), "%s", PathText(rq, k));
        RTS_UI32 size = 0;
        // A cut name would name another parameter.
        RTS_RESULT r = w < 0 ? ERR_NO_OBJECT
                             : pfParameterServerGetInfo(pr.owner, pr.ns, name, nullptr, nullptr, &size, nullptr,
                                                        nullptr, nullptr);
        if (r != ERR_OK) {
            SYM_LOG(LOG_ERROR, "ParameterServerGetInfo('%s', '%s') failed. (%ld)", pr.ns, name, (long)r);
            if (r == ERR_NO_OBJECT)
                return ErrorNum(rq, rq.EchoM(), ERR_PARAMETER_NOT_FOUND, "Paramter %ld not found.", (long)k);
            if (r == ERR_PARAMETER)
                return ErrorNum(rq, rq.EchoM(), ERR_INTERNAL, "Could not get paramter %ld. Internal Error.", (long)k);
            // A result with no case of its own is passed on as the reply's number, so the client
            // sees the ParameterServer's code.
            return ErrorNum(rq, rq.EchoM(), (int)r, "Could not get paramter %ld.", (long)k);
        }
        sum += size;
    }
    ReplyBuilder b(rq.out, rq.outSize);
    Head(rq, b);
    // The right is fixed text here, since the loop asks for the sizes alone.
    b.Fmt("\"type\":\"STRUCT\",\"right\":\"readonly\",\"size\":%lu}}", sum);
    return SendBuilt(rq, b);
}

// Chooses the answer from the path and the number of elements. A lone path describes the
// parameter, or the namespace when it names none. Without a parameter name, one further element is
// answered by InfoStructForm and two or more by a sum. The namespace is queried before all this,
// so a missing one is reported ahead of a parameter error.
int InfoParameterSide(const InfoRequest& rq, const PathSplit& ps, bool call) {
    if (!CmpBrisa_HasParameterServer()) {
        SYM_LOG(LOG_WARNING, "No ParameterServer-Component available.");
        return Error(rq, rq.EchoM(), ERR_NO_PARAMETER_SERVER, "No ParameterServer-Component available.");
    }
    PsRequest pr{};
    pr.owner = ParamOwner(rq.kws->loginContext, rq.kws->userName);
    pr.call = call;
    // Names longer than the buffers are cut; no namespace or parameter has such a name.
    SymPrintf(pr.ns, sizeof(pr.ns), "%.*s", ps.prefixLen, ps.prefix);
    SymPrintf(pr.name, sizeof(pr.name), "%.*s", ps.nameLen, ps.name);
    RTS_RESULT r = pfParameterServerGetInfo(pr.owner, pr.ns, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    if (r != ERR_OK)
        return NamespaceFailure(rq, pr, r);
    if (rq.nElems <= 1)
        return pr.name[0] ? InfoParameter(rq, pr, pr.name) : InfoWholeNamespace(rq, pr);
    if (!pr.name[0]) {
        if (rq.nElems > 2)
            return InfoMemberSum(rq, pr, "");
        char name[DP_NAME_SIZE];
        SymPrintf(name, sizeof(name), "%s", PathText(rq, 1));
        return InfoStructForm(rq, pr, name);
    }
    PsInfo i;
    r = pfParameterServerGetInfo(pr.owner, pr.ns, pr.name, nullptr, &i.cls, nullptr, nullptr, nullptr, nullptr);
    if (r != ERR_OK) {
        SYM_LOG(LOG_ERROR, "ParameterServerGetInfo.('%s', '%s') failed. (%ld)", pr.ns, pr.name, (long)r);
        if (r == ERR_PARAMETER)
            return Error(rq, rq.EchoM(), ERR_INTERNAL, "No Parameter. Internal error.");
        if (r == ERR_NO_OBJECT)
            return Error(rq, rq.EchoM(), ERR_PARAMETER_NOT_FOUND, "Root Parameter not found.");
        return Error(rq, rq.EchoM(), (int)r, "No Parameter.");
    }
    // Further elements have a meaning for structures only; for another class they are ignored and
    // the parameter itself is described.
    if (i.cls != TYPE3_USERDEF)
        return InfoParameter(rq, pr, pr.name);
    if (rq.nElems > 2)
        return InfoMemberSum(rq, pr, pr.name);
    // ["Ns:P", "m"]: the member m of the structure P.
    char member[DP_NAME_SIZE];
    // A negative result means the name did not fit. It is answered as not found, with the same
    // error number InfoMemberSum uses for a cut name.
    if (SymPrintf(member, sizeof(member), "%s.%s", pr.name, PathText(rq, 1)) < 0)
        return ParameterFailure(rq, pr, ERR_NO_OBJECT);
    return InfoStructForm(rq, pr, member);
}

}  // namespace

// Runs the common checks, splits the first path and hands over by its isIec flag: to
// InfoParameterSide, or to InfoCallable for a name with "()" and InfoIecVariable for the rest. The
// function chosen replies, and its number is returned.
int GetInfo(BRISA_HANDLER_ARGS) {
    InfoRequest rq{};
    int nr = StartPathsRequest(BRISA_HANDLER_PASS, CHECKS_GETINFO, rq);
    if (nr != ERR_NONE)
        return nr;
    const char* path = PathText(rq, 0);
    int len = PathLen(rq, 0);
    SymPrintf(gLastReqPar, sizeof(gLastReqPar), "%.*s", len, path);
    // The brackets must be the last two characters; the length test keeps the index from going
    // below 0 for shorter paths.
    bool call = len >= 2 && path[len - 2] == '(' && path[len - 1] == ')';
    PathSplit ps;
    SplitPath(path, len, &ps);
    if (!ps.isIec)
        return InfoParameterSide(rq, ps, call);
    // Tested after the split, so requests for parameters and namespaces do not depend on the IEC
    // interface.
    if (!RTS_HANDLE_VALID(s_hInterface))
        return Error(rq, rq.EchoM(), ERR_NO_INTERFACE, "No CoDeSys Interface.");
    // Drops the brackets of a call: "Calc()" has 6 characters and leaves the 4 of "Calc". A name
    // shorter than 2 would give a negative length, which memcpy would take as a huge size, so it
    // becomes 0.
    int nameLen = call ? ps.nameLen - 2 : ps.nameLen;
    if (nameLen < 0)
        nameLen = 0;
    memcpy(s_name, ps.name, (size_t)nameLen);
    s_name[nameLen] = 0;
    if (call)
        return InfoCallable(rq, s_name);
    return InfoIecVariable(rq, s_name);
}
