// Values of a registration's tree as JSON: the full form of the "reg" reply and the update form
// of the "upd" pushes, with change detection against the value last sent.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Brisa.h"
#include "ParamService.h"
#include "RegTree.h"
#include "SymbolsLocal.h"

namespace {

// Turns a registration's value tree into JSON, either in full or as the changes since the values
// last sent. Value3S2JS picks a writer by type class, and the array and structure writers call
// back into it for their children. Reading fills a node's current buffer, change detection
// compares that with the old buffer, and writing a value sets its pending mark. The caller then
// ends the pass: CommitValues turns sent values into the old ones, DiscardValues drops the marks,
// and SettleValues adopts values that no text could carry. Writers return a length, 0 for nothing
// to send, or -1 for text that did not fit.
int Width(RTS_I32 cls) {
    switch (cls) {
        case TYPE3_BOOL: case TYPE3_BIT: case TYPE3_BYTE: case TYPE3_USINT: case TYPE3_SINT: return 1;
        case TYPE3_WORD: case TYPE3_UINT: case TYPE3_INT: return 2;
        case TYPE3_DWORD: case TYPE3_UDINT: case TYPE3_DINT: case TYPE3_REAL: case TYPE3_TIME: case TYPE3_DATE:
        case TYPE3_DATEANDTIME: case TYPE3_TIMEOFDAY: return 4;
        case TYPE3_LREAL: return 8;
        default: return 0;
    }
}

bool IsScalar(RTS_I32 cls) {
    // Width 0 doubles as the answer "not a scalar", so a class added to Width becomes a scalar
    // everywhere in this code.
    return Width(cls) > 0;
}

bool IsString(RTS_I32 cls) {
    return cls == TYPE3_STRING || cls == TYPE3_WSTRING;
}

// Element classes that arrays write (BIT elements have no text).
bool ElemHasText(RTS_I32 cls) {
    return (IsScalar(cls) && cls != TYPE3_BIT) || IsString(cls) || cls == TYPE3_USERDEF;
}

// Widening to 64 bits keeps later subtraction from overflowing: DINT -2147483648 against
// 2147483647 gives 4294967295, which 32 signed bits could not hold.
long long Signed(const unsigned char* p, int w) {
    switch (w) {
        case 1: return (signed char)p[0];
        case 2: { RTS_I16 v; memcpy(&v, p, 2); return v; }
        default: { RTS_I32 v; memcpy(&v, p, 4); return v; }
    }
}

unsigned long long Unsigned(const unsigned char* p, int w) {
    unsigned long long v = 0;
    // Copying w bytes into a zeroed 64-bit value relies on little-endian order: the bytes 34 12
    // become 0x1234.
    memcpy(&v, p, (size_t)w);
    return v;
}

// Whether a scalar moved beyond delta since old.
bool ScalarChanged(RTS_I32 cls, const unsigned char* cur, const unsigned char* old, const unsigned char* delta) {
    int w = Width(cls);
    switch (cls) {
        case TYPE3_BOOL:
            // The delta plays no part for BOOL; a differing byte is a change.
            return cur[0] != old[0];
        case TYPE3_REAL:
        case TYPE3_LREAL: {
            double a, b, d;
            // The delta is stored in the class's own form, so for REAL it is read as a 4-byte
            // float like the two values.
            if (cls == TYPE3_REAL) {
                float fa, fb, fd;
                memcpy(&fa, cur, 4);
                memcpy(&fb, old, 4);
                memcpy(&fd, delta, 4);
                a = fa; b = fb; d = fd;
            } else {
                memcpy(&a, cur, 8);
                memcpy(&b, old, 8);
                memcpy(&d, delta, 8);
            }
            bool na = std::isnan(a), nb = std::isnan(b);
            // Two NaNs count as equal. Without this line a == b would be false for them and a
            // lasting NaN would be reported at every comparison.
            if (na || nb) return na != nb;  // NaN against a number is always a change
            if (a == b) return false;
            // Infinities bypass the delta, because a distance to or from them says nothing useful;
            // going from 5 to infinity is a change whatever the delta.
            if (d == 0 || !std::isfinite(a) || !std::isfinite(b)) return true;
            // A move of exactly the delta counts: with delta 0.5, 1.0 to 1.5 is a change and 1.0
            // to 1.25 is not. The sign of the delta is ignored.
            return std::fabs(a - b) >= std::fabs(d);
        }
        case TYPE3_SINT: case TYPE3_INT: case TYPE3_DINT: {
            long long a = Signed(cur, w), b = Signed(old, w), d = Signed(delta, w);
            if (a == b) return false;
            // A delta of zero or below means that any difference counts.
            if (d <= 0) return true;
            long long diff = a > b ? a - b : b - a;
            return diff >= d;
        }
        case TYPE3_DWORD: case TYPE3_UDINT: case TYPE3_TIME: case TYPE3_DATE: case TYPE3_DATEANDTIME:
        case TYPE3_TIMEOFDAY: {
            RTS_UI32 a = (RTS_UI32)Unsigned(cur, 4), b = (RTS_UI32)Unsigned(old, 4), d = (RTS_UI32)Unsigned(delta, 4);
            if (a == b) return false;
            if (d == 0) return true;
            // Counters wrap: the distance is taken modulo 2^32.
            RTS_UI32 up = a - b, down = b - a;
            // The shorter way round is the distance: old 4294967290 and current 4 give up = 10 and
            // down = 4294967286, so the value moved by 10, not by almost the whole range.
            return (up < down ? up : down) >= d;
        }
        default: {
            // The remaining classes are compared unsigned and without wrapping: a USINT going from
            // 255 to 0 has moved by 255. Width 0 would compare two zeros and report no change.
            unsigned long long a = Unsigned(cur, w), b = Unsigned(old, w), d = Unsigned(delta, w);
            if (a == b) return false;
            unsigned long long diff = a > b ? a - b : b - a;
            return d == 0 || diff >= d;
        }
    }
}

int ScalarText(char* out, RTS_UI32 room, RTS_I32 cls, const unsigned char* v) {
    int w = Width(cls);
    switch (cls) {
        case TYPE3_BOOL: return SymPrintf(out, room, "%s", v[0] == 1 ? "true" : "false");
        case TYPE3_REAL: {
            float f;
            memcpy(&f, v, 4);
            // JSON has no literal for NaN or infinity, so a value that the check refuses is
            // written as null.
            return IsValidFloat(f) ? SymPrintfReal(out, room, "%.7g", f) : SymPrintf(out, room, "null");
        }
        case TYPE3_LREAL: {
            double d;
            memcpy(&d, v, 8);
            return IsValidDouble(d) ? SymPrintfLReal(out, room, "%.16g", d) : SymPrintf(out, room, "null");
        }
        case TYPE3_SINT: case TYPE3_INT: case TYPE3_DINT:
            return SymPrintf(out, room, "%lld", Signed(v, w));
        default:
            return SymPrintf(out, room, "%llu", Unsigned(v, w));
    }
}

// Quoted, escaped UTF-8 text of a STRING or WSTRING of at most size bytes; -1 when it does not fit.
int StringText(char* out, RTS_UI32 room, RTS_I32 cls, const unsigned char* v, RTS_UI32 size) {
    // The shortest result is two quotes and the terminating NUL.
    if (room < 3) return -1;
    // The converter takes its buffer size as a 16-bit signed number, hence the limit of 32767. One
    // byte of the room is already used by the opening quote.
    int cap = (int)(room - 1 > 32767 ? 32767 : room - 1);
    out[0] = '"';
    if (cls == TYPE3_STRING) {
        int n = PlcStringJson(v, size, out, room);
        return n < 0 ? -1 : n;
    }
    if (!pfSysUtilConvWStringToUTF8) return -1;
    RTS_UI32 chars = 0;
    // The text ends at the first zero character or, when there is none, at the end of the storage.
    // The character count is passed on as 16 bits too, so it has the same limit.
    while (chars < size / 2 && chars < 32767) {
        RTS_WCHAR c;
        memcpy(&c, v + 2 * chars, 2);
        if (c == 0) break;
        chars++;
    }
    // An empty text is closed right here, without calling the converter with a length of zero.
    if (chars == 0) {
        out[1] = 0;
        return CloseJsonQuote(out, (int)room, 0);
    }
    RTS_I16 count = 0;
    RTS_RESULT r = pfSysUtilConvWStringToUTF8(WideChars(v), (RTS_I16)chars, out + 1,
                                              (RTS_I16)cap, &count);
    // A count equal to cap is refused to keep a byte for the NUL: with room 10, cap is 9, at most
    // 8 bytes are accepted and the NUL lands at index 9 or before.
    if (r != ERR_OK || count < 0 || count >= cap) return -1;
    out[1 + count] = 0;
    return CloseJsonQuote(out, (int)room, count);
}

// Compares only up to the terminator, so leftover bytes behind it do not cause a push. Lengths are
// bounded by size, which also covers texts that fill their storage without a terminator.
bool StringChanged(RTS_I32 cls, const unsigned char* cur, const unsigned char* old, RTS_UI32 size) {
    if (cls == TYPE3_STRING) {
        size_t a = strnlen(reinterpret_cast<const char*>(cur), size);
        size_t b = strnlen(reinterpret_cast<const char*>(old), size);
        return a != b || memcmp(cur, old, a) != 0;
    }
    for (RTS_UI32 i = 0; i + 1 < size; i += 2) {
        if (cur[i] != old[i] || cur[i + 1] != old[i + 1]) return true;
        // Reached only when both texts agree so far, so a zero character here ends both of them.
        if (cur[i] == 0 && cur[i + 1] == 0) return false;
    }
    return false;
}

// off is a byte offset into both buffers. The node's single delta applies to each scalar element;
// strings ignore it.
bool ElemChanged(const ValueNode* n, RTS_UI32 off) {
    if (IsString(n->elemTypeClass)) return StringChanged(n->elemTypeClass, n->curBuf + off, n->oldBuf + off, n->elemSize);
    return ScalarChanged(n->elemTypeClass, n->curBuf + off, n->oldBuf + off, n->delta);
}

// A text writer over the caller's buffer.
struct Writer {
    char* out;
    RTS_UI32 cap;
    // Length of the accepted text, without a NUL. Callers may lower it to take back what they
    // wrote last.
    RTS_UI32 n = 0;
    // Once false, further writes do nothing, so callers can chain several and test once. A caller
    // that rolls n back must set it to true again before going on.
    bool ok = true;
    Writer(char* o, RTS_UI32 c) : out(o), cap(c) {}
    RTS_UI32 Room() const { return cap > n ? cap - n : 0; }
    char* At() { return out + n; }
    void Put(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (!ok) return;
        va_list ap;
        va_start(ap, fmt);
        int w = Room() > 0 ? vsnprintf(At(), Room(), fmt, ap) : -1;
        va_end(ap);
        // vsnprintf reports the length it wanted, and the NUL needs a byte too: 5 characters in 5
        // bytes fail. n stays put then, so the truncated bytes are not part of the text.
        if (w < 0 || (RTS_UI32)w >= Room()) ok = false;
        else n += (RTS_UI32)w;
    }
    // Accounts for text that a helper has already written at At(); a negative length turns into
    // the failed state.
    void Add(int w) {
        if (w < 0) ok = false;
        else if (ok) n += (RTS_UI32)w;
    }
    // A key "prefix.name": with both parts escaped.
    void Key(const char* prefix, const char* name, bool brace) {
        if (brace) Put("{");
        Put("\"");
        if (prefix && prefix[0]) {
            Text(prefix);
            Put(".");
        }
        Text(name ? name : "");
        Put("\":");
    }
    void Text(const char* s) {
        if (!ok) return;
        int len = (int)strlen(s);
        if ((RTS_UI32)len + 1 > Room()) {
            ok = false;
            return;
        }
        // The raw text is copied first and then escaped where it stands, with the whole remaining
        // room as limit because escaping can lengthen it.
        memcpy(At(), s, (size_t)len);
        int e = EscapeJsonInPlace(At(), len, (int)Room());
        Add(e);
    }
    bool EndsWithComma() const { return n > 0 && out[n - 1] == ','; }
    int Result() {
        if (!ok) return -1;
        if (n < cap) out[n] = 0;
        return (int)n;
    }
};

bool ReadParam(ValueNode* node, const char* owner) {
    ParameterService* svc = node->service;
    // Negative indexes stand for namespaces, which have no value of their own to read.
    if (!svc || node->paramIndex < 0 || (RTS_UI32)node->paramIndex >= svc->count || !pfParameterServerGet) return false;
    const ParameterRecord& rec = svc->parameters[node->paramIndex];
    // A local record takes the name, so that its value pointer and size can be aimed at this
    // node's buffers without touching the record cached in the service.
    ParameterRecord local;
    memset(&local, 0, sizeof(local));
    memcpy(local.name, rec.name, sizeof(local.name));
    local.name[sizeof(local.name) - 1] = 0;
    if (node->typeClass == TYPE3_ARRAY) {
        RTS_UI32 total = 0, count = 0;
        RTS_I32 elemClass = -1;
        // The array's size, count and class are queried at each read, so an array that changed its
        // size is followed. total starts at 0, and a query that leaves it there ends as a failed
        // read.
        pfParameterServerGetInfo(owner, svc->name, local.name, nullptr, nullptr, &total, &count, &elemClass, nullptr);
        if (total == 0) return false;
        if (total > node->bufSize) {
            // Buffers only grow; a failed growth keeps the old ones.
            unsigned char* c = static_cast<unsigned char*>(SymAlloc(total + 2));
            // Both buffers must exist before either is replaced; current and old would otherwise
            // differ in size and the comparisons would run past the shorter one.
            unsigned char* o = c ? static_cast<unsigned char*>(SymAlloc(total + 2)) : nullptr;
            if (!o) {
                SymFree(c);
                return false;
            }
            memset(c, 0, total + 2);
            memset(o, 0, total + 2);
            // The old values move along, so elements already sent are not reported again just
            // because the array grew. The added part compares against zero.
            if (node->oldBuf) memcpy(o, node->oldBuf, node->bufSize);
            SYM_LOG(LOG_MEMORY_TRACE, "DP_Mem88_1: Reallocated %p(%ld) to %p(%ld).", (void*)node->curBuf,
                    (long)node->bufSize, (void*)c, (long)total);
            SymFree(node->curBuf);
            SymFree(node->oldBuf);
            node->curBuf = c;
            node->oldBuf = o;
            node->bufSize = total;
        }
        node->elemTypeClass = elemClass;
        node->size = total;
        node->elemSize = count ? total / count : 0;
        // The count becomes a zero-based upper bound: 5 elements give 4.
        node->bounds[0].hi = (RTS_I32)count - 1;
        // Clears the whole buffer, not just total bytes, so that nothing of an earlier, longer
        // read remains.
        memset(node->curBuf, 0, node->bufSize);
        local.value = node->curBuf;
        local.size = total;
    } else if (IsString(node->typeClass)) {
        if (!node->curBuf) return false;
        // The two bytes beyond bufSize stay zero and terminate a text that fills the buffer, for
        // WSTRING as well.
        memset(node->curBuf, 0, node->bufSize + 2);
        local.value = node->curBuf;
        local.size = node->bufSize;
    } else {
        memset(node->curInline, 0, sizeof(node->curInline));
        local.value = node->curInline;
        local.size = (RTS_UI32)Width(node->typeClass);
    }
    RTS_UI32 one = 1;
    return pfParameterServerGet(owner, svc->name, &local, &one) == ERR_OK;
}

// Scalars read for the pushes of one round: the sessions that registered the same symbol share
// one read of it. Direct-mapped; a slot is valid only in the round that filled it.
struct Sample {
    // Starts as 0 in the static table. Rounds are non-zero, so an untouched slot cannot match.
    RTS_UI32 round;
    RTS_HANDLE hInterface;
    RTS_IEC_HANDLE hNode;
    VarInfo varInfo;
    RTS_UI32 size;
    // Kept with the bytes so that a failed read is shared as well and not repeated for each
    // session in the round.
    RTS_RESULT result;
    unsigned char bytes[8];
};
const RTS_UI32 kSamples = 1024;
Sample s_samples[kSamples];
RTS_UI32 s_round = 0;  // 0: no round, every read goes to the runtime

void ReadScalar(ValueNode* node, RTS_UI32 w, bool shared, RTS_RESULT* r) {
    if (!shared || s_round == 0) {
        pfIecVarAccGetValue3(s_hInterface, node->hNode, &node->varInfo, node->curInline, w, r);
        return;
    }
    // The multiplier is odd and the table size a power of two, so 1024 consecutive handles fall
    // into 1024 different slots.
    Sample& k = s_samples[(node->hNode * 2654435761u) % kSamples];
    // The complete key is compared, since different symbols can share a slot. A collision costs
    // another read and replaces the slot, but does not hand out another symbol's value.
    if (k.round != s_round || k.hInterface != s_hInterface || k.hNode != node->hNode || k.size != w ||
        memcmp(&k.varInfo, &node->varInfo, sizeof(VarInfo)) != 0) {
        k.round = s_round;
        k.hInterface = s_hInterface;
        k.hNode = node->hNode;
        k.varInfo = node->varInfo;
        k.size = w;
        k.result = ERR_OK;
        // All 8 bytes are copied to the node below, so those beyond w must not keep data of the
        // slot's former symbol.
        memset(k.bytes, 0, sizeof(k.bytes));
        pfIecVarAccGetValue3(s_hInterface, node->hNode, &node->varInfo, k.bytes, w, &k.result);
    }
    memcpy(node->curInline, k.bytes, sizeof(k.bytes));
    *r = k.result;
}

// Reads the node's current value into curInline or curBuf; shared: a scalar may come from this
// round's read of the same symbol.
bool ReadValue(ValueNode* node, const char* owner, bool shared = false) {
    // Parameters bypass the round's samples; their reads go to the ParameterServer.
    if (node->isParam) return ReadParam(node, owner);
    RTS_RESULT r = ERR_OK;
    if (IsScalar(node->typeClass)) {
        memset(node->curInline, 0, sizeof(node->curInline));
        // The size is capped at 8 because curInline holds no more.
        ReadScalar(node, node->size < 8 ? node->size : 8, shared, &r);
        return r == ERR_OK;
    }
    if (!node->curBuf) return false;
    // Clearing two bytes more than bufSize leaves a terminator behind a string that fills the
    // buffer.
    memset(node->curBuf, 0, node->bufSize + 2);
    RTS_UI32 w = node->size < node->bufSize ? node->size : node->bufSize;
    pfIecVarAccGetValue3(s_hInterface, node->hNode, &node->varInfo, node->curBuf, w, &r);
    return r == ERR_OK;
}

bool IsRoot(const RegEntry* entry, const ValueNode* node) {
    return entry && node == &entry->root;
}

// The value of a scalar or string node that was just read.
int PlainText(const ValueNode* node, char* out, RTS_UI32 room) {
    if (IsScalar(node->typeClass)) return ScalarText(out, room, node->typeClass, node->curInline);
    return StringText(out, room, node->typeClass, node->curBuf, node->bufSize);
}

// Opening of the value of a scalar, string or array node.
void Opening(Writer& w, const RegEntry* entry, const ValueNode* node, const char* prefix, int update, int multi,
             int force, bool array) {
    bool root = IsRoot(entry, node);
    if (!update) {
        // The leading comma continues an object that the caller has already begun.
        if (root) w.Put(",\"value\":");
        if (array) w.Put("[");
        return;
    }
    // A bare value gets no key. Otherwise prefix "a" and name "b" open with {"a.b": and the brace
    // has to be closed later; LeafArm and CloseArray repeat this condition for that, so the three
    // must change together.
    bool bare = root || (node->subpathTarget && multi) || (array && force);
    if (!bare) w.Key(prefix, node->name, true);
    if (array) w.Put("[");
}

int LeafArm(RegEntry* entry, ValueNode* node, const char* prefix, int update, int multi, int force, char* out,
            RTS_UI32 outSize, const char* owner) {
    // A failed read yields nothing to send rather than an error. Only updates may take the value
    // from the round's samples.
    if (!ReadValue(node, owner, update != 0)) return 0;
    if (update && !force) {
        bool changed = IsScalar(node->typeClass)
                           ? ScalarChanged(node->typeClass, node->curInline, node->oldInline, node->delta)
                           : StringChanged(node->typeClass, node->curBuf, node->oldBuf, node->bufSize);
        if (!changed) return 0;
    }
    Writer w(out, outSize);
    Opening(w, entry, node, prefix, update, multi, force, false);
    // Has to mirror the bare case in Opening, or the braces would not balance.
    bool keyed = update && !(IsRoot(entry, node) || (node->subpathTarget && multi));
    if (w.ok) w.Add(PlainText(node, w.At(), w.Room()));
    if (keyed) w.Put("}");
    int r = w.Result();
    // Just a mark: the old value stays until CommitValues, so if the text is not sent the same
    // change is found again next time.
    if (r > 0) node->pending = 1;
    return r;
}

// One element of a scalar or string array.
int ElemText(const ValueNode* node, RTS_UI32 off, char* out, RTS_UI32 room) {
    if (IsString(node->elemTypeClass)) return StringText(out, room, node->elemTypeClass, node->curBuf + off, node->elemSize);
    return ScalarText(out, room, node->elemTypeClass, node->curBuf + off);
}

void IndexKey(Writer& w, const ValueNode* node, RTS_UI32 p) {
    // The bounds supply only the lengths of the inner dimensions; the keys are zero-based
    // positions. With bounds 1..3 for the second dimension c2 is 3, and element 5 becomes [1][2].
    // In three dimensions with c2 = 3 and c3 = 4, element 17 becomes [1][1][1].
    RTS_UI32 c2 = node->nDims >= 2 ? (RTS_UI32)(node->bounds[1].hi - node->bounds[1].lo + 1) : 1;
    RTS_UI32 c3 = node->nDims >= 3 ? (RTS_UI32)(node->bounds[2].hi - node->bounds[2].lo + 1) : 1;
    if (node->nDims <= 1 || node->isParam)
        w.Put("{\"[%lu]\":", (unsigned long)p);
    else if (node->nDims == 2)
        w.Put("{\"[%lu][%lu]\":", (unsigned long)(p / c2), (unsigned long)(p % c2));
    else
        w.Put("{\"[%lu][%lu][%lu]\":", (unsigned long)(p / (c2 * c3)), (unsigned long)((p / c3) % c2),
              (unsigned long)(p % c3));
}

// Brackets of the inner dimensions in front of element p of the full form.
void InnerBrackets(Writer& w, const ValueNode* node, RTS_UI32 p) {
    // Parameter arrays are written flat, whatever nDims says.
    if (node->isParam || node->nDims <= 1) return;
    RTS_UI32 c2 = (RTS_UI32)(node->bounds[1].hi - node->bounds[1].lo + 1);
    RTS_UI32 c3 = node->nDims >= 3 ? (RTS_UI32)(node->bounds[2].hi - node->bounds[2].lo + 1) : 1;
    // A row change replaces the comma left by the previous element.
    bool later = p > 0 && w.EndsWithComma();
    if (node->nDims == 2) {
        if (p == 0) w.Put("[");
        else if (p % c2 == 0 && later) { w.n--; w.Put("],["); }
        return;
    }
    if (p == 0) w.Put("[[");
    else if (p % (c2 * c3) == 0 && later) { w.n--; w.Put("]],[["); }
    else if (p % c3 == 0 && later) { w.n--; w.Put("],["); }
}

// Number of closing brackets that the full form needs, matching those from Opening and
// InnerBrackets.
RTS_UI32 Dims(const ValueNode* node) {
    return node->isParam || node->nDims < 1 ? 1 : (RTS_UI32)node->nDims;
}

// Elements of a scalar or string array: every one (whole) or the changed ones, keyed by index.
void ScalarElements(Writer& w, const ValueNode* node, RTS_UI32 count, bool whole) {
    // Each element written leaves a comma behind it, which InnerBrackets and CloseArray rely on.
    // Changed elements look like {"[2]":7},{"[5]":9}, at this point.
    for (RTS_UI32 p = 0; p < count && w.ok; p++) {
        RTS_UI32 off = p * node->elemSize;
        if (whole) {
            InnerBrackets(w, node, p);
            if (w.ok) w.Add(ElemText(node, off, w.At(), w.Room()));
            w.Put(",");
            continue;
        }
        if (!ElemChanged(node, off)) continue;
        IndexKey(w, node, p);
        if (w.ok) w.Add(ElemText(node, off, w.At(), w.Room()));
        w.Put("},");
    }
}

// Ends an array text whose last element is followed by a comma; 0 when no element was written.
int CloseArray(Writer& w, RTS_UI32 head, const RegEntry* entry, const ValueNode* node, bool full, bool whole,
               int multi) {
    // head is the length right after the opening. If nothing was added since, the result is 0,
    // even though the buffer holds an opening.
    if (!w.ok) return -1;
    if (w.n == head || !w.EndsWithComma()) return 0;
    w.n--;
    if (whole) {
        for (RTS_UI32 d = 0; d < Dims(node); d++) w.Put("]");
    } else {
        w.Put("]");
    }
    // full and whole differ when an update fell back to the whole array: it closes one bracket per
    // dimension like the full form, but still needs the brace of its key.
    if (!full) {
        bool bare = IsRoot(entry, node) || (node->subpathTarget && multi);
        if (!bare) w.Put("}");
    }
    return w.Result();
}

int ScalarArray(RegEntry* entry, ValueNode* node, const char* prefix, int update, int multi, int force, char* out,
                RTS_UI32 outSize, const char* owner) {
    bool full = !update || force;
    if (!ReadValue(node, owner)) return 0;
    // A quick way out when no byte differs. Differing bytes do not yet mean a push, because
    // ElemChanged still applies the delta and ignores bytes behind a string's end.
    if (!full && memcmp(node->curBuf, node->oldBuf, node->size) == 0) return 0;
    RTS_UI32 count = node->elemSize ? node->size / node->elemSize : 0;
    // Keeps the elements inside the buffer; the product is formed in 64 bits so that it cannot
    // wrap.
    if ((unsigned long long)count * node->elemSize > node->bufSize) count = node->bufSize / node->elemSize;
    Writer w(out, outSize);
    Opening(w, entry, node, prefix, update, multi, force, true);
    RTS_UI32 head = w.n;
    bool whole = full;
    ScalarElements(w, node, count, whole);
    if (!w.ok && !full) {
        // The changed elements keyed by index take more room than the whole value: it goes whole.
        w = Writer(out, outSize);
        Opening(w, entry, node, prefix, update, multi, force, true);
        head = w.n;
        whole = true;
        // Uses the values already read. This can fit where the keyed form did not: {"[12]":7},
        // takes 11 characters for one element, 7, takes 2.
        ScalarElements(w, node, count, whole);
    }
    int r = CloseArray(w, head, entry, node, full, whole, multi);
    // Tells CommitValues how much was sent: the whole array, or just the elements that passed
    // ElemChanged.
    if (r > 0 && !full) node->pending = whole ? PENDING_WHOLE : PENDING_CHANGED;
    return r;
}

int ArrayArm(RegEntry* entry, ValueNode* node, const char* prefix, RTS_UI16 prefixSize, int update,
             int newSubpathsOnly, int multi, int force, char* out, RTS_UI32 outSize, const char* owner) {
    bool structs = node->elemTypeClass == TYPE3_USERDEF;
    bool full = !update || force;
    if (!ElemHasText(node->elemTypeClass) || (structs && node->isParam)) {
        // No text for such elements: the caller writes null in place.
        SYM_LOG(LOG_ERROR, "Array type %d not implemented yet.", (int)node->elemTypeClass);
        return 0;
    }
    if (!structs) return ScalarArray(entry, node, prefix, update, multi, force, out, outSize, owner);
    RTS_UI32 count = node->nChildren;
    if (!node->children) return 0;
    Writer w(out, outSize);
    Opening(w, entry, node, prefix, update, multi, force, true);
    RTS_UI32 head = w.n;
    for (RTS_UI32 p = 0; p < count && w.ok; p++) {
        if (full) {
            InnerBrackets(w, node, p);
            int r = w.ok ? Value3S2JS(entry, &node->children[p], prefix, prefixSize, update, newSubpathsOnly, 0,
                                      force, w.At(), w.Room(), owner)
                         : -1;
            // Marks set by earlier elements are dropped by Value3S2JS, which discards the subtree
            // on a negative result.
            if (r < 0) return -1;
            // The null holds the element's place, so that those after it keep their positions.
            if (r == 0) w.Put("null");
            else w.Add(r);
            w.Put(",");
            continue;
        }
        // Remembers where the element starts, so that its key can be taken back if no value
        // follows.
        RTS_UI32 mark = w.n;
        IndexKey(w, node, p);
        // A changed element returns its members' changes as a plain list, so the brackets come
        // from here: {"[3]":[{"x":1}]}.
        w.Put("[");
        int r = w.ok ? Value3S2JS(entry, &node->children[p], prefix, prefixSize, update, 0, 0, force, w.At(),
                                  w.Room(), owner)
                     : -1;
        if (r <= 0) {
            // An element that does not fit is left out and stays unsent, while the following ones
            // still get their try. ok is restored because the key itself may have failed.
            if (r < 0) DiscardValues(&node->children[p]);
            w.n = mark;
            w.ok = true;
            continue;
        }
        w.Add(r);
        w.Put("]},");
        if (!w.ok) {
            DiscardValues(&node->children[p]);
            return -1;
        }
    }
    return CloseArray(w, head, entry, node, full, full, multi);
}

bool HasValueText(RTS_I32 cls) {
    return IsScalar(cls) || IsString(cls) || cls == TYPE3_ARRAY || cls == TYPE3_USERDEF;
}

// Writes the registered members as one object, reading plain members directly and passing arrays
// and structures back to Value3S2JS. Members that cannot be read or have no text appear as null,
// so their keys are still present.
int StructFull(RegEntry* entry, ValueNode* node, const char* prefix, RTS_UI16 prefixSize, int update,
               int newSubpathsOnly, int force, char* out, RTS_UI32 outSize, const char* owner) {
    Writer w(out, outSize);
    w.Put(IsRoot(entry, node) && !update ? ",\"value\":{" : "{");
    RTS_UI32 head = w.n;
    for (RTS_UI32 m = 0; node->children && m < node->nChildren && w.ok; m++) {
        ValueNode* c = &node->children[m];
        if (!c->registered) continue;
        // In a pass for new subpaths, targets already shown are left out, and so are members that
        // neither are a target nor lead to one.
        if (newSubpathsOnly && ((c->subpathTarget && c->emitted) || (!c->subpathTarget && !c->subpathBelow)))
            continue;
        RTS_UI32 mark = w.n;
        w.Key(nullptr, c->name, false);
        if (!w.ok) return -1;
        if (c->typeClass == TYPE3_ARRAY || c->typeClass == TYPE3_USERDEF) {
            // A subpath target is shown whole.
            int sel = c->subpathTarget ? 0 : newSubpathsOnly;
            int r = Value3S2JS(entry, c, prefix, prefixSize, update, sel, 0, force, w.At(), w.Room(), owner);
            if (r < 0) return -1;
            // A structure with nothing new below it disappears together with its key, instead of
            // showing up as null.
            if (r == 0 && newSubpathsOnly && c->typeClass == TYPE3_USERDEF) {
                w.n = mark;
                continue;
            }
            if (r == 0) w.Put("null");
            else w.Add(r);
        } else if (!HasValueText(c->typeClass)) {
            SYM_LOG(LOG_ERROR, "Type %d in a structure is not implemented yet.", (int)c->typeClass);
            w.Put("null");
        } else if (!ReadValue(c, owner)) {
            w.Put("null");
        } else {
            w.Add(PlainText(c, w.At(), w.Room()));
            c->pending = 1;
        }
        // Read by the skip above in a later pass for new subpaths.
        if (c->subpathTarget) c->emitted = 1;
        w.Put(",");
    }
    if (!w.ok) return -1;
    if (w.n == head) return 0;
    // The closing brace overwrites the last comma, so it needs no further room.
    w.out[w.n - 1] = '}';
    return w.Result();
}

// Finds the subpath that the tree builder linked to this node, by address; null when there is
// none.
const SubPathEntry* EntryOf(const RegEntry* entry, const ValueNode* node) {
    for (RTS_UI16 k = 0; entry->subPaths && k < entry->subPathCount; k++)
        if (entry->subPaths[k].node == node) return &entry->subPaths[k];
    return nullptr;
}

int StructUpdateRoot(RegEntry* entry, ValueNode* node, const char* prefix, RTS_UI16 prefixSize, int force,
                     char* out, RTS_UI32 outSize, const char* owner) {
    const SubPathEntry* se = EntryOf(entry, node);
    // Without a subpath linked to the root, its update form is empty.
    if (!se) return 0;
    // With a non-empty subpath name, members that are targets themselves write bare values without
    // a key.
    int memberMulti = se->name && se->name[0] ? 1 : 0;
    Writer w(out, outSize);
    w.Put("[");
    RTS_UI32 head = w.n;
    for (RTS_UI32 m = 0; node->children && m < node->nChildren && w.ok; m++) {
        ValueNode* c = &node->children[m];
        int r = Value3S2JS(entry, c, prefix, prefixSize, 1, 0, memberMulti, force, w.At(), w.Room(), owner);
        // A member that does not fit ends the collection. What was gathered before it is still
        // returned, and the rest stays unsent, so its changes are found again in a later pass.
        if (r < 0) {
            DiscardValues(c);
            break;
        }
        if (r == 0) continue;
        w.Add(r);
        w.Put(",");
        if (!w.ok) {
            DiscardValues(c);
            w.ok = true;
            // The member fitted but its comma did not: the member is taken back, which leaves the
            // previous member's comma at the end for the closing bracket to overwrite.
            w.n -= (RTS_UI32)r;
            break;
        }
    }
    if (w.n == head) return 0;
    w.out[w.n - 1] = ']';
    return w.Result();
}

int StructUpdateBelow(RegEntry* entry, ValueNode* node, const char* prefix, RTS_UI16 prefixSize, int force,
                      char* out, RTS_UI32 outSize, const char* owner) {
    char nested[REG_PATH_SIZE] = "";
    // Elements of an array are keyed by position, the namespace's parameters by their own names.
    bool flat = node->subpathTarget || node->isParam || (node->parent && node->parent->typeClass == TYPE3_ARRAY);
    // Builds the key prefix for the members. Below a target the path starts afresh: target s with
    // structure t and member x passes "" to t, t passes "t" on, and the result is [{"t.x":5}].
    if (prefix && prefix[0]) {
        if (SymPrintf(nested, sizeof(nested), "%s.%s", prefix, node->name ? node->name : "") < 0)
            SYM_LOG(LOG_ERROR, "value.CMUtlSafeStrCat2(temp, %d, %s) failed.(%ld)", REG_PATH_SIZE, node->name,
                    (long)ERR_BUFFERSIZE);
    } else if (!flat) {
        if (SymPrintf(nested, sizeof(nested), "%s", node->name ? node->name : "") < 0)
            SYM_LOG(LOG_ERROR, "value.CMUtlSafeStrCpy9(temp, %d, %s) failed.(%ld)", REG_PATH_SIZE, node->name,
                    (long)ERR_BUFFERSIZE);
    }
    Writer w(out, outSize);
    // Only a target brackets its own list; otherwise the list is returned bare, to be joined into
    // the parent's.
    if (node->subpathTarget) w.Put("[");
    RTS_UI32 head = w.n;
    for (RTS_UI32 m = 0; node->children && m < node->nChildren && w.ok; m++) {
        ValueNode* c = &node->children[m];
        int r = Value3S2JS(entry, c, nested, prefixSize, 1, 0, 0, force, w.At(), w.Room(), owner);
        if (r < 0) {
            DiscardValues(c);
            // Unlike at the root, the loop goes on, since a smaller member further down may still
            // fit.
            continue;
        }
        if (r == 0) continue;
        w.Add(r);
        w.Put(",");
        if (!w.ok) {
            DiscardValues(c);
            w.ok = true;
            w.n -= (RTS_UI32)r;
            break;
        }
    }
    if (w.n == head) return 0;
    if (node->subpathTarget) w.out[w.n - 1] = ']';
    else w.n--;
    // Without a target's bracket the last comma is dropped, because the caller adds its own
    // separator.
    return w.Result();
}

}  // namespace

