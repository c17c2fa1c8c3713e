// Message lists: the slot table, "regmsg", "unregmsg", fc_msgonchange, the change fan-out and
// the "updmsg" push.
#include "BrisaMessages.h"

#include <string.h>

#include "PlcText.h"
#include "Symbols.h"

// Sessions refer to a list by its index in this table, so an entry must keep its place while it is
// subscribed. A kind of -1 marks a free entry.
MsgKindEntry gArrayofMessages[BRISA_MSG_SLOTS];
// Summary of the per-slot changed flags: while it is 0, MessageListFanOut returns without looking
// at the slots.
RTS_UI8 gbMsgOnChanged = 0;

namespace {

// The value has two roles: "no slot found", and the unsigned view of the free mark -1. This is why
// a list cannot have kind 65535.
const RTS_UI16 kNoSlot = 0xFFFF;
const RTS_UI64 kMaxBlock = 0x7FFFFFFFu;

// Push buffer: pushes are written from offset 18, like replies.
char s_push[BRISA_REPLY_BUFFER_SIZE];
// Aligned copy of a WSTRING field (the conversion takes at most 32,767 characters).
RTS_WCHAR s_wide[32768];

// Zeroed storage would show every slot as holding kind 0, which is a valid kind, so the free mark
// has to be written explicitly.
bool FreeAtLoad() {
    for (MsgKindEntry& e : gArrayofMessages) {
        memset(&e, 0, sizeof(e));
        e.kind = -1;
    }
    return true;
}
// The variable exists for its initialiser, which runs FreeAtLoad during static initialisation.
const bool s_freeAtLoad = FreeAtLoad();

// Kinds are read with acquire and written with release, since fc_msgonchange may look up a slot
// while a request handler is changing the table.
RTS_I16 SlotKind(const MsgKindEntry& e) { return __atomic_load_n(&e.kind, __ATOMIC_ACQUIRE); }

void SetSlotKind(MsgKindEntry& e, RTS_I16 kind) { __atomic_store_n(&e.kind, kind, __ATOMIC_RELEASE); }

// "kind": the number of its text kept as 16 bits (-1 reads as 65535, 65537 as 1); 0 when absent.
RTS_UI16 ReadKind(const char* text, const JsonToken* tokens, int index) {
    return index < 0 ? 0 : static_cast<RTS_UI16>(TokenUnsigned(text, tokens[index]));
}

// Natural size of the classes with a fixed size; 0 for the others.
RTS_I32 FixedSize(RTS_I16 cls) {
    switch (cls) {
    case TYPE3_BOOL: case TYPE3_BIT: case TYPE3_BYTE: case TYPE3_SINT: case TYPE3_USINT: return 1;
    case TYPE3_WORD: case TYPE3_INT: case TYPE3_UINT: return 2;
    case TYPE3_DWORD: case TYPE3_DINT: case TYPE3_UDINT: case TYPE3_REAL: case TYPE3_TIME: case TYPE3_DATE:
    case TYPE3_DATEANDTIME: case TYPE3_TIMEOFDAY: return 4;
    case TYPE3_LWORD: case TYPE3_LINT: case TYPE3_ULINT: case TYPE3_LREAL: return 8;
    default: return 0;
    }
}

// A field's size must fit its class: the natural size, a STRING at least its terminator, a
// WSTRING whole characters. Other classes carry no value but still take their bytes.
bool FieldSizeFits(const MsgFieldDesc& f) {
    if (f.size <= 0) return false;
    RTS_I32 fixed = FixedSize(f.typeClass);
    // For example, a DINT must be described with exactly 4 bytes. FieldValue copies the natural
    // size without looking at f.size, so a smaller one would make it read past the field.
    if (fixed != 0) return f.size == fixed;
    if (f.typeClass == TYPE3_WSTRING) return f.size >= 2 && f.size % 2 == 0;
    return true;
}

// Record size of a described list, 0 when a field does not fit its class or the block of
// the field copy and capacity records would not fit in 31 bits.
RTS_UI32 CheckedRecordSize(const MsgFieldDesc* fields, RTS_UI16 numFields, RTS_I32 capacity, RTS_UI32* blockSize,
                           RTS_UI16 kind) {
    // The sum is kept in 64 bits: 65535 fields of the largest 32-bit size stay far below its
    // limit.
    RTS_UI64 record = 0;
    for (RTS_UI16 i = 0; i < numFields; i++) {
        if (!FieldSizeFits(fields[i])) {
            BrisaLog(LOG_ERROR, "regmsg. Field %u of kind %u: size %ld does not fit type class %d.",
                     static_cast<unsigned>(i), static_cast<unsigned>(kind), static_cast<long>(fields[i].size),
                     static_cast<int>(fields[i].typeClass));
            return 0;
        }
        record += static_cast<RTS_UI64>(fields[i].size);
    }
    RTS_UI64 block = static_cast<RTS_UI64>(numFields) * sizeof(MsgFieldDesc);
    // The division comes before the multiplication so that the product cannot overflow. With
    // 3-byte records the limit is 715827882, so a capacity of 1000000000 is refused here. A
    // negative capacity turns into a huge unsigned number and fails too. The 1 avoids dividing by
    // zero when there are no fields.
    if (record > kMaxBlock || static_cast<RTS_UI64>(capacity) > kMaxBlock / (record ? record : 1) ||
        block + record * static_cast<RTS_UI64>(capacity) > kMaxBlock) {
        BrisaLog(LOG_ERROR, "regmsg. The messages list of kind %u is too large (%lu records of %lu bytes).",
                 static_cast<unsigned>(kind), static_cast<unsigned long>(capacity),
                 static_cast<unsigned long>(record));
        return 0;
    }
    *blockSize = static_cast<RTS_UI32>(block + record * static_cast<RTS_UI64>(capacity));
    return static_cast<RTS_UI32>(record);
}

// Forgets the description but not the memory: e.fields may point into the block owned by e.data,
// which ResetMessageLists frees separately.
void ClearDescription(MsgKindEntry& e) {
    e.numFields = 0;
    e.capacity = 0;
    e.fields = nullptr;
}

// Calls a message-list callback with the slot's instance word in front when it has one.
template <typename Params>
RTS_RESULT CallMsgCallback(const TCallback& slot, Params* p) {
    if (slot.dwInstance == 0) return CallPlc(slot, p, sizeof(Params));
    // The parameters travel in a larger block behind the instance word and are copied back
    // afterwards, so the caller finds the result in *p in both cases.
    IecInstanceBlock<Params> b;
    memset(&b, 0, sizeof(b));
    b.instance = slot.dwInstance;
    b.params = *p;
    RTS_RESULT r = CallPlc(slot, &b, sizeof(b));
    *p = b.params;
    return r;
}

// The contents callback: 0 with the records in the slot's buffer, else its failure.
RTS_I32 ReadRecords(MsgKindEntry& e, RTS_UI16 kind, RTS_I32* count) {
    TCallback slot = ReadSlot(sgCallbackFctMsgGetAll);
    if (slot.pfCode == 0) return ERR_FAILED;
    *count = e.capacity;
    MsgGetAllParams p;
    memset(&p, 0, sizeof(p));
    p.kind = static_cast<RTS_I16>(kind);
    // The callback writes straight into the slot's block, so Allocate must have succeeded before.
    // The count goes in as the capacity and comes back as the number of records written.
    p.pData = e.records;
    p.pCount = count;
    p.result = 0;
    RTS_RESULT r = CallMsgCallback(slot, &p);
    if (r != ERR_OK) return r;
    if (p.result != 0) return p.result;
    // Rows walks this many records of a block sized for capacity records. With a capacity of 50, a
    // reported 70 becomes 50 and a reported -3 becomes 0.
    if (*count > e.capacity) *count = e.capacity;
    if (*count < 0) *count = 0;
    return 0;
}

// Writes one field as a JSON value. Multi-byte values are copied out with memcpy because records
// are packed and p may have any alignment.
void FieldValue(ReplyBuilder& b, const MsgFieldDesc& f, const RTS_UI8* p) {
    char num[64];
    switch (f.typeClass) {
    case TYPE3_BOOL: case TYPE3_BIT: b.Fmt("%s", p[0] == 1 ? "true" : "false"); return;
    case TYPE3_BYTE: case TYPE3_USINT: b.Fmt("%u", static_cast<unsigned>(p[0])); return;
    case TYPE3_SINT: b.Fmt("%d", static_cast<int>(static_cast<RTS_I8>(p[0]))); return;
    case TYPE3_WORD: case TYPE3_UINT: { RTS_UI16 v; memcpy(&v, p, 2); b.Fmt("%u", static_cast<unsigned>(v)); return; }
    case TYPE3_INT: { RTS_I16 v; memcpy(&v, p, 2); b.Fmt("%d", static_cast<int>(v)); return; }
    case TYPE3_DWORD: case TYPE3_UDINT: case TYPE3_TIME: case TYPE3_DATE: case TYPE3_DATEANDTIME:
    case TYPE3_TIMEOFDAY: { RTS_UI32 v; memcpy(&v, p, 4); b.Fmt("%lu", static_cast<unsigned long>(v)); return; }
    case TYPE3_DINT: { RTS_I32 v; memcpy(&v, p, 4); b.Fmt("%ld", static_cast<long>(v)); return; }
    case TYPE3_LWORD: case TYPE3_ULINT: { RTS_UI64 v; memcpy(&v, p, 8); b.Fmt("%llu", static_cast<unsigned long long>(v)); return; }
    case TYPE3_LINT: { RTS_I64 v; memcpy(&v, p, 8); b.Fmt("%lld", static_cast<long long>(v)); return; }
    case TYPE3_REAL: {
        float v;
        memcpy(&v, p, 4);
        // JSON has no form for NaN or infinity, so an invalid number becomes null, as does one
        // that fails to format.
        if (IsValidFloat(v) && sprintf_s_f(num, sizeof(num), "%.7g", v) > 0) b.Fmt("%s", num);
        else b.Fmt("null");
        return;
    }
    case TYPE3_LREAL: {
        double v;
        memcpy(&v, p, 8);
        if (IsValidDouble(v) && sprintf_s_fd(num, sizeof(num), "%.16g", v) > 0) b.Fmt("%s", num);
        else b.Fmt("null");
        return;
    }
    case TYPE3_STRING: case TYPE3_WSTRING: {
        // The conversion below writes directly at b.out + b.n, past the builder's own checks, so a
        // builder that has already failed must not get there.
        if (!b.ok) return;
        // A WSTRING is empty when both bytes of its first character are 0. FieldSizeFits
        // guarantees that the second byte belongs to the field.
        bool empty = p[0] == 0 && (f.typeClass == TYPE3_STRING || p[1] == 0);
        if (empty) {
            b.Fmt("\"\"");
            return;
        }
        // Fields lie unaligned in the record: a WSTRING is converted from an aligned copy.
        RTS_UI32 size = static_cast<RTS_UI32>(f.size);
        const void* value = p;
        if (f.typeClass == TYPE3_WSTRING) {
            if (size > sizeof(s_wide)) size = sizeof(s_wide);
            memcpy(s_wide, p, size);
            value = s_wide;
        }
        TypeDesc d;
        memset(&d, 0, sizeof(d));
        d.typeClass = f.typeClass;
        d.size = size;
        int nr = 0;
        RTS_RESULT res = ERR_OK;
        int w = Convert3SToJSON(value, size, &d, b.out + b.n, static_cast<RTS_UI32>(b.cap - b.n), &nr, &res);
        // Text that fits advances the builder by its length. A negative result or a full buffer
        // marks the builder as failed, which makes the callers send their "Buffer too small"
        // reply. Whatever remains becomes null, which keeps the JSON complete.
        if (w > 0 && w < b.cap - b.n) b.n += w;
        else if (w < 0 || nr == ERR_BUFFER_TOO_SMALL) b.ok = false;
        else b.Fmt("null");
        return;
    }
    default:
        // Classes without a value form.
        b.Fmt("null");
        return;
    }
}

// `{"name":value,...},` for each of the n records.
void Rows(ReplyBuilder& b, const MsgKindEntry& e, RTS_I32 n) {
    for (RTS_I32 r = 0; r < n && b.ok; r++) {
        const RTS_UI8* rec = e.records + static_cast<size_t>(r) * e.recordSize;
        b.Fmt("{");
        // Fields follow each other without padding: a BOOL, a DINT and a 21-byte STRING start at
        // offsets 0, 1 and 5 and make a record of 26 bytes. The offset must advance for classes
        // without a value form too, or all later fields would be read from the wrong place.
        RTS_UI32 offset = 0;
        for (RTS_UI16 i = 0; i < e.numFields && b.ok; i++) {
            const MsgFieldDesc& f = e.fields[i];
            b.Fmt("%s\"", i ? "," : "");
            AppendPlcText(b, f.name, sizeof(f.name));
            b.Fmt("\":");
            FieldValue(b, f, rec + offset);
            offset += static_cast<RTS_UI32>(f.size);
        }
        b.Fmt("}%s", r + 1 < n ? "," : "");
    }
}

// `{"uuid":"<uuid>","<keyword>":{"kind":K,`
void KindHead(ReplyBuilder& b, const char* text, const JsonToken* tokens, int uuidIndex, const char* keyword,
              RTS_UI16 kind) {
    // Two objects are left open here, so whoever finishes the reply must close both.
    b.Head(text, tokens, uuidIndex, keyword);
    b.Fmt("{\"kind\":%u,", static_cast<unsigned>(kind));
}

int KindError(kWS_SOCKET* kws, char* out, int outSize, const char* text, const JsonToken* tokens, int uuidIndex,
              const char* keyword, RTS_UI16 kind, int nr, const char* msg, const char* ext) {
    ReplyBuilder b(out, outSize);
    KindHead(b, text, tokens, uuidIndex, keyword, kind);
    b.Error(nr, msg, ext);
    b.Put("}}");
    return b.Send(kws, nr);
}

// The checks of both handlers: 0 when the request may go on, else the number of the reply sent.
int CheckSession(BRISA_HANDLER_ARGS, CheckedCommand command, RTS_UI16* kind) {
    int index[2];
    // The kind stands in every reply, the failures of the checks too.
    KeySpec keys[] = {{"kind", 1, -1}};
    // This lookup is separate from the one in CheckCommand because a failing check sends its reply
    // from there, and the kind has to be known by then.
    FindKeys(text, tokens, count, commandIndex, keys, 1);
    *kind = ReadKind(text, tokens, keys[0].index);
    char fixed[24];
    sprintf_s(fixed, sizeof(fixed), "\"kind\":%u,", static_cast<unsigned>(*kind));
    return CheckCommand(BRISA_HANDLER_PASS, command, index, fixed);
}

void* AllocData(RTS_UI32 size, RTS_RESULT* r) {
    *r = ERR_NOMEMORY;
    return pfSysMemAllocData != nullptr ? pfSysMemAllocData(CMPBRISA_TAG, size, r) : nullptr;
}

// Describes the slot's list when it is not described; 0, or the reply was sent (*reply).
int Describe(MsgKindEntry& e, RTS_UI16 kind, kWS_SOCKET* kws, char* out, int outSize, const char* text,
             const JsonToken* tokens, int uuidIndex, int* reply) {
    // The description is fetched once and then kept for later requests and other sessions, until
    // ResetMessageLists clears it.
    if (e.numFields != 0 && e.capacity != 0) return 0;
    ClearDescription(e);
    TCallback slot = ReadSlot(sgCallbackFctMsgGetType);
    MsgFieldDesc* fields = nullptr;
    RTS_UI16 numFields = 0;
    RTS_I32 capacity = 0;
    MsgGetTypeParams p;
    memset(&p, 0, sizeof(p));
    p.kind = static_cast<RTS_I16>(kind);
    // The callback answers through pointers to these locals. They start as null and 0, so a
    // callback that reports success without filling them ends in the "not defined" reply below.
    p.ppFields = &fields;
    p.pNumFields = &numFields;
    p.pCapacity = &capacity;
    p.result = 0;
    RTS_RESULT r = CallMsgCallback(slot, &p);
    // A call that could not run and a callback that reported failure are treated alike; the number
    // of whichever applied goes to the client as extra text.
    RTS_I32 result = (r != ERR_OK) ? r : p.result;
    if (result != 0) {
        // A slot whose description failed is free again: failed kinds never fill the table.
        SetSlotKind(e, -1);
        char ext[24];
        sprintf_s(ext, sizeof(ext), "%ld", static_cast<long>(result));
        BrisaLog(LOG_ERROR, "regmsg. MsgGetType of kind %u failed. (%ld)", static_cast<unsigned>(kind),
                 static_cast<long>(result));
        *reply = KindError(kws, out, outSize, text, tokens, uuidIndex, "regmsg", kind, ERR_MSGGETTYPE_FAILED,
                           "MsgGetType failed.", ext);
        return 1;
    }
    RTS_UI32 block = 0;
    // The record size is computed here just as a test; Allocate works it out again when it needs
    // the block.
    if (numFields == 0 || capacity <= 0 || fields == nullptr ||
        CheckedRecordSize(fields, numFields, capacity, &block, kind) == 0) {
        SetSlotKind(e, -1);
        BrisaLog(LOG_ERROR, "Messages of kind %u not defined on the backend.", static_cast<unsigned>(kind));
        *reply = KindError(kws, out, outSize, text, tokens, uuidIndex, "regmsg", kind, ERR_MESSAGES_UNDEFINED,
                           "Messages not defined on the backend.", nullptr);
        return 1;
    }
    // For now the pointer refers to the callback's own array. Allocate replaces it with the slot's
    // copy.
    e.fields = fields;
    e.numFields = numFields;
    e.capacity = capacity;
    return 0;
}

// Allocates the slot's block (field copy and records) when it has none.
int Allocate(MsgKindEntry& e, RTS_UI16 kind, kWS_SOCKET* kws, char* out, int outSize, const char* text,
             const JsonToken* tokens, int uuidIndex, int* reply) {
    // A list that was registered before keeps its block, so a repeated "regmsg" refreshes the
    // records in place.
    if (e.data != nullptr) return 0;
    RTS_UI32 block = 0;
    RTS_UI32 record = CheckedRecordSize(e.fields, e.numFields, e.capacity, &block, kind);
    RTS_RESULT r = ERR_NOMEMORY;
    void* p = record != 0 ? AllocData(block, &r) : nullptr;
    if (p == nullptr) {
        BrisaLog(LOG_ERROR, "regmsg. Could not allocate %ld bytes for the messages list. (%ld)",
                 static_cast<long>(block), static_cast<long>(r));
        ReplyBuilder b(out, outSize);
        KindHead(b, text, tokens, uuidIndex, "regmsg", kind);
        b.Fmt("\"error\":{\"nr\":%d,\"msg\":\"Could not allocate memory for %ld Bytes for the messages list.\"}}}",
              ERR_NO_MEMORY, static_cast<long>(block));
        *reply = b.Send(kws, ERR_NO_MEMORY);
        return 1;
    }
    memset(p, 0, block);
    BrisaLog(LOG_MEMORY_TRACE, "DP_Mem42: Allocated %ld for %p.", static_cast<long>(block), p);
    // One block holds the field copy first and the records behind it. With 26-byte records and a
    // capacity of 50, 1300 bytes follow the copy.
    size_t fieldBytes = static_cast<size_t>(e.numFields) * sizeof(MsgFieldDesc);
    memcpy(p, e.fields, fieldBytes);
    e.data = static_cast<RTS_UI8*>(p);
    // From here on the slot no longer depends on the array supplied by the callback.
    e.fields = static_cast<const MsgFieldDesc*>(p);
    e.records = e.data + fieldBytes;
    e.recordSize = record;
    return 0;
}

// Subscribes a "PeltoWS" session to the slot; false when its ten entries are in use.
bool Subscribe(SessionData* session, RTS_I16 slot) {
    // An existing entry is looked for first, so registering the same kind twice does not use up a
    // second one. A waiting push is cancelled because the "regmsg" reply carries the current
    // records anyway.
    for (MsgSubscription& m : session->msgSubscriptions) {
        if (m.slot == slot) {
            m.pending = 0;
            return true;
        }
    }
    for (MsgSubscription& m : session->msgSubscriptions) {
        if (m.slot == -1) {
            m.slot = slot;
            m.pending = 0;
            return true;
        }
    }
    return false;
}

// The "updmsg" push of slot e with n records, written into out (room for the frame header in front).
int PushList(kWS_SOCKET* kws, const MsgKindEntry& e, RTS_UI16 kind, RTS_I32 n, char* out, int outSize) {
    char uuid[BRISA_TOKEN_LEN + 1] = "";
    // A push answers no request, so it gets an identifier of its own. If none can be made, the
    // list still goes out with an empty one.
    if (CreateUUID(uuid, sizeof(uuid), 0) != 1) uuid[0] = '\0';
    ReplyBuilder b(out, outSize);
    b.Fmt("{\"uuid\":\"%s\",\"updmsg\":{\"kind\":%u,\"msgs\":[", uuid, static_cast<unsigned>(kind));
    Rows(b, e, n);
    b.Fmt("]}}");
    if (!b.ok) {
        const long kb = outSize / 1024;
        BrisaLog(LOG_ERROR, "updmsg.ERROR %d. Buffer too small.(%ld KBytes)", ERR_BUFFER_TOO_SMALL, kb);
        // The builder starts again at the beginning of the same buffer, so the unfinished rows are
        // overwritten by the error text.
        b = ReplyBuilder(out, outSize);
        b.Fmt("{\"uuid\":\"%s\",\"updmsg\":{\"kind\":%u,\"error\":{\"nr\":%d,\"msg\":\"Buffer too small. (%ld "
              "Kbytes).\"}}}",
              uuid, static_cast<unsigned>(kind), ERR_BUFFER_TOO_SMALL, kb);
    }
    int w = b.ok ? kWS_write(kws, out, b.n, kWS_WRITE_TEXT) : -1;
    // A partial write counts as a failure. The result is 1 when a message went out, be it the list
    // or the error text, and -1 when it did not.
    if (w < 0 || w < b.n) {
        BrisaLog(LOG_ERROR, "updmsg.ERROR %d writing to di socket.", b.n);
        return -1;
    }
    return 1;
}

// A session can hold the index of a slot that ResetMessageLists has emptied since, so a push has
// to test this before reading records.
bool Usable(const MsgKindEntry& e) {
    return e.numFields != 0 && e.capacity > 0 && e.fields != nullptr && e.data != nullptr;
}

}  // namespace

