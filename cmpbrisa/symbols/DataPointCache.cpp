// Symbol paths: the split at ':', the expansion of $name$ references and the data-point cache.
#include <cstring>
#include <strings.h>

#include "SymbolsLocal.h"

// Expansions of an expanded name that again holds a '$' (a STRING value with one).
#define EVAL_MAX_DEPTH 4

// These three arrays form one table: the same index in each belongs to the same data point. Used
// slots lie together at the front and the first empty name ends them. The extra last entry is
// scratch space for a name being resolved, and its own name stays empty.
char sArrayOfDPNames[DP_CACHE_SLOTS + 1][DP_NAME_SIZE];
VarInfo sArrayOfDPInfos[DP_CACHE_SLOTS + 1];
RTS_IEC_HANDLE sArrayOfFPHandles[DP_CACHE_SLOTS + 1];

namespace {

int StrICmp(const char* a, const char* b) {
    return pfCMUtlStrICmp ? pfCMUtlStrICmp(a, b) : strcasecmp(a, b);
}

// Appends n characters; false when they and the terminator do not fit.
bool Append(char* dst, int dstSize, int& pos, const char* text, size_t n) {
    // The sum includes the terminator: with dstSize 8 and pos 5, two characters fit and three do
    // not. A refused piece leaves dst and pos as they were.
    if ((size_t)pos + n + 1 > (size_t)dstSize)
        return false;
    memcpy(dst + pos, text, n);
    pos += (int)n;
    dst[pos] = 0;
    return true;
}

int TooLong(const char* src) {
    SYM_LOG(LOG_ERROR, "Invalid symbol path. The expanded path is too long (%s).", src);
    return ERR_EVALPATH_TOO_LONG;
}

// Appends the decimal text of an integer value, used for instance as an array index inside a path.
// Other classes, such as REAL or BOOL, end with ERR_EVALPATH_NO_TEXT.
int ReadInteger(const char* ref, RTS_I32 slot, RTS_I16 cls, char* dst, int dstSize, int& pos, const char* src) {
    RTS_UI32 width = 0;
    switch (cls) {
        case TYPE3_BYTE: case TYPE3_SINT: case TYPE3_USINT: width = 1; break;
        case TYPE3_WORD: case TYPE3_INT: case TYPE3_UINT: width = 2; break;
        case TYPE3_DWORD: case TYPE3_DINT: case TYPE3_UDINT: width = 4; break;
        default:
            SYM_LOG(LOG_ERROR, "Only integer types are supportted. (%s, requested type: %d)", ref, (int)cls);
            return ERR_EVALPATH_NO_TEXT;
    }
    unsigned char v[4] = {0, 0, 0, 0};
    RTS_RESULT r = ERR_OK;
    RTS_UI32 got = pfIecVarAccGetValue3(s_hInterface, sArrayOfFPHandles[slot], &sArrayOfDPInfos[slot], v, width, &r);
    // A read that reports success but delivers another number of bytes is turned into an error, so
    // a partly filled v is not printed.
    if (r == ERR_OK && got != width)
        r = ERR_FAILED;
    if (r != ERR_OK) {
        SYM_LOG(LOG_ERROR, "Could not get the value of '%s'. (%ld)", ref, (long)r);
        return r;
    }
    int n = -1;
    RTS_UI16 w;
    RTS_UI32 d;
    // Both copies are valid for a 1-byte value too, because v has four zeroed bytes.
    memcpy(&w, v, 2);
    memcpy(&d, v, 4);
    switch (cls) {
        case TYPE3_BYTE: case TYPE3_USINT: n = SymPrintf(dst + pos, dstSize - pos, "%d", (int)v[0]); break;
        case TYPE3_SINT: n = SymPrintf(dst + pos, dstSize - pos, "%d", (int)(RTS_I8)v[0]); break;
        case TYPE3_WORD: case TYPE3_UINT: n = SymPrintf(dst + pos, dstSize - pos, "%d", (int)w); break;
        case TYPE3_INT: n = SymPrintf(dst + pos, dstSize - pos, "%d", (int)(RTS_I16)w); break;
        case TYPE3_DINT: n = SymPrintf(dst + pos, dstSize - pos, "%ld", (long)(RTS_I32)d); break;
        default: n = SymPrintf(dst + pos, dstSize - pos, "%lu", (unsigned long)d); break;
    }
    if (n < 0) {
        dst[pos] = 0;
        return TooLong(src);
    }
    pos += n;
    return ERR_OK;
}

// Reads the value straight into dst behind the text collected so far. The read can overwrite the
// terminator at dst[pos], so the failure paths put it back and the earlier text stays intact.
int ReadString(const char* ref, RTS_I32 slot, char* dst, int dstSize, int& pos, const char* src) {
    RTS_UI32 room = (RTS_UI32)(dstSize - pos);
    RTS_RESULT r = ERR_OK;
    RTS_UI32 got = pfIecVarAccGetValue3(s_hInterface, sArrayOfFPHandles[slot], &sArrayOfDPInfos[slot], dst + pos,
                                        room, &r);
    if (r != ERR_OK) {
        dst[pos] = 0;
        SYM_LOG(LOG_ERROR, "Could not get the value of '%s'. (%ld)", ref, (long)r);
        return r;
    }
    if (got > room)
        got = room;
    // The value may fill its bytes without a zero, hence the bounded search. With dstSize 16 and
    // pos 10 the room is 6: five characters fit, while six non-zero bytes leave no place for the
    // terminator and are refused.
    size_t len = strnlen(dst + pos, got);
    if (len == room) {
        dst[pos] = 0;
        return TooLong(src);
    }
    pos += (int)len;
    dst[pos] = 0;
    return ERR_OK;
}

// Appends the value text of one reference.
int AppendReference(const char* ref, char* dst, int dstSize, int& pos, const char* src) {
    RTS_I32 slot = -1;
    int r = GetDPNodeIndex(ref, &slot);
    if (r != ERR_OK || slot < 0) {
        SYM_LOG(LOG_ERROR, "Symbol '%s' not found.(%d)", ref, r);
        return r != ERR_OK ? r : ERR_NO_OBJECT;
    }
    RTS_RESULT res = ERR_OK;
    // Asked for every reference, even when its handle comes from the cache, because a cached slot
    // records no permission.
    if (!SymCanRead(sArrayOfFPHandles[slot], &res)) {
        SYM_LOG(LOG_ERROR, "No right to read the symbol value of '%s'. (%ld)", ref, (long)res);
        return res != ERR_OK ? res : ERR_EVALPATH_NO_READ_RIGHT;
    }
    RTS_IEC_HANDLE hType = pfIecVarAccGetTypeNode3(s_hInterface, sArrayOfFPHandles[slot], &sArrayOfDPInfos[slot], &res);
    if (res != ERR_OK || hType == IECVARACC_INVALID) {
        SYM_LOG(LOG_ERROR, "Could not get the type description for '%s'. (%ld)", ref, (long)res);
        return res != ERR_OK ? res : ERR_EVALPATH_NO_TYPE;
    }
    TypeDesc desc;
    memset(&desc, 0, sizeof(desc));
    res = pfIecVarAccGetTypeDesc(s_hInterface, hType, &desc);
    if (res != ERR_OK) {
        SYM_LOG(LOG_ERROR, "Could not get the type description for '%s'. (%ld)", ref, (long)res);
        return res;
    }
    if (desc.typeClass == TYPE3_STRING)
        return ReadString(ref, slot, dst, dstSize, pos, src);
    return ReadInteger(ref, slot, desc.typeClass, dst, dstSize, pos, src);
}

bool HaveIecAccess() {
    return pfIecVarAccGetNode3 && pfIecVarAccGetAccessRights && pfIecVarAccGetTypeNode3 && pfIecVarAccGetTypeDesc &&
           pfIecVarAccGetValue3;
}

}  // namespace