int Value3S2JS(RegEntry* entry, ValueNode* node, const char* prefix, RTS_UI16 prefixSize, int update,
               int newSubpathsOnly, int multi, int force, char* out, RTS_UI32 outSize, const char* owner) {
    // Also covers a caller whose buffer is used up: no room at all counts as nothing to send, not
    // as an error.
    if (!node || !out || outSize == 0) return 0;
    int r = 0;
    if (IsScalar(node->typeClass) || IsString(node->typeClass)) {
        r = LeafArm(entry, node, prefix, update, multi, force, out, outSize, owner);
    } else if (node->typeClass == TYPE3_ARRAY) {
        r = ArrayArm(entry, node, prefix, prefixSize, update, newSubpathsOnly, multi, force, out, outSize, owner);
    } else if (node->typeClass == TYPE3_USERDEF) {
        if (!update || force)
            r = StructFull(entry, node, prefix, prefixSize, update, newSubpathsOnly, force, out, outSize, owner);
        else if (IsRoot(entry, node))
            r = StructUpdateRoot(entry, node, prefix, prefixSize, force, out, outSize, owner);
        else
            r = StructUpdateBelow(entry, node, prefix, prefixSize, force, out, outSize, owner);
    }
    if (r == 0) {
        // Cuts off what a writer may have begun before finding nothing to send.
        out[0] = 0;
    } else if (r < 0) {
        // Parts of the subtree may have been marked before the room ran out. Their text is lost,
        // so a later commit must not take them as sent.
        DiscardValues(node);
        const char* name = "";
        if (!node->isParam && pfIecVarAccGetNodeName) {
            const char* n = pfIecVarAccGetNodeName(s_hInterface, node->hNode, nullptr);
            if (n) name = n;
        }
        static LogLimit s_tooSmall = {0, false};
        if (LogLimitDue(&s_tooSmall)) SYM_LOG(LOG_WARNING, "Buffer too small.(%ld, %ld).DP:%s", 200000L, 204800L, name);
        r = -1;
    }
    return r;
}

