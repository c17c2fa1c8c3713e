// Callables of the PLC program: the registry (fc_registerrp, registerrpfun), the IEC call and
// the "call" request with its rights check and the ParameterServer services.
#include "BrisaMessages.h"

#include <string.h>
#include <strings.h>

#include "ParamService.h"
#include "PlcText.h"

namespace {

struct RpcCall {
    char name[81];
    RTS_UI16 numValues;
    RTS_UINTPTR instance;
    RTS_UINTPTR code;
};
static_assert(sizeof(RpcCall) <= BRISA_REGISTRY_BLOCK_SIZE, "a callable must fit a pool block");

const RTS_UI32 kNoArray = 0x8000;
const RTS_I32 kRefused = 1;

int StrICmp(const char* a, const char* b) { return pfCMUtlStrICmp ? pfCMUtlStrICmp(a, b) : strcasecmp(a, b); }

RpcCall* GetNewCall(int* pResult) {
    RTS_RESULT res = pfMemPoolLock ? pfMemPoolLock(s_hRPCsPool) : ERR_NOT_SUPPORTED;
    if (res != ERR_OK) {
        if (pResult) *pResult = res;
        return nullptr;
    }
    void* p = pfMemPoolGetBlock2(s_hRPCsPool, 1, CMPBRISA_TAG, &res);
    if (p) {
        memset(p, 0, sizeof(RpcCall));
        BrisaLog(LOG_MEMORY_TRACE, "==>RpcCall: Speicher pool allocated %p.", p);
        pfMemPoolAddUsedBlockToPool(s_hRPCsPool, p);
        res = ERR_OK;
    } else {
        BrisaLog(LOG_ERROR, "GetNewCall: Could not allocate call.");
        if (res == ERR_OK) res = ERR_NOMEMORY;
    }
    pfMemPoolUnlock(s_hRPCsPool);
    if (pResult) *pResult = res;
    return static_cast<RpcCall*>(p);
}

// The record of a name (any letter case), read under the pool lock.
RpcCall* FindCall(const char* name) {
    RpcCall* found = nullptr;
    for (void* p = MemPoolFirstUsed(s_hRPCsPool); p && !found; p = MemPoolNextUsed(p)) {
        if (StrICmp(static_cast<RpcCall*>(p)->name, name) == 0) found = static_cast<RpcCall*>(p);
    }
    return found;
}

// The records stay in the pool until it goes (DeleteResources), so a record found under the pool
// lock is read and written after it, under its block lock (its name also under the pool lock): a
// task that holds a block lock may need the pool lock to give it back, so nothing waits for a block
// lock under the pool lock.

// The record after c (the first for null); the pool lock covers the step only.
RpcCall* NextCall(RpcCall* c) {
    if (!pfMemPoolLock || pfMemPoolLock(s_hRPCsPool) != ERR_OK) return nullptr;
    void* p = c != nullptr ? MemPoolNextUsed(c) : MemPoolFirstUsed(s_hRPCsPool);
    pfMemPoolUnlock(s_hRPCsPool);
    return static_cast<RpcCall*>(p);
}

// Runs f on the record under its block lock (without it when the lock fails).
template <typename F>
void WithRecord(RpcCall* c, F f) {
    bool locked = pfMemPoolLockBlock != nullptr && pfMemPoolLockBlock(c) == ERR_OK;
    f(c);
    if (locked) pfMemPoolUnlockBlock(c);
}

// A copy of the callable of that name; false when there is none.
bool GetCallByName(const char* name, RpcCall* out) {
    if (!pfMemPoolLock || pfMemPoolLock(s_hRPCsPool) != ERR_OK) return false;
    RpcCall* c = FindCall(name);
    pfMemPoolUnlock(s_hRPCsPool);
    if (c == nullptr) return false;
    WithRecord(c, [out](RpcCall* r) { *out = *r; });
    return true;
}

// The name of a record is read under the pool lock (FindCall) and under the block lock (copies), so
// it is written under both: a new record gets it before the pool lock that made it is released, a
// found one under its block lock and then the pool lock (a block lock holder may wait for the pool).
void RegisterCall(fc_registerrp_struct* p) {
    char name[81];
    size_t len = strnlen(p->name, 80);
    memcpy(name, p->name, len);
    name[len] = '\0';
    RTS_RESULT locked = pfMemPoolLock ? pfMemPoolLock(s_hRPCsPool) : ERR_NOT_SUPPORTED;
    if (locked != ERR_OK) {
        p->result = static_cast<RTS_UI32>(locked);
        return;
    }
    RpcCall* c = FindCall(name);
    bool made = c == nullptr;
    int res = ERR_OK;
    if (made) {
        c = GetNewCall(&res);
        if (c != nullptr) memcpy(c->name, name, len + 1);
    }
    pfMemPoolUnlock(s_hRPCsPool);
    if (c == nullptr) {
        p->result = static_cast<RTS_UI32>(res);
        return;
    }
    RTS_RESULT r = pfMemPoolLockBlock ? pfMemPoolLockBlock(c) : ERR_NOT_SUPPORTED;
    if (r != ERR_OK) {
        p->result = static_cast<RTS_UI32>(r);
        return;
    }
    if (!made) {
        // Registered again, perhaps in other letter case: the record takes the new spelling.
        r = pfMemPoolLock(s_hRPCsPool);
        if (r != ERR_OK) {
            pfMemPoolUnlockBlock(c);
            p->result = static_cast<RTS_UI32>(r);
            return;
        }
        memcpy(c->name, name, len + 1);
        pfMemPoolUnlock(s_hRPCsPool);
    }
    c->instance = p->instance;
    c->code = (p->pCodeCell != nullptr) ? *p->pCodeCell : 0;
    c->numValues = p->numValues;
    pfMemPoolUnlockBlock(c);
    p->result = ERR_OK;
}

// Runs a callable with its own instance; the runtime's result (non-zero: not run).
RTS_RESULT Invoke(const RpcCall& c, RpcCallParams* p) {
    if (c.code == 0) return ERR_FAILED;
    if (c.instance == RPC_INSTANCE_NATIVE) {
        reinterpret_cast<void (*)(void*)>(c.code)(p);
        return ERR_OK;
    }
    if (pfSysCpuCallIecFuncWithParams == nullptr) return ERR_NOT_SUPPORTED;
    PF_IEC_FUNCTION f = reinterpret_cast<PF_IEC_FUNCTION>(c.code);
    if (c.instance == 0) return pfSysCpuCallIecFuncWithParams(f, p, sizeof(*p));
    IecInstanceBlock<RpcCallParams> b;
    memset(&b, 0, sizeof(b));
    b.instance = c.instance;
    b.params = *p;
    RTS_RESULT r = pfSysCpuCallIecFuncWithParams(f, &b, sizeof(b));
    *p = b.params;
    return r;
}

void CopyText(char* dst, size_t size, const char* src, size_t len) {
    if (len > size - 1) len = size - 1;
    memcpy(dst, src, len);
    dst[len] = '\0';
}

// ---- The "call" request

char s_proc[BRISA_MAX_REQUEST_LEN + 1];
char s_echo[BRISA_REPLY_CAPACITY / 2];

int TokenLength(const JsonToken& t) { return (t.start >= 0 && t.end >= t.start) ? t.end - t.start : 0; }

// Index behind the value at v and everything inside it.
int After(const JsonToken* tokens, int count, int v) {
    int a = v + 1;
    if (tokens[v].type == JSMN_OBJECT || tokens[v].type == JSMN_ARRAY) {
        while (a < count && tokens[a].start < tokens[v].end) a++;
    }
    return a;
}

// Member count of the object at index o.
RTS_UI16 Members(const JsonToken* tokens, int count, int o) {
    RTS_UI32 n = 0;
    for (int a = o + 1; a + 1 < count && tokens[a].start < tokens[o].end && n < 0xFFFF; a = After(tokens, count, a + 1))
        n++;
    return static_cast<RTS_UI16>(n);
}

// Decoded texts of a pair (requests are served one at a time).
char s_pairText[BRISA_MAX_REQUEST_LEN + 1];

// A text of the request as a STRING(80) of a pair; false when it stands for no text.
bool PairText(const char* text, const JsonToken& t, bool decode, char* out, int size) {
    int len = TokenLength(t);
    const char* p = text + t.start;
    if (decode) {
        len = JsonDecodeString(p, len, s_pairText, sizeof(s_pairText));
        p = s_pairText;
    }
    return len >= 0 && PlcStringFromUtf8(p, len, out, size, nullptr) >= 0;
}

// The pairs of "parameter" (at most n) into pairs: the key's text and the value, in the PLC
// program's code page and cut at 80 characters. A callable (json set) gets the value as JSON text,
// a string with its quotes; a service a string's text. A nested value is passed as its text and
// stepped over whole. -1 for a key or string that stands for no text.
int FillPairs(const char* text, const JsonToken* tokens, int count, int o, RpcNameValue* pairs, RTS_UI16 n,
              bool json) {
    RTS_UI16 made = 0;
    for (int a = o + 1; made < n && a + 1 < count && tokens[a].start < tokens[o].end; a = After(tokens, count, a + 1)) {
        const JsonToken& k = tokens[a];
        JsonToken v = tokens[a + 1];
        RpcNameValue& pair = pairs[made++];
        memset(&pair, 0, sizeof(pair));
        bool string = v.type == JSMN_STRING;
        if (string && json) {
            v.start -= 1;
            v.end += 1;
        }
        if (!PairText(text, k, k.type == JSMN_STRING, pair.name, sizeof(pair.name)) ||
            !PairText(text, v, string && !json, pair.value, sizeof(pair.value)))
            return -1;
    }
    return made;
}

// `"proc":"<proc as sent>",`
const char* ProcEcho(const char* text, const JsonToken* tokens, int procIndex) {
    ReplyBuilder e(s_echo, sizeof(s_echo));
    e.EchoKey("proc", text, &tokens[procIndex], ECHO_AS_STRING);
    if (!e.ok) s_echo[0] = '\0';
    return s_echo;
}

void* AllocPairs(RTS_UI32 n, RTS_RESULT* r) {
    *r = ERR_NOMEMORY;
    if (n == 0 || pfSysMemAllocData == nullptr) return nullptr;
    return pfSysMemAllocData(CMPBRISA_TAG, n * static_cast<RTS_UI32>(sizeof(RpcNameValue)), r);
}

void FreePairs(void* p, const char* trace) {
    if (p == nullptr) return;
    BrisaLog(LOG_MEMORY_TRACE, trace, p);
    if (pfSysMemFreeData != nullptr) pfSysMemFreeData(CMPBRISA_TAG, p);
}

// A value the PLC program wrote: its JSON text as it stands, or, when it is no JSON, as a string.
void ValueText(ReplyBuilder& b, const RpcNameValue& v) {
    char utf8[3 * sizeof(v.value) + 1];
    int n = PlcStringToUtf8(v.value, sizeof(v.value), utf8, sizeof(utf8));
    if (n > 0 && IsStrictJson(utf8, n)) {
        b.Fmt("%s", utf8);
    } else {
        b.Fmt("\"");
        b.Escaped(utf8);
        b.Fmt("\"");
    }
}

// Of the values a callable or service reported, the ones its reply carries: at most room. A
// count above the room is the callee's fault; the values beyond it do not exist, and the log says so.
RTS_UI32 KeptValues(const char* request, const char* name, RTS_UI32 reported, RTS_UI32 room) {
    if (reported <= room) return reported;
    BrisaLog(LOG_WARNING, "%s. '%s' reported %lu values, room for %lu: the others are left out.", request, name,
             static_cast<unsigned long>(reported), static_cast<unsigned long>(room));
    return room;
}

// The reply of a call that ran: result and the n values kept.
int ResultReply(kWS_SOCKET* kws, char* out, int outSize, const char* text, const JsonToken* tokens, int uuidIndex,
                int procIndex, RTS_I32 result, const RpcNameValue* values, RTS_UI32 n) {
    ReplyBuilder b(out, outSize);
    b.Head(text, tokens, uuidIndex, "call");
    b.Fmt("{\"proc\":");
    b.Echo(text, &tokens[procIndex], ECHO_AS_STRING);
    b.Fmt(",\"result\":%ld", static_cast<long>(result));
    if (values == nullptr) n = 0;
    if (n != 0) {
        b.Fmt(",\"values\":{");
        for (RTS_UI32 i = 0; i < n; i++) {
            if (i) b.Fmt(",");
            AppendCallableValue(b, values[i]);
        }
        b.Fmt("}");
    }
    b.Fmt("}}");
    if (!b.ok) {
        // Values that do not fit are refused as a whole.
        const long kb = outSize / 1024;
        BrisaLog(LOG_ERROR, "call. Buffer too small. (%ld KBytes)", kb);
        b = ReplyBuilder(out, outSize);
        b.Head(text, tokens, uuidIndex, "call");
        b.Fmt("{\"proc\":");
        b.Echo(text, &tokens[procIndex], ECHO_AS_STRING);
        b.Fmt(",\"error\":{\"nr\":%d,\"msg\":\"Buffer too small. (%ld KBytes).\"}}}", ERR_BUFFER_TOO_SMALL, kb);
    }
    int len = b.ok ? b.n : -1;
    int w = len >= 0 ? kWS_write(kws, out, len, kWS_WRITE_TEXT) : -1;
    if (w < 0 || w < len) {
        BrisaLog(LOG_ERROR, "call. ERROR %d writing to di socket.", len);
        return ERR_SOCKET_WRITE;
    }
    return ERR_NONE;
}

// The rights check of a client's call: without an Info callable every client may call.
bool Allowed(const char* name, kWS_SOCKET* kws) {
    RTS_UI16 room = 0;
    if (FindInfoCallable(name, &room) != 2) return true;
    RTS_UI16 count = 0;
    return RunInfoCallable(name, kws->userName, kws->isLocal ? 1 : 0, nullptr, 0, &count);
}

}  // namespace

