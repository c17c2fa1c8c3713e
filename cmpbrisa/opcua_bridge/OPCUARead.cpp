// Read cache of a "kWSOPCUA" connection, the value texts of OPC UA values and "get".
#include "OPCUABridge.h"
#include "Symbols.h"

#include <string.h>

// Turns OPC UA values into JSON text and answers "get" through a per-connection read cache.
// GetOPCUAValue decodes the requested path, ReadNode has GetAttributeValue read the node into a
// cache slot, and AppendNodeValue writes that slot's value into the reply. The slots are shared by
// all reads of a connection, so a slot index or its data pointer holds only until a later read
// reuses the slot or ClearReadCache empties it. A failed step leaves its error number and text in
// the NodeRead, from which the error reply is made.
int strcpy_2(char* dst, int capacity, const char* src) {
    if (dst == nullptr || capacity <= 0) return 0;
    int n = 0;
    if (src != nullptr) {
        for (const char* p = src; *p != '\0' && n < capacity - 1; p++) {
            if (p[0] == '\\' && (p[1] == '\\' || p[1] == '"')) p++;
            dst[n++] = *p;
        }
    }
    dst[n] = '\0';
    return n;
}

// Escapes backslashes and quotes, and stops before a pair that would not fit whole, so a cut text
// never ends in a lone backslash. With capacity 4, the text a"b becomes a\" and the b is dropped;
// with capacity 3 only the a remains.
int strcpy_3(char* dst, int capacity, const char* src, int srcLen) {
    if (dst == nullptr || capacity <= 0) return 0;
    int n = 0;
    if (src != nullptr) {
        for (int i = 0; i < srcLen && src[i] != '\0'; i++) {
            char c = src[i];
            if (c == '\\' || c == '"') {
                if (n + 2 > capacity - 1) break;
                dst[n++] = '\\';
            } else if (n + 1 > capacity - 1) {
                break;
            }
            dst[n++] = c;
        }
    }
    dst[n] = '\0';
    return n;
}

// Appends src as the inside of a JSON string; the caller writes the quotes. When the room runs
// out, b.ok turns false and the bytes already written stay, so the caller must discard the reply.
void AppendUAText(ReplyBuilder& b, const RTS_UI8* src, size_t len) {
    static const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
    if (!b.ok) return;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = src[i];
        int room = b.cap - b.n;
        // A well-formed UTF-8 sequence is copied; each byte of a bad one becomes U+FFFD.
        int utf = c >= 0x80 ? Utf8Len(src + i, static_cast<long>(len - i)) : 0;
        // Counts the output bytes of this character before writing any. A control character takes
        // six: with room 7 it fits beside the closing NUL, with room 6 it does not.
        int need = utf > 0 ? utf : c >= 0x80 ? 3 : (c == '\\' || c == '"') ? 2 : (c < 0x20 ? 6 : 1);
        // Room for the closing characters stays with the caller's next Fmt.
        if (need >= room) {
            b.ok = false;
            return;
        }
        if (c >= 0x80) {
            memcpy(b.out + b.n, utf > 0 ? reinterpret_cast<const char*>(src + i) : kReplacement,
                   static_cast<size_t>(need));
            b.n += need;
            // The loop adds one itself, so a three-byte character skips two more here. After a bad
            // byte only that byte is passed, and the next is judged afresh.
            i += static_cast<size_t>(utf > 0 ? utf - 1 : 0);
        } else if (c == '\\' || c == '"') {
            b.out[b.n++] = '\\';
            b.out[b.n++] = static_cast<char>(c);
        } else if (c < 0x20) {
            b.n += sprintf_s(b.out + b.n, static_cast<size_t>(room), "\\u%04x", c);
        } else {
            b.out[b.n++] = static_cast<char>(c);
        }
    }
    b.out[b.n] = '\0';
}

namespace {

// The address 0x01 is the library's mark for an empty array, not memory that can be read, so it
// must be ruled out before data is used.
bool HasText(const OPCUAString& s) {
    return s.data != nullptr && s.data != reinterpret_cast<RTS_UI8*>(0x01);
}

}  // namespace