// Makes one pass over src, copying literal text and replacing $name$ by the value of name. With i
// = 3, A.arr[$i$].v grows from A.arr[ to A.arr[3 and then A.arr[3].v. Inserted values are not
// scanned again here; ExpandName does that. After an error dst may hold part of the text.
int EvalPath(const char* src, char* dst, int dstSize) {
    if (!src || !dst || dstSize <= 0)
        return ERR_PARAMETER;
    const char* open = strchr(src, '$');
    if (!open)
        return ERR_PARAMETER;
    dst[0] = 0;
    int pos = 0;
    if (!Append(dst, dstSize, pos, src, (size_t)(open - src)))
        return TooLong(src);
    if (!HaveIecAccess())
        return ERR_NOT_SUPPORTED;
    while (open) {
        const char* close = strchr(open + 1, '$');
        if (!close) {
            SYM_LOG(LOG_ERROR, "Invalid symbol path. A $ character is missing (%s).", src);
            return ERR_EVALPATH_DOLLAR;
        }
        char ref[DP_NAME_SIZE];
        size_t refLen = (size_t)(close - open - 1);
        // The name must fit with its terminator. It cannot contain a '$', so the lookup in
        // AppendReference does not start another expansion.
        if (refLen >= sizeof(ref)) {
            SYM_LOG(LOG_ERROR, "Symbol '%.*s' not found.(%d)", (int)refLen, open + 1, ERR_EVALPATH_TOO_LONG);
            return ERR_EVALPATH_TOO_LONG;
        }
        memcpy(ref, open + 1, refLen);
        ref[refLen] = 0;
        int r = AppendReference(ref, dst, dstSize, pos, src);
        if (r != ERR_OK)
            return r;
        if (close[1] == 0)
            return ERR_OK;
        open = strchr(close + 1, '$');
        const char* litEnd = open ? open : close + 1 + strlen(close + 1);
        if (!Append(dst, dstSize, pos, close + 1, (size_t)(litEnd - close - 1)))
            return TooLong(src);
    }
    return ERR_OK;
}

