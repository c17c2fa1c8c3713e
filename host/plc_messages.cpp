// Message lists of the simulated PLC program: the description ("fields", "capacity") and
// contents ("records", "count") callbacks of the kinds of "plc":{"messages":[...]}, registered at
// every program start, and the console command "plc messages <kind> <json>" that replaces a
// kind's contents and reports the change with fc_msgonchange.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "host.h"
#include "iec_types.h"
#include "plc_program.h"
#include "plc_registry.h"

using nlohmann::json;

namespace host {
namespace plc {
namespace {

// A field with a null type still takes up size bytes in a record, but Contents writes no value
// into it.
struct Field {
    std::string name;
    const iec::Type* type = nullptr;  // null for a field given by class and size
    int16_t cls = 0;
    int32_t size = 0;
};

// One kind of the current application generation. fields stays where it is until the next
// program start: the server reads it after the description callback returned.
struct List {
    int16_t kind = 0;
    // layout and fields are filled together and share their indexes: layout drives the writing of
    // records, fields is the array handed to the server.
    std::vector<Field> layout;
    std::vector<MsgFieldDesc> fields;
    int32_t capacity = 0;
    json records = json::array();
    // When set, count is reported in place of the number of records, so the two may differ on
    // purpose.
    bool countGiven = false;
    int32_t count = 0;
    int32_t describeResult = 0;
    int32_t contentsResult = 0;
    // Likewise, a given numFields is reported in place of the length of fields.
    bool numFieldsGiven = false;
    uint16_t numFields = 0;
    bool nullFields = false;
};

// Field types come from types.parse, so the table is kept in the same object as the lists and
// replaced together with them.
struct State {
    std::mutex lock;
    iec::TypeTable types;
    std::map<int16_t, std::unique_ptr<List>> lists;
};

// Starts out as an empty State, so a callback or command before the first program start finds no
// list instead of a null pointer. Use it only with g_stateLock held.
std::unique_ptr<State>& Current() {
    static std::unique_ptr<State> s = std::make_unique<State>();
    return s;
}
// Guards the current State and all its lists. It is released before any IEC function is called,
// because the server may run the callbacks from there and they take this same non-recursive lock.
std::mutex g_stateLock;

PF_IEC_FUNCTION FindIec(const char* name) {
    return reinterpret_cast<PF_IEC_FUNCTION>(host::CmFindApi(name, true));
}

// Returns false so that callers can report and leave in one statement.
bool Fail(std::string* error, const std::string& what) {
    *error = "\"plc\".\"messages\": " + what;
    return false;
}

// Takes a bare list or an object with "lists". It returns a reference, so the empty fallback has
// to be static and value must outlive the loop over the result.
const json& ListsOf(const json& value) {
    static const json none = json::array();
    if (value.is_array()) return value;
    if (value.is_object() && value.contains("lists")) return value["lists"];
    return none;
}

bool ParseField(iec::TypeTable& types, const json& f, Field* out, std::string* error) {
    if (f.is_array() && f.size() == 2 && f[0].is_string() && f[1].is_string()) {
        out->name = f[0].get<std::string>();
        out->type = types.parse(f[1].get<std::string>(), error);
        // The parser's own message is read and then overwritten with the longer one that names the
        // field.
        if (!out->type) return Fail(error, "field " + out->name + ": " + *error);
        // Class and size are taken from the resolved type, while out->type keeps the declared one
        // for writing values.
        const iec::Type* t = out->type->resolved();
        out->cls = static_cast<int16_t>(t->cls);
        out->size = static_cast<int32_t>(t->size);
        return true;
    }
    if (f.is_object() && f.contains("name") && f["name"].is_string() && f.contains("class") &&
        f["class"].is_number_integer() && f.contains("size") && f["size"].is_number_integer()) {
        out->name = f["name"].get<std::string>();
        // Given by numbers alone: type stays null, and class and size go into the description as
        // they are, narrowed to 16 and 32 bits.
        out->cls = static_cast<int16_t>(f["class"].get<int64_t>());
        out->size = static_cast<int32_t>(f["size"].get<int64_t>());
        return true;
    }
    return Fail(error, "a field is [\"name\", \"DECL\"] or {\"name\", \"class\", \"size\"}");
}

// A missing key gives the fallback; callers pass the current value to leave it unchanged. Null
// throws, so keys that allow null are tested before the call.
int32_t Int(const json& v, const char* key, int32_t fallback) {
    if (!v.contains(key)) return fallback;
    if (!v[key].is_number_integer()) throw std::invalid_argument(std::string(key) + " must be an integer");
    return static_cast<int32_t>(v[key].get<int64_t>());
}

// Applies the contents keys of v (records, count, results, capacity, num_fields, null_fields).
bool ApplyContents(List& l, const json& v, std::string* error) {
    // Members are changed one after another, so a failure midway leaves l partly updated. Callers
    // therefore work on an object they can drop.
    try {
        if (v.contains("records")) {
            if (!v["records"].is_array()) return Fail(error, "\"records\" must be a list");
            l.records = v["records"];
        }
        if (v.contains("count")) {
            // Null removes the override, and the count follows the number of records again.
            l.countGiven = !v["count"].is_null();
            l.count = l.countGiven ? Int(v, "count", 0) : 0;
        }
        l.describeResult = Int(v, "describe_result", l.describeResult);
        l.contentsResult = Int(v, "contents_result", l.contentsResult);
        l.capacity = Int(v, "capacity", l.capacity);
        if (v.contains("num_fields")) {
            l.numFieldsGiven = !v["num_fields"].is_null();
            l.numFields = static_cast<uint16_t>(l.numFieldsGiven ? Int(v, "num_fields", 0) : 0);
        }
        if (v.contains("null_fields")) l.nullFields = v["null_fields"].get<bool>();
    } catch (const std::exception& e) {
        return Fail(error, e.what());
    }
    return true;
}

// Fills a State that nobody else can see yet, so it needs no lock. On failure the caller discards
// the half-built result.
bool Build(const json& value, State* s, std::string* error) {
    if (!value.is_array() && !value.is_object()) return Fail(error, "must be a list or an object");
    for (const json& d : ListsOf(value)) {
        if (!d.is_object() || !d.contains("kind") || !d["kind"].is_number_integer())
            return Fail(error, "every list needs an integer \"kind\"");
        auto l = std::make_unique<List>();
        l->kind = static_cast<int16_t>(d["kind"].get<int64_t>());
        for (const json& f : d.value("fields", json::array())) {
            Field field;
            if (!ParseField(s->types, f, &field, error)) return false;
            l->layout.push_back(field);
            MsgFieldDesc m{};
            std::string latin = iec::Utf8ToLatin1(field.name);
            // At most 80 Latin-1 characters are copied into the zeroed descriptor; longer names
            // are cut.
            std::strncpy(m.name, latin.c_str(), 80);
            m.typeClass = field.cls;
            m.size = field.size;
            l->fields.push_back(m);
        }
        // The default has to be set before ApplyContents, which keeps it unless "capacity" is
        // given.
        l->capacity = 10;
        if (!ApplyContents(*l, d, error)) return false;
        // If a kind occurs twice, the later list replaces the earlier one.
        s->lists[l->kind] = std::move(l);
    }
    return true;
}

// Runs the full build on a throwaway State, so a configuration accepted here goes through the same
// code in Start.
bool Check(const json& value, std::string* error) {
    State s;
    return Build(value, &s, error);
}

// Returns quietly if the server exports no registration function or the program has no such
// function. The method variants are registered with their own instance.
void Register(int kind, const char* function, bool fb) {
    PF_IEC_FUNCTION f = FindIec("fc_registercallback");
    const PlcFunction* pf = FindByName(function);
    if (!f || !pf) return;
    fc_registercallback_struct b{};
    b.kind = static_cast<RTS_I16>(kind);
    b.instance = fb ? InstanceOf(*pf) : 0;
    b.pCodeCell = NewCodeCell(pf->code);
    f(&b);
}

void Start(const json& value) {
    auto s = std::make_unique<State>();
    std::string error;
    // A null value means no message lists are configured. It ends in an empty State, which also
    // removes the lists of the previous start.
    bool ok = !value.is_null() && Build(value, s.get(), &error);
    {
        // The new lists are in place before the callbacks are registered, so a callback made
        // during registration already finds them. The inner scope releases the lock first.
        std::lock_guard<std::mutex> g(g_stateLock);
        Current() = ok ? std::move(s) : std::make_unique<State>();
    }
    if (!ok) return;
    // "instance" exists only in the object form; a bare list uses the plain functions.
    bool fb = value.is_object() && value.value("instance", false);
    Register(CALLBACK_KIND_MSG_GETTYPE, fb ? "MsgGetTypeFb" : "MsgGetType", fb);
    Register(CALLBACK_KIND_MSG_GETALL, fb ? "MsgGetAllFb" : "MsgGetAll", fb);
}

void Describe(const char* name, MsgGetTypeParams* p) {
    Record(name, {{"kind", p->kind}});
    std::lock_guard<std::mutex> g(g_stateLock);
    auto it = Current()->lists.find(p->kind);
    if (it == Current()->lists.end()) {
        p->result = ERR_NO_OBJECT;
        return;
    }
    List& l = *it->second;
    // Each output pointer may be null and is then skipped. The condition covers both the forced
    // null and an empty list.
    if (p->ppFields) *p->ppFields = l.nullFields || l.fields.empty() ? nullptr : l.fields.data();
    if (p->pNumFields) *p->pNumFields = l.numFieldsGiven ? l.numFields : static_cast<RTS_UI16>(l.fields.size());
    if (p->pCapacity) *p->pCapacity = l.capacity;
    p->result = l.describeResult;
}

// Writes min(records, *pCount) records into the server's buffer in the list's layout.
void Contents(const char* name, MsgGetAllParams* p) {
    // A room of -1 in the record marks a null pCount.
    Record(name, {{"kind", p->kind}, {"room", p->pCount ? *p->pCount : -1}});
    std::lock_guard<std::mutex> g(g_stateLock);
    auto it = Current()->lists.find(p->kind);
    if (it == Current()->lists.end() || !p->pCount) {
        p->result = ERR_NO_OBJECT;
        return;
    }
    List& l = *it->second;
    size_t recordSize = 0;
    // Records are packed without padding, and sizes of zero or less add nothing. Sizes 2, 81 and 4
    // give records of 87 bytes with fields at offsets 0, 2 and 83.
    for (const Field& f : l.layout) recordSize += static_cast<size_t>(f.size > 0 ? f.size : 0);
    const int32_t room = *p->pCount;
    // Counts the records copied, while *pCount later receives the full number: with room for 10
    // and 25 records, 10 are written and 25 reported.
    int32_t written = 0;
    for (const json& r : l.records) {
        // No room or a null pData ends the copying, yet the count is still reported, so the caller
        // can ask for the size alone.
        if (written >= room || !p->pData) break;
        uint8_t* rec = static_cast<uint8_t*>(p->pData) + static_cast<size_t>(written) * recordSize;
        // Fields without a value or a type stay zero because of this.
        std::memset(rec, 0, recordSize);
        size_t offset = 0;
        for (size_t i = 0; i < l.layout.size(); ++i) {
            const Field& f = l.layout[i];
            const json* v = nullptr;
            // A record may be a list, matched by position, or an object, matched by field name.
            // Surplus entries are ignored.
            if (r.is_array() && i < r.size()) v = &r[i];
            if (r.is_object() && r.contains(f.name)) v = &r[f.name];
            std::string error;
            if (v && f.type) iec::WriteJsonValue(f.type, rec + offset, *v, &error);
            // Advances even when nothing was written, so that later fields keep their place.
            offset += static_cast<size_t>(f.size > 0 ? f.size : 0);
        }
        ++written;
    }
    *p->pCount = l.countGiven ? l.count : static_cast<int32_t>(l.records.size());
    p->result = l.contentsResult;
}

void MsgGetType(void* block) { Describe("MsgGetType", static_cast<MsgGetTypeParams*>(block)); }

void MsgGetTypeFb(void* block) {
    // The method variant's block carries the instance besides the parameters. A call with another
    // instance gets ERR_PARAMETER before the lists are looked up.
    auto* b = static_cast<IecInstanceBlock<MsgGetTypeParams>*>(block);
    if (!IsInstanceOf("MsgGetTypeFb", b->instance)) {
        b->params.result = ERR_PARAMETER;
        return;
    }
    Describe("MsgGetTypeFb", &b->params);
}

void MsgGetAll(void* block) { Contents("MsgGetAll", static_cast<MsgGetAllParams*>(block)); }

void MsgGetAllFb(void* block) {
    auto* b = static_cast<IecInstanceBlock<MsgGetAllParams>*>(block);
    if (!IsInstanceOf("MsgGetAllFb", b->instance)) {
        b->params.result = ERR_PARAMETER;
        return;
    }
    Contents("MsgGetAllFb", &b->params);
}

// Register and the console's "call" find these functions by name. The kind and the last flag, true
// for function block methods, are what CheckFunctionKind compares.
PLC_FUNCTION(kMsgGetType, "MsgGetType", &MsgGetType, BlockKind::MsgGetType, false);
PLC_FUNCTION(kMsgGetTypeFb, "MsgGetTypeFb", &MsgGetTypeFb, BlockKind::MsgGetType, true);
PLC_FUNCTION(kMsgGetAll, "MsgGetAll", &MsgGetAll, BlockKind::MsgGetAll, false);
PLC_FUNCTION(kMsgGetAllFb, "MsgGetAllFb", &MsgGetAllFb, BlockKind::MsgGetAll, true);
PLC_PROGRAM_PART(kMessagesPart, "messages", &Check, &Start);

// "plc messages <kind> {"records": [...], "count": n, ..., "notify": false}"
std::string CmdMessages(const std::string& rest) {
    size_t sp = rest.find(' ');
    std::string kindText = rest.substr(0, sp);
    // Without a space there is no JSON, and the empty object changes nothing but still reports a
    // change.
    json v = json::parse(sp == std::string::npos ? std::string("{}") : rest.substr(sp + 1), nullptr, false);
    char* end = nullptr;
    long kind = std::strtol(kindText.c_str(), &end, 10);
    // The whole word must be a number, so "12a" is refused, and the range makes the later casts to
    // 16 bits exact.
    if (kindText.empty() || *end != '\0' || kind < -32768 || kind > 32767) return "ERR kind must be an INT";
    if (v.is_discarded() || !v.is_object()) return "ERR the contents must be a JSON object";
    {
        std::lock_guard<std::mutex> g(g_stateLock);
        auto it = Current()->lists.find(static_cast<int16_t>(kind));
        if (it == Current()->lists.end()) return "ERR no message list of kind " + kindText;
        // Checked on a copy first: a refused command changes nothing. The field array stays put.
        List probe = *it->second;
        std::string error;
        if (!ApplyContents(probe, v, &error)) return "ERR " + error;
        // The same input has just passed on the copy, and the lock has been held since, so this
        // second run succeeds too.
        ApplyContents(*it->second, v, &error);
    }
    // Reached with the lock released, since fc_msgonchange may lead the server to call Contents.
    if (!v.value("notify", true)) return "OK";
    PF_IEC_FUNCTION f = FindIec("fc_msgonchange");
    if (!f) return "ERR fc_msgonchange is not exported";
    // Shared with the job, which may still store its result after this function has returned on a
    // timeout.
    auto result = std::make_shared<RTS_UI32>(0);
    std::string error;
    if (!RunOnPlcTask([f, kind, result] {
            fc_msgonchange_struct b{};
            b.kind = static_cast<RTS_I16>(kind);
            f(&b);
            *result = b.result;
        }, &error))
        return "ERR " + error;
    return "OK " + json{{"result", *result}}.dump();
}

PLC_CONSOLE_COMMAND(kMessagesCmd, "plc", "messages", CmdMessages);

}  // namespace
}  // namespace plc
}  // namespace host