// Writes the value together with the two braces that end the reply, so callers append nothing
// after it. False means only that the type has no text form; lack of room still returns true and
// shows in b.ok.
bool AppendUAValue(ReplyBuilder& b, RTS_UI16 typeIndex, const void* data) {
    char num[64];
    // Tested before the null check, so an unsupported type is reported as such even when it
    // carries no data.
    bool known = typeIndex <= UATYPE_STRING || typeIndex == UATYPE_LOCALIZEDTEXT;
    if (!known) return false;
    if (data == nullptr) {
        b.Fmt("%s}}", "null");
        return true;
    }
    switch (typeIndex) {
    case UATYPE_BOOLEAN:
        b.Fmt("%s}}", *static_cast<const RTS_UI8*>(data) == 1 ? "true" : "false");
        break;
    case UATYPE_SBYTE:
        b.Fmt("%d}}", static_cast<int>(*static_cast<const RTS_I8*>(data)));
        break;
    case UATYPE_BYTE:
        b.Fmt("%d}}", static_cast<int>(*static_cast<const RTS_UI8*>(data)));
        break;
    case UATYPE_INT16:
        b.Fmt("%d}}", static_cast<int>(*static_cast<const RTS_I16*>(data)));
        break;
    case UATYPE_UINT16:
        b.Fmt("%d}}", static_cast<int>(*static_cast<const RTS_UI16*>(data)));
        break;
    case UATYPE_INT32:
        b.Fmt("%ld}}", static_cast<long>(*static_cast<const RTS_I32*>(data)));
        break;
    case UATYPE_UINT32:
        b.Fmt("%lu}}", static_cast<unsigned long>(*static_cast<const RTS_UI32*>(data)));
        break;
    case UATYPE_INT64:
        b.Fmt("%lld}}", static_cast<long long>(*static_cast<const RTS_I64*>(data)));
        break;
    case UATYPE_UINT64:
        b.Fmt("%llu}}", static_cast<unsigned long long>(*static_cast<const RTS_UI64*>(data)));
        break;
    case UATYPE_FLOAT: {
        float f;
        // Copying the bytes works at whatever alignment data has.
        memcpy(&f, data, sizeof(f));
        if (IsValidFloat(f) && sprintf_s_f(num, sizeof(num), "%.7g", f) > 0)
            b.Fmt("%s}}", num);
        else
            b.Fmt("%s}}", "null");
        break;
    }
    case UATYPE_DOUBLE: {
        double d;
        memcpy(&d, data, sizeof(d));
        if (IsValidDouble(d) && sprintf_s_fd(num, sizeof(num), "%.16g", d) > 0)
            b.Fmt("%s}}", num);
        else
            b.Fmt("%s}}", "null");
        break;
    }
    case UATYPE_STRING: {
        const OPCUAString* s = static_cast<const OPCUAString*>(data);
        b.Fmt("\"");
        // A null or empty string is written as "", unlike a localized text, which becomes null
        // when either of its parts is empty.
        if (HasText(*s)) AppendUAText(b, s->data, s->length);
        b.Fmt("\"}}");
        break;
    }
    case UATYPE_LOCALIZEDTEXT: {
        const OPCUALocalizedText* lt = static_cast<const OPCUALocalizedText*>(data);
        if (!HasText(lt->locale) || !HasText(lt->text)) {
            b.Fmt("%s}}", "null");
            break;
        }
        b.Fmt("{\"locale\":\"");
        AppendUAText(b, lt->locale.data, lt->locale.length);
        b.Fmt("\",\"text\":\"");
        AppendUAText(b, lt->text.data, lt->text.length);
        // The first brace closes the locale/text object, the other two the reply as for the other
        // types.
        b.Fmt("\"}}}");
        break;
    }
    default:
        return false;
    }
    return true;
}