// A STRING of at most max bytes (81 at the most) in UTF-8, escaped inside a JSON string.
void AppendPlcText(ReplyBuilder& b, const char* s, size_t max) {
    // Room for 81 characters that grow to three UTF-8 bytes, plus the NUL: 244 bytes.
    char utf8[3 * 81 + 1];
    PlcStringToUtf8(s, static_cast<int>(max > 81 ? 81 : max), utf8, sizeof(utf8));
    b.Escaped(utf8);
}

RTS_UI16 GetIndexOfMsgKind(RTS_UI16 kind) {
    // Without this test 65535 would match the first free slot, because -1 read as unsigned is the
    // same number.
    if (kind == kNoSlot) return kNoSlot;
    for (RTS_UI16 i = 0; i < BRISA_MSG_SLOTS; i++) {
        if (static_cast<RTS_UI16>(SlotKind(gArrayofMessages[i])) == kind) return i;
    }
    return kNoSlot;
}

// Finds or claims the slot of the kind, makes sure it has a description and a block, reads the
// current records and then subscribes the session. The order matters: each step uses what the one
// before left in the slot, and a list that cannot be read leaves no new subscription behind.
int RegisterMessages(BRISA_HANDLER_ARGS) {
    RTS_UI16 kind = 0;
    int reply = CheckSession(BRISA_HANDLER_PASS, CHECKS_REGMSG, &kind);
    if (reply != ERR_NONE) return reply;
    if (ReadSlot(sgCallbackFctMsgGetType).pfCode == 0) {
        BrisaLog(LOG_ERROR, "No MsgGetType-Callback defined on backend.");
        return KindError(kws, out, outSize, text, tokens, uuidIndex, "regmsg", kind, ERR_NO_MSGGETTYPE,
                         "No MsgGetType-Callback defined on backend.", nullptr);
    }
    if (ReadSlot(sgCallbackFctMsgGetAll).pfCode == 0) {
        BrisaLog(LOG_ERROR, "No MsgGetAll-Callback defined on backend.");
        return KindError(kws, out, outSize, text, tokens, uuidIndex, "regmsg", kind, ERR_NO_MSGGETALL,
                         "No MsgGetAll-Callback defined on backend.", nullptr);
    }
    if (kind == kNoSlot) {
        // The free mark of a slot: no list can have this kind.
        BrisaLog(LOG_ERROR, "Messages of kind %u not defined on the backend.", static_cast<unsigned>(kind));
        return KindError(kws, out, outSize, text, tokens, uuidIndex, "regmsg", kind, ERR_MESSAGES_UNDEFINED,
                         "Messages not defined on the backend.", nullptr);
    }
    RTS_UI16 slot = GetIndexOfMsgKind(kind);
    if (slot == kNoSlot) {
        for (RTS_UI16 i = 0; i < BRISA_MSG_SLOTS && slot == kNoSlot; i++) {
            if (SlotKind(gArrayofMessages[i]) == -1) slot = i;
        }
        if (slot == kNoSlot) {
            BrisaLog(LOG_ERROR, "There are already %d kind of messages registred. This is the maximum allowed.",
                     BRISA_MSG_SLOTS);
            char msg[64];
            sprintf_s(msg, sizeof(msg), "Maximum %d kind of messages lists reached.", BRISA_MSG_SLOTS);
            return KindError(kws, out, outSize, text, tokens, uuidIndex, "regmsg", kind, ERR_MSG_KINDS_FULL, msg,
                             nullptr);
        }
        MsgKindEntry& e = gArrayofMessages[slot];
        // Old description data goes before the kind is published, so that Describe asks the
        // callback for the new kind.
        ClearDescription(e);
        SetSlotKind(e, static_cast<RTS_I16>(kind));
    }
    MsgKindEntry& e = gArrayofMessages[slot];
    // A nonzero return from either helper means that the error reply has already been sent, so
    // nothing more may be written for this request.
    if (Describe(e, kind, kws, out, outSize, text, tokens, uuidIndex, &reply)) return reply;
    if (Allocate(e, kind, kws, out, outSize, text, tokens, uuidIndex, &reply)) return reply;
    RTS_I32 n = 0;
    RTS_I32 result = ReadRecords(e, kind, &n);
    if (result != 0) {
        char ext[24];
        sprintf_s(ext, sizeof(ext), "%ld", static_cast<long>(result));
        return KindError(kws, out, outSize, text, tokens, uuidIndex, "regmsg", kind, ERR_MSGGETALL_FAILED,
                         "MsgGetAll failed.", ext);
    }
    // "KorvelWS" sessions get no pushes: their "regmsg" reads the list without subscribing.
    if (session != nullptr && session->kind == 1 && !Subscribe(session, static_cast<RTS_I16>(slot))) {
        char msg[64];
        sprintf_s(msg, sizeof(msg), "Maximum %d kind of messages lists reached.", BRISA_MSG_SLOTS);
        return KindError(kws, out, outSize, text, tokens, uuidIndex, "regmsg", kind, ERR_MSG_KINDS_FULL, msg, "0");
    }
    ReplyBuilder b(out, outSize);
    KindHead(b, text, tokens, uuidIndex, "regmsg", kind);
    b.Fmt("\"type\":[");
    for (RTS_UI16 i = 0; i < e.numFields; i++) {
        b.Fmt("%s{\"Name\":\"", i ? "," : "");
        AppendPlcText(b, e.fields[i].name, sizeof(e.fields[i].name));
        b.Fmt("\",\"Type\":%d,\"Size\":%ld}", static_cast<int>(e.fields[i].typeClass),
              static_cast<long>(e.fields[i].size));
    }
    b.Fmt("],\"msgs\":[");
    Rows(b, e, n);
    b.Fmt("]}}");
    // The builder records an overflow instead of reporting it at each step, so one test after the
    // last part covers the whole reply.
    if (!b.ok) {
        const long kb = outSize / 1024;
        BrisaLog(LOG_ERROR, "regmsg. Buffer too small. (%ld KBytes)", kb);
        ReplyBuilder t(out, outSize);
        KindHead(t, text, tokens, uuidIndex, "regmsg", kind);
        t.Fmt("\"error\":{\"nr\":%d,\"msg\":\"Buffer too small. (%ld KBytes).\"}}}", ERR_BUFFER_TOO_SMALL, kb);
        return t.Send(kws, ERR_BUFFER_TOO_SMALL);
    }
    int w = kWS_write(kws, out, b.n, kWS_WRITE_TEXT);
    if (w < 0 || w < b.n) {
        BrisaLog(LOG_ERROR, "ERROR %d bytes writing to di socket.", b.n);
        return ERR_SOCKET_WRITE;
    }
    return ERR_NONE;
}

