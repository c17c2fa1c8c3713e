// The "get" request: current values of IEC variables, structure members and parameters.
#include <cstring>

#include "Brisa.h"
#include "ParamService.h"
#include "SymbolsLocal.h"

// TakeValueBuffer uses the static buffer up to and including this size: 5000 bytes still fit, 5001
// are allocated.
#define GET_VALUE_BUF_SIZE 5000
// ComponentList uses the static handle list up to this count and allocates one from 101 components
// on.
#define GET_STATIC_COMPONENTS 100

// Holds the raw value being converted. The members of one request may use it in turn, which works
// because each value has become text before the next one is read.
static unsigned char sValueBuf[GET_VALUE_BUF_SIZE];
// Reused by the next structure that is described, so a description pointing into it holds only
// until then.
static RTS_IEC_HANDLE s_pStructComponents[GET_STATIC_COMPONENTS];

namespace {

// Terminated copy of the IEC path. The main IecItem's name points at it for the whole request, so
// it must not change before the reply is sent.
char s_name[JSMN_MAX_TEXT + 1];

struct GetRequest : PathsRequest {
    // Output size in whole KBytes, for messages only; the room for text is computed from outSize.
    int kbytes;
};

int Error(const GetRequest& rq, const char* echo, int nr, const char* msg) {
    return rq.Fail(echo, nr, msg);
}

int Send(const GetRequest& rq, int len, int nr) {
    // The terminator is not counted in len and is written only when a byte is left, so a reply
    // that fills the buffer to the last byte can still be sent.
    if (len < rq.outSize)
        rq.out[len] = 0;
    return SendReply(rq.kws, rq.out, len, nr);
}

// pre, the echo of token t and post at out + pos: the characters written, or -1 when they do not fit.
int EchoAt(const GetRequest& rq, int pos, int room, const char* pre, const JsonToken& t, EchoForm form,
           const char* post) {
    // The builder works on the rest of the buffer, so the returned length counts from pos. A
    // caller may pass less room than is left, to keep bytes for the text that must follow.
    ReplyBuilder b(rq.out + pos, room);
    b.Put(pre);
    b.Echo(rq.text, &t, form);
    b.Put(post);
    return b.ok ? b.n : -1;
}

// {"uuid":"U","get":{"paths":P,"value":
int WriteHead(const GetRequest& rq) {
    ReplyBuilder b(rq.out, rq.outSize);
    b.Head(rq.text, rq.tokens, rq.uuidIndex, "get");
    b.Put("{\"paths\":");
    b.Echo(rq.text, &rq.tokens[rq.pathsIndex], ECHO_AS_SENT);
    b.Put(",\"value\":");
    return b.ok ? b.n : -1;
}

int TooSmall(const GetRequest& rq, const char* echo, const char* msgFmt) {
    char msg[64];
    BrisaPrintf(msg, sizeof(msg), msgFmt, (long)rq.kbytes);
    return Error(rq, echo, ERR_BUFFER_TOO_SMALL, msg);
}

// ---------------------------------------------------------------- IEC values

struct IecItem {
    const char* name;    // as looked up, for log lines and messages
    RTS_I32 slot;
    RTS_UI32 size;
    RTS_IEC_HANDLE hType;
    TypeDesc desc;
    RTS_IEC_HANDLE* heapList;
    unsigned char* value;
    unsigned char* heapValue;
};

// Usable only after Lookup succeeded: before that slot may be -1, which would index ahead of the
// table. The same holds for Info.
RTS_IEC_HANDLE Handle(const IecItem& it) {
    return sArrayOfFPHandles[it.slot];
}

VarInfo* Info(const IecItem& it) {
    return &sArrayOfDPInfos[it.slot];
}

// Clears the pointer after freeing, so a second call does nothing. Callers use it without asking
// whether ComponentList allocated a list, used the static one or failed.
void ReleaseList(IecItem& it) {
    if (it.heapList) {
        SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem_4: to deallocate %p.", (void*)it.heapList);
        SymFree(it.heapList);
        it.heapList = nullptr;
    }
}

void ReleaseValue(IecItem& it) {
    if (it.heapValue) {
        SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem_5: to deallocate %p.", (void*)it.heapValue);
        SymFree(it.heapValue);
        it.heapValue = nullptr;
    }
}

// Value buffer of at least size bytes: sValueBuf, or the heap.
bool TakeValueBuffer(IecItem& it) {
    // it.size must be set before. On failure heapValue is null, so there is no value memory to
    // release.
    if (it.size <= GET_VALUE_BUF_SIZE) {
        it.value = sValueBuf;
        return true;
    }
    it.heapValue = static_cast<unsigned char*>(SymAlloc(it.size));
    if (!it.heapValue)
        return false;
    SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem1: Allocated %ld for %p.", (long)it.size, (void*)it.heapValue);
    it.value = it.heapValue;
    return true;
}

// Type node and description; false on failure (logged).
bool Describe(IecItem& it) {
    RTS_RESULT r = ERR_OK;
    it.hType = pfIecVarAccGetTypeNode3(s_hInterface, Handle(it), Info(it), &r);
    // Zeroed before the query, so a structure's component pointer goes in as null. ComponentList
    // later tests that pointer to see whether a second query with a list is needed.
    memset(&it.desc, 0, sizeof(it.desc));
    if (r == ERR_OK && it.hType != IECVARACC_INVALID)
        r = pfIecVarAccGetTypeDesc(s_hInterface, it.hType, &it.desc);
    if (r != ERR_OK || it.hType == IECVARACC_INVALID) {
        SYM_LOG(LOG_ERROR, "get. Could not get the type description for '%s'. (%ld)", it.name, (long)r);
        return false;
    }
    return true;
}

// Component list of a structure. 0, ERR_TYPE_INFO (empty) or ERR_VALUE_READ.
int ComponentList(IecItem& it) {
    RTS_I32 n = it.desc._union._struct._iComponents;
    if (n < 1) {
        SYM_LOG(LOG_ERROR, "get. Empty structure for '%s'.", it.name);
        return ERR_TYPE_INFO;
    }
    // A list that is already present is used as it is, and nothing is allocated for it.
    if (it.desc._union._struct._Components)
        return ERR_NONE;
    RTS_IEC_HANDLE* list = s_pStructComponents;
    RTS_UI32 bytes = (RTS_UI32)n * (RTS_UI32)sizeof(RTS_IEC_HANDLE);
    if (n > GET_STATIC_COMPONENTS) {
        it.heapList = static_cast<RTS_IEC_HANDLE*>(SymAlloc(bytes));
        if (!it.heapList) {
            SYM_LOG(LOG_ERROR, "Convert3SToJSON. Could not allocate memory (%ld Bytes) for the structure members.",
                    (long)bytes);
            return ERR_VALUE_READ;
        }
        SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem2: Allocated %ld for %p.", (long)bytes, (void*)it.heapList);
        list = it.heapList;
    }
    memset(list, 0, bytes);
    it.desc._union._struct._Components = list;
    // The same query as in Describe, now with space for n handles in the description. If it fails,
    // both the owned list and the pointer in desc are cleared, so nothing refers to released
    // memory.
    RTS_RESULT r = pfIecVarAccGetTypeDesc(s_hInterface, it.hType, &it.desc);
    if (r != ERR_OK) {
        if (it.heapList) {
            SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem_3: to deallocate %p.", (void*)it.heapList);
            SymFree(it.heapList);
            it.heapList = nullptr;
        }
        it.desc._union._struct._Components = nullptr;
        SYM_LOG(LOG_ERROR, "Convert3SToJSON. Could not get the type description of the structure. ErrorCode: %ld",
                (long)r);
        return ERR_VALUE_READ;
    }
    return ERR_NONE;
}

int ValueReadError(const GetRequest& rq, const char* name) {
    char msg[300];
    // The name is capped at 255 characters. With the 31 characters around it the text needs 286
    // and fits the 300 bytes whole.
    BrisaPrintf(msg, sizeof(msg), "Could not get the value for '%.255s'.", name);
    return Error(rq, rq.EchoP(), ERR_VALUE_READ, msg);
}

bool ReadValue(IecItem& it) {
    RTS_RESULT r = ERR_OK;
    RTS_UI32 got = pfIecVarAccGetValue3(s_hInterface, Handle(it), Info(it), it.value, it.size, &r);
    // A short read counts as a failure too, because the rest of the buffer would hold bytes that
    // do not belong to this value.
    if (r != ERR_OK || got != it.size) {
        SYM_LOG(LOG_ERROR, "get. Could not get the value for '%s'. (%ld)", it.name, (long)r);
        return false;
    }
    return true;
}

// Converts the value at pos; the length, or the reply's nr after an error reply (as negative).
int ConvertValue(const GetRequest& rq, IecItem& it, int pos, int reserve, int* sent, bool member = false) {
    int nr = 0;
    RTS_RESULT r = ERR_OK;
    // reserve holds back bytes for what the caller adds after the value. With outSize 1000, pos
    // 100 and reserve 3 the text may use 897 bytes. The result can be negative and is tested
    // before the cast below, which would make a huge unsigned size of it.
    int room = rq.outSize - pos - reserve;
    int n = room > 0 ? Convert3SToJSON(it.value, it.size, &it.desc, rq.out + pos, (RTS_UI32)room, &nr, &r) : -1;
    if (room <= 0)
        nr = ERR_BUFFER_TOO_SMALL;
    // A length of 0 is a failure as well, since no JSON value is empty. From here on an error
    // reply goes out and its number is stored in *sent, so the caller must return that number and
    // send nothing more.
    if (n > 0)
        return n;
    if (nr == ERR_BUFFER_TOO_SMALL) {
        if (member)
            SYM_LOG(LOG_ERROR, "get. Buffer too small (%ld KBytes) for '%s'. ErrorCode(%ld,%ld)", (long)rq.kbytes,
                    it.name, (long)r, (long)nr);
        else
            SYM_LOG(LOG_ERROR, "get. Buffer too small (%ld KBytes) for for '%s'. ErrorCode(%ld,%ld)",
                    (long)rq.kbytes, it.name, (long)r, (long)nr);
        *sent = TooSmall(rq, rq.EchoP(), "Buffer too small (%ld KBytes).");
    } else {
        SYM_LOG(LOG_ERROR, "get. Conversion failed for '%s'. ErrorCode(%ld,%ld)", it.name, (long)r, (long)nr);
        *sent = Error(rq, rq.EchoP(), nr, "Conversion failed.");
    }
    return -1;
}

// Looks a name up; false when it is unknown.
bool Lookup(IecItem& it, RTS_RESULT* pRes) {
    // Starting at -1 makes a slot that GetDPNodeIndex did not set fail the test below, as does a
    // slot whose stored node is invalid.
    it.slot = -1;
    int r = GetDPNodeIndex(it.name, &it.slot);
    *pRes = r;
    return r == ERR_OK && it.slot >= 0 && sArrayOfFPHandles[it.slot] != IECVARACC_INVALID;
}

int MemberNotFound(const GetRequest& rq, int k) {
    char msg[64];
    BrisaPrintf(msg, sizeof(msg), "SubPath %d not found.", k);
    return Error(rq, rq.EchoM(), ERR_SYMBOL_NOT_FOUND, msg);
}

// One member: key, value and ','. The new position, or -1 after an error reply in *sent.
int WriteMember(const GetRequest& rq, const char* mainName, int k, unsigned char* buf, RTS_UI32 bufSize, int pos,
                int* sent) {
    const JsonToken& e = Elem(rq, k);
    char path[DP_NAME_SIZE];
    // A member path that does not fit whole is not cut: cut, it could name another member.
    if (strlen(mainName) + 1 + (size_t)PathLen(rq, k) > DP_NAME_SIZE - 1) {
        SYM_LOG(LOG_ERROR, "Could not get the symbol '%s.%.*s...'.(%ld)", mainName, 16, PathText(rq, k),
                (long)ERR_PARAMETER);
        *sent = MemberNotFound(rq, k);
        return -1;
    }
    SymPrintf(path, sizeof(path), "%s.%s", mainName, PathText(rq, k));
    IecItem it{};
    it.name = path;
    RTS_RESULT r = ERR_OK;
    if (!Lookup(it, &r)) {
        SYM_LOG(LOG_ERROR, "Could not get the symbol '%s'.(%ld)", path, (long)r);
        *sent = MemberNotFound(rq, k);
        return -1;
    }
    RTS_RESULT rs = ERR_OK;
    it.size = pfIecVarAccGetSize3(s_hInterface, Handle(it), Info(it), &rs);
    // The key is written before rs is tested, so an overflow here is reported ahead of a failed
    // size query. On a later error the key is given up with the rest of the reply.
    int w = EchoAt(rq, pos, rq.outSize - pos - 4, "", e, ECHO_AS_STRING, ":");
    if (w < 0) {
        SYM_LOG(LOG_ERROR, "get.ERROR %d. Buffer too small.(%ld KBytes)", ERR_BUFFER_TOO_SMALL, (long)rq.kbytes);
        *sent = TooSmall(rq, rq.EchoP("path"), "Buffer too small.(%ld KBytes).");
        return -1;
    }
    pos += w;
    if (rs != ERR_OK) {
        SYM_LOG(LOG_ERROR, "Could not get the size for '%s'.(%ld)", path, (long)rs);
        char msg[80];
        BrisaPrintf(msg, sizeof(msg), "Could not get the symbol size for subPath %d.", k);
        *sent = Error(rq, rq.EchoP("path"), ERR_TYPE_INFO, msg);
        return -1;
    }
    int result = -1;
    if (!Describe(it)) {
        *sent = Error(rq, rq.EchoP(), ERR_TYPE_INFO, "Could not get the type description.");
    } else if (it.desc.typeClass == TYPE3_USERDEF && (result = ComponentList(it)) != ERR_NONE) {
        *sent = result == ERR_TYPE_INFO ? Error(rq, rq.EchoP(), ERR_TYPE_INFO, "Empty structure.")
                                        : ValueReadError(rq, path);
        // Without this reset the error number from ComponentList would be returned and could pass
        // for a new position.
        result = -1;
    } else {
        // A member larger than the buffer gets one of its own.
        if (it.size <= bufSize) {
            // The buffer taken for the main structure is free for this, because with member names
            // the structure is not read as a whole.
            it.value = buf;
        } else if (!TakeValueBuffer(it)) {
            char msg[80];
            BrisaPrintf(msg, sizeof(msg), "Could not allocate %ld bytes memory.", (long)it.size);
            *sent = Error(rq, rq.EchoP(), ERR_NO_MEMORY, msg);
            ReleaseList(it);
            return -1;
        }
        if (!ReadValue(it)) {
            *sent = ValueReadError(rq, path);
        } else {
            // The 4 bytes are the comma and, after the last member, two further braces and the
            // terminator.
            int n = ConvertValue(rq, it, pos, 4, sent, true);
            if (n > 0) {
                pos += n;
                rq.out[pos++] = ',';
                result = pos;
            }
        }
    }
    ReleaseList(it);
    ReleaseValue(it);
    return result;
}

int ReadMembers(const GetRequest& rq, IecItem& main) {
    int pos = WriteHead(rq);
    if (pos < 0 || pos + 1 >= rq.outSize)
        return TooSmall(rq, rq.EchoP(), "Buffer too small (%ld KBytes).");
    rq.out[pos++] = '{';
    for (int k = 1; k < rq.nElems; k++) {
        int sent = 0;
        pos = WriteMember(rq, main.name, k, main.value, main.size, pos, &sent);
        if (pos < 0)
            return sent;
    }
    // Each member ended in a comma, and ReadIecValue comes here only with at least one member, so
    // the last comma can be overwritten with the brace that closes the value. The next two braces
    // close "get" and the reply: "a":1, becomes "a":1}}}.
    rq.out[pos - 1] = '}';
    rq.out[pos++] = '}';
    rq.out[pos++] = '}';
    return Send(rq, pos, ERR_NONE);
}

// With member names the structure goes to ReadMembers before a component list is built, since
// members are looked up one by one. Asked for alone, it needs the list in desc before its value is
// converted.
int ReadIecValue(const GetRequest& rq, IecItem& it) {
    if (it.desc.typeClass == TYPE3_USERDEF && rq.nElems > 1)
        return ReadMembers(rq, it);
    if (it.desc.typeClass == TYPE3_USERDEF) {
        int r = ComponentList(it);
        if (r == ERR_TYPE_INFO)
            return Error(rq, rq.EchoP(), ERR_TYPE_INFO, "Empty structure.");
        if (r != ERR_NONE)
            return ValueReadError(rq, it.name);
    }
    if (!ReadValue(it))
        return ValueReadError(rq, it.name);
    int pos = WriteHead(rq);
    if (pos < 0)
        return TooSmall(rq, rq.EchoP(), "Buffer too small (%ld KBytes).");
    int sent = 0;
    int n = ConvertValue(rq, it, pos, 3, &sent);
    if (n < 0)
        return sent;
    pos += n;
    rq.out[pos++] = '}';
    rq.out[pos++] = '}';
    return Send(rq, pos, ERR_NONE);
}

int GetIec(const GetRequest& rq, const PathSplit& ps) {
    if (s_hInterface == RTS_INVALID_HANDLE)
        return Error(rq, rq.EchoM(), ERR_NO_INTERFACE, "No CoDeSys Interface.");
    // SplitPath gives a pointer and a length within the path text, so the name is copied to get a
    // terminator.
    memcpy(s_name, ps.name, (size_t)ps.nameLen);
    s_name[ps.nameLen] = 0;
    IecItem it{};
    it.name = s_name;
    RTS_RESULT r = ERR_OK;
    if (!Lookup(it, &r)) {
        SYM_LOG(LOG_ERROR, "get. Symbol '%s' not found.(%d)", s_name, (int)r);
        return Error(rq, rq.EchoM(), ERR_SYMBOL_NOT_FOUND, "Symbol not found.");
    }
    // Tested before a buffer is taken, so a refusal can return with nothing to release.
    if (!SymCanRead(Handle(it), &r)) {
        SYM_LOG(LOG_ERROR, "get. No right to read the symbol value of '%s'. (%ld)", s_name, (long)r);
        return Error(rq, rq.EchoP(), ERR_NO_READ_RIGHT, "No right to get the symbol.");
    }
    it.size = pfIecVarAccGetSize3(s_hInterface, Handle(it), Info(it), &r);
    if (!TakeValueBuffer(it)) {
        SYM_LOG(LOG_ERROR, "get. Could not allocate %ld Bytes for the value of '%s'. (%ld)", (long)it.size, s_name,
                (long)ERR_NOMEMORY);
        char msg[80];
        BrisaPrintf(msg, sizeof(msg), "Could not allocate %ld bytes memory.", (long)it.size);
        return Error(rq, rq.EchoP(), ERR_NO_MEMORY, msg);
    }
    // From here both branches end in the two release calls. ReadIecValue and ReadMembers can
    // therefore return early without freeing what the main item owns.
    int nr;
    if (!Describe(it))
        nr = Error(rq, rq.EchoP(), ERR_TYPE_INFO, "Could not get the type description.");
    else
        nr = ReadIecValue(rq, it);
    ReleaseList(it);
    ReleaseValue(it);
    return nr;
}

// ---------------------------------------------------------------- parameters

struct ParamRequest {
    const char* owner;
    char ns[DP_NAME_SIZE];
    // The service's records and their value buffers outlive the request: SizeBuffers grows them,
    // and they are not released after the reply.
    ParameterService* svc;
};

// Both are negative, so v < 0 catches either failure. A caller that wants to report the type must
// test for PT_NO_TEXT first.
enum { PT_NO_TEXT = -2, PT_NO_ROOM = -1 };  // PT_NO_ROOM is CloseJsonQuote's -1

// Escaped UTF-8 text of a single-byte string between quotes; length or PT_NO_ROOM.
int QuotedString(char* out, int room, const char* src, RTS_UI32 srcSize) {
    int n = room > 0 ? PlcStringJson(src, srcSize, out, (RTS_UI32)room) : PT_NO_ROOM;
    return n < 0 ? PT_NO_ROOM : n;
}

int QuotedWString(char* out, int room, const void* src, RTS_UI32 srcSize) {
    // An empty text already needs 3 bytes: two quotes and the terminator.
    if (room < 3 || !pfSysUtilConvWStringToUTF8)
        return PT_NO_ROOM;
    const unsigned char* w = static_cast<const unsigned char*>(src);
    RTS_UI32 chars = 0;
    // Counts 16-bit units up to a zero, the end of the source or 32767, whichever comes first; the
    // last limit exists because the conversion takes its lengths as RTS_I16. A 20 byte source
    // gives at most 10 units. memcpy reads each one without needing an aligned address.
    while (chars < srcSize / 2 && chars < 32767) {
        RTS_WCHAR c;
        memcpy(&c, w + 2 * chars, 2);
        if (c == 0)
            break;
        chars++;
    }
    out[0] = '"';
    // The output starts behind the opening quote, so one byte less than room is offered, with the
    // same 32767 limit: a room of 1000 gives 999, one of 40000 gives 32767.
    int cap = room - 1 > 32767 ? 32767 : room - 1;
    RTS_I16 count = 0;
    RTS_RESULT r = pfSysUtilConvWStringToUTF8(static_cast<const RTS_WCHAR*>(src), (RTS_I16)chars, out + 1,
                                              (RTS_I16)cap, &count);
    // count must stay below room - 1 so that the terminator at index 1 + count is still inside:
    // with room 10, a count of 8 puts it at index 9, the last byte.
    if (r != ERR_OK || count < 0 || count >= room - 1)
        return PT_NO_ROOM;
    out[1 + count] = 0;
    return CloseJsonQuote(out, room, count);
}

int StringArray(const ParamRequest& pr, const ParameterRecord& rec, char* out, int room) {
    RTS_UI32 total = 0, elems = 0;
    // For an array the query's min argument is read as the element class. Starting at -1 makes the
    // STRING test fail if the query does not set it.
    RTS_I32 elemClass = -1;
    if (!pfParameterServerGetInfo ||
        pfParameterServerGetInfo(pr.owner, pr.ns, rec.name, nullptr, nullptr, &total, &elems, &elemClass, nullptr) !=
            ERR_OK ||
        elemClass != TYPE3_STRING)
        return PT_NO_TEXT;
    // The test keeps an empty array from dividing by zero; the loop then does not run and the text
    // is [].
    RTS_UI32 elemSize = elems ? total / elems : 0;
    if (room < 2)
        return PT_NO_ROOM;
    int n = 0;
    out[n++] = '[';
    for (RTS_UI32 i = 0; i < elems; i++) {
        RTS_UI32 off = i * elemSize;
        // The record may hold fewer bytes than the array's full size, so the loop ends with the
        // data and the last element is shortened. A record of 25 bytes with 10 byte elements is
        // read as 10, 10 and 5.
        if (!rec.value || off >= rec.size)
            break;
        RTS_UI32 avail = rec.size - off < elemSize ? rec.size - off : elemSize;
        int w = QuotedString(out + n, room - n, static_cast<const char*>(rec.value) + off, avail);
        // The 2 bytes are the comma, which the closing bracket replaces after the last element,
        // and the terminator.
        if (w < 0 || n + w + 2 > room)
            return PT_NO_ROOM;
        n += w;
        out[n++] = ',';
    }
    if (out[n - 1] == ',')
        n--;
    out[n++] = ']';
    out[n] = 0;
    return n;
}

// Value text of a parameter; PT_NO_TEXT for a class without one.
int ParamText(const ParamRequest& pr, const ParameterRecord& rec, char* out, int room, bool allowArray) {
    const unsigned char* v = static_cast<const unsigned char*>(rec.value);
    RTS_UI32 need = 0;
    // Sets how many bytes a fixed-size class takes. Strings and arrays are answered here at once
    // and do not reach the second switch.
    switch (rec.typeClass) {
        case TYPE3_BOOL: case TYPE3_BYTE: case TYPE3_USINT: case TYPE3_SINT: need = 1; break;
        case TYPE3_WORD: case TYPE3_UINT: case TYPE3_INT: need = 2; break;
        case TYPE3_DWORD: case TYPE3_UDINT: case TYPE3_DINT: case TYPE3_REAL: case TYPE3_TIME: case TYPE3_DATE:
        case TYPE3_DATEANDTIME: case TYPE3_TIMEOFDAY: need = 4; break;
        case TYPE3_LREAL: need = 8; break;
        case TYPE3_STRING: return v ? QuotedString(out, room, (const char*)v, rec.size) : PT_NO_TEXT;
        case TYPE3_WSTRING: return v ? QuotedWString(out, room, v, rec.size) : PT_NO_TEXT;
        case TYPE3_ARRAY: return allowArray ? StringArray(pr, rec, out, room) : PT_NO_TEXT;
        default: return PT_NO_TEXT;
    }
    // Bytes the record lacks stay 0, so a missing value reads as 0. Eight bytes are enough for the
    // widest class, which lets all four copies below run whatever the class is.
    unsigned char b[8] = {0};
    if (v)
        memcpy(b, v, rec.size < need ? rec.size : need);
    RTS_UI16 w;
    RTS_UI32 d;
    float f;
    double lf;
    memcpy(&w, b, 2);
    memcpy(&d, b, 4);
    memcpy(&f, b, 4);
    memcpy(&lf, b, 8);
    int n;
    switch (rec.typeClass) {
        // A byte of 1 gives true and any other value false.
        case TYPE3_BOOL: n = SymPrintf(out, (RTS_UI32)room, "%s", b[0] == 1 ? "true" : "false"); break;
        case TYPE3_BYTE: case TYPE3_USINT: n = SymPrintf(out, (RTS_UI32)room, "%d", (int)b[0]); break;
        // The cast restores the sign: the byte 0xFF is -1 as SINT but 255 as USINT. INT and DINT
        // do the same with their wider words.
        case TYPE3_SINT: n = SymPrintf(out, (RTS_UI32)room, "%d", (int)(RTS_I8)b[0]); break;
        case TYPE3_WORD: case TYPE3_UINT: n = SymPrintf(out, (RTS_UI32)room, "%d", (int)w); break;
        case TYPE3_INT: n = SymPrintf(out, (RTS_UI32)room, "%d", (int)(RTS_I16)w); break;
        case TYPE3_DINT: n = SymPrintf(out, (RTS_UI32)room, "%ld", (long)(RTS_I32)d); break;
        case TYPE3_REAL:
            // JSON has no notation for NaN or infinity, so such a value is sent as null.
            n = IsValidFloat(f) ? SymPrintfReal(out, (RTS_UI32)room, "%.7g", f) : SymPrintf(out, (RTS_UI32)room, "null");
            break;
        case TYPE3_LREAL:
            n = IsValidDouble(lf) ? SymPrintfLReal(out, (RTS_UI32)room, "%.16g", lf)
                                  : SymPrintf(out, (RTS_UI32)room, "null");
            break;
        default: n = SymPrintf(out, (RTS_UI32)room, "%lu", (unsigned long)d); break;
    }
    return n < 0 ? PT_NO_ROOM : n;
}

// Key "name": with the name escaped; length or PT_NO_ROOM.
int WriteKey(char* out, int room, const char* name, int len) {
    if (room < 4)
        return PT_NO_ROOM;
    int n = 0;
    out[n++] = '"';
    // The raw name must fit before it is copied, since it is escaped in place afterwards. Two
    // quotes, the colon and the terminator take 4 bytes, so a room of 20 accepts a name of up to
    // 16 characters.
    if (len + 3 >= room)
        return PT_NO_ROOM;
    memcpy(out + n, name, (size_t)len);
    int e = EscapeJsonInPlace(out + n, len, room - n - 2);
    if (e < 0)
        return PT_NO_ROOM;
    n += e;
    // Escaping can lengthen the name, so the space for quote, colon and terminator is tested
    // again.
    if (n + 3 > room)
        return PT_NO_ROOM;
    out[n++] = '"';
    out[n++] = ':';
    out[n] = 0;
    return n;
}

int ParamTypeError(const GetRequest& rq, int cls) {
    char msg[64];
    BrisaPrintf(msg, sizeof(msg), "Type %d not supported for a parameter.", cls);
    return Error(rq, rq.EchoM(), ERR_PARAMETER_TYPE, msg);
}

int ParamReadError(const GetRequest& rq) {
    return Error(rq, rq.EchoM(), ERR_VALUE_READ, "Could not get the value for this service parameter.");
}

int ParamTooSmall(const GetRequest& rq) {
    SYM_LOG(LOG_ERROR, "get.ERROR %d. Buffer too small.(%ld KBytes)", ERR_BUFFER_TOO_SMALL, (long)rq.kbytes);
    return TooSmall(rq, rq.EchoM(), "Buffer too small (%ld KBytes).");
}

// Reads count records; the ParameterServer never gets to describe more bytes than a buffer has.
// *pRead: how many of them it read (it may read fewer, e.g. those this owner may see).
RTS_RESULT ReadRecords(const ParamRequest& pr, ParameterRecord* recs, RTS_UI32 count, RTS_UI32* pRead = nullptr) {
    static RTS_UI32 s_sizes[1024];
    RTS_UI32* sizes = s_sizes;
    // Up to 1024 records use the static array and need no allocation. The pointer comparison
    // further down tells which of the two was used.
    if (count > 1024) {
        sizes = static_cast<RTS_UI32*>(SymAlloc(count * (RTS_UI32)sizeof(RTS_UI32)));
        if (!sizes)
            return ERR_NOMEMORY;
    }
    // The real buffer sizes are saved because the call below works on the same records and can
    // change their size fields.
    for (RTS_UI32 i = 0; i < count; i++)
        sizes[i] = recs[i].size;
    RTS_UI32 n = count;
    RTS_RESULT r = pfParameterServerGet(pr.owner, pr.ns, recs, &n);
    for (RTS_UI32 i = 0; i < count; i++) {
        // Cut back to the buffer, so that later readers such as ParamText stay inside it: a size
        // of 200 for an 80 byte buffer becomes 80.
        if (recs[i].size > sizes[i])
            recs[i].size = sizes[i];
        // Names are later passed to strlen and to string comparisons, which need the terminator.
        recs[i].name[sizeof(recs[i].name) - 1] = 0;
    }
    if (sizes != s_sizes)
        SymFree(sizes);
    // Capped at count, so a caller can loop up to *pRead without leaving recs.
    if (pRead)
        *pRead = n < count ? n : count;
    return r;
}

// Grows each record's buffer to the parameter's current size. false when memory ran out.
bool SizeBuffers(const ParamRequest& pr, RTS_UI32* failedSize) {
    for (RTS_UI32 i = 0; i < pr.svc->count; i++) {
        ParameterRecord& rec = pr.svc->parameters[i];
        // Starts at 0, so if the query sets no size the comparison below skips the record and
        // leaves its buffer alone.
        RTS_UI32 size = 0;
        pfParameterServerGetInfo(pr.owner, pr.ns, rec.name, nullptr, nullptr, &size, nullptr, nullptr, nullptr);
        // Buffers grow and do not shrink here, so a value that became smaller keeps its memory.
        if (size <= rec.size)
            continue;
        RTS_RESULT r = ERR_OK;
        void* p;
        if (rec.value) {
            p = pfSysMemReallocData("CmpBrisa", rec.value, size, &r);
            if (p)
                SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem_A: reallocate %p(%ld) to %p(%ld).", rec.value, (long)rec.size, p,
                        (long)size);
        } else {
            p = pfSysMemAllocData("CmpBrisa", size, &r);
            if (p)
                SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem_B: allocated %p(%ld).", p, (long)size);
        }
        if (!p) {
            *failedSize = size;
            return false;
        }
        // The record is changed only after success; when memory runs out it still has its old
        // pointer and size.
        rec.value = p;
        rec.size = size;
    }
    return true;
}