// Returns the library's status, or 0x8000 when no read could be tried. A cache hit does not spare
// the read: the slot only hands its variant and pointers to the library again.
RTS_UI32 GetAttributeValue(OPCUAConnectionBlock* block, const char* path, int* slotIndex) {
    if (slotIndex != nullptr) *slotIndex = -1;
    if (block == nullptr || path == nullptr || pfkUA_GetValue == nullptr) return 0x8000;
    int slot = -1;
    bool fresh = false;
    int i = 0;
    // Slots are filled from the front, so the first empty path ends the search and is also the
    // slot for a new path.
    for (; i < kWS_READ_CACHE_SLOTS && block->readCache[i].path[0] != '\0'; i++) {
        if (pfCMUtlStrICmp(block->readCache[i].path, path) == 0) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        fresh = true;
        if (i < kWS_READ_CACHE_SLOTS) {
            slot = i;
        } else {
            // A full cache gives up slot 0, whichever path was used last. Its variant is cleared
            // before the pointer is dropped, else its memory would be lost.
            slot = 0;
            if (pfkUA_ClearValue != nullptr && block->readCache[0].pVariant != nullptr)
                pfkUA_ClearValue(block->readCache[0].pVariant);
            block->readCache[0].pVariant = nullptr;
            block->readCache[0].pData = nullptr;
            block->readCache[0].path[0] = '\0';
        }
    }
    AttributeValueSlot& s = block->readCache[slot];
    RTS_UI32 r = Unlocked([&] {
        return pfkUA_GetValue(block->hOPCUAClient, path, &s.pVariant, &s.typeIndex, &s.userAccessLevel, &s.pData);
    });
    if (r == 0) {
        // The path is stored only after a good read, so a failed new path does not occupy a slot.
        // A path over 255 characters is read but not remembered.
        if (fresh && strlen(path) <= 255) memcpy(s.path, path, strlen(path) + 1);
    } else {
        s.pData = nullptr;
    }
    if (r == KUA_BAD_SESSIONIDINVALID) block->hOPCUAClient = -1;
    if (slotIndex != nullptr) *slotIndex = (r == 0) ? slot : -1;
    return r;
}

// A null path skips the read and keeps 0x8000, so it ends as "Symbol not found." like a failed
// read. With ERR_NONE the slot is a valid index.
NodeRead ReadNode(OPCUAConnectionBlock* block, const char* path) {
    NodeRead r;
    r.nr = ERR_NONE;
    r.slot = -1;
    r.result = 0x8000;
    r.msg[0] = '\0';
    if (pfkUA_GetValue == nullptr) {
        r.nr = ERR_NO_OPCUA_CLIENT;
        sprintf_s(r.msg, sizeof(r.msg), "No OPCUAClient-Component available.");
        return r;
    }
    if (path != nullptr) r.result = GetAttributeValue(block, path, &r.slot);
    if (r.result != 0 || r.slot < 0) {
        r.nr = ERR_SYMBOL_NOT_FOUND;
        sprintf_s(r.msg, sizeof(r.msg), "Symbol not found.");
    }
    return r;
}

// Needs a NodeRead that succeeded, since r.slot is used unchecked. On false, b may hold half a
// reply and r holds the error to send instead.
bool AppendNodeValue(ReplyBuilder& b, const OPCUAConnectionBlock* block, NodeRead& r) {
    const AttributeValueSlot& s = block->readCache[r.slot];
    if (!AppendUAValue(b, s.typeIndex, s.pData)) {
        r.nr = ERR_TYPE_NOT_SUPPORTED;
        sprintf_s(r.msg, sizeof(r.msg), "OPCUA Data type %d not supportted.", static_cast<int>(s.typeIndex));
        return false;
    }
    if (!b.ok) {
        r.nr = ERR_BUFFER_TOO_SMALL;
        sprintf_s(r.msg, sizeof(r.msg), "Buffer too small (%ld KBytes).", static_cast<long>(b.cap / 1024));
        return false;
    }
    return true;
}

// A variant without data also counts as an array here, because a null pointer lies below the mark
// too; a slot without a variant does not.
bool SlotHoldsArray(const AttributeValueSlot& slot) {
    const OPCUAVariant* v = static_cast<const OPCUAVariant*>(slot.pVariant);
    if (v == nullptr) return false;
    // The library's rule: a scalar has no array length and its data lies above the empty-array mark.
    return v->arrayLength != 0 || reinterpret_cast<RTS_UINTPTR>(v->data) <= 1 || v->arrayDimensionsSize != 0;
}