int FindInfoCallable(const char* name, RTS_UI16* room) {
    RpcCall c;
    if (strlen(name) > 80 || !GetCallByName(name, &c)) return 0;
    char infoName[sizeof(RpcCall::name) + 4];
    sprintf_s(infoName, sizeof(infoName), "%sInfo", name);
    RpcCall info;
    if (!GetCallByName(infoName, &info) || info.code == 0) return 1;
    if (room != nullptr) *room = info.numValues;
    return 2;
}

bool RunInfoCallable(const char* name, const char* user, RTS_UI8 isLocal, RpcNameValue* values, RTS_UI16 room,
                     RTS_UI16* count) {
    *count = 0;
    char infoName[sizeof(RpcCall::name) + 4];
    sprintf_s(infoName, sizeof(infoName), "%sInfo", name);
    RpcCall info;
    if (strlen(name) > 80 || !GetCallByName(infoName, &info) || info.code == 0) return false;
    RpcCallParams p;
    memset(&p, 0, sizeof(p));
    PlcStringFromUtf8(user, static_cast<int>(strlen(user)), p.user, sizeof(p.user), nullptr);
    p.isLocal = isLocal;
    p.values = room != 0 ? values : nullptr;
    RTS_UI16 n = p.values != nullptr ? room : 0;
    p.numValues = &n;
    // It allows with result 0 only: a failed call or an untouched result refuses.
    p.result = kRefused;
    bool allowed = Invoke(info, &p) == ERR_OK && p.result == 0;
    // Only "getinfo" asks for the pairs; the rights check of "call" wants the result alone.
    *count = p.values != nullptr ? static_cast<RTS_UI16>(KeptValues("getinfo", infoName, n, room)) : 0;
    return allowed;
}

