// Value tree of a registration: describing nodes, building members and elements, marks, release.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Brisa.h"
#include "ParamService.h"
#include "RegTree.h"
#include "SymbolsLocal.h"

namespace {

// Extra bytes behind every string or array buffer, so that texts read from the runtime stay terminated.
const RTS_UI32 kGuard = 2;

// Zero-filled block of size bytes plus the guard, or null when memory ran out. A text that fills
// all size bytes still ends in two zero bytes, enough to terminate a wide string as well.
unsigned char* NewBuffer(RTS_UI32 size) {
    unsigned char* p = static_cast<unsigned char*>(SymAlloc(size + kGuard));
    if (p) memset(p, 0, size + kGuard);
    return p;
}

// Both value buffers of size bytes; false when memory ran out (what was allocated stays).
bool TakeBuffers(ValueNode* n, RTS_UI32 size, const char* what) {
    // Buffers that are already large enough are kept with their contents, so building a tree again
    // does not lose the stored values.
    if (n->curBuf && n->oldBuf && n->bufSize >= size) return true;
    if (n->curBuf || n->oldBuf) {
        // Growth: new blocks first, so that a failure keeps the old ones and their size.
        unsigned char* c = NewBuffer(size);
        // The second block is only requested when the first one succeeded, so on failure c is the
        // only block that can need releasing.
        unsigned char* o = c ? NewBuffer(size) : nullptr;
        if (!c || !o) {
            SymFree(c);
            SYM_LOG(LOG_ERROR, "type.Could not allocate %d bytes for %s. (%ld)", (int)size, what, (long)ERR_NOMEMORY);
            return false;
        }
        // Only the old bufSize bytes are copied; the rest of the larger block stays zero from
        // NewBuffer.
        if (n->curBuf) memcpy(c, n->curBuf, n->bufSize);
        if (n->oldBuf) memcpy(o, n->oldBuf, n->bufSize);
        SymFree(n->curBuf);
        SymFree(n->oldBuf);
        n->curBuf = c;
        n->oldBuf = o;
        n->bufSize = size;
        return true;
    }
    n->curBuf = NewBuffer(size);
    n->oldBuf = NewBuffer(size);
    // When just one of the two allocations succeeds, bufSize is still 0. The next call then takes
    // the growth branch, copies 0 bytes from the surviving block and replaces it, so the
    // half-filled state repairs itself; FreeNode releases it otherwise.
    if (!n->curBuf || !n->oldBuf) {
        SYM_LOG(LOG_ERROR, "type.Could not allocate %d bytes for %s. (%ld)", (int)size, what, (long)ERR_NOMEMORY);
        return false;
    }
    SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem8: Allocated %ld for %p.", (long)size, (void*)n->curBuf);
    SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem9: Allocated %ld for %p.", (long)size, (void*)n->oldBuf);
    n->bufSize = size;
    return true;
}

// One block for count sibling nodes, or null for a count of 0 or a size beyond 31 bits. The zero
// fill matters: hNode, hTypeNode, service and the buffers being 0 is how the build methods
// recognise a node that they have not set up yet.
ValueNode* NewNodes(RTS_UI32 count) {
    if (count == 0 || count > 0x7FFFFFFFu / sizeof(ValueNode)) return nullptr;
    RTS_UI32 bytes = count * (RTS_UI32)sizeof(ValueNode);
    ValueNode* p = static_cast<ValueNode*>(SymAlloc(bytes));
    if (p) {
        memset(p, 0, bytes);
        SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem11: Allocated %ld for %p.", (long)bytes, (void*)p);
    }
    return p;
}

// The IEC name of a registered path: the text after a "DP:", "D:" or ":" prefix.
void IecBase(const char* path, char* out, int size) {
    // SplitPath yields a pointer and a length rather than a terminated text, hence the "%.*s" in
    // the copy.
    PathSplit ps;
    SplitPath(path, (int)strlen(path), &ps);
    SymPrintf(out, (RTS_UI32)size, "%.*s", ps.nameLen, ps.name);
}

// Resolves an IEC path into vi; the handle, or IECVARACC_INVALID.
RTS_IEC_HANDLE Resolve(const char* path, VarInfo* vi) {
    char expanded[DP_NAME_SIZE];
    const char* name = path;
    // Only names that contain a '$' go through EvalPath; other names reach the runtime unchanged.
    if (strchr(path, '$')) {
        if (EvalPath(path, expanded, sizeof(expanded)) != ERR_OK) return IECVARACC_INVALID;
        name = expanded;
    }
    // Cleared before the lookup, so nothing of an earlier lookup remains in vi. A failing EvalPath
    // returns before this point and leaves vi as it was.
    memset(vi, 0, sizeof(*vi));
    RTS_RESULT r = ERR_OK;
    RTS_IEC_HANDLE h = pfIecVarAccGetNode3(name, &s_hInterface, vi, &r);
    return r == ERR_OK ? h : IECVARACC_INVALID;
}

// Number of elements of an array description, 0 when it is refused (no dimensions, more than
// three, a length below 1, or a product too large).
RTS_UI32 ElementCount(const ValueNode* n) {
    if (n->nDims < 1 || n->nDims > 3) return 0;
    unsigned long long total = 1;
    for (int d = 0; d < n->nDims; d++) {
        // The subtraction runs in 64 bits, so widely spaced bounds cannot overflow. Bounds of 1..3
        // and 0..4 give the lengths 3 and 5, a total of 15 elements.
        long long len = (long long)n->bounds[d].hi - (long long)n->bounds[d].lo + 1;
        if (len < 1) return 0;
        total *= (unsigned long long)len;
        // Checked after each dimension, so the running product is at most 16777215 before the next
        // length is multiplied in.
        if (total > 0x00FFFFFFull) return 0;
    }
    return (RTS_UI32)total;
}

// Lengths of the dimensions 2 and 3 (1 when absent).
void InnerLengths(const ValueNode* n, RTS_UI32* c2, RTS_UI32* c3) {
    *c2 = n->nDims >= 2 ? (RTS_UI32)(n->bounds[1].hi - n->bounds[1].lo + 1) : 1;
    *c3 = n->nDims >= 3 ? (RTS_UI32)(n->bounds[2].hi - n->bounds[2].lo + 1) : 1;
}

bool IsPrefixOf(const char* a, size_t la, const char* b, size_t lb) {
    // a is a path prefix of b: equal, or b continues with a member or an index.
    if (la > lb || strncasecmp(a, b, la) != 0) return false;
    // Comparing the characters alone is not enough: "a.b" must match "a.b.c" and "a.b[2]", but not
    // "a.bc". b[la] is only read when b is the longer text.
    return la == lb || b[la] == '.' || b[la] == '[';
}

// The registered mark, and the link of the subpath that names this member.
void MarkMember(RegEntry* entry, ValueNode* parent, ValueNode* m, const char* rel, RegSettings* s) {
    // Without subpaths the whole symbol was asked for, so the member is registered
    // unconditionally.
    if (!entry || entry->subPathCount == 0 || !entry->subPaths) {
        m->registered = 1;
        return;
    }
    size_t lr = strlen(rel);
    for (RTS_UI16 k = 0; k < entry->subPathCount; k++) {
        const char* sp = entry->subPaths[k].name;
        if (!sp) continue;
        size_t ls = strlen(sp);
        if (ls == 0) {
            // An empty subpath stands for the whole symbol. If the member already carries the
            // mark, the search goes on, so that a later subpath naming exactly this member can
            // still be linked to it.
            if (!m->registered) {
                m->registered = 1;
                return;
            }
            continue;
        }
        // Both directions count. For the subpath "a.b", the member "a" lies on the way to the
        // target and "a.b.c" lies below it; both must be registered for the target to be complete
        // and reachable from the root.
        if (!IsPrefixOf(sp, ls, rel, lr) && !IsPrefixOf(rel, lr, sp, ls)) continue;
        // One text is a prefix of the other here, so equal lengths mean that this member is the
        // target itself.
        if (ls == lr) {
            entry->subPaths[k].node = m;
            // Once a value of this node was sent, a repeated build leaves its refresh times, delta
            // and send time alone.
            if (!m->emitted) {
                m->refreshMin = s->refreshMin;
                m->refreshMax = s->refreshMax;
                memset(m->delta, 0, sizeof(m->delta));
                // The delta of an array applies to its elements, so the text is read in the
                // element class. On a text that does not fit, ParseDelta leaves the zeros in place
                // and the caller learns of it through deltaError.
                RTS_I32 cls = m->typeClass == TYPE3_ARRAY ? m->elemTypeClass : m->typeClass;
                if (s->deltaText && ParseDelta(s->deltaText, cls, m->delta) != ERR_NONE) s->deltaError = 1;
                m->lastSentMs = pfSysTimeGetMs ? pfSysTimeGetMs() : 0;
            }
            m->subpathTarget = 1;
            // The nodes above the target are flagged up to, but not including, the root of the
            // entry.
            for (ValueNode* p = parent; p && p != &entry->root; p = p->parent) p->subpathBelow = 1;
        }
        m->registered = 1;
        return;
    }
}

int Build(RegEntry* entry, ValueNode* node, const char* iecPath, const char* rel, RegSettings* s,
          const char* owner);

// Marks a member after it was described (the mark needs its class for the delta).
int BuildMember(RegEntry* entry, ValueNode* parent, ValueNode* m, const char* iecPath, const char* rel,
                RegSettings* s, const char* owner) {
    int r = Build(entry, m, iecPath, rel, s, owner);
    MarkMember(entry, parent, m, rel, s);
    return r;
}

// Fills in type node, class, size and type description from hNode and varInfo, both of which must
// be set before. Build uses a non-zero hTypeNode as the sign that a node needs no further
// description.
int DescribeIec(ValueNode* n) {
    RTS_RESULT r = ERR_OK;
    n->hTypeNode = pfIecVarAccGetTypeNode3(s_hInterface, n->hNode, &n->varInfo, &r);
    if (r != ERR_OK || n->hTypeNode == IECVARACC_INVALID) return ERR_TYPE_INFO;
    n->typeClass = MyIecVarAccGetTypeClass3(s_hInterface, n->hNode, &n->varInfo, &r);
    if (r != ERR_OK) return ERR_TYPE_INFO;
    n->size = pfIecVarAccGetSize3(s_hInterface, n->hNode, &n->varInfo, &r);
    if (r != ERR_OK) return ERR_TYPE_INFO;
    // The cleared description carries no component list, so for a structure this call serves to
    // learn the number of components; BuildStruct asks again with a list of that length.
    memset(&n->typeDesc, 0, sizeof(n->typeDesc));
    pfIecVarAccGetTypeDesc(s_hInterface, n->hTypeNode, &n->typeDesc);
    return ERR_NONE;
}

int BuildIecArray(RegEntry* entry, ValueNode* n, const char* iecPath, const char* rel, RegSettings* s,
                  const char* owner) {
    n->nDims = n->typeDesc._union._array.nDims;
    memcpy(n->bounds, n->typeDesc._union._array.bounds, sizeof(n->bounds));
    TypeDesc e;
    memset(&e, 0, sizeof(e));
    RTS_IEC_HANDLE et = n->typeDesc._union._array.elemTypeNode;
    if (et == 0 || pfIecVarAccGetTypeDesc(s_hInterface, et, &e) != ERR_OK) return ERR_TYPE_INFO;
    n->elemTypeClass = e.typeClass;
    n->elemSize = e.size;
    // Counting comes before any allocation, so refused bounds never determine a buffer or node
    // block size.
    RTS_UI32 count = ElementCount(n);
    if (count == 0) {
        SYM_LOG(LOG_ERROR, "type. Array '%s' with %d dimensions refused.", iecPath, (int)n->nDims);
        return ERR_TYPE_INFO;
    }
    if (n->elemTypeClass != TYPE3_USERDEF) {
        // The elements must fit into the size of the whole array, because they are located inside
        // one shared buffer. The product is formed in 64 bits: 10 elements of 4 bytes need a size
        // of at least 40.
        if (n->elemSize == 0 || (unsigned long long)count * n->elemSize > n->size) return ERR_TYPE_INFO;
        // Elements other than structures get no nodes of their own. If the buffer exists, the
        // value was already fetched by an earlier build and is not overwritten.
        if (n->curBuf) return ERR_NONE;
        if (!TakeBuffers(n, n->size, "an array")) return ERR_NO_MEMORY;
        RTS_RESULT r = ERR_OK;
        pfIecVarAccGetValue3(s_hInterface, n->hNode, &n->varInfo, n->curBuf, n->size, &r);
        // Both buffers start with the same contents.
        memcpy(n->oldBuf, n->curBuf, n->size);
        return ERR_NONE;
    }
    // Nodes from an earlier build are reused, which preserves their handles, buffers and marks.
    if (!n->children) {
        n->children = NewNodes(count);
        if (!n->children) {
            SYM_LOG(LOG_ERROR, "type. Could not allocate %d bytes for an array of structures. (%ld)",
                    (int)(count * sizeof(ValueNode)), (long)ERR_NOMEMORY);
            return ERR_NO_MEMORY;
        }
        n->nChildren = count;
    }
    RTS_UI32 c2, c3;
    InnerLengths(n, &c2, &c3);
    for (RTS_UI32 p = 0; p < n->nChildren; p++) {
        ValueNode* el = &n->children[p];
        char idx[48];
        // Position p is turned back into indices with the last dimension running fastest. With
        // bounds 0..1, 0..2 and 0..3, c2 is 3 and c3 is 4, so p = 18 gives 18 / 12 = 1, (18 / 4) %
        // 3 = 1 and 18 % 4 = 2, that is "[1,1,2]".
        RTS_I32 i = n->bounds[0].lo + (RTS_I32)(p / (c2 * c3));
        if (n->nDims == 1)
            SymPrintf(idx, sizeof(idx), "[%ld]", (long)i);
        else if (n->nDims == 2)
            SymPrintf(idx, sizeof(idx), "[%ld,%ld]", (long)i, (long)(n->bounds[1].lo + (RTS_I32)(p % c2)));
        else
            SymPrintf(idx, sizeof(idx), "[%ld,%ld,%ld]", (long)i, (long)(n->bounds[1].lo + (RTS_I32)((p / c3) % c2)),
                      (long)(n->bounds[2].lo + (RTS_I32)(p % c3)));
        char path[REG_PATH_SIZE], relPath[REG_PATH_SIZE];
        // A negative result means the text did not fit; the build stops rather than resolve a
        // shortened path, which could name another variable.
        if (SymPrintf(path, sizeof(path), "%s%s", iecPath, idx) < 0 ||
            SymPrintf(relPath, sizeof(relPath), "%s%s", rel, idx) < 0) {
            SYM_LOG(LOG_ERROR, "type. sprintf. Buffer of %d bytes is too small.", REG_PATH_SIZE);
            return ERR_PATH_TOO_LONG;
        }
        // An element that cannot be resolved keeps hNode 0, so each later build tries it again.
        if (el->hNode == 0) {
            SYM_LOG(LOG_MEMORY_TRACE, "VarInfo: Init17 %p.", (void*)&el->varInfo);
            RTS_IEC_HANDLE h = Resolve(path, &el->varInfo);
            el->hNode = h == IECVARACC_INVALID ? 0 : h;
            RTS_RESULT r = ERR_OK;
            el->name = el->hNode ? pfIecVarAccGetNodeName(s_hInterface, el->hNode, &r) : nullptr;
            el->parent = n;
        }
        // Elements are keyed by position: their own marks follow the array's.
        el->registered = 1;
        int r = Build(entry, el, path, relPath, s, owner);
        // Other failures concern this element alone: it stays in the block without a usable value,
        // and the positions of its neighbours do not shift.
        if (r == ERR_NO_MEMORY || r == ERR_PATH_TOO_LONG) return r;
        // Marking follows Build because the delta needs the type class. The registered mark set
        // above makes MarkMember pass over an empty subpath and look for one that names this
        // element.
        MarkMember(entry, n, el, relPath, s);
    }
    return ERR_NONE;
}

// Asks the parameter service for size, count and element class first, then reads the value into
// curBuf. Unlike BuildIecArray, it reads the value again on every call.
int BuildParamArray(ValueNode* n, const char* owner) {
    ParameterService* svc = n->service;
    if (!svc || n->paramIndex < 0 || (RTS_UI32)n->paramIndex >= svc->count) return ERR_INTERNAL;
    const ParameterRecord& rec = svc->parameters[n->paramIndex];
    RTS_UI32 total = 0, count = 0;
    RTS_I32 elemClass = -1;
    RTS_RESULT r = pfParameterServerGetInfo(owner, svc->name, rec.name, nullptr, nullptr, &total, &count,
                                            &elemClass, nullptr);
    n->elemTypeClass = elemClass;
    // The size decides whether to go on. Without one there is nothing to read, and the service's
    // own error is preferred to the general one.
    if (total == 0) return r != ERR_OK ? r : ERR_VALUE_READ;
    if (!TakeBuffers(n, total, "an array")) return ERR_NO_MEMORY;
    n->size = total;
    // The element size is derived: 40 bytes in 10 elements make 4. A count of 0 gives an element
    // size of 0 and the bounds 0..-1, an empty range.
    n->elemSize = count ? total / count : 0;
    n->nDims = 1;
    n->bounds[0].lo = 0;
    n->bounds[0].hi = (RTS_I32)count - 1;
    // The request uses a local record whose value points to curBuf, so the service's own record is
    // not changed by the read. curBuf and size must therefore be set before this point.
    ParameterRecord local;
    memset(&local, 0, sizeof(local));
    memcpy(local.name, rec.name, sizeof(local.name));
    local.name[sizeof(local.name) - 1] = 0;
    local.value = n->curBuf;
    local.size = n->size;
    RTS_UI32 one = 1;
    r = pfParameterServerGet(owner, svc->name, &local, &one);
    if (r != ERR_OK) {
        SYM_LOG(LOG_ERROR, "type. Could not get the value of the array (%s).(%ld)", rec.name, (long)r);
        return ERR_VALUE_READ;
    }
    // Only reached after a successful read; on failure the buffers stay with the node until
    // FreeNode.
    memcpy(n->oldBuf, n->curBuf, n->size);
    return ERR_NONE;
}

int BuildStruct(RegEntry* entry, ValueNode* n, const char* iecPath, const char* rel, RegSettings* s,
                const char* owner) {
    RTS_UI32 count = 0;
    if (n->isParam) {
        // A namespace without parameters is valid and simply has no members.
        if (!n->service || n->service->count == 0) return ERR_NONE;
        count = n->service->count;
    } else {
        if (n->typeDesc.typeClass != TYPE3_USERDEF || n->typeDesc._union._struct._iComponents < 1) return ERR_NONE;
        count = (RTS_UI32)n->typeDesc._union._struct._iComponents;
        // The component list is fetched once and then kept by the node, which owns it; FreeNode
        // releases it.
        if (!n->components) {
            RTS_UI32 bytes = count * (RTS_UI32)sizeof(RTS_IEC_HANDLE);
            n->components = static_cast<RTS_IEC_HANDLE*>(SymAlloc(bytes));
            if (!n->components) {
                SYM_LOG(LOG_ERROR, "type. Could not allocate %d bytes for a structure symbol. (%ld)", (int)bytes,
                        (long)ERR_NOMEMORY);
                return ERR_NO_MEMORY;
            }
            SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem10: Allocated %ld for %p.", (long)bytes, (void*)n->components);
            memset(n->components, 0, bytes);
            // The second query needs the list and its capacity in the description, so everything
            // else is cleared and both are set again before the call.
            memset(&n->typeDesc, 0, sizeof(n->typeDesc));
            n->typeDesc._union._struct._iComponents = (RTS_I32)count;
            n->typeDesc._union._struct._Components = n->components;
            pfIecVarAccGetTypeDesc(s_hInterface, n->hTypeNode, &n->typeDesc);
            // The description is kept without the list: the list belongs to the node.
            n->typeDesc._union._struct._Components = nullptr;
            // The count is set back to the number the list was allocated for, so that a later
            // build computes the same count.
            n->typeDesc._union._struct._iComponents = (RTS_I32)count;
        }
    }
    if (!n->children) {
        n->children = NewNodes(count);
        if (!n->children) {
            SYM_LOG(LOG_ERROR, "type. Could not allocate %d bytes for the structure members of a symbol. (%ld)",
                    (int)(count * sizeof(ValueNode)), (long)ERR_NOMEMORY);
            return ERR_NO_MEMORY;
        }
        n->nChildren = count;
    }
    for (RTS_UI32 m = 0; m < n->nChildren; m++) {
        ValueNode* c = &n->children[m];
        c->parent = n;
        c->isParam = n->isParam;
        if (n->isParam) {
            const ParameterRecord& rec = n->service->parameters[m];
            // A null service marks the first visit, since it is set a few lines below. Class and
            // size are therefore determined once, and the size in the record serves only when the
            // service reports 0.
            if (c->service == nullptr) {
                c->typeClass = rec.typeClass;
                RTS_UI32 size = 0;
                pfParameterServerGetInfo(owner, n->service->name, rec.name, nullptr, nullptr, &size, nullptr, nullptr,
                                         nullptr);
                c->size = size ? size : rec.size;
            }
            // The name points into the service's record and is not owned by the node, so FreeNode
            // leaves it alone.
            c->name = rec.name;
            c->service = n->service;
            c->paramIndex = (RTS_I32)m;
        } else if (c->hNode == 0) {
            RTS_RESULT r = ERR_OK;
            c->hNode = n->components[m];
            c->name = pfIecVarAccGetNodeName(s_hInterface, c->hNode, &r);
        }
        const char* name = c->name ? c->name : "";
        char path[REG_PATH_SIZE], relPath[REG_PATH_SIZE];
        // Parameters are addressed by their bare name, while IEC members need the full path from
        // the symbol down.
        int w1 = n->isParam ? SymPrintf(path, sizeof(path), "%s", name)
                            : SymPrintf(path, sizeof(path), "%s.%s", iecPath, name);
        // The relative path has no leading dot at the top: member "x" becomes "x" below the root
        // and "a.x" below "a". MarkMember compares this form with the subpaths.
        int w2 = rel[0] ? SymPrintf(relPath, sizeof(relPath), "%s.%s", rel, name)
                        : SymPrintf(relPath, sizeof(relPath), "%s", name);
        if (w1 < 0 || w2 < 0) {
            SYM_LOG(LOG_ERROR, "type. sprintf. Buffer of %d bytes is too small.", REG_PATH_SIZE);
            return ERR_PATH_TOO_LONG;
        }
        if (!n->isParam && c->hTypeNode == 0) {
            SYM_LOG(LOG_MEMORY_TRACE, "VarInfo: Init18 %p.", (void*)&c->varInfo);
            // Only varInfo is taken from this lookup; the handle stays the one from the component
            // list. A failed lookup may leave varInfo partly filled, so it is cleared and flagged
            // invalid.
            if (Resolve(path, &c->varInfo) == IECVARACC_INVALID) {
                memset(&c->varInfo, 0, sizeof(c->varInfo));
                c->varInfo.wInvalid = 1;
            }
        }
        int r = BuildMember(entry, n, c, path, relPath, s, owner);
        // A member of a class without a text is written as null; other failures refuse the tree.
        if (r != ERR_NONE && r != ERR_TYPE_NOT_SUPPORTED && r != ERR_TYPE_INFO && r != ERR_VALUE_READ) return r;
    }
    return ERR_NONE;
}

// Describes the node if needed and then branches on its class; arrays of structures and structures
// lead back here for their members. It may run repeatedly on the same tree, as nodes and buffers
// that exist are reused.
int Build(RegEntry* entry, ValueNode* n, const char* iecPath, const char* rel, RegSettings* s,
          const char* owner) {
    if (!n) return ERR_INTERNAL;
    // Parameters have no type node: their class and size must have been set before, as BuildStruct
    // does for its members.
    if (!n->isParam && (n->hTypeNode == 0 || n->hTypeNode == IECVARACC_INVALID)) {
        if (n->hNode == 0 || n->hNode == IECVARACC_INVALID) return ERR_TYPE_INFO;
        int r = DescribeIec(n);
        if (r != ERR_NONE) return r;
    }
    switch (n->typeClass) {
        case TYPE3_BOOL: case TYPE3_BIT: case TYPE3_BYTE: case TYPE3_WORD: case TYPE3_DWORD: case TYPE3_SINT:
        case TYPE3_INT: case TYPE3_DINT: case TYPE3_USINT: case TYPE3_UINT: case TYPE3_UDINT: case TYPE3_REAL:
        case TYPE3_LREAL: case TYPE3_TIME: case TYPE3_DATE: case TYPE3_DATEANDTIME: case TYPE3_TIMEOFDAY:
            // These classes need no buffers and no children here.
            return ERR_NONE;
        case TYPE3_STRING:
        case TYPE3_WSTRING:
            // Strings only get their buffers here, zero-filled; the text itself is not read. A
            // size of 0 is refused, as there would be nothing to hold.
            if (n->size == 0) return ERR_TYPE_INFO;
            return TakeBuffers(n, n->size, n->typeClass == TYPE3_STRING ? "a string" : "a wstring") ? ERR_NONE
                                                                                                  : ERR_NO_MEMORY;
        case TYPE3_POINTER:
            if (n->isParam) {
                SYM_LOG(LOG_ERROR, "type. Parameter type of pointer not supported.");
                return ERR_TYPE_NOT_SUPPORTED;
            }
            return ERR_NONE;
        case TYPE3_ARRAY:
            return n->isParam ? BuildParamArray(n, owner) : BuildIecArray(entry, n, iecPath, rel, s, owner);
        case TYPE3_USERDEF:
            // A parameter is no structure: only the namespace itself has members.
            if (n->isParam && n->paramIndex >= 0) {
                SYM_LOG(LOG_ERROR, "type.Symbol/Parameter-type %d not supported.", (int)n->typeClass);
                return ERR_TYPE_NOT_SUPPORTED;
            }
            return BuildStruct(entry, n, iecPath, rel, s, owner);
        default:
            SYM_LOG(LOG_ERROR, "type.Symbol/Parameter-type %d not supported.", (int)n->typeClass);
            return ERR_TYPE_NOT_SUPPORTED;
    }
}

// Releases everything below and inside the node, but not the node itself, which lies in its
// parent's block or, for a root, in the entry. The children must release their own contents before
// the block that holds them goes.
void FreeNode(ValueNode* n) {
    if (!n) return;
    for (RTS_UI32 i = 0; n->children && i < n->nChildren; i++) FreeNode(&n->children[i]);
    if (n->children) {
        SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem_88: to deallocate %p.", (void*)n->children);
        SymFree(n->children);
    }
    if (n->components) {
        SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem_87: to deallocate %p.", (void*)n->components);
        SymFree(n->components);
    }
    if (n->curBuf) SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem_33: to deallocate %p.", (void*)n->curBuf);
    if (n->oldBuf) SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem_34: to deallocate %p.", (void*)n->oldBuf);
    SymFree(n->curBuf);
    SymFree(n->oldBuf);
    // Resetting the fields makes a second call harmless and lets the node be built again. The
    // handles and marks are kept.
    n->children = nullptr;
    n->nChildren = 0;
    n->components = nullptr;
    n->curBuf = n->oldBuf = nullptr;
    n->bufSize = 0;
}

// Marks the node and descends through structures only; the elements of an array keep their marks,
// because they follow the array.
void SetMark(ValueNode* n, RTS_UI32 v) {
    if (!n) return;
    n->registered = v;
    if (n->typeClass != TYPE3_USERDEF) return;
    for (RTS_UI32 i = 0; n->children && i < n->nChildren; i++) SetMark(&n->children[i], v);
}

bool ReadInt(const char* t, long long* v) {
    while (*t == ' ' || *t == '\t') t++;
    char* end = nullptr;
    errno = 0;
    long long x = strtoll(t, &end, 10);
    // Refuses a text without digits and a number too large for 64 bits, which strtoll reports only
    // through errno; that is why errno is cleared beforehand.
    if (end == t || errno == ERANGE) return false;
    while (*end == ' ' || *end == '\t') end++;
    // The whole text must be used up: "12 " is accepted, "12x" is not. v is written only on
    // success.
    if (*end != 0) return false;
    *v = x;
    return true;
}

}  // namespace