ParameterRecord* FindRecord(const ParamRequest& pr, const char* name) {
    for (RTS_UI32 i = 0; i < pr.svc->count; i++) {
        const char* rn = pr.svc->parameters[i].name;
        // Case does not matter, so "speed" finds "Speed", and the first match wins. strcasecmp is
        // used when the runtime's own comparison is not available.
        if ((pfCMUtlStrICmp ? pfCMUtlStrICmp(rn, name) : strcasecmp(rn, name)) == 0)
            return &pr.svc->parameters[i];
    }
    return nullptr;
}

int CloseObject(const GetRequest& rq, int pos) {
    if (pos + 3 >= rq.outSize)
        return ParamTooSmall(rq);
    // After a member the trailing comma turns into the closing brace. With no member the text
    // still ends in an opening brace, so one is added and the value becomes {}.
    if (rq.out[pos - 1] == ',')
        rq.out[pos - 1] = '}';
    else
        rq.out[pos++] = '}';
    rq.out[pos++] = '}';
    rq.out[pos++] = '}';
    return Send(rq, pos, ERR_NONE);
}

int GetWholeNamespace(const GetRequest& rq, const ParamRequest& pr) {
    RTS_UI32 read = 0;
    RTS_RESULT r = ReadRecords(pr, pr.svc->parameters, pr.svc->count, &read);
    if (r != ERR_OK) {
        SYM_LOG(LOG_ERROR, "get. Could not get the paramteter(s) value. (%ld)", (long)r);
        return ParamReadError(rq);
    }
    int pos = WriteHead(rq);
    if (pos < 0 || pos + 1 >= rq.outSize)
        return ParamTooSmall(rq);
    rq.out[pos++] = '{';
    // Records the ParameterServer did not read hold what an earlier reader (maybe another owner) got.
    for (RTS_UI32 i = 0; i < read; i++) {
        const ParameterRecord& rec = pr.svc->parameters[i];
        // A record without a value is left out of the reply. Arrays are let through because
        // StringArray does its own test and can answer [].
        if ((!rec.value || rec.size == 0) && rec.typeClass != TYPE3_ARRAY)
            continue;
        int room = rq.outSize - pos - 4;
        int k = WriteKey(rq.out + pos, room, rec.name, (int)strlen(rec.name));
        if (k < 0)
            return ParamTooSmall(rq);
        int v = ParamText(pr, rec, rq.out + pos + k, room - k, true);
        // A single parameter whose class has no text fails the whole request; it is not skipped.
        if (v == PT_NO_TEXT) {
            SYM_LOG(LOG_ERROR, "get. Paramter type %d not supportted.", (int)rec.typeClass);
            return ParamTypeError(rq, rec.typeClass);
        }
        if (v < 0 || pos + k + v + 1 >= rq.outSize - 3)
            return ParamTooSmall(rq);
        pos += k + v;
        rq.out[pos++] = ',';
    }
    return CloseObject(rq, pos);
}