void AppendCallableValue(ReplyBuilder& b, const RpcNameValue& v) {
    b.Fmt("\"");
    AppendPlcText(b, v.name, sizeof(v.name));
    b.Fmt("\":");
    ValueText(b, v);
}

void ClearCallables() {
    for (RpcCall* c = NextCall(nullptr); c != nullptr; c = NextCall(c)) {
        WithRecord(c, [](RpcCall* r) {
            r->instance = 0;
            r->code = 0;
        });
    }
}

int Call(BRISA_HANDLER_ARGS) {
    int index[3];
    int checked = CheckCommand(BRISA_HANDLER_PASS, CHECKS_CALL, index);
    if (checked != ERR_NONE) return checked;
    int procIndex = index[0], parIndex = index[2];
    const JsonToken& proc = tokens[procIndex];
    CopyText(s_proc, sizeof(s_proc), text + proc.start, static_cast<size_t>(TokenLength(proc)));
    CopyText(gLastReqPar, sizeof(gLastReqPar), s_proc, strlen(s_proc));
    char* period = strchr(s_proc, '.');
    RpcCall callable;
    bool registered = GetCallByName(s_proc, &callable);
    const char* owner = ParamOwner(kws->loginContext, kws->userName);
    RTS_UI8 isLocal = kws->isLocal ? 1 : 0;
    RTS_UI16 serviceCount = 0xFFFF;
    RTS_RESULT query = ERR_NO_OBJECT;
    const char* service = nullptr;
    if (period != nullptr && pfParameterServerCall != nullptr) {
        *period = '\0';
        service = period + 1;
        query = pfParameterServerCall(owner, isLocal, s_proc, service, 0, nullptr, &serviceCount, nullptr);
        if (query == ERR_PARAMETER) {
            *period = '.';
            BrisaLog(LOG_ERROR, "call. Invalid parameters for '%s'.", s_proc);
            return ErrorReply(kws, out, outSize, text, tokens, uuidIndex, "call", ProcEcho(text, tokens, procIndex),
                              ERR_INVALID_PARAMETERS, "Invalid parameter(s).", nullptr);
        }
        if (query == ERR_NO_ACCESS_RIGHTS) {
            *period = '.';
            BrisaLog(LOG_ERROR, "call. No right to call '%s'.", s_proc);
            return ErrorReply(kws, out, outSize, text, tokens, uuidIndex, "call", ProcEcho(text, tokens, procIndex),
                              ERR_NO_CALL_RIGHT, "No right to call it.", nullptr);
        }
    }
    bool toService = !registered && service != nullptr && query == ERR_OK;
    // A registered name with a period runs only when the service query let it.
    bool found = toService || (registered && (service == nullptr || query == ERR_OK));
    if (period != nullptr) *period = '.';
    if (!found) {
        BrisaLog(LOG_ERROR, "call. '%s' not found.", s_proc);
        return ErrorReply(kws, out, outSize, text, tokens, uuidIndex, "call", ProcEcho(text, tokens, procIndex),
                          ERR_CALL_NOT_FOUND, "Call not found.", nullptr);
    }
    if (!toService && callable.code == 0) {
        BrisaLog(LOG_ERROR, "call. No callback registered for '%s'.", s_proc);
        return ErrorReply(kws, out, outSize, text, tokens, uuidIndex, "call",
                          EchoMembers(s_echo, sizeof(s_echo), text, tokens, commandIndex), ERR_NO_CALLBACK,
                          "No callback registered.", nullptr);
    }
    if (!toService && !Allowed(s_proc, kws)) {
        BrisaLog(LOG_ERROR, "call. No right to call '%s' for thhe user '%s'.", s_proc, kws->userName);
        ReplyBuilder b(out, outSize);
        b.Head(text, tokens, uuidIndex, "call");
        b.Fmt("{\"proc\":");
        b.Echo(text, &tokens[procIndex], ECHO_AS_STRING);
        b.Fmt(",\"error\":{\"nr\":%d,\"msg\":\"No right to call it for the user '", ERR_NO_CALL_RIGHT);
        b.Escaped(kws->userName);
        b.Fmt("'.\"}}}");
        return b.Send(kws, ERR_NO_CALL_RIGHT);
    }
    RTS_UI16 numParams = parIndex >= 0 ? Members(tokens, count, parIndex) : 0;
    RTS_RESULT r = ERR_OK;
    RpcNameValue* params = nullptr;
    if (numParams != 0) {
        RTS_UI32 bytes = static_cast<RTS_UI32>(numParams) * sizeof(RpcNameValue);
        params = static_cast<RpcNameValue*>(AllocPairs(numParams, &r));
        if (params == nullptr) {
            BrisaLog(LOG_ERROR, "call. Could not allocate %ld bytes memory for the rpc call '%s' parameters.",
                     static_cast<long>(bytes), s_proc);
            char msg[96];
            sprintf_s(msg, sizeof(msg), "Could not allocate %ld bytes memory the call parameters.",
                      static_cast<long>(bytes));
            return ErrorReply(kws, out, outSize, text, tokens, uuidIndex, "call",
                              EchoMembers(s_echo, sizeof(s_echo), text, tokens, commandIndex), ERR_NO_MEMORY, msg,
                              nullptr);
        }
        BrisaLog(LOG_MEMORY_TRACE, "DP_Mem43: Allocated %ld for %p.", static_cast<long>(bytes),
                 static_cast<void*>(params));
        int made = FillPairs(text, tokens, count, parIndex, params, numParams, !toService);
        if (made < 0) {
            FreePairs(params, "DP_Mem_81: to deallocate %p.");
            BrisaLog(LOG_ERROR, "call. Invalid parameters for '%s'.", s_proc);
            return ErrorReply(kws, out, outSize, text, tokens, uuidIndex, "call", ProcEcho(text, tokens, procIndex),
                              ERR_INVALID_PARAMETERS, "Invalid parameter(s).", nullptr);
        }
        numParams = static_cast<RTS_UI16>(made);
    }
    RTS_UI32 room = toService ? (serviceCount == 0xFFFF ? 0 : serviceCount) : callable.numValues;
    RpcNameValue* values = nullptr;
    if (room != 0) {
        RTS_UI32 bytes = room * static_cast<RTS_UI32>(sizeof(RpcNameValue));
        values = static_cast<RpcNameValue*>(AllocPairs(room, &r));
        if (values == nullptr) {
            BrisaLog(LOG_ERROR,
                     toService ? "call. Could not allocate %ld bytes memory for the call '%s' values."
                               : "call. Could not allocate %ld bytes memory for the rpc call '%s' values.",
                     static_cast<long>(bytes), s_proc);
            FreePairs(params, "DP_Mem_81: to deallocate %p.");
            char msg[96];
            sprintf_s(msg, sizeof(msg), "Could not allocate %ld bytes memory the call values.",
                      static_cast<long>(bytes));
            return ErrorReply(kws, out, outSize, text, tokens, uuidIndex, "call",
                              EchoMembers(s_echo, sizeof(s_echo), text, tokens, commandIndex), ERR_NO_MEMORY, msg,
                              nullptr);
        }
        memset(values, 0, bytes);
        BrisaLog(LOG_MEMORY_TRACE, "DP_Mem44: Allocated %ld for %p.", static_cast<long>(bytes),
                 static_cast<void*>(values));
    }
    RTS_I32 result = 0;
    RTS_UI32 returned = 0;
    if (toService) {
        RTS_UI16 n = static_cast<RTS_UI16>(room);
        *period = '\0';
        result = pfParameterServerCall(owner, isLocal, s_proc, period + 1, numParams, params, &n, values);
        *period = '.';
        returned = (n == 0xFFFF) ? 0 : n;
    } else {
        RpcCallParams p;
        memset(&p, 0, sizeof(p));
        PlcStringFromUtf8(kws->userName, static_cast<int>(strlen(kws->userName)), p.user, sizeof(p.user), nullptr);
        p.isLocal = isLocal;
        p.numParams = numParams;
        p.params = numParams ? params : nullptr;
        p.values = values;
        RTS_UI16 n = static_cast<RTS_UI16>(room);
        p.numValues = &n;
        p.result = 0;
        RTS_RESULT called = Invoke(callable, &p);
        // A call the runtime refused did not run: its failure is the result, without values.
        result = called == ERR_OK ? p.result : called;
        returned = called == ERR_OK ? n : 0;
    }
    returned = KeptValues("call", s_proc, returned, room);
    int nr = ResultReply(kws, out, outSize, text, tokens, uuidIndex, procIndex, result, values, returned);
    FreePairs(values, "DP_Mem_82: to deallocate %p.");
    FreePairs(params, "DP_Mem_83: to deallocate %p.");
    return nr;
}