int UnRegisterMessages(BRISA_HANDLER_ARGS) {
    RTS_UI16 kind = 0;
    int reply = CheckSession(BRISA_HANDLER_PASS, CHECKS_UNREGMSG, &kind);
    if (reply != ERR_NONE) return reply;
    // Just the session's subscription ends; the slot keeps its description and records for other
    // sessions. A kind that is unknown or was not subscribed gets the same positive reply.
    RTS_UI16 slot = GetIndexOfMsgKind(kind);
    if (session != nullptr && slot != kNoSlot) {
        for (MsgSubscription& m : session->msgSubscriptions) {
            if (m.slot == static_cast<RTS_I16>(slot)) {
                m.pending = 0;
                m.slot = -1;
                break;
            }
        }
    }
    ReplyBuilder b(out, outSize);
    b.Head(text, tokens, uuidIndex, "unregmsg");
    b.Fmt("{\"kind\":%u}}", static_cast<unsigned>(kind));
    return b.Send(kws, ERR_NONE);
}

void MessageListFanOut(kWS_CONTEXT* context) {
    // Taken before the scan: a report made meanwhile sets the flag again for the next cycle.
    if (!__atomic_exchange_n(&gbMsgOnChanged, 0, __ATOMIC_ACQ_REL) || context == nullptr) return;
    for (RTS_I16 j = 0; j < BRISA_MSG_SLOTS; j++) {
        // The flag is taken and cleared in one step before the clients are marked, so a change
        // reported during the loop is kept for the next run.
        if (!__atomic_exchange_n(&gArrayofMessages[j].changed, 0, __ATOMIC_ACQ_REL)) continue;
        int clients = 0;
        for (RTS_I32 i = 0; i < context->iCountOfSockets && clients < 30; i++) {
            RTS_HANDLE h = context->pollFds[i].fd;
            if (context->hListenSocket != 0 && h == context->hListenSocket) continue;
            // The listening socket is skipped before counting. Other sockets count towards the
            // limit of 30 even when they have no session that takes pushes.
            clients++;
            kWS_SOCKET* kws = kWS_fromHandle(context, h);
            if (kws == nullptr || kws->sessionData.kind != 1) continue;
            for (MsgSubscription& m : kws->sessionData.msgSubscriptions) {
                if (m.slot == j) {
                    // Pending is a flag and not a counter: several changes before the next push
                    // lead to one push with the records of that moment.
                    m.pending = 1;
                    break;
                }
            }
        }
    }
}