bool ValueChanged(RTS_I32 cls, const void* cur, const void* old, const void* delta) {
    // Zeroed local copies let the caller pass pointers to just the class's width, unaligned if
    // need be.
    unsigned char c[8] = {0}, o[8] = {0}, d[8] = {0};
    int w = Width(cls);
    if (w == 0) return false;
    memcpy(c, cur, (size_t)w);
    memcpy(o, old, (size_t)w);
    memcpy(d, delta, (size_t)w);
    return ScalarChanged(cls, c, o, d);
}

// Works from the current buffers, so no further read of these nodes may come between writing the
// text and this call; it would mark values as sent that were not in the text.
void CommitValues(ValueNode* node) {
    if (!node) return;
    if (node->pending) {
        if (IsScalar(node->typeClass)) {
            memcpy(node->oldInline, node->curInline, sizeof(node->oldInline));
        } else if (IsString(node->typeClass) && node->curBuf && node->oldBuf) {
            memcpy(node->oldBuf, node->curBuf, node->bufSize);
        } else if (node->typeClass == TYPE3_ARRAY && node->curBuf && node->oldBuf && node->pending == PENDING_WHOLE) {
            memcpy(node->oldBuf, node->curBuf, node->bufSize);
        } else if (node->typeClass == TYPE3_ARRAY && node->curBuf && node->oldBuf && node->elemSize) {
            RTS_UI32 count = node->size / node->elemSize;
            for (RTS_UI32 p = 0; p < count && (p + 1) * node->elemSize <= node->bufSize; p++) {
                RTS_UI32 off = p * node->elemSize;
                // Elements within the delta keep their old value, so slow drift adds up: with
                // delta 5 and 10 last sent, 13 is not sent and 10 stays the reference, so 15 is
                // sent.
                if (ElemChanged(node, off)) memcpy(node->oldBuf + off, node->curBuf + off, node->elemSize);
            }
        }
        node->pending = 0;
    }
    // Goes down even when the node itself has no mark, because structures and arrays of structures
    // are not marked themselves.
    for (RTS_UI32 i = 0; node->children && i < node->nChildren; i++) CommitValues(&node->children[i]);
}