// Expands name until no '$' is left; refuses a chain that comes back to a text it had.
static int ExpandName(const char* name, char (*bufs)[DP_NAME_SIZE], const char** pResult) {
    const char* cur = name;
    for (int depth = 0; depth < EVAL_MAX_DEPTH; depth++) {
        int r = EvalPath(cur, bufs[depth], DP_NAME_SIZE);
        if (r != ERR_OK)
            return r;
        cur = bufs[depth];
        if (!strchr(cur, '$')) {
            *pResult = cur;
            return ERR_OK;
        }
        // If s holds the text $s$, expanding $s$ gives the same text again and the loop stops
        // after one round. A chain that keeps changing ends after EVAL_MAX_DEPTH rounds with the
        // same error.
        bool seen = strcmp(cur, name) == 0;
        for (int k = 0; k < depth && !seen; k++)
            seen = strcmp(cur, bufs[k]) == 0;
        if (seen)
            break;
    }
    SYM_LOG(LOG_ERROR, "Invalid symbol path. Recursive reference (%s).", name);
    return ERR_EVALPATH_RECURSIVE;
}

// Returns the slot of a name, resolving and caching it on a miss. References are expanded first,
// and the second call gets a text without '$', so the recursion ends.
int GetDPNodeIndex(const char* name, RTS_I32* pSlot) {
    if (!name)
        return ERR_NULL_ARGUMENT;
    if (strchr(name, '$')) {
        char bufs[EVAL_MAX_DEPTH][DP_NAME_SIZE];
        const char* expanded = nullptr;
        int r = ExpandName(name, bufs, &expanded);
        if (r != ERR_OK) {
            if (pSlot)
                *pSlot = -1;
            return r;
        }
        return GetDPNodeIndex(expanded, pSlot);
    }
    RTS_I32 s = 0;
    for (; s < DP_CACHE_SLOTS && sArrayOfDPNames[s][0]; s++) {
        if (StrICmp(sArrayOfDPNames[s], name) == 0) {
            if (pSlot)
                *pSlot = s;
            return ERR_OK;
        }
    }
    size_t len = strlen(name);
    // With the table full, the new name replaces slot 0. A slot number kept from an earlier call
    // may then stand for another data point.
    if (s == DP_CACHE_SLOTS)
        s = 0;
    // Resolved in the scratch slot first: only names that resolve take a cache slot.
    const RTS_I32 scratch = DP_CACHE_SLOTS;
    SYM_LOG(LOG_MEMORY_TRACE, "VarInfo: Init3 %p.", (void*)&sArrayOfDPInfos[scratch]);
    memset(&sArrayOfDPInfos[scratch], 0, sizeof(VarInfo));
    RTS_RESULT res = ERR_NOT_SUPPORTED;
    RTS_IEC_HANDLE h = IECVARACC_INVALID;
    if (pfIecVarAccGetNode3) {
        res = ERR_OK;
        h = pfIecVarAccGetNode3(name, &s_hInterface, &sArrayOfDPInfos[scratch], &res);
    }
    sArrayOfFPHandles[scratch] = h;
    // A name too long for the cache can still resolve; its caller gets the scratch slot, whose
    // contents last until the next name missing from the cache is looked up.
    if (res != ERR_OK || h == IECVARACC_INVALID || len >= DP_NAME_SIZE) {
        if (pSlot)
            *pSlot = res == ERR_OK ? scratch : -1;
        return res;
    }
    // Name, handle and VarInfo of a slot change together.
    sArrayOfDPInfos[s] = sArrayOfDPInfos[scratch];
    sArrayOfFPHandles[s] = h;
    memcpy(sArrayOfDPNames[s], name, len + 1);
    if (pSlot)
        *pSlot = s;
    return res;
}

// Forgets all handles so that names are resolved anew. The names are cleared last, because the
// loop uses them to find the occupied slots.
void ResetDataPointCache(void) {
    for (int s = 0; s < DP_CACHE_SLOTS && sArrayOfDPNames[s][0]; s++)
        sArrayOfFPHandles[s] = IECVARACC_INVALID;
    sArrayOfFPHandles[DP_CACHE_SLOTS] = IECVARACC_INVALID;
    memset(sArrayOfDPNames, 0, sizeof(sArrayOfDPNames));
}

// The results point into text, which needs no terminator but must outlive them. DP:Main.x with
// length 9 gives prefixLen 2 and the 6-character name Main.x; a second colon would stay in the
// name.
void SplitPath(const char* text, int len, PathSplit* p) {
    const char* colon = static_cast<const char*>(memchr(text, ':', (size_t)len));
    p->prefix = text;
    p->prefixLen = 0;
    if (!colon) {
        p->isIec = true;
        p->name = text;
        p->nameLen = len;
        return;
    }
    p->prefixLen = (int)(colon - text);
    p->name = colon + 1;
    p->nameLen = len - p->prefixLen - 1;
    // The length test comes first and keeps the index within kDP. Letter case is ignored, and an
    // empty prefix, as in :x, passes because there is nothing to compare.
    bool dp = p->prefixLen <= 2;
    static const char kDP[] = "dp";
    for (int i = 0; i < p->prefixLen && dp; i++) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
        dp = c == kDP[i];
    }
    p->isIec = dp;
}