// Sessions are not visited, so their subscriptions may still name these slots; Usable stops a push
// from touching them. freeTrace serves as the format string and must take one pointer argument.
void ResetMessageLists(const char* freeTrace) {
    for (MsgKindEntry& e : gArrayofMessages) {
        // The kind goes first, so that a change reported from now on no longer finds the slot. The
        // description follows before the block is freed, because e.fields can point into it.
        SetSlotKind(e, -1);
        ClearDescription(e);
        if (e.data != nullptr) {
            BrisaLog(LOG_MEMORY_TRACE, freeTrace, static_cast<void*>(e.data));
            if (pfSysMemFreeData != nullptr) pfSysMemFreeData(CMPBRISA_TAG, e.data);
        }
        e.data = nullptr;
        e.records = nullptr;
        e.recordSize = 0;
        __atomic_store_n(&e.changed, 0, __ATOMIC_RELEASE);
    }
    __atomic_store_n(&gbMsgOnChanged, 0, __ATOMIC_RELEASE);
}

void DropMessageSubscriptions(SessionData* session) {
    if (session == nullptr) return;
    for (MsgSubscription& m : session->msgSubscriptions) {
        m.slot = -1;
        m.pending = 0;
    }
}

int MessagePushPass(kWS_SOCKET* kws, SessionData* session) {
    // The offset leaves space in front of the text for the frame header.
    return PushMessageList(nullptr, kws, session, s_push + BRISA_REPLY_ROOM, BRISA_REPLY_CAPACITY);
}

