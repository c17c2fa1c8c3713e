// The "browse" request: the IEC symbol tree level by level, array elements, structure members,
// and the ParameterServer's namespaces and parameters.
#include <cstring>
#include <strings.h>

#include "Brisa.h"
#include "ParamService.h"
#include "SymbolsLocal.h"

namespace {

// Answers a browse request with one level of a tree, written entry by entry straight into the
// reply buffer. Browse3SSymbols decodes the path into this shared buffer and opens the reply; List
// picks the source by the form of the path, and the List functions append entries ending in a
// comma, each confirmed by EndEntry. Errors travel in rq.nr, except those already answered, which
// come back as a number of 0 or more. At the end the last comma becomes the closing bracket. The
// path stays valid until the next browse request overwrites it.
char s_path[JSMN_MAX_TEXT + 1];

// Result of a listing that found nothing to list (an empty list is sent).
const int kNothing = ERR_LOGIN_REQUIRED;
// Room kept behind every entry for the closing "]}}".
const int kCloseRoom = 3;
// Index text of an element: three dimensions of 32-bit bounds.
const int kIndexSize = 40;

// State of a single browse request, handed through all listing functions. The caller has to set
// entries and nr, as the constructor sets up just the reply builder.
struct BrowseRequest : Request {
    const char* echoM;
    const char* path;  // terminated copy of the path
    int pathLen;
    ReplyBuilder b;
    int entries;
    int nr;  // error of the listing, 0 none, 16 nothing to list
    BrowseRequest(char* o, int c) : b(o, c) {}
};

int Error(BrowseRequest& rq, const char* echo, int nr, const char* msg) {
    return rq.Fail(echo, nr, msg);
}

// The path from offset from to offset to, escaped.
void PathText(BrowseRequest& rq, int from, int to) {
    // The text is cut in place with a temporary terminator instead of being copied; the saved
    // character must go back, since later entries use the same path.
    char keep = s_path[to];
    s_path[to] = 0;
    rq.b.Escaped(s_path + from);
    s_path[to] = keep;
}

void Text(BrowseRequest& rq, const char* s) {
    rq.b.Escaped(s ? s : "");
}

// An entry is started at mark; keeps it when it fit, else takes it back and stops the listing (25).
bool EndEntry(BrowseRequest& rq, int mark) {
    // The entry counts if nothing overflowed and the closing characters still fit behind it.
    if (rq.b.ok && rq.b.cap - rq.b.n >= kCloseRoom) {
        rq.entries++;
        return true;
    }
    rq.b.n = mark;
    // Clears the overflow together with the rollback, leaving the buffer as it was before the
    // entry. Because nr is now set, the client gets an error reply and not a shortened list.
    rq.b.ok = true;
    rq.nr = ERR_BUFFER_TOO_SMALL;
    return false;
}

// The text must end with a comma like any other entry, because the end of Browse3SSymbols
// overwrites the last byte. Two roots in one text count as one entry, which is enough since
// entries is just compared with 0.
bool FixedEntry(BrowseRequest& rq, const char* entry) {
    int mark = rq.b.n;
    rq.b.Fmt("%s", entry);
    return EndEntry(rq, mark);
}

// Declared name of a type, else the name of the class.
const char* TypeName(RTS_IEC_HANDLE hType, RTS_I32 cls) {
    if (hType != IECVARACC_INVALID) {
        RTS_RESULT r = ERR_OK;
        const char* name = pfIecVarAccGetTypeName(s_hInterface, hType, &r);
        if (r == ERR_OK && name && name[0])
            return name;
    }
    return GetNodeType3AsText((RTS_UI32)cls);
}

// These are the types that ListIec can expand although they have no child nodes. Their entries
// carry an empty children array, which tells the client that it can browse further.
bool HasChildren(RTS_I32 cls) {
    return cls == TYPE3_ARRAY || cls == TYPE3_USERDEF;
}

// ---------------------------------------------------------------- IEC

void ListChildren(BrowseRequest& rq, RTS_IEC_HANDLE h) {
    while (h != IECVARACC_INVALID) {
        RTS_RESULT r = ERR_OK;
        const char* name = pfIecVarAccGetNodeName(s_hInterface, h, &r);
        if (r != ERR_OK) {
            rq.nr = r;
            return;
        }
        char full[DP_NAME_SIZE];
        RTS_I32 len = pfIecVarAccGetNodeFullPath(s_hInterface, h, full, sizeof(full), &r);
        if (r != ERR_OK) {
            rq.nr = r;
            return;
        }
        // The terminator goes behind the reported length, held within the buffer: a length of 0 or
        // less gives an empty path, one of DP_NAME_SIZE or more ends at the last byte.
        full[len > 0 ? (len < DP_NAME_SIZE ? len : DP_NAME_SIZE - 1) : 0] = 0;
        RTS_UI16 nodeType = pfIecVarAccGetNodeType(s_hInterface, h, &r);
        RTS_I32 cls = 0;
        const char* typeName = "";
        if (r == ERR_OK && nodeType == IECVARACC_NODE_VARIABLE) {
            RTS_RESULT rt = ERR_OK;
            RTS_IEC_HANDLE hType = pfIecVarAccGetTypeNode(s_hInterface, h, &rt);
            // Without a type node the entry is still listed; TypeName then falls back to the name
            // of the class.
            if (rt != ERR_OK)
                hType = IECVARACC_INVALID;
            RTS_RESULT rc = ERR_OK;
            cls = ResolvedTypeClass(s_hInterface, hType, pfIecVarAccGetTypeClass(s_hInterface, h, &rc));
            typeName = TypeName(hType, cls);
        } else if (r != ERR_OK) {
            // A node whose type cannot be read stays in the list with nodeClass 0 and an empty
            // typeClass.
            nodeType = 0;
        }
        int nodeClass = nodeType == IECVARACC_NODE_VARIABLE ? 2 : nodeType == IECVARACC_NODE_FOLDER ? 1 : 0;
        int mark = rq.b.n;
        rq.b.Fmt("{\"name\":\"");
        Text(rq, name);
        rq.b.Fmt("\",\"fullpath\":\"");
        Text(rq, full);
        rq.b.Fmt("\",\"nodeClass\":%d,\"typeClass\":\"", nodeClass);
        Text(rq, typeName);
        rq.b.Fmt("\"%s},", nodeType == IECVARACC_NODE_FOLDER || HasChildren(cls) ? ",\"children\":[]" : "");
        if (!EndEntry(rq, mark))
            return;
        h = pfIecVarAccBrowseGetNext(s_hInterface, h, &r);
    }
}

// Array elements are not nodes of the symbol tree, so their entries are generated from the bounds
// in the type description.
void ListArray(BrowseRequest& rq, RTS_IEC_HANDLE node) {
    RTS_RESULT r = ERR_OK;
    RTS_IEC_HANDLE hType = pfIecVarAccGetTypeNode(s_hInterface, node, &r);
    if (r != ERR_OK) {
        rq.nr = r;
        return;
    }
    if (hType == IECVARACC_INVALID)
        return;
    TypeDesc d;
    memset(&d, 0, sizeof(d));
    r = pfIecVarAccGetTypeDesc(s_hInterface, hType, &d);
    if (r != ERR_OK) {
        rq.nr = r;
        return;
    }
    if (d.typeClass != TYPE3_ARRAY)
        return;
    // Bounds are read only for the dimensions the description has.
    const int nDims = d._union._array.nDims;
    bool valid = nDims >= 1 && nDims <= 3;
    // Unused dimensions keep the bounds 0..0, so their loops below run exactly once and the same
    // three loops serve one to three dimensions.
    RTS_I64 lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    for (int k = 0; valid && k < nDims; k++) {
        lo[k] = d._union._array.bounds[k].lo;
        hi[k] = d._union._array.bounds[k].hi;
        // A lower bound above the upper one makes the whole description invalid; the loop stops
        // there and the request is answered with ERR_TYPE_INFO.
        valid = lo[k] <= hi[k];
    }
    if (!valid) {
        SYM_LOG(LOG_ERROR, "browse. Invalid array description (%d dimensions).", nDims);
        rq.nr = ERR_TYPE_INFO;
        return;
    }
    const char* arrayName = pfIecVarAccGetNodeName(s_hInterface, node, &r);
    if (r != ERR_OK)
        arrayName = nullptr;
    // All elements share one type, so its name and the children marker are worked out once, ahead
    // of the loops.
    TypeDesc e;
    memset(&e, 0, sizeof(e));
    RTS_IEC_HANDLE hElem = d._union._array.elemTypeNode;
    r = pfIecVarAccGetTypeDesc(s_hInterface, hElem, &e);
    if (r != ERR_OK) {
        // Elements without a type cannot be described.
        rq.nr = r;
        return;
    }
    const char* elemName = TypeName(hElem, e.typeClass);
    const char* children = HasChildren(e.typeClass) ? ",\"children\":[]" : "";
    // The last dimension runs fastest: bounds 0..1 and 5..6 give [0,5], [0,6], [1,5], [1,6]. The
    // 64-bit counters can step past an upper bound of 2147483647 without overflow. For a huge
    // array, EndEntry ends the loops once the buffer is full.
    for (RTS_I64 i = lo[0]; i <= hi[0]; i++) {
        for (RTS_I64 j = lo[1]; j <= hi[1]; j++) {
            for (RTS_I64 k = lo[2]; k <= hi[2]; k++) {
                // Holds the text without its closing bracket, which the formats below add. The
                // longest case, three times -2147483648, takes 36 characters and a terminator.
                char index[kIndexSize];
                int n = SymPrintf(index, sizeof(index), "[%ld", (long)i);
                if (nDims > 1)
                    n += SymPrintf(index + n, sizeof(index) - (RTS_UI32)n, ",%ld", (long)j);
                if (nDims > 2)
                    SymPrintf(index + n, sizeof(index) - (RTS_UI32)n, ",%ld", (long)k);
                int mark = rq.b.n;
                rq.b.Fmt("{\"name\":\"");
                Text(rq, arrayName);
                rq.b.Fmt("%s]\",\"fullpath\":\"", index);
                // The full path is the requested path plus the index, so a prefix the client sent
                // is kept: DP:Prg.a becomes DP:Prg.a[1].
                PathText(rq, 0, rq.pathLen);
                rq.b.Fmt("%s]\",\"nodeClass\":2,\"typeClass\":\"", index);
                Text(rq, elemName);
                rq.b.Fmt("\"%s},", children);
                if (!EndEntry(rq, mark))
                    return;
            }
        }
    }
}

// Reads the type description twice: first for the number of members, then with an array of that
// size to receive their handles.
void ListStruct(BrowseRequest& rq, RTS_IEC_HANDLE node, VarInfo* vi) {
    RTS_RESULT r = ERR_OK;
    RTS_IEC_HANDLE hType = pfIecVarAccGetTypeNode3(s_hInterface, node, vi, &r);
    if (r != ERR_OK) {
        rq.nr = r;
        return;
    }
    if (hType == IECVARACC_INVALID)
        return;
    TypeDesc d;
    // Zeroed so that the first call sees no member array.
    memset(&d, 0, sizeof(d));
    r = pfIecVarAccGetTypeDesc(s_hInterface, hType, &d);
    if (r != ERR_OK) {
        rq.nr = r;
        return;
    }
    const RTS_I32 n = d._union._struct._iComponents;
    if (d.typeClass != TYPE3_USERDEF || n < 1)
        return;
    // Keeps the byte count below from wrapping, which would allocate too little for n handles.
    if ((RTS_UI32)n > 0xFFFFFFFFu / sizeof(RTS_IEC_HANDLE)) {
        rq.nr = ERR_NO_MEMORY;
        return;
    }
    RTS_UI32 bytes = (RTS_UI32)n * (RTS_UI32)sizeof(RTS_IEC_HANDLE);
    RTS_RESULT ra = ERR_OK;
    RTS_IEC_HANDLE* list = static_cast<RTS_IEC_HANDLE*>(pfSysMemAllocData("CmpBrisa", bytes, &ra));
    if (!list) {
        SYM_LOG(LOG_ERROR, "browse. Could not allocate %ld bytes for the structure members.", (long)bytes);
        rq.nr = ra != ERR_OK ? ra : ERR_NO_MEMORY;
        return;
    }
    memset(list, 0, bytes);
    d._union._struct._Components = list;
    r = pfIecVarAccGetTypeDesc(s_hInterface, hType, &d);
    // The second call may report another number; the smaller one is used, since the array has room
    // for n handles.
    RTS_I32 count = d._union._struct._iComponents < n ? d._union._struct._iComponents : n;
    if (r != ERR_OK) {
        rq.nr = r;
        // Skips the loop but still reaches the SymFree below, so the array is released on this
        // path as well.
        count = 0;
    }
    RTS_RESULT last = ERR_OK;
    for (RTS_I32 m = 0; m < count; m++) {
        RTS_IEC_HANDLE h = list[m];
        const char* name = pfIecVarAccGetNodeName(s_hInterface, h, &last);
        if (last != ERR_OK || !name || !name[0])
            continue;
        char full[DP_NAME_SIZE];
        pfIecVarAccGetNodeFullPath(s_hInterface, h, full, sizeof(full), &last);
        if (last != ERR_OK)
            continue;
        RTS_I32 cls = pfIecVarAccGetTypeClass(s_hInterface, h, &last);
        RTS_IEC_HANDLE hm = pfIecVarAccGetTypeNode(s_hInterface, h, &last);
        if (last != ERR_OK)
            hm = IECVARACC_INVALID;
        cls = ResolvedTypeClass(s_hInterface, hm, cls);
        const char* typeName = TypeName(hm, cls);
        int mark = rq.b.n;
        rq.b.Fmt("{\"name\":\"");
        Text(rq, name);
        rq.b.Fmt("\",\"fullpath\":\"");
        // As with array elements, the full path extends the requested one: path Prg.s and member x
        // give Prg.s.x.
        PathText(rq, 0, rq.pathLen);
        rq.b.Fmt(".");
        Text(rq, name);
        rq.b.Fmt("\",\"nodeClass\":2,\"typeClass\":\"");
        Text(rq, typeName);
        rq.b.Fmt("\"%s},", HasChildren(cls) ? ",\"children\":[]" : "");
        if (!EndEntry(rq, mark)) {
            last = ERR_OK;
            break;
        }
    }
    SymFree(list);
    if (last != ERR_OK && rq.nr == 0)
        rq.nr = last;
}

// name: the IEC path after its "DP:" (nullptr: the root).
void ListIec(BrowseRequest& rq, const char* name) {
    VarInfo vi;
    memset(&vi, 0, sizeof(vi));
    RTS_RESULT r = ERR_OK;
    RTS_IEC_HANDLE node;
    if (!name) {
        // The root is looked up without a VarInfo, so InitVarInfo and ExitVarInfo are called just
        // for a named node.
        node = pfIecVarAccBrowseGetRoot(s_hInterface, &r);
    } else {
        pfIecVarAccInitVarInfo(&vi);
        node = pfIecVarAccGetNode3(name, &s_hInterface, &vi, &r);
    }
    if (r != ERR_OK || node == IECVARACC_INVALID) {
        // An unknown path is not an error for the client; it gets an empty list.
        rq.nr = kNothing;
    } else {
        RTS_RESULT rd = ERR_OK;
        RTS_IEC_HANDLE child = pfIecVarAccBrowseDown(s_hInterface, node, &rd);
        // ERR_FAILED is taken to mean that the node has no level below it. An array or structure
        // is then expanded from its type, while a plain variable yields an empty list.
        if (rd == ERR_FAILED) {
            RTS_RESULT rc = ERR_OK;
            RTS_I32 cls = MyIecVarAccGetTypeClass3(s_hInterface, node, &vi, &rc);
            if (rc == ERR_OK && cls == TYPE3_ARRAY)
                ListArray(rq, node);
            else if (rc == ERR_OK && cls == TYPE3_USERDEF)
                ListStruct(rq, node, &vi);
        } else if (rd == ERR_OK) {
            ListChildren(rq, child);
        } else {
            // Any other result is a real failure and leads to an error reply.
            rq.nr = rd;
        }
    }
    // Placed behind all branches so that the VarInfo is released whatever the listing did;
    // ListStruct still needs it before that.
    if (name)
        pfIecVarAccExitVarInfo(&vi);
}

// ---------------------------------------------------------------- ParameterServer

const char* OwnerOf(const BrowseRequest& rq) {
    return ParamOwner(rq.kws->loginContext, rq.kws->userName);
}

// Asks for namespaces by rising index until the ParameterServer answers ERR_NO_OBJECT, which is
// the regular end of the list.
void ListNamespaces(BrowseRequest& rq) {
    if (!CmpBrisa_HasParameterServer())
        return;
    const char* owner = OwnerOf(rq);
    // The counter is wider than the 16-bit index it is cast to; a 16-bit counter would wrap to 0
    // after 65535 and the loop could run forever.
    for (RTS_UI32 index = 0; index <= 0xFFFF; index++) {
        char name[PARAMSERVICE_NAME_SIZE];
        // Set anew on each round because the call receives it by pointer and may change it.
        RTS_UI32 capacity = sizeof(name);
        memset(name, 0, sizeof(name));
        RTS_RESULT r = pfParameterServerGetNamespace((RTS_UI16)index, name, &capacity);
        if (r == ERR_NO_OBJECT)
            return;
        if (r != ERR_OK) {
            SYM_LOG(LOG_ERROR, "Could not get parameter namespace. Index:%d. ErrorCode: %ld(0x%X)", (int)index,
                    (long)r, (unsigned)r);
            rq.nr = r;
            return;
        }
        name[sizeof(name) - 1] = 0;
        // Only the namespaces this client may open.
        if (pfParameterServerGet(owner, name, nullptr, nullptr) != ERR_OK)
            continue;
        int mark = rq.b.n;
        rq.b.Fmt("{\"name\":\"");
        Text(rq, name);
        rq.b.Fmt("\",\"fullpath\":\"");
        Text(rq, name);
        // The colon at the end of the full path matters: sent back as a path, Name: is routed by
        // List to ListParameters.
        rq.b.Fmt(":\",\"nodeClass\":1,\"children\":[]},");
        if (!EndEntry(rq, mark))
            return;
    }
}

int NamespaceError(BrowseRequest& rq, int err) {
    return Error(rq, rq.echoM, err, NamespaceErrorText(err));
}

// Parameters of the namespace path[from, to), as this client's owner sees them. Returns the
// error reply's number when one was sent, else -1.
int ListParameters(BrowseRequest& rq, int from, int to) {
    if (!CmpBrisa_HasParameterServer())
        return NamespaceError(rq, ERR_NAMESPACE_NOT_FOUND);
    char ns[DP_NAME_SIZE];
    // Copies the name without its colon. For PARA:Ns: the range is 5 to 7, which gives Ns.
    SymPrintf(ns, sizeof(ns), "%.*s", to - from, rq.path + from);
    const char* owner = OwnerOf(rq);
    // Asks three times: whether the namespace can be read, how many parameters it has, then for
    // the records. They go into a temporary array, not into the cache of GetServiceByName.
    RTS_RESULT r = pfParameterServerGet(owner, ns, nullptr, nullptr);
    if (r != ERR_OK) {
        SYM_LOG(LOG_ERROR, "Paramter service '%s' not found. (%ld)", ns, (long)r);
        return NamespaceError(rq, r == ERR_NO_OBJECT ? ERR_NAMESPACE_NOT_FOUND : (int)r);
    }
    RTS_UI32 count = 0;
    r = pfParameterServerGet(owner, ns, nullptr, &count);
    if (r != ERR_OK)
        return NamespaceError(rq, ERR_TYPE_INFO);
    if (count == 0) {
        // An empty namespace gives an empty list; the return value -1 says that no reply has been
        // sent yet.
        rq.nr = kNothing;
        return -1;
    }
    if (count > 0xFFFFFFFFu / sizeof(ParameterRecord))
        return NamespaceError(rq, ERR_NO_MEMORY);
    RTS_UI32 bytes = count * (RTS_UI32)sizeof(ParameterRecord);
    ParameterRecord* recs = static_cast<ParameterRecord*>(SymAlloc(bytes));
    if (!recs)
        return NamespaceError(rq, ERR_NO_MEMORY);
    memset(recs, 0, bytes);
    RTS_UI32 n = count;
    r = pfParameterServerGet(owner, ns, recs, &n);
    if (r != ERR_OK) {
        SymFree(recs);
        return NamespaceError(rq, ERR_TYPE_INFO);
    }
    // Keeps the loop inside the array should the reported number exceed the room given.
    if (n > count)
        n = count;
    for (RTS_UI32 i = 0; i < n; i++) {
        ParameterRecord& rec = recs[i];
        rec.name[sizeof(rec.name) - 1] = 0;
        int mark = rq.b.n;
        rq.b.Fmt("{\"name\":\"");
        Text(rq, rec.name);
        rq.b.Fmt("\",\"fullpath\":\"");
        // Includes the colon but not a leading PARA:, so the parameter x of PARA:Ns: gets the full
        // path Ns:x.
        PathText(rq, from, to + 1);
        Text(rq, rec.name);
        rq.b.Fmt("\",\"nodeClass\":2,\"typeClass\":\"%s\"},", GetNodeType3AsText((RTS_UI32)(RTS_I32)rec.typeClass));
        if (!EndEntry(rq, mark))
            break;
    }
    // Reached after a full buffer too, because the loop is left with break and not with return.
    SymFree(recs);
    return -1;
}

// Ignores case, so dp: and para: work as prefixes. The length test keeps a shorter path from
// matching.
bool IsPrefix(const char* path, int len, const char* prefix) {
    int n = (int)strlen(prefix);
    return len >= n && strncasecmp(path, prefix, (size_t)n) == 0;
}

// The listing by path; the number of an error reply already sent, else -1.
int List(BrowseRequest& rq) {
    const char* p = rq.path;
    const int len = rq.pathLen;
    const bool iec = RTS_HANDLE_VALID(s_hInterface);
    // An empty path asks for the roots, and just the sources that are present are offered; with
    // neither, the list stays empty.
    if (len == 0) {
        bool ps = CmpBrisa_HasParameterServer();
        if (ps && iec)
            FixedEntry(rq,
                       "{\"name\":\"DP\",\"fullpath\":\"DP:\",\"nodeClass\":1,\"children\":[]},"
                       "                        "
                       "{\"name\":\"Parameters\",\"fullpath\":\"PARA:\",\"nodeClass\":1,\"children\":[]},");
        else if (ps)
            FixedEntry(rq, "{\"name\":\"Parameters\",\"fullpath\":\"PARA:\",\"nodeClass\":1,\"children\":[]},");
        else if (iec)
            FixedEntry(rq, "{\"name\":\"DP\",\"fullpath\":\"DP:\",\"nodeClass\":1,\"children\":[]},");
        return -1;
    }
    // A path without any colon is taken as an IEC path, so Prg.x and DP:Prg.x name the same node.
    // The DP: test has to come before the namespace branches, which would treat the colon as the
    // end of a namespace.
    if (IsPrefix(p, len, "DP:") || !strchr(p, ':')) {
        if (!iec)
            return Error(rq, rq.echoM, ERR_NO_INTERFACE, "No CoDeSys Interface.");
        bool dp = IsPrefix(p, len, "DP:");
        // Exactly DP: stands for the root of the symbol tree; anything longer is passed on without
        // its three-character prefix.
        ListIec(rq, dp ? (len == 3 ? nullptr : p + 3) : p);
        return -1;
    }
    if (len == 5 && IsPrefix(p, len, "PARA:")) {
        ListNamespaces(rq);
        return -1;
    }
    // Past this point the path has a colon but is neither an IEC path nor the bare PARA:. Unless
    // it ends with a colon, as in Ns:x, it names a single parameter, which has nothing below it.
    if (p[len - 1] != ':') {
        rq.nr = kNothing;
        return -1;
    }
    // Both PARA:Ns: and Ns: are accepted, the second being the form that ListNamespaces hands out.
    int from = IsPrefix(p, len, "PARA:") ? 5 : 0;
    return ListParameters(rq, from, len - 1);
}

}  // namespace