// Entry point for building or completing a tree. The member paths start from the IEC name of the
// entry, or from an empty text without one. The given node gets no marks itself, since MarkMember
// runs for members and elements only.
int Type3S2JS(RegEntry* entry, ValueNode* node, const char* relPath, RegSettings* settings, const char* owner) {
    if (!node) return ERR_INTERNAL;
    char base[REG_PATH_SIZE] = "";
    if (entry && entry->path) IecBase(entry->path, base, sizeof(base));
    RegSettings none{0, 0, nullptr, 0};
    return Build(entry, node, base, relPath ? relPath : "", settings ? settings : &none, owner);
}

void MarkAsRegistered(ValueNode* node) {
    SetMark(node, 1);
}

namespace {

// Marks of the nodes below n: cleared (elements of arrays stay registered: they follow their array),
// or all registered.
void ClearMarksBelow(ValueNode* n) {
    for (RTS_UI32 i = 0; n->children && i < n->nChildren; i++) {
        ValueNode* c = &n->children[i];
        c->registered = n->typeClass == TYPE3_ARRAY ? 1 : 0;
        c->subpathTarget = 0;
        c->subpathBelow = 0;
        ClearMarksBelow(c);
    }
}

// Unlike SetMark, this also descends into the elements of arrays and leaves n itself untouched.
void RegisterBelow(ValueNode* n) {
    for (RTS_UI32 i = 0; n->children && i < n->nChildren; i++) {
        n->children[i].registered = 1;
        RegisterBelow(&n->children[i]);
    }
}

// Only a subpath target keeps the mark that its first value was sent.
void ForgetEmittedBelow(ValueNode* n) {
    for (RTS_UI32 i = 0; n->children && i < n->nChildren; i++) {
        ValueNode* c = &n->children[i];
        if (!c->subpathTarget) c->emitted = 0;
        ForgetEmittedBelow(c);
    }
}

}  // namespace