void ClearReadCache(OPCUAConnectionBlock* block) {
    if (block == nullptr) return;
    for (AttributeValueSlot& s : block->readCache) {
        if (s.pVariant != nullptr && pfkUA_ClearValue != nullptr) pfkUA_ClearValue(s.pVariant);
    }
    memset(block->readCache, 0, sizeof(block->readCache));
    // After the memset the index would be 0, which AppendUAValue accepts as a type.
    for (AttributeValueSlot& s : block->readCache) s.typeIndex = 255;
}

namespace {

// Puts a NUL behind a token's text for a while.
struct Terminated {
    char* text;
    int end;
    char saved;
    // The initializers run before the body, so the character is saved before the NUL overwrites
    // it. The text must be writable, and objects over the same text must end in reverse order.
    Terminated(char* t, const JsonToken& tok) : text(t), end(tok.end), saved(t[tok.end]) { text[end] = '\0'; }
    ~Terminated() { text[end] = saved; }
};

int TokenLen(const JsonToken& t) {
    return t.end - t.start;
}

}  // namespace

int NodePath(char* text, const JsonToken& t, char* path) {
    // A path that does not fit is refused (cut, it would name another node), as is one with a bad
    // escape, an escaped NUL or a lone surrogate.
    int n = JsonDecodeString(text + t.start, TokenLen(t), path, kNodePathMax + 1);
    if (n < 0) path[0] = '\0';
    return n;
}

namespace {
// As large as the global buffer, so the one limit in CopyLastReqPar holds for both.
thread_local char t_lastReqPar[sizeof(gLastReqPar)];
}  // namespace

char* LastReqPar() {
    return OPCUAOnSessionTask() ? t_lastReqPar : gLastReqPar;
}

// Keeps the token's raw text, escapes included, and cuts it silently when it is too long.
void CopyLastReqPar(const char* text, const JsonToken& t) {
    char* par = LastReqPar();
    size_t pl = static_cast<size_t>(TokenLen(t));
    if (pl > sizeof(gLastReqPar) - 1) pl = sizeof(gLastReqPar) - 1;
    memcpy(par, text + t.start, pl);
    par[pl] = '\0';
}

int GetOPCUAValue(BRISA_HANDLER_ARGS) {
    Request rq;
    int nr = StartRequest(BRISA_HANDLER_PASS, CHECKS_GET, rq);
    if (nr != ERR_NONE) return nr;
    const JsonToken& paths = tokens[rq.index[0]];
    const JsonToken& pt = tokens[FirstPath(tokens, count, rq.index[0])];
    char path[kNodePathMax + 1];
    // A refused path is passed as null, which ReadNode turns into the not-found error.
    NodeRead v = ReadNode(&kws->opcua, NodePath(text, pt, path) >= 0 ? path : nullptr);
    if (v.nr == ERR_NO_OPCUA_CLIENT) {
        BrisaLog(LOG_WARNING, "get. No OPCUAClient-Component available.");
        return rq.Fail(v.nr, v.msg);
    }
    if (v.nr != ERR_NONE) {
        {
            // The block ends this object, and so restores the text, before Fail runs.
            Terminated nul(text, pt);
            BrisaLog(LOG_ERROR, "get. Symbol '%s' not found.(%d)", text + pt.start, static_cast<int>(v.result));
        }
        return rq.Fail(v.nr, v.msg);
    }
    CopyLastReqPar(text, pt);
    ReplyBuilder b(out, outSize);
    b.Head(text, tokens, uuidIndex, "get");
    b.Fmt("{\"paths\":");
    // The whole "paths" token is echoed as it was sent, though only the node chosen by FirstPath
    // is read.
    b.Echo(text, &paths, ECHO_AS_SENT);
    b.Fmt(",\"value\":");
    // Nothing has been sent yet, so the half-built reply can still be replaced by an error.
    if (!AppendNodeValue(b, &kws->opcua, v)) return rq.Fail(v.nr, v.msg);
    return b.Send(kws, ERR_NONE);
}