int ParamNotFound(const GetRequest& rq, const char* name, int k) {
    SYM_LOG(LOG_ERROR, "get. Parameter '%s' not found.", name);
    // k is the element's position in "paths". GetOneParameter passes 0, which gives the text
    // without a number.
    if (k == 0)
        return Error(rq, rq.EchoM(), ERR_PARAMETER_NOT_FOUND, "Parameter not found.");
    char msg[64];
    BrisaPrintf(msg, sizeof(msg), "Parameter %d not found.", k);
    return Error(rq, rq.EchoM(), ERR_PARAMETER_NOT_FOUND, msg);
}

// One parameter by name; wrapKey: the second element's token when the value is wrapped.
int GetOneParameter(const GetRequest& rq, const ParamRequest& pr, const char* name, const JsonToken* wrapKey) {
    ParameterRecord* rec = FindRecord(pr, name);
    if (!rec)
        return ParamNotFound(rq, name, 0);
    // The record is passed by its place in the service's list with a count of 1, so the
    // neighbouring records are not read.
    RTS_RESULT r = ReadRecords(pr, rec, 1);
    if (r != ERR_OK) {
        SYM_LOG(LOG_ERROR, "get. Could not get the value of '%s' parameter. (%ld)", name, (long)r);
        return ParamReadError(rq);
    }
    int pos = WriteHead(rq);
    if (pos < 0)
        return ParamTooSmall(rq);
    // With wrapKey the reply reads "value":{"Speed":5}, with the key taken from the request, and
    // without it "value":5. The object opened here is the reason for the third brace at the end.
    if (wrapKey) {
        int w = EchoAt(rq, pos, rq.outSize - pos, "{", *wrapKey, ECHO_AS_STRING, ":");
        if (w < 0)
            return ParamTooSmall(rq);
        pos += w;
    }
    // The 4 bytes are up to three closing braces and the terminator.
    int v = ParamText(pr, *rec, rq.out + pos, rq.outSize - pos - 4, true);
    if (v == PT_NO_TEXT) {
        SYM_LOG(LOG_ERROR, "get. Parameter type %d. (%ld)", (int)rec->typeClass, (long)r);
        return ParamTypeError(rq, rec->typeClass);
    }
    if (v < 0)
        return ParamTooSmall(rq);
    pos += v;
    rq.out[pos++] = '}';
    rq.out[pos++] = '}';
    if (wrapKey)
        rq.out[pos++] = '}';
    return Send(rq, pos, ERR_NONE);
}