extern "C" {

void fc_registerrp(fc_registerrp_struct* p) {
    if (p != nullptr) RegisterCall(p);
}

void registerrpfun(fc_registerrp_struct* p) {
    if (p != nullptr) RegisterCall(p);
}

void call(call_struct* p) {
    if (p == nullptr) return;
    char name[81];
    CopyText(name, sizeof(name), p->name, strnlen(p->name, 80));
    RpcCall c;
    if (!GetCallByName(name, &c) || c.code == 0) {
        p->result = ERR_NO_OBJECT;
        return;
    }
    // Pairs announced without their array, or values without their count: nothing is called.
    if ((p->numParams != 0 && p->params == nullptr) || (p->values != nullptr && p->numValues == nullptr)) {
        p->result = kNoArray;
        return;
    }
    if (p->numValues != nullptr && p->values == nullptr) {
        *p->numValues = c.numValues;
        p->result = ERR_OK;
        return;
    }
    RpcCallParams b;
    memset(&b, 0, sizeof(b));
    CopyText(b.user, sizeof(b.user), "Administrator", 13);
    b.isLocal = 1;
    b.numParams = p->numParams;
    b.params = p->numParams ? p->params : nullptr;
    b.values = p->values;
    RTS_UI16 none = 0;
    b.numValues = p->numValues != nullptr ? p->numValues : &none;
    b.result = 0;
    RTS_RESULT r = Invoke(c, &b);
    p->result = static_cast<RTS_UI32>(r == ERR_OK ? b.result : r);
}

}  // extern "C"
