// The "reg" and "unreg" requests: registrations of IEC symbols, parameters and namespaces.
#include <cstdio>
#include <cstring>

#include "Brisa.h"
#include "ParamService.h"
#include "RegTree.h"
#include "SymbolsLocal.h"

namespace {

// jsmn sets end one past the last character, so a token with start 5 and end 9 has length 4.
int TokLen(const JsonToken& t) {
    return t.end - t.start;
}

// Element 0 of the paths is the main path and 1..nSubs are the subpaths, so loops over subpaths
// start at 1 and include nSubs.
struct RegRequest : PathsRequest {
    int nSubs;  // subpaths named after the main path
};

// For refusals before a ReplyBuilder exists; once the reply head is written, Fail(w, ...) appends
// the error to it instead.
int Error(const RegRequest& rq, const char* echo, int nr, const char* msg) {
    return rq.Fail(echo, nr, msg);
}

// `{"uuid":"U","<keyword>":{"paths":P`
void Head(const RegRequest& rq, ReplyBuilder& b) {
    // Leaves two objects open, the outer one and the keyword's. Whoever calls this has to end the
    // reply with "}}", on errors as well.
    b.Head(rq.text, rq.tokens, rq.uuidIndex, rq.keyword);
    b.Fmt("{\"paths\":");
    b.Echo(rq.text, &rq.tokens[rq.pathsIndex], ECHO_AS_SENT);
}

// Lengths are compared first, so "Plc.a" does not find an entry "Plc.ab"; letter case is ignored.
// Returns nullptr when the session holds no such path.
RegEntry* FindEntry(SessionData* s, const char* path, int len) {
    for (RegEntry* e = static_cast<RegEntry*>(s->head); e; e = e->next)
        if ((int)strlen(e->path) == len && strncasecmp(e->path, path, (size_t)len) == 0) return e;
    return nullptr;
}

// The source need not be terminated, as it is usually a slice of the request text. The copy
// belongs to the caller, who releases it with SymFree; nullptr means no memory.
char* CopyText(const char* s, int len) {
    char* p = static_cast<char*>(SymAlloc((RTS_UI32)len + 1));
    if (!p) return nullptr;
    memcpy(p, s, (size_t)len);
    p[len] = 0;
    return p;
}

// Index of a subpath, letter case ignored, or -1. The empty name with length 0 is a valid search:
// it finds the entry that stands for the structure as a whole.
int FindSub(const RegEntry* e, const char* name, int len) {
    for (int k = 0; e->subPaths && k < e->subPathCount; k++) {
        const char* n = e->subPaths[k].name;
        if ((int)strlen(n) == len && strncasecmp(n, name, (size_t)len) == 0) return k;
    }
    return -1;
}

// "refresh_min" and "refresh_max" in ms: a number beyond 32 bits (either sign) is 4294967295, as strtoul
// reads it with a 32-bit long.
RTS_UI32 ReadMs(const char* text, const JsonToken& t) {
    bool beyond = false;
    RTS_UI32 v = TokenUnsigned(text, t, &beyond);
    return beyond ? 0xFFFFFFFFu : v;
}

// ---------------------------------------------------------------- reg

// What a reg changes of a node already registered, kept until the request stands.
struct KeptNode {
    ValueNode* node;
    RTS_UI32 emitted;
    RTS_UI32 refreshMin;
    RTS_UI32 refreshMax;
    RTS_UI32 lastSentMs;
    // Raw bytes as ParseDelta left them. Their meaning depends on the type class, so they are
    // copied back as they are and not parsed again.
    unsigned char delta[8];
};

// State of one "reg" while it runs, passed through all its steps. It holds what is needed to undo
// the request: created tells whether the entry itself goes, while oldSubCount and kept bring an
// existing entry back to its former state.
struct RegWork {
    RegRequest* rq;
    const char* owner;
    RegEntry* entry;
    bool created;
    // Stays 0 for a new entry. Subpaths at this index or above were added by the running request,
    // which is how DropNewSubs tells them from the old ones.
    int oldSubCount;
    char deltaText[64];
    bool hasDelta;
    RegSettings settings;
    ReplyBuilder* b;
    // Fail and VerifySubpaths rewind the builder to this offset, so an error replaces a partly
    // written value instead of following it.
    int head;  // end of the reply head
    KeptNode* kept;  // an existing entry's root and subpath targets as they were
    int nKept;
};

// A member appended behind the head; ends the request with nr.
int Fail(RegWork& w, int nr, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int Fail(RegWork& w, int nr, const char* fmt, ...) {
    char msg[600];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    // Cutting back to the head drops a half-written value, and setting ok clears an overflow that
    // value may have caused; otherwise the error text could not be appended. The closing "}}" is
    // left to RegisterWith.
    w.b->n = w.head;
    w.b->ok = true;
    w.b->Put(",");
    w.b->Error(nr, msg);
    return nr;
}

// Null nodes are skipped, so nKept may end up smaller than the number of subpaths. The array must
// already have room, as no bound is checked here.
void KeepNode(RegWork& w, ValueNode* n) {
    if (!n) return;
    KeptNode& k = w.kept[w.nKept++];
    k.node = n;
    k.emitted = n->emitted;
    k.refreshMin = n->refreshMin;
    k.refreshMax = n->refreshMax;
    k.lastSentMs = n->lastSentMs;
    memcpy(k.delta, n->delta, sizeof(k.delta));
}

// The settings of an existing entry's nodes, kept before the request changes them. false: no memory.
bool KeepSettings(RegWork& w) {
    RegEntry* e = w.entry;
    // One record for each old subpath plus one for the root: 3 subpaths need room for 4.
    w.kept = static_cast<KeptNode*>(SymAlloc((RTS_UI32)((w.oldSubCount + 1) * sizeof(KeptNode))));
    if (!w.kept) return false;
    KeepNode(w, &e->root);
    for (int k = 0; k < w.oldSubCount; k++) KeepNode(w, e->subPaths[k].node);
    return true;
}

// A refused request leaves the settings as they were.
void RestoreSettings(RegWork& w) {
    // With nKept 0, as after a refusal that came before KeepSettings, this does nothing. Running
    // it twice is harmless too, because the records themselves do not change.
    for (int i = w.nKept - 1; i >= 0; i--) {
        const KeptNode& k = w.kept[i];
        k.node->emitted = k.emitted;
        k.node->refreshMin = k.refreshMin;
        k.node->refreshMax = k.refreshMax;
        k.node->lastSentMs = k.lastSentMs;
        memcpy(k.node->delta, k.delta, sizeof(k.delta));
    }
}

// Subpath entries that this request added are taken back.
void DropNewSubs(RegWork& w) {
    RegEntry* e = w.entry;
    // Old subpaths keep their places at the front, so cutting from the end back to oldSubCount
    // removes just the new ones: with 2 before and 5 now, indexes 4, 3 and 2 go. The names are
    // freed, but the nodes are not, since they are part of the entry's tree.
    while (e && e->subPathCount > w.oldSubCount) {
        e->subPathCount--;
        SymFree(e->subPaths[e->subPathCount].name);
        e->subPaths[e->subPathCount].name = nullptr;
        e->subPaths[e->subPathCount].node = nullptr;
    }
}

// Grows the array by one slot. Both allocations are made before the entry is touched, so on false
// it is unchanged. The name is copied, the node is merely pointed to; a null node means it is
// still to be linked, which RegisterMembers checks after building the tree.
bool AddSub(RegEntry* e, const char* name, int len, ValueNode* node) {
    SubPathEntry* grown = static_cast<SubPathEntry*>(SymAlloc((RTS_UI32)((e->subPathCount + 1) * sizeof(SubPathEntry))));
    char* copy = grown ? CopyText(name, len) : nullptr;
    if (!copy) {
        SymFree(grown);
        SYM_LOG(LOG_ERROR, "reg.Could not allocate memory. (%ld)", (long)ERR_NOMEMORY);
        return false;
    }
    // The old name pointers move into the new array, so just the old array is freed, not the
    // names.
    if (e->subPaths) memcpy(grown, e->subPaths, e->subPathCount * sizeof(SubPathEntry));
    SymFree(e->subPaths);
    e->subPaths = grown;
    e->subPaths[e->subPathCount].name = copy;
    e->subPaths[e->subPathCount].node = node;
    e->subPathCount++;
    return true;
}

// lastSentMs starts at the current time, or at 0 if the platform has no millisecond clock
// function.
void SetNodeTimes(RegWork& w, ValueNode* n) {
    n->refreshMin = w.settings.refreshMin;
    n->refreshMax = w.settings.refreshMax;
    n->lastSentMs = pfSysTimeGetMs ? pfSysTimeGetMs() : 0;
}

int SetNodeDelta(RegWork& w, ValueNode* n) {
    // An array's delta applies to its elements, so the text is parsed against the element type:
    // for an array of INT that is INT. elemTypeClass must therefore be known before this is called
    // for an array.
    RTS_I32 cls = n->typeClass == TYPE3_ARRAY ? n->elemTypeClass : n->typeClass;
    if (ParseDelta(w.hasDelta ? w.deltaText : nullptr, cls, n->delta) != ERR_NONE)
        return Fail(w, ERR_VALUE_RANGE, "'delta' out of range.");
    return ERR_NONE;
}

// Two subpath names of which one names a member or element inside the other (letter case aside).
bool Overlap(const char* a, int la, const char* b, int lb) {
    // Equal lengths are no overlap, even for the same name: a repeated subpath is allowed and
    // found again through FindSub.
    if (la == lb) return false;
    int l = la < lb ? la : lb;
    const char* longer = la > lb ? a : b;
    // The character after the common part decides: "a" and "a.b" overlap, as do "a" and "a[1]",
    // but "a" and "ab" do not, since a 'b' follows.
    return strncasecmp(a, b, (size_t)l) == 0 && (longer[l] == '.' || longer[l] == '[');
}

// Conflicts of the request's subpaths with those of an existing entry (nr 23).
int Conflicts(RegWork& w, bool iec) {
    RegRequest& rq = *w.rq;
    RegEntry* e = w.entry;
    // A structure is registered either as a whole, shown by a single subpath with an empty name,
    // or by named members. The two tests tell these states apart, and a request that would switch
    // from one to the other is refused.
    bool named = e->subPathCount > 1 || (e->subPathCount == 1 && e->subPaths[0].name[0]);
    bool onlyWhole = e->subPathCount == 0 || (e->subPathCount == 1 && !e->subPaths[0].name[0]);
    const char* dbl = iec ? "" : "Double subpath. ";
    if (e->root.typeClass == TYPE3_USERDEF && rq.nSubs == 0 && named)
        return Fail(w, ERR_ALREADY_REGISTERED, "%s%sSubPath already registered.", dbl,
                    iec ? "" : "Could not register the main path. ");
    // Asking again for a structure already registered as a whole, or for a plain value, ends here
    // without conflict and renews the settings.
    if (rq.nSubs == 0) return ERR_NONE;
    if (onlyWhole)
        return Fail(w, ERR_ALREADY_REGISTERED, "%sCould not register subpaths. Main path already registered.", dbl);
    for (int k = 1; k <= rq.nSubs; k++) {
        const char* a = PathText(rq, k);
        int la = PathLen(rq, k);
        for (int j = 0; j < e->subPathCount; j++) {
            const char* b = e->subPaths[j].name;
            int lb = (int)strlen(b);
            if (!Overlap(a, la, b, lb)) continue;
            char asked[REG_PATH_SIZE];
            SymPrintf(asked, sizeof(asked), "%.*s", la, a);
            // Asking for "a" when "a.b" is registered reports registered members; asking for "a.b"
            // when "a" is registered reports that "a" already covers it.
            if (lb > la)
                return Fail(w, ERR_ALREADY_REGISTERED,
                            "%sCould not register subpath (%s). Members of subpath already registered(%s).", dbl,
                            asked, b);
            return Fail(w, ERR_ALREADY_REGISTERED, "%sCould not register subpath (%s). %s already registered.", dbl,
                        asked, b);
        }
    }
    return ERR_NONE;
}

// Subpaths of one request that overlap each other (nr 23).
int DoubleSubpaths(RegWork& w, bool iec) {
    RegRequest& rq = *w.rq;
    for (int k = 2; k <= rq.nSubs; k++) {
        // Compares each pair once, nearest earlier subpath first: for k = 3 it tests 2, then 1.
        // The first overlap found ends the request.
        for (int j = k - 1; j >= 1; j--) {
            if (!Overlap(PathText(rq, k), PathLen(rq, k), PathText(rq, j), PathLen(rq, j))) continue;
            char a[REG_PATH_SIZE], b[REG_PATH_SIZE];
            SymPrintf(a, sizeof(a), "%s", PathText(rq, k));
            SymPrintf(b, sizeof(b), "%s", PathText(rq, j));
            return Fail(w, ERR_ALREADY_REGISTERED, iec ? "Double subpath.:(%s),(%s)." : "Double subpath:(%s),(%s).", a,
                        b);
        }
    }
    return ERR_NONE;
}

// Every named subpath must name something: IEC members that resolve, parameters that exist.
int VerifySubpaths(RegWork& w, const PathSplit& ps, bool iec) {
    RegRequest& rq = *w.rq;
    int failed = 0;
    // Does not stop at the first failure: all missing names are gathered in one "error" array,
    // which is why this writes to the builder itself instead of calling Fail.
    for (int k = 1; k <= rq.nSubs; k++) {
        const char* sub = PathText(rq, k);
        char name[REG_PATH_SIZE];
        bool ok;
        if (iec) {
            // An index joins the main path directly, a member name needs a dot: "Plc.x" with "[2]"
            // gives "Plc.x[2]", with "y" it gives "Plc.x.y".
            const char* dot = sub[0] == '[' ? "" : ".";
            ok = SymPrintf(name, sizeof(name), "%.*s%s%s", ps.nameLen, ps.name, dot, sub) >= 0;
            VarInfo vi;
            memset(&vi, 0, sizeof(vi));
            RTS_RESULT r = ERR_OK;
            char expanded[DP_NAME_SIZE];
            const char* look = name;
            // Names containing '$' go through EvalPath before the lookup; messages still show the
            // name as composed from the request.
            if (ok && strchr(name, '$')) {
                ok = EvalPath(name, expanded, sizeof(expanded)) == ERR_OK;
                look = expanded;
            }
            if (ok) ok = pfIecVarAccGetNode3(look, &s_hInterface, &vi, &r) != IECVARACC_INVALID && r == ERR_OK;
            if (!ok) SYM_LOG(LOG_ERROR, "reg.Could not get handle to symbol '%s'. (%ld)", name, (long)r);
        } else {
            SymPrintf(name, sizeof(name), "%s", sub);
            char ns[DP_NAME_SIZE];
            SymPrintf(ns, sizeof(ns), "%.*s", ps.prefixLen, ps.prefix);
            RTS_RESULT r = pfParameterServerGetInfo(w.owner, ns, name, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr);
            ok = r == ERR_OK;
            if (!ok) SYM_LOG(LOG_ERROR, "reg. Paramter '%s' not found. (%ld)", name, (long)r);
        }
        if (ok) continue;
        // failed doubles as the marker for the first miss: while it is 0 the builder is cut back
        // to the head and the array opened, later misses add a comma. It ends as the reply's error
        // number, or stays ERR_NONE.
        if (failed == 0) {
            w.b->n = w.head;
            w.b->Fmt(",\"error\":[");
        } else {
            w.b->Fmt(",");
        }
        failed = iec ? ERR_SYMBOL_NOT_FOUND : ERR_PARAMETER_NOT_FOUND;
        w.b->Fmt("{\"nr\":%d,\"msg\":\"%s '", failed, iec ? "Symbol" : "Paramter");
        w.b->Escaped(name);
        w.b->Fmt("' not found.\"}");
    }
    if (failed) w.b->Fmt("]");
    return failed;
}

// Structures and namespaces: subpath entries, tree and links.
int RegisterMembers(RegWork& w, bool iec) {
    RegRequest& rq = *w.rq;
    RegEntry* e = w.entry;
    ValueNode* root = &e->root;
    if (rq.nSubs == 0) {
        SetNodeTimes(w, root);
        // The whole structure is recorded as a subpath with an empty name that points to the root.
        // A repeated request finds it and adds no second one.
        if (FindSub(e, "", 0) < 0 && !AddSub(e, "", 0, root))
            return Fail(w, ERR_NO_MEMORY, "could not allocate memory for subpath.");
    } else {
        for (int k = 1; k <= rq.nSubs; k++) {
            int at = FindSub(e, PathText(rq, k), PathLen(rq, k));
            if (at >= 0) {
                ValueNode* n = e->subPaths[at].node;
                // A subpath from an earlier request gets the new settings here; KeepSettings has
                // saved the old ones. One at oldSubCount or above was added by this same request,
                // so the name is merely repeated and needs nothing more.
                if (n && at < w.oldSubCount) {
                    n->emitted = 0;
                    SetNodeTimes(w, n);
                    if (SetNodeDelta(w, n) != ERR_NONE) return ERR_VALUE_RANGE;
                }
                continue;
            }
            // The node is still null: Type3S2JS below builds the tree, and the loop after it
            // refuses the request if a name has remained without a node.
            if (!AddSub(e, PathText(rq, k), PathLen(rq, k), nullptr))
                return Fail(w, ERR_NO_MEMORY, "could not allocate memory for subpath.");
        }
    }
    int r = Type3S2JS(e, root, "", &w.settings, w.owner);
    // Tested before r, so that a bad delta is reported as a value range error and not as missing
    // type information.
    if (w.settings.deltaError) return Fail(w, ERR_VALUE_RANGE, "'delta' out of range.");
    if (r != ERR_NONE) return Fail(w, r, "Could not get information about Symbol '%s'.", e->path);
    for (int k = 0; k < e->subPathCount; k++) {
        if (e->subPaths[k].node) continue;
        // Named but not linked: a scalar array's element or a member the tree does not hold.
        return Fail(w, iec ? ERR_SYMBOL_NOT_FOUND : ERR_PARAMETER_NOT_FOUND, "SubPath '%s' can not be registered.",
                    e->subPaths[k].name);
    }
    (void)iec;
    return ERR_NONE;
}

bool ArrayElemHasText(RTS_I32 cls) {
    switch (cls) {
        // These types are turned down before the range test, which by itself would not single them
        // out. Arrays of structures are accepted here, but the caller refuses them for parameters.
        case TYPE3_BIT: case TYPE3_LWORD: case TYPE3_LINT: case TYPE3_ULINT: return false;
        default: return (cls >= TYPE3_BOOL && cls <= TYPE3_TIMEOFDAY) || cls == TYPE3_USERDEF;
    }
}

// Settings, tree and value of the entry.
int SettingsAndValue(RegWork& w, bool iec) {
    RegRequest& rq = *w.rq;
    RegEntry* e = w.entry;
    ValueNode* root = &e->root;
    // An IEC root needs a valid variable handle, a parameter root needs its service. This is
    // checked for existing entries too, before their settings are touched.
    if ((iec && (root->hNode == IECVARACC_INVALID || root->hNode == 0)) || (!iec && !root->service)) {
        if (iec) SYM_LOG(LOG_ERROR, "reg.Symbol '%s' not found", e->path);
        return Fail(w, ERR_SYMBOL_NOT_FOUND, "Symbol not found.");
    }
    root->parent = nullptr;
    int cls = root->typeClass;
    bool selective = false;
    if (cls == TYPE3_USERDEF) {
        int r = RegisterMembers(w, iec);
        if (r != ERR_NONE) return r;
        // With named subpaths the value is written for the selected members instead of the whole
        // structure.
        selective = rq.nSubs > 0;
    } else if (cls == TYPE3_ARRAY) {
        SetNodeTimes(w, root);
        int r = Type3S2JS(e, root, "", &w.settings, w.owner);
        if (r != ERR_NONE) return Fail(w, r, "Could not get information about Symbol '%s'.", e->path);
        // Resolving the root sets typeClass but not elemTypeClass, so the element type is judged
        // after Type3S2JS, and the delta, which is parsed by element type, comes last.
        if (!ArrayElemHasText(root->elemTypeClass) || (root->isParam && root->elemTypeClass == TYPE3_USERDEF)) {
            SYM_LOG(LOG_ERROR, "reg.Type %d not supportted", (int)root->elemTypeClass);
            return Fail(w, ERR_TYPE_NOT_SUPPORTED, "Array type %d not implemented yet.", (int)root->elemTypeClass);
        }
        if (SetNodeDelta(w, root) != ERR_NONE) return ERR_VALUE_RANGE;
    } else if ((cls >= TYPE3_BOOL && cls <= TYPE3_TIMEOFDAY && cls != TYPE3_LWORD && cls != TYPE3_LINT &&
                cls != TYPE3_ULINT)) {
        // For a scalar the type class is already known, so unlike for arrays the delta can be
        // checked before Type3S2JS runs.
        SetNodeTimes(w, root);
        if (SetNodeDelta(w, root) != ERR_NONE) return ERR_VALUE_RANGE;
        int r = Type3S2JS(e, root, "", &w.settings, w.owner);
        if (r != ERR_NONE) return Fail(w, r, "Could not get information about Symbol '%s'.", e->path);
    } else {
        SYM_LOG(LOG_ERROR, "reg.Type %d not supportted", cls);
        return Fail(w, ERR_TYPE_NOT_SUPPORTED, "Type %d not implemented yet.", cls);
    }
    if (!w.b->ok) return ERR_BUFFER_TOO_SMALL;
    // Three bytes are held back so that the closing "}}" of RegisterWith still fits: with cap 1000
    // and n 100 the value may take 897. No room at all is treated like a value that does not fit.
    int room = w.b->cap - w.b->n - 3;
    int v = room > 0 ? Value3S2JS(e, root, "", REG_PATH_SIZE, 0, selective ? 1 : 0, 0, 0, w.b->out + w.b->n,
                                  (RTS_UI32)room, w.owner)
                     : -1;
    if (v < 0) {
        SYM_LOG(LOG_ERROR, "reg(%s). Buffer too small. (%ld KBytes)", e->path, (long)(rq.outSize / 1024));
        return Fail(w, ERR_BUFFER_TOO_SMALL, "Buffer too small. (%ld KBytes).", (long)(rq.outSize / 1024));
    }
    // A structure may yield no text without that being an error; a scalar or an array must yield
    // some.
    if (v == 0 && cls != TYPE3_USERDEF) {
        SYM_LOG(LOG_ERROR, "reg. Could not get the value of '%s'.", e->path);
        return Fail(w, ERR_VALUE_READ, "Could not get the value.");
    }
    // Value3S2JS wrote straight into the output buffer, so the builder's position has to be moved
    // past that text by hand.
    w.b->n += v;
    return ERR_NONE;
}

// Creates the entry and appends it to the session's list. The limit is tested here, so renewing a
// path already registered still works when the session is full.
int NewEntry(RegWork& w, const char* mainPath, int mainLen) {
    if (CountRegEntries(w.rq->session) >= REG_MAX_PER_SESSION) {
        SYM_LOG(LOG_ERROR, "reg. More than %d registrations refused.", REG_MAX_PER_SESSION);
        return Fail(w, ERR_NO_MEMORY, "Too many registrations (at most %d).", REG_MAX_PER_SESSION);
    }
    RegEntry* e = static_cast<RegEntry*>(SymAlloc(sizeof(RegEntry)));
    // Entry and path are both allocated before anything is linked, so a failure leaves the
    // session's list untouched.
    char* path = e ? CopyText(mainPath, mainLen) : nullptr;
    if (!path) {
        SymFree(e);
        SYM_LOG(LOG_ERROR, "reg.Could not allocate %d bytes. (%ld)", (int)sizeof(RegEntry), (long)ERR_NOMEMORY);
        return Fail(w, ERR_NO_MEMORY, "Could not allocate memory.");
    }
    memset(e, 0, sizeof(*e));
    SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem30: Allocated %ld for %p.", (long)sizeof(RegEntry), (void*)e);
    e->path = path;
    // The root's name shares the entry's path text; it is one allocation and must be freed once.
    e->root.name = path;
    // Walks the addresses of the links instead of the entries, so an empty list needs no special
    // case: the new entry then goes straight into head.
    RegEntry** link = reinterpret_cast<RegEntry**>(&w.rq->session->head);
    while (*link) link = &(*link)->next;
    *link = e;
    w.entry = e;
    // From here on the entry is in the list, so any later failure must pass through TakeBack to
    // remove it again.
    w.created = true;
    return ERR_NONE;
}

// Fills the root in a fixed order: handle, read right, type class, size. Each step needs the
// handle from the first. On failure the half-filled entry stays linked until the caller's TakeBack
// removes it.
int ResolveIecRoot(RegWork& w, const PathSplit& ps) {
    ValueNode* root = &w.entry->root;
    char name[REG_PATH_SIZE], expanded[DP_NAME_SIZE];
    if (SymPrintf(name, sizeof(name), "%.*s", ps.nameLen, ps.name) < 0) return Fail(w, ERR_SYMBOL_NOT_FOUND, "Symbol not found.");
    SYM_LOG(LOG_MEMORY_TRACE, "VarInfo: Init6 %p.", (void*)&root->varInfo);
    memset(&root->varInfo, 0, sizeof(root->varInfo));
    const char* look = name;
    RTS_RESULT r = ERR_OK;
    // Preset so that the lookup, which is skipped when '$' expansion fails, leaves an invalid
    // handle and not a leftover one.
    root->hNode = IECVARACC_INVALID;
    if (strchr(name, '$')) {
        r = EvalPath(name, expanded, sizeof(expanded));
        look = r == ERR_OK ? expanded : nullptr;
    }
    if (look) root->hNode = pfIecVarAccGetNode3(look, &s_hInterface, &root->varInfo, &r);
    if (r != ERR_OK || root->hNode == IECVARACC_INVALID) {
        SYM_LOG(LOG_ERROR, "reg.Symbol '%s' not found. (%ld)", name, (long)r);
        // The access call may report an error and still return a handle; it is dropped so that the
        // root does not look resolved.
        root->hNode = IECVARACC_INVALID;
        return Fail(w, ERR_SYMBOL_NOT_FOUND, "Symbol not found.");
    }
    // What "get" may not read is not pushed either.
    if (!SymCanRead(root->hNode, &r)) {
        SYM_LOG(LOG_ERROR, "reg. No right to read the symbol value of '%s'. (%ld)", name, (long)r);
        return Fail(w, ERR_NO_READ_RIGHT, "No right to get the symbol.");
    }
    root->typeClass = MyIecVarAccGetTypeClass3(s_hInterface, root->hNode, &root->varInfo, &r);
    if (r != ERR_OK) {
        SYM_LOG(LOG_ERROR, "reg.Could not get type of symbol '%s'. (%ld)", name, (long)r);
        return Fail(w, ERR_TYPE_INFO, "Could not get the symbol type.");
    }
    root->size = pfIecVarAccGetSize3(s_hInterface, root->hNode, &root->varInfo, &r);
    if (r != ERR_OK) {
        SYM_LOG(LOG_ERROR, "reg.Could not get size of symbol '%s'. (%ld)", name, (long)r);
        return Fail(w, ERR_TYPE_INFO, "Could not get the symbol size.");
    }
    return ERR_NONE;
}

// With a name after the namespace the root is that one parameter; without one the namespace itself
// is treated as a structure of its parameters.
int ResolveParamRoot(RegWork& w, const PathSplit& ps, ParameterService* svc) {
    ValueNode* root = &w.entry->root;
    root->isParam = 1;
    root->service = svc;
    if (ps.nameLen > 0) {
        char name[REG_PATH_SIZE];
        SymPrintf(name, sizeof(name), "%.*s", ps.nameLen, ps.name);
        for (RTS_UI32 i = 0; i < svc->count; i++) {
            // Letter case is ignored and the first match wins; its position in the service's list
            // becomes paramIndex.
            if (strcasecmp(svc->parameters[i].name, name) != 0) continue;
            root->paramIndex = (RTS_I32)i;
            root->typeClass = svc->parameters[i].typeClass;
            RTS_UI32 size = 0;
            pfParameterServerGetInfo(w.owner, svc->name, svc->parameters[i].name, nullptr, nullptr, &size, nullptr,
                                     nullptr, nullptr);
            // The size reported by the server takes precedence. If the call leaves it at 0, the
            // size stored in the service's list is used.
            root->size = size ? size : svc->parameters[i].size;
            return ERR_NONE;
        }
        SYM_LOG(LOG_ERROR, "reg.Paramter '%s' not found.", name);
        return Fail(w, ERR_PARAMETER_NOT_FOUND, "Paramter not found.");
    }
    // Negative values mark a namespace and not a parameter: -2 if the request names subpaths, -1
    // if it takes the whole namespace.
    root->paramIndex = w.rq->nSubs > 0 ? -2 : -1;
    root->typeClass = TYPE3_USERDEF;
    RTS_RESULT r = pfParameterServerGetInfo(w.owner, svc->name, nullptr, nullptr, nullptr, &root->size, nullptr,
                                            nullptr, nullptr);
    if (r != ERR_OK) {
        SYM_LOG(LOG_ERROR, "reg.Could not get the size of the whole parameters. (%ld)", (long)r);
        return Fail(w, ERR_TYPE_INFO, "Could not get the size of the whole parameters.");
    }
    return ERR_NONE;
}

// A refused request: a new entry goes, an existing one is left as it was.
void TakeBack(RegWork& w) {
    if (!w.entry) return;
    if (w.created) {
        RemoveRegEntry(w.rq->session, w.entry);
        // Clearing the pointer lets RegisterWith call this a second time and keeps it from using
        // the removed entry after sending.
        w.entry = nullptr;
        return;
    }
    RestoreSettings(w);
    // The added subpaths must be gone before RestoreMarks, which works from the entry as it then
    // stands.
    DropNewSubs(w);
    if (w.entry->root.typeClass == TYPE3_USERDEF) RestoreMarks(w.entry);
}

// Writes the reply head, finds or creates the entry, checks the subpaths, then applies settings
// and appends the value. Failures after the head leave an error member in the reply and go through
// TakeBack. An index below 0 means that the request has no such member.
int RegisterWith(RegRequest& rq, int minIndex, int maxIndex, int deltaIndex) {
    const char* mainPath = PathText(rq, 0);
    int mainLen = PathLen(rq, 0);
    SymPrintf(gLastReqPar, sizeof(gLastReqPar), "%.*s", mainLen, mainPath);
    PathSplit ps;
    SplitPath(mainPath, mainLen, &ps);
    RegWork w{};
    w.rq = &rq;
    w.owner = ParamOwner(rq.kws->loginContext, rq.kws->userName);
    ParameterService* svc = nullptr;
    if (ps.isIec) {
        if (!RTS_HANDLE_VALID(s_hInterface)) return Error(rq, "", ERR_NO_INTERFACE, "No CoDeSys Interface.");
    } else {
        if (!CmpBrisa_HasParameterServer())
            return Error(rq, rq.EchoM(), ERR_NO_PARAMETER_SERVER, "No ParameterServer-Component available.");
        char ns[DP_NAME_SIZE];
        SymPrintf(ns, sizeof(ns), "%.*s", ps.prefixLen, ps.prefix);
        int err = 0;
        svc = GetServiceByName(w.owner, ns, &err);
        if (!svc) return Error(rq, rq.EchoM(), err, NamespaceErrorText(err));
    }
    ReplyBuilder b(rq.out, rq.outSize);
    Head(rq, b);
    // Nothing is registered yet, so a head that does not fit can be answered without undoing
    // anything.
    if (!b.ok) return b.Send(rq.kws, ERR_BUFFER_TOO_SMALL);
    w.b = &b;
    w.head = b.n;
    w.settings.refreshMin = minIndex >= 0 ? ReadMs(rq.text, rq.tokens[minIndex]) : 0;
    w.settings.refreshMax = maxIndex >= 0 ? ReadMs(rq.text, rq.tokens[maxIndex]) : 0;
    if (deltaIndex >= 0) {
        const JsonToken& d = rq.tokens[deltaIndex];
        // Delta text is cut to the buffer with room for the terminator: 70 characters become 63. A
        // token that is neither string nor primitive counts as no delta.
        int len = TokLen(d) < (int)sizeof(w.deltaText) ? TokLen(d) : (int)sizeof(w.deltaText) - 1;
        memcpy(w.deltaText, rq.text + d.start, (size_t)len);
        w.deltaText[len] = 0;
        w.hasDelta = d.type == JSMN_STRING || d.type == JSMN_PRIMITIVE;
    }
    w.settings.deltaText = w.hasDelta ? w.deltaText : nullptr;

    int nr = ERR_NONE;
    w.entry = FindEntry(rq.session, mainPath, mainLen);
    // Only structures and namespaces take subpaths; further elements are ignored for other values.
    if (w.entry) {
        if (w.entry->root.typeClass != TYPE3_USERDEF) rq.nSubs = 0;
        // Must be read before any subpath is added, as the undo steps rely on it.
        w.oldSubCount = w.entry->subPathCount;
        nr = Conflicts(w, ps.isIec);
    } else {
        nr = NewEntry(w, mainPath, mainLen);
        // The root has to be resolved first: its type decides whether the subpaths count at all,
        // and they are dropped for anything but a structure before the overlap check.
        if (nr == ERR_NONE) nr = ps.isIec ? ResolveIecRoot(w, ps) : ResolveParamRoot(w, ps, svc);
        if (nr == ERR_NONE && w.entry->root.typeClass != TYPE3_USERDEF) rq.nSubs = 0;
        if (nr == ERR_NONE) nr = DoubleSubpaths(w, ps.isIec);
    }
    bool members = nr == ERR_NONE && w.entry->root.typeClass == TYPE3_USERDEF && rq.nSubs > 0;
    if (members) nr = VerifySubpaths(w, ps, ps.isIec);
    // The checks so far have not changed an existing entry's nodes; SettingsAndValue is the first
    // step that does, so the old settings are saved right before it.
    if (nr == ERR_NONE && !w.created && !KeepSettings(w)) nr = Fail(w, ERR_NO_MEMORY, "Could not allocate memory.");
    if (nr == ERR_NONE) nr = SettingsAndValue(w, ps.isIec);
    if (nr != ERR_NONE) TakeBack(w);
    // Clears an earlier overflow so that the closing is attempted in any case; whether ok is still
    // set afterwards tells if it did fit.
    b.ok = true;
    b.Fmt("}}");
    if (!b.ok) {
        // Not even the closing fits: the partial value goes.
        b.n = w.head;
        b.ok = true;
        // Three braces close the error, the keyword's object and the outer object.
        b.Fmt(",\"error\":{\"nr\":%d,\"msg\":\"Buffer too small. (%ld KBytes).\"}}}", ERR_BUFFER_TOO_SMALL,
              (long)(rq.outSize / 1024));
        nr = ERR_BUFFER_TOO_SMALL;
        // May be the second call for this request. A removed entry is null by now, and an existing
        // one is simply restored again from the same records.
        TakeBack(w);
    }
    int sent = b.Send(rq.kws, nr);
    if (w.entry) {
        // The values placed in the reply are committed only if Send succeeds; otherwise they are
        // discarded.
        if (sent == ERR_NONE) CommitValues(&w.entry->root);
        else DiscardValues(&w.entry->root);
    }
    // The returns further up all happen before KeepSettings allocates this, so one release at the
    // end is enough.
    SymFree(w.kept);
    return sent;
}

// ---------------------------------------------------------------- unreg

int Unregister(RegRequest& rq) {
    const char* mainPath = PathText(rq, 0);
    int mainLen = PathLen(rq, 0);
    SymPrintf(gLastReqPar, sizeof(gLastReqPar), "%.*s", mainLen, mainPath);
    ReplyBuilder b(rq.out, rq.outSize);
    Head(rq, b);
    SessionData* s = rq.session;
    RegEntry* e = FindEntry(s, mainPath, mainLen);
    // Closes the reply with an error. No rewind to the head is needed, since nothing is written
    // behind it before one of these calls.
    auto fail = [&](int nr, const char* msg) {
        b.Put(",");
        b.Error(nr, msg);
        b.Put("}}");
        return b.Send(rq.kws, nr);
    };
    if (!e) return fail(ERR_NOT_REGISTERED, "Symbol not registered.");
    if (rq.nSubs == 0) {
        // Without the structure as a whole ("") only members are registered: the main path names them all.
        if (e->subPathCount == 0 || (e->subPathCount == 1 && !e->subPaths[0].name[0]) ||
            (e->root.typeClass == TYPE3_USERDEF && FindSub(e, "", 0) < 0)) {
            RemoveRegEntry(s, e);
        } else if (e->root.typeClass != TYPE3_USERDEF) {
            return fail(ERR_NOT_A_STRUCTURE, "This symbol is no structure.");
        } else {
            // The whole structure goes; the named members stay.
            for (RTS_UI32 i = 0; e->root.children && i < e->root.nChildren; i++) MarkAsUnregistered(&e->root.children[i]);
            int at = FindSub(e, "", 0);
            if (at >= 0) {
                SymFree(e->subPaths[at].name);
                for (int k = at; k + 1 < e->subPathCount; k++) e->subPaths[k] = e->subPaths[k + 1];
                e->subPathCount--;
                // Removing a slot shifts the later subpaths, so a push that stands in this entry
                // starts over at its first subpath.
                if (s->pushCursor == e) s->pushIndex = 0;
            }
            // Must follow the loop that unmarks all children, because that loop also clears the
            // members still registered by name; they are marked again here.
            for (int k = 0; k < e->subPathCount; k++) MarkAsRegistered(e->subPaths[k].node);
        }
    } else {
        if (e->subPathCount == 0) return fail(ERR_NOT_REGISTERED, "Symbol not registered.");
        // All names are checked before the first is removed, so a refused request leaves the entry
        // complete.
        for (int k = 1; k <= rq.nSubs; k++) {
            if (FindSub(e, PathText(rq, k), PathLen(rq, k)) < 0) return fail(ERR_NOT_REGISTERED, "Symbol not registered.");
        }
        for (int k = 1; k <= rq.nSubs; k++) {
            int at = FindSub(e, PathText(rq, k), PathLen(rq, k));
            if (at < 0) continue;  // named twice
            SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem_31: to deallocate %p.", (void*)e->subPaths[at].name);
            SymFree(e->subPaths[at].name);
            // Closes the gap: removing index 1 from a, b, c moves c to 1 and leaves count 2. Slot
            // 2 is then cleared, so that c's name is not held by two slots.
            for (int j = at; j + 1 < e->subPathCount; j++) e->subPaths[j] = e->subPaths[j + 1];
            e->subPathCount--;
            e->subPaths[e->subPathCount].name = nullptr;
            e->subPaths[e->subPathCount].node = nullptr;
        }
        // The push position may now lie behind the last subpath; it goes back to 0 to stay within
        // the array.
        if (s->pushCursor == e && s->pushIndex >= e->subPathCount) s->pushIndex = 0;
        // An entry that loses its last subpath is removed altogether.
        if (e->subPathCount == 0) RemoveRegEntry(s, e);
    }
    b.Fmt("}}");
    return b.Send(rq.kws, ERR_NONE);
}

// Shared entry of both requests. StartPathsRequest fills rq and does the common checks; a result
// other than ERR_NONE is passed on unchanged.
int Handle(BRISA_HANDLER_ARGS, bool reg) {
    RegRequest rq{};
    int nr = StartPathsRequest(BRISA_HANDLER_PASS, reg ? CHECKS_REG : CHECKS_UNREG, rq);
    if (nr != ERR_NONE) return nr;
    // The main path is the first element, so three elements mean two subpaths.
    rq.nSubs = rq.nElems - 1;
    return reg ? RegisterWith(rq, rq.index[2], rq.index[3], rq.index[4]) : Unregister(rq);
}

}  // namespace

int RegisterSymbol(BRISA_HANDLER_ARGS) {
    return Handle(BRISA_HANDLER_PASS, true);
}

int UnregisterSymbol(BRISA_HANDLER_ARGS) {
    // Without tokens or an output buffer no reply can be built, so the call goes to the silent
    // variant, which works from the session and text alone.
    if (tokens == nullptr || out == nullptr) return UnregisterSymbolSilent(session, text);
    return Handle(BRISA_HANDLER_PASS, false);
}