void DiscardValues(ValueNode* node) {
    if (!node) return;
    // The old values are left alone, which is what makes the change show up again in the next
    // comparison.
    node->pending = 0;
    for (RTS_UI32 i = 0; node->children && i < node->nChildren; i++) DiscardValues(&node->children[i]);
}

void BeginPushRound(RTS_UI32 round) {
    // A number used before would let samples from that earlier round match and deliver outdated
    // values.
    s_round = round;
}

void EndPushRound() {
    // Ends the sharing at once: with 0, ReadScalar ignores the table, whose slots need no
    // clearing.
    s_round = 0;
}

bool LogLimitDue(LogLimit* limit) {
    RTS_UI32 now = pfSysTimeGetMs ? pfSysTimeGetMs() : 0;
    // The logged flag is needed besides the time, because 0 is also a possible clock value. A
    // suppressed line leaves lastMs alone, so a steady stream of failures still logs once the
    // interval has passed.
    if (limit->logged && !MsPassed(limit->lastMs, now, 1000)) return false;
    limit->logged = true;
    limit->lastMs = now;
    return true;
}

void SettleValues(ValueNode* node) {
    if (!node) return;
    // Unlike CommitValues this asks neither for a pending mark nor for the delta: the node takes
    // over its current value as it stands, and so does the whole tree below.
    if (IsScalar(node->typeClass))
        memcpy(node->oldInline, node->curInline, sizeof(node->oldInline));
    else if (node->curBuf && node->oldBuf)
        memcpy(node->oldBuf, node->curBuf, node->bufSize);
    node->pending = 0;
    for (RTS_UI32 i = 0; node->children && i < node->nChildren; i++) SettleValues(&node->children[i]);
}