// Derives all marks below the root anew from the nodes linked to the subpaths, without comparing
// paths again. For a link to "a.b", b becomes a target, everything below b is registered, and a is
// registered with subpathBelow set.
void RestoreMarks(RegEntry* entry) {
    if (!entry) return;
    ValueNode* root = &entry->root;
    ClearMarksBelow(root);
    for (RTS_UI16 k = 0; entry->subPaths && k < entry->subPathCount; k++) {
        const SubPathEntry& sp = entry->subPaths[k];
        // A subpath that was never linked to a node has nothing to restore.
        if (!sp.name || !sp.node) continue;
        if (!sp.name[0]) {
            RegisterBelow(root);
            continue;
        }
        sp.node->registered = 1;
        sp.node->subpathTarget = 1;
        RegisterBelow(sp.node);
        for (ValueNode* p = sp.node->parent; p && p != root; p = p->parent) {
            p->registered = 1;
            p->subpathBelow = 1;
        }
    }
    // Must come last: it relies on the subpathTarget marks that the loop has just set.
    ForgetEmittedBelow(root);
}

void MarkAsUnregistered(ValueNode* node) {
    SetMark(node, 0);
}

namespace {

// ParseDelta into out, which holds zeros.
int ReadDelta(const char* text, RTS_I32 cls, unsigned char out[8]) {
    // No text means no delta: the zeros in out stay and this is no error.
    if (!text) return ERR_NONE;
    long long v = 0;
    long long lo = 0, hi = 0;
    int width = 0;
    switch (cls) {
        // Each integer class sets its permitted range and its width in bytes. "300" is refused for
        // BYTE, but for WORD it is stored as the two bytes 2C 01.
        case TYPE3_BYTE: case TYPE3_USINT: lo = 0; hi = 255; width = 1; break;
        case TYPE3_SINT: lo = -128; hi = 127; width = 1; break;
        case TYPE3_WORD: case TYPE3_UINT: lo = 0; hi = 65535; width = 2; break;
        case TYPE3_INT: lo = -32768; hi = 32767; width = 2; break;
        case TYPE3_DINT: lo = INT32_MIN; hi = INT32_MAX; width = 4; break;
        case TYPE3_DWORD: case TYPE3_UDINT: case TYPE3_TIME: case TYPE3_DATE: case TYPE3_DATEANDTIME:
        case TYPE3_TIMEOFDAY: lo = 0; hi = UINT32_MAX; width = 4; break;
        case TYPE3_REAL:
        case TYPE3_LREAL: {
            char* end = nullptr;
            errno = 0;
            double d = strtod_p(text, &end);
            while (end && (*end == ' ' || *end == '\t')) end++;
            // Only a complete, finite number passes; trailing blanks are allowed, while infinity
            // and NaN are refused.
            if (!end || end == text || *end != 0 || errno == ERANGE || !std::isfinite(d)) return ERR_VALUE_RANGE;
            if (cls == TYPE3_REAL) {
                // Tested before the conversion, because a double beyond the float range has no
                // valid float value.
                if (std::fabs(d) > 3.402823466e38) return ERR_VALUE_RANGE;
                float f = (float)d;
                memcpy(out, &f, 4);
            } else {
                memcpy(out, &d, 8);
            }
            return ERR_NONE;
        }
        default:
            return ERR_NONE;  // classes without a delta
    }
    if (!ReadInt(text, &v) || v < lo || v > hi) return ERR_VALUE_RANGE;
    // The conversion keeps the two's complement pattern, so the low bytes are also right for
    // negative values: -1 as INT becomes FF FF.
    unsigned long long u = (unsigned long long)v;
    memcpy(out, &u, (size_t)width);  // little-endian: the low bytes
    return ERR_NONE;
}

}  // namespace