int GetSeveralParameters(const GetRequest& rq, const ParamRequest& pr) {
    int pos = WriteHead(rq);
    if (pos < 0 || pos + 1 >= rq.outSize)
        return ParamTooSmall(rq);
    rq.out[pos++] = '{';
    for (int k = 1; k < rq.nElems; k++) {
        const JsonToken& e = Elem(rq, k);
        char name[DP_NAME_SIZE];
        SymPrintf(name, sizeof(name), "%s", PathText(rq, k));
        ParameterRecord* rec = FindRecord(pr, name);
        if (!rec)
            return ParamNotFound(rq, name, k);
        // Each parameter is read by a call of its own, so the values in one reply may come from
        // slightly different moments; GetWholeNamespace reads its records in a single call.
        RTS_RESULT r = ReadRecords(pr, rec, 1);
        if (r != ERR_OK) {
            SYM_LOG(LOG_ERROR, "get. Could not get the value of parameter '%s'. (%ld)", name, (long)r);
            return ParamReadError(rq);
        }
        // For the two string classes the key is the record's name, for other classes the text from
        // the request. Since the lookup ignores case, a request for "speed" can be answered under
        // "Speed" for a string but under "speed" for a number.
        bool byRecord = rec->typeClass == TYPE3_STRING || rec->typeClass == TYPE3_WSTRING;
        int room = rq.outSize - pos - 4;
        int kw = byRecord ? WriteKey(rq.out + pos, room, rec->name, (int)strlen(rec->name))
                          : EchoAt(rq, pos, room, "", e, ECHO_AS_STRING, ":");
        if (kw < 0)
            return ParamTooSmall(rq);
        // Arrays are not allowed here and end in the type error below, whereas GetOneParameter and
        // GetWholeNamespace accept arrays of STRING.
        int v = (rec->typeClass >= 0 && rec->typeClass <= TYPE3_TIMEOFDAY)
                    ? ParamText(pr, *rec, rq.out + pos + kw, room - kw, false)
                    : PT_NO_TEXT;
        if (v == PT_NO_TEXT) {
            SYM_LOG(LOG_ERROR, "get. Parameter type %d. (%ld)", (int)rec->typeClass, (long)r);
            return ParamTypeError(rq, rec->typeClass);
        }
        if (v < 0 || pos + kw + v + 1 >= rq.outSize - 3)
            return ParamTooSmall(rq);
        pos += kw + v;
        rq.out[pos++] = ',';
    }
    return CloseObject(rq, pos);
}