int Browse3SSymbols(BRISA_HANDLER_ARGS) {
    PrepareLastError();
    BrowseRequest rq(out, outSize);
    rq.entries = 0;
    rq.nr = 0;
    // Has to run before anything reads rq.index or the echo; a result other than ERR_NONE is
    // handed back unchanged.
    int checked = StartRequest(BRISA_HANDLER_PASS, CHECKS_BROWSE, rq);
    if (checked != ERR_NONE)
        return checked;
    rq.echoM = rq.EchoM();
    int pathIndex = rq.index[0];
    const JsonToken& pt = tokens[pathIndex];
    rq.pathLen = JsonDecodeString(text + pt.start, pt.end - pt.start, s_path, sizeof(s_path));
    rq.path = s_path;
    // Keeps the path as it was sent, still escaped, unlike the decoded copy in s_path.
    SymPrintf(gLastReqPar, sizeof(gLastReqPar), "%.*s", pt.end - pt.start, text + pt.start);
    rq.b.Head(text, tokens, uuidIndex, "browse");
    rq.b.Fmt("{%s\"value\":[", rq.echoM);
    // The opening alone may fill the buffer. The error reply then leaves out the echo, which is
    // part of what did not fit.
    if (!rq.b.ok || rq.b.cap - rq.b.n < kCloseRoom) {
        SYM_LOG(LOG_WARNING, "browse failed (%lu).", (unsigned long)ERR_BUFFER_TOO_SMALL);
        return Error(rq, "", ERR_BUFFER_TOO_SMALL, "Browsing failed.");
    }
    // A path that stands for no text (a NUL, half a surrogate pair) names nothing.
    int sent = rq.pathLen < 0 ? (rq.nr = kNothing, -1) : List(rq);
    // List has already answered with an error, so the reply begun in rq.b must not be sent as
    // well.
    if (sent >= 0)
        return sent;
    // Entries listed before the error are dropped, since a partial list would look complete.
    // kNothing is let through because an empty list is a regular reply.
    if (rq.nr != 0 && rq.nr != kNothing) {
        SYM_LOG(LOG_WARNING, "browse failed (%lu).", (unsigned long)rq.nr);
        return Error(rq, rq.echoM, rq.nr, "Browsing failed.");
    }
    // With entries the last byte is the comma behind the final one, and overwriting it closes the
    // array without a trailing comma.
    if (rq.entries > 0)
        rq.b.out[rq.b.n - 1] = ']';
    else
        rq.b.Fmt("]");
    rq.b.Fmt("}}");
    // An empty list is sent with kNothing even where the listing set no error, for instance when a
    // plain variable was browsed.
    int nr = rq.b.Send(kws, rq.entries > 0 ? ERR_NONE : kNothing);
    return nr;
}