// Works on a local copy, so out is unchanged on failure. On success all 8 bytes are written, with
// zeros behind a narrower value.
int ParseDelta(const char* text, RTS_I32 cls, unsigned char out[8]) {
    unsigned char v[8] = {0};
    int r = ReadDelta(text, cls, v);
    if (r == ERR_NONE) memcpy(out, v, sizeof(v));
    return r;
}

void FreeValueTree(ValueNode* root) {
    FreeNode(root);
}

int CountRegEntries(const SessionData* session) {
    int n = 0;
    for (const RegEntry* e = session ? static_cast<const RegEntry*>(session->head) : nullptr; e; e = e->next) n++;
    return n;
}

void RemoveRegEntry(SessionData* session, RegEntry* entry) {
    if (!session || !entry) return;
    // The walk holds the address of the link rather than the entry, so removing the first entry
    // needs no special case. An entry that is not in the list unlinks nothing, but is released all
    // the same.
    RegEntry** link = reinterpret_cast<RegEntry**>(&session->head);
    while (*link && *link != entry) link = &(*link)->next;
    if (*link) *link = entry->next;
    // The push position must not keep pointing at the released entry. It moves to the next entry
    // or wraps to the head, which no longer is this entry because unlinking came first; if the
    // list is now empty it becomes null.
    if (session->pushCursor == entry) {
        session->pushCursor = entry->next ? entry->next : session->head;
        session->pushIndex = 0;
    }
    // The tree goes before the entry, since the root node is part of the entry's own memory.
    FreeValueTree(&entry->root);
    for (RTS_UI16 k = 0; entry->subPaths && k < entry->subPathCount; k++) {
        SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem_84: to deallocate %p.", (void*)entry->subPaths[k].name);
        SymFree(entry->subPaths[k].name);
    }
    if (entry->subPaths) SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem_85: to deallocate %p.", (void*)entry->subPaths);
    SymFree(entry->subPaths);
    SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem_39: to deallocate %p.", (void*)entry->path);
    SymFree(entry->path);
    SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem_41: to deallocate %p.", (void*)entry);
    SymFree(entry);
}

int UnregisterSymbolSilent(SessionData* session, const char* path) {
    if (!session || !path) return ERR_NOT_REGISTERED;
    SymPrintf(gLastReqPar, sizeof(gLastReqPar), "%s", path);
    for (RegEntry* e = static_cast<RegEntry*>(session->head); e; e = e->next) {
        // The path is compared as a whole and without regard to case. The first match ends the
        // search, and it has to: after the removal e is released and e->next can no longer be
        // read.
        if (e->path && strcasecmp(e->path, path) == 0) {
            RemoveRegEntry(session, e);
            return ERR_NONE;
        }
    }
    return ERR_NOT_REGISTERED;
}