// A parameter name in the first path decides alone, and further elements are then ignored. Without
// one, no further element gives the whole namespace, one gives that parameter wrapped in an
// object, and two or more give an object with several.
int GetParameters(const GetRequest& rq, const PathSplit& ps) {
    if (!CmpBrisa_HasParameterServer()) {
        SYM_LOG(LOG_WARNING, "get. No ParameterServer-Component available.");
        return Error(rq, rq.EchoM(), ERR_NO_PARAMETER_SERVER, "No ParameterServer-Component available.");
    }
    ParamRequest pr{};
    pr.owner = ParamOwner(rq.kws->loginContext, rq.kws->userName);
    SymPrintf(pr.ns, sizeof(pr.ns), "%.*s", ps.prefixLen, ps.prefix);
    int err = 0;
    pr.svc = GetServiceByName(pr.owner, pr.ns, &err);
    if (!pr.svc)
        return Error(rq, rq.EchoM(), err, NamespaceErrorText(err));
    RTS_UI32 failed = 0;
    // Done for the whole namespace before a value is read, because ReadRecords limits each value
    // to the buffer it finds.
    if (!SizeBuffers(pr, &failed)) {
        char msg[80];
        BrisaPrintf(msg, sizeof(msg), "Could not allocate %ld bytes memory.", (long)failed);
        return Error(rq, rq.EchoM(), ERR_NO_MEMORY, msg);
    }
    if (ps.nameLen > 0) {
        char name[DP_NAME_SIZE];
        SymPrintf(name, sizeof(name), "%.*s", ps.nameLen, ps.name);
        return GetOneParameter(rq, pr, name, nullptr);
    }
    if (rq.nElems <= 1)
        return GetWholeNamespace(rq, pr);
    if (rq.nElems == 2) {
        const JsonToken& e = Elem(rq, 1);
        char name[DP_NAME_SIZE];
        SymPrintf(name, sizeof(name), "%s", PathText(rq, 1));
        return GetOneParameter(rq, pr, name, &e);
    }
    return GetSeveralParameters(rq, pr);
}

}  // namespace

// Runs the common checks, splits the first path and lets its isIec flag choose between GetIec and
// GetParameters. The number that comes back belongs to the reply they sent.
int GetSymbol(BRISA_HANDLER_ARGS) {
    GetRequest rq{};
    int nr = StartPathsRequest(BRISA_HANDLER_PASS, CHECKS_GET, rq);
    if (nr != ERR_NONE)
        return nr;
    rq.kbytes = outSize / 1024;
    // A login context of 2 gets an empty reply with ERR_NONE, before the path is recorded or
    // split.
    if (kws->loginContext == 2)
        return SendReply(kws, out, 0, ERR_NONE);
    SymPrintf(gLastReqPar, sizeof(gLastReqPar), "%s", PathText(rq, 0));
    PathSplit ps;
    SplitPath(PathText(rq, 0), PathLen(rq, 0), &ps);
    return ps.isIec ? GetIec(rq, ps) : GetParameters(rq, ps);
}