// Sends at most one list per call: 1 or -1 when a push was attempted, 0 when nothing was left to
// send. Further pending entries wait for the next call, and pushPhase goes back to 0 once none
// remains.
int PushMessageList(kWS_CONTEXT* context, kWS_SOCKET* kws, SessionData* session, char* out, int outSize) {
    (void)context;
    if (kws == nullptr || session == nullptr) return 0;
    if (session->kind != 1) {
        session->pushPhase = 0;
        return 0;
    }
    for (MsgSubscription& m : session->msgSubscriptions) {
        if (m.pending != 1) continue;
        if (m.slot >= 0 && m.slot < BRISA_MSG_SLOTS) {
            MsgKindEntry& e = gArrayofMessages[m.slot];
            RTS_UI16 kind = static_cast<RTS_UI16>(SlotKind(e));
            RTS_I32 n = 0;
            // Records are read at this moment rather than when the change was reported, so the
            // client gets the current state.
            if (Usable(e) && ReadRecords(e, kind, &n) == 0) {
                m.pending = 0;
                return PushList(kws, e, kind, n, out, outSize);
            }
        }
        // An entry whose slot is unusable or whose read failed is dropped, not retried. The next
        // reported change marks it again.
        m.pending = 0;
    }
    session->pushPhase = 0;
    return 0;
}

extern "C" void fc_msgonchange(fc_msgonchange_struct* p) {
    if (p == nullptr) return;
    RTS_UI16 slot = GetIndexOfMsgKind(static_cast<RTS_UI16>(p->kind));
    // Unknown kinds come back as kNoSlot, which lies outside the table, and are ignored; the
    // caller still gets ERR_OK.
    if (slot < BRISA_MSG_SLOTS) {
        // The slot's flag must be set before the global one. In the reverse order the fan-out
        // could take the global flag, find no changed slot and leave this report lying until the
        // next one.
        __atomic_store_n(&gArrayofMessages[slot].changed, 1, __ATOMIC_RELEASE);
        __atomic_store_n(&gbMsgOnChanged, 1, __ATOMIC_RELEASE);
    }
    p->result = ERR_OK;
}
