// The ParameterServer stand-in: namespaces, parameters and services from the application
// description ("parameterserver"). Results: 0 ok, 2 invalid argument, 16 not found (also for a
// namespace or parameter the owner may not see), 25 no right, 24 not supported.
#include <cstring>
#include <map>
#include <mutex>
#include <strings.h>
#include <vector>

#include "host.h"
#include "iec_parameterserver.h"
#include "iec_types.h"

using nlohmann::json;

namespace host {
namespace ps {
namespace {

// Holds one parameter's description and its current value. The value lives in `list` when
// `stringList` is set and in `image` otherwise, so code that reads or writes it must test
// `stringList` first; Image() gives both forms as one run of bytes.
struct Parameter {
    std::string name;
    const iec::Type* type = nullptr;
    RTS_I16 cls = TYPE3_NONE;
    // Bit 1 stands for read and bit 2 for write, so 3 is both, as ParseAccess sets them.
    // ParameterServerSet tests the write bit.
    uint16_t access = 3;
    // For an array these are no value bounds: `min` holds the class of the elements and `max` the
    // element count, unless the description gives its own "max".
    RTS_I32 min = 0, max = 0;
    std::vector<std::string> owners;  // empty: every owner
    std::vector<uint8_t> image;       // fixed-size values
    bool stringList = false;          // ARRAY OF STRING(n): grows and shrinks
    std::vector<std::string> list;    // its elements (IEC bytes)
    uint32_t maxElements = 0;
};

// `numValues` is what a count query answers and also caps how many values a call returns; it may
// differ from the size of `values` when the description sets it.
struct Service {
    std::string name;
    std::vector<std::string> owners;
    RTS_UI16 numValues = 0;
    std::vector<std::pair<std::string, std::string>> values;  // fixed answers, as JSON texts
    bool echo = false;                                        // answers its parameters
    RTS_RESULT result = 0;
};

struct Namespace {
    std::string name;
    std::vector<std::string> owners;
    std::vector<Parameter> params;
    std::vector<Service> services;
};

// Guards all the state below. It is not recursive, so Injected and RecordSet, which take it
// themselves, must run before an API function locks it. The Find and Any helpers expect the caller
// to hold it, and the pointers they return are good only while it stays held, since Load replaces
// the whole namespace list.
std::mutex g_lock;
bool g_configured = false;
std::vector<Namespace> g_namespaces;
std::unique_ptr<iec::TypeTable> g_types;
// Load moves the replaced type table here instead of destroying it, so that type pointers obtained
// from it outlive a reload.
std::vector<std::unique_ptr<iec::TypeTable>> g_oldTypes;
// An injected result: every call of the function, or those on a namespace, naming a parameter
// (or naming none), or listing one index.
struct Injection {
    std::string ns;       // "" every namespace
    bool anyName = true;  // false: only calls naming `name` ("" = naming none)
    std::string name;
    // A negative value means that the index is not looked at.
    int32_t at = -1;      // ParameterServerGetNamespace: the index
    bool countOnly = false;  // ParameterServerGet: only its count queries
    RTS_RESULT result = 0;
};
// The key is the function name. Within a list the first entry that matches a call decides, so an
// unscoped entry added early hides a scoped one added after it.
std::map<std::string, std::vector<Injection>> g_inject;
std::map<std::string, std::string> g_owners;
// Stays null until the first call of ParameterServerSet, which is how LastSet tells that there is
// nothing to show.
json g_lastSet;  // what the last ParameterServerSet received

// Values an echo service without "numValues" answers at most.
constexpr int64_t kEchoCapacity = 16;

// An empty list admits every owner; otherwise the comparison ignores case. The owner must not be
// null, so the API functions check it before they come here.
bool Visible(const std::vector<std::string>& owners, const char* owner) {
    if (owners.empty()) return true;
    for (const auto& o : owners)
        if (strcasecmp(o.c_str(), owner) == 0) return true;
    return false;
}

bool Same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// The first namespace of that name settles the search. One that the owner may not see gives NULL
// just like one that does not exist, so the caller answers "not found" for both.
Namespace* FindNamespace(const char* owner, const char* ns) {
    for (auto& n : g_namespaces)
        if (Same(n.name, ns)) return Visible(n.owners, owner) ? &n : nullptr;
    return nullptr;
}

// Keeps the order of the description, which is the order in which ParameterServerGet fills several
// records. The pointers go into the namespace's own vector.
std::vector<Parameter*> VisibleParams(Namespace* n, const char* owner) {
    std::vector<Parameter*> r;
    for (auto& p : n->params)
        if (Visible(p.owners, owner)) r.push_back(&p);
    return r;
}

Parameter* FindParam(Namespace* n, const char* owner, const char* name) {
    for (auto& p : n->params)
        if (Same(p.name, name)) return Visible(p.owners, owner) ? &p : nullptr;
    return nullptr;
}

// The value as the record gets it: fixed image, or the list as equal elements of n + 1 bytes.
std::vector<uint8_t> Image(const Parameter& p) {
    if (!p.stringList) return p.image;
    // An element of STRING(10) takes 11 bytes, so three strings give 33 bytes with the texts at
    // offsets 0, 11 and 22. Stored strings never exceed the declared length, so the zero fill
    // leaves at least one terminator behind each text.
    const uint32_t width = p.type->resolved()->elem->size;
    std::vector<uint8_t> img(p.list.size() * width, 0);
    for (size_t i = 0; i < p.list.size(); ++i) std::memcpy(img.data() + i * width, p.list[i].data(), p.list[i].size());
    return img;
}

uint32_t Length(const Parameter& p) {
    const iec::Type* t = p.type->resolved();
    // A list reports how many strings it holds now, while a fixed array reports its declared
    // element count.
    if (p.stringList) return static_cast<uint32_t>(p.list.size());
    if (t->kind == iec::Kind::Array) return t->elementCount();
    return t->length;
}

// Copies at most `room` bytes; a cut text stays terminated.
void CopyValue(const Parameter& p, void* dst, uint32_t room) {
    std::vector<uint8_t> img = Image(p);
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(img.size(), room));
    if (n) std::memcpy(dst, img.data(), n);
    // When 10 bytes of room meet an 81-byte STRING image, 10 bytes are copied and byte 9 is then
    // cleared, which leaves at most 9 characters. A WSTRING needs two zero bytes for its
    // terminator. Numbers and structures are simply cut.
    if (n < img.size() && n > 0 && (p.cls == TYPE3_STRING || p.cls == TYPE3_WSTRING || p.stringList)) {
        static_cast<uint8_t*>(dst)[n - 1] = 0;
        if (p.cls == TYPE3_WSTRING && n > 1) static_cast<uint8_t*>(dst)[n - 2] = 0;
    }
}

// A name text of at most 81 bytes (a ParameterRecord starts with its name).
std::string NameText(const char* p) { return p ? std::string(p, strnlen(p, 81)) : std::string(); }

// Each API function asks this before it checks its arguments, so an injected result also reaches
// calls with null arguments. A return of 0 means that the call goes on normally.
RTS_RESULT Injected(const char* fn, const char* owner, const char* ns = nullptr, const char* name = nullptr,
                    int32_t index = -1, bool countQuery = false) {
    std::lock_guard<std::mutex> g(g_lock);
    // Noted before the search for injections, so LastOwner works with none set. A null owner is
    // stored as an empty text.
    g_owners[fn] = owner ? owner : "";
    auto it = g_inject.find(fn);
    if (it == g_inject.end()) return 0;
    const std::string nsText = NameText(ns), nameText = NameText(name);
    for (const Injection& i : it->second) {
        if (!i.ns.empty() && strcasecmp(i.ns.c_str(), nsText.c_str()) != 0) continue;
        // A call that names nothing arrives here as an empty text, so an injection with `anyName`
        // false and an empty name matches just those calls.
        if (!i.anyName && strcasecmp(i.name.c_str(), nameText.c_str()) != 0) continue;
        if (i.at >= 0 && i.at != index) continue;
        // A count-only entry lets calls that read values pass and goes on to the next entry.
        if (i.countOnly && !countQuery) continue;
        return i.result;
    }
    return 0;
}

std::string Hex(const void* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string r;
    // A null pointer ends the loop at once and gives an empty text.
    for (size_t i = 0; p && i < n; ++i) {
        const uint8_t b = static_cast<const uint8_t*>(p)[i];
        r += d[b >> 4];
        r += d[b & 15];
    }
    return r;
}

// Runs before the injection and the argument checks of ParameterServerSet, so a refused call is
// recorded as well and null arguments must be bearable here.
void RecordSet(const char* owner, const char* ns, const ParameterRecord* recs, RTS_UI32 count, RTS_UI32 flags) {
    json j = {{"owner", owner ? owner : ""}, {"namespace", NameText(ns)}, {"count", count}, {"flags", flags}};
    json list = json::array();
    // At most 64 records are listed, while "count" keeps the number the caller passed. Names are
    // turned into UTF-8 because JSON text requires it.
    for (RTS_UI32 i = 0; recs && i < count && i < 64; ++i)
        list.push_back({{"name", iec::Latin1ToUtf8(NameText(recs[i].name))},
                        {"size", recs[i].size},
                        {"typeClass", recs[i].typeClass},
                        {"bytes", Hex(recs[i].value, recs[i].value ? recs[i].size : 0)}});
    j["records"] = list;
    // The JSON is built without the lock, which is needed just for the swap.
    std::lock_guard<std::mutex> g(g_lock);
    g_lastSet = j;
}

// Characters of a STRING (bytes) or WSTRING (16-bit units) value before its terminator within size.
uint32_t TextLength(const uint8_t* p, uint32_t size, bool wide) {
    uint32_t n = 0;
    // Both bytes of a unit must lie within `size`, so an odd last byte is ignored. The units 'A',
    // 'B', 0 in 6 bytes give 2; without a terminator the result is the number of whole units.
    if (wide) {
        while (2 * n + 1 < size && (p[2 * n] || p[2 * n + 1])) ++n;
    } else {
        while (n < size && p[n]) ++n;
    }
    return n;
}

// The strings of a packed list (each terminated, zero rest); false when one is too long.
bool ParseList(const Parameter& p, const uint8_t* src, uint32_t size, std::vector<std::string>* list) {
    // The input is packed, unlike the equal-width elements that Image produces: each text starts
    // right behind the previous terminator, so padding between two texts would be read as empty
    // strings.
    const uint32_t maxLen = p.type->resolved()->elem->resolved()->length;
    uint32_t pos = 0;
    while (pos < size) {
        // Stops when nothing but zeros is left, so trailing zeros do not become elements while an
        // empty string in the middle survives. The 8 bytes a b 0 0 c 0 0 0 give "ab", "" and "c".
        bool rest = true;
        for (uint32_t k = pos; k < size && rest; ++k) rest = src[k] == 0;
        if (rest) break;
        // The last text may lack a terminator; it then ends at `size`.
        uint32_t end = pos;
        while (end < size && src[end]) ++end;
        if (end - pos > maxLen) return false;
        list->emplace_back(reinterpret_cast<const char*>(src + pos), end - pos);
        pos = end + 1;
    }
    // The number of strings is checked at the end, so `list` may already be filled when the answer
    // is false.
    return list->size() <= p.maxElements;
}

// What a parameter store refuses: a fixed-size value of another size, a text or list too long.
RTS_RESULT CheckRecord(const Parameter& p, const ParameterRecord& rec) {
    // Changes nothing, which lets ParameterServerSet run it over all records before it stores the
    // first one.
    if (!rec.value || rec.size == 0) return ERR_PARAMETER;
    const auto* src = static_cast<const uint8_t*>(rec.value);
    if (p.stringList) {
        std::vector<std::string> list;
        return ParseList(p, src, rec.size, &list) ? ERR_OK : ERR_PARAMETER;
    }
    const iec::Type* t = p.type->resolved();
    const bool text = t->kind == iec::Kind::String || t->kind == iec::Kind::WString;
    // Numbers, structures and fixed arrays must come in exactly the size of the stored image.
    if (!text) return rec.size == p.image.size() ? ERR_OK : ERR_PARAMETER;
    if (rec.size > p.image.size()) return ERR_PARAMETER;
    // For STRING(10) with an 11-byte image, 10 characters without a terminator pass, because
    // ParameterServerSet copies them into a zeroed image. Eleven characters without one also fit
    // the image but are refused here, as no terminator would remain.
    return TextLength(src, rec.size, t->kind == iec::Kind::WString) <= t->length ? ERR_OK : ERR_PARAMETER;
}

// Entries that are not strings are skipped. An empty result means every owner to Visible, so a
// description without "owners" hides nothing.
std::vector<std::string> Owners(const json& j) {
    std::vector<std::string> r;
    if (j.is_array())
        for (const auto& o : j)
            if (o.is_string()) r.push_back(o.get<std::string>());
    return r;
}

// Case does not matter, and a value that is not a string counts as "rw". For an unknown word
// `*access` keeps its old value.
bool ParseAccess(const json& j, uint16_t* access) {
    std::string a = j.is_string() ? iec::Lower(j.get<std::string>()) : "rw";
    if (a == "rw") *access = 3;
    else if (a == "r") *access = 1;
    else if (a == "w") *access = 2;
    else if (a == "none") *access = 0;
    else return false;
    return true;
}

bool IsFloatClass(int64_t cls) { return cls == TYPE3_REAL || cls == TYPE3_LREAL; }

// The bounds of a class as the ParameterServer's 32-bit words hold them (REAL and LREAL: the words'
// extremes; classes without bounds 0 and 0).
void ClassRange(RTS_I16 cls, int64_t* min, int64_t* max) {
    // The bounds are computed in 64 bits so that the signed and the unsigned 32-bit ranges both
    // fit; LoadParameter narrows them later.
    switch (cls) {
        case TYPE3_BYTE: case TYPE3_USINT: *min = 0, *max = UINT8_MAX; break;
        case TYPE3_WORD: case TYPE3_UINT: *min = 0, *max = UINT16_MAX; break;
        case TYPE3_DWORD: case TYPE3_UDINT: case TYPE3_TIME: case TYPE3_DATE: case TYPE3_DATEANDTIME:
        case TYPE3_TIMEOFDAY:
            *min = 0, *max = UINT32_MAX;
            break;
        case TYPE3_SINT: *min = INT8_MIN, *max = INT8_MAX; break;
        case TYPE3_INT: *min = INT16_MIN, *max = INT16_MAX; break;
        case TYPE3_DINT: case TYPE3_REAL: case TYPE3_LREAL: *min = INT32_MIN, *max = INT32_MAX; break;
        // Classes not named above, such as texts, have no bounds to report.
        default: *min = *max = 0; break;
    }
}

// Later steps rest on earlier ones: the type gives the default class, the class gives the default
// bounds, and an array then replaces them. On failure `*p` may be half filled, and Load drops it.
bool LoadParameter(iec::TypeTable* types, const json& j, Parameter* p, std::string* error) {
    if (!j.is_object() || !j.contains("name") || !j["name"].is_string() || !j.contains("type") ||
        !j["type"].is_string()) {
        *error = "a parameter needs \"name\" and \"type\"";
        return false;
    }
    p->name = j["name"].get<std::string>();
    // The limit is counted in bytes and leaves room for a terminator in the 81 bytes of a name.
    if (p->name.empty() || p->name.size() > 80) {
        *error = "parameter names have 1 to 80 characters";
        return false;
    }
    p->type = types->parse(j["type"].get<std::string>(), error);
    if (!p->type) return false;
    const iec::Type* t = p->type->resolved();
    // The type's own class is the default, which "class" in the description can override.
    int64_t cls = p->type->rawClass(), min = 0, max = 0;
    // The outcome is tested together with the bounds below, so that all three number errors get
    // the parameter's name in front in one place.
    const bool ok = iec::JsonInt(j, "class", INT16_MIN, INT16_MAX, &cls, error);
    // An absent bound is the class's own; REAL and LREAL without both have none (0 and 0).
    ClassRange(static_cast<RTS_I16>(cls), &min, &max);
    // If just one bound is given, the other stays at the word's extreme: a REAL with "min" 0 alone
    // gets 2147483647 as its maximum.
    if (IsFloatClass(cls) && !j.contains("min") && !j.contains("max")) min = max = 0;
    // The accepted range spans the signed and the unsigned 32-bit words, since the class may be
    // either.
    if (!ok || !iec::JsonInt(j, "min", INT32_MIN, UINT32_MAX, &min, error) ||
        !iec::JsonInt(j, "max", INT32_MIN, UINT32_MAX, &max, error)) {
        *error = p->name + ": " + *error;
        return false;
    }
    p->cls = static_cast<RTS_I16>(cls);
    if (!ParseAccess(j.contains("access") ? j["access"] : json("rw"), &p->access)) {
        *error = p->name + ": access must be \"rw\", \"r\", \"w\" or \"none\"";
        return false;
    }
    p->owners = Owners(j.value("owners", json::array()));
    // 32-bit words: an unsigned bound keeps its bits.
    p->min = static_cast<RTS_I32>(static_cast<uint32_t>(min));
    // A UDINT maximum of 4294967295 is stored as -1, so a reader has to interpret the word by the
    // parameter's class.
    p->max = static_cast<RTS_I32>(static_cast<uint32_t>(max));
    if (t->kind == iec::Kind::Array) {
        // This replaces a "min" from the description too, while a given "max" is kept. An array of
        // 5 INT without "max" ends up with TYPE3_INT and 5.
        p->min = t->elem->rawClass();
        p->maxElements = t->elementCount();
        if (!j.contains("max")) p->max = static_cast<RTS_I32>(p->maxElements);
    }
    // Only one-dimensional arrays of STRING become lists; arrays of WSTRING and those with more
    // dimensions keep a fixed image.
    p->stringList = t->kind == iec::Kind::Array && t->dims.size() == 1 && t->elem->resolved()->kind == iec::Kind::String;
    // The zeros are the initial value when the description gives none.
    p->image.assign(t->size, 0);
    if (j.contains("value")) {
        std::string e;
        if (p->stringList) {
            if (!j["value"].is_array() || j["value"].size() > p->maxElements) {
                *error = p->name + ": a list of at most " + std::to_string(p->maxElements) + " strings expected";
                return false;
            }
            for (const auto& s : j["value"]) {
                // An entry that is not a string is taken as its JSON text, so the number 5 becomes
                // "5".
                std::string text = iec::Utf8ToLatin1(s.is_string() ? s.get<std::string>() : s.dump());
                // A start value that is too long is cut, whereas WriteParameter refuses one.
                if (text.size() > t->elem->resolved()->length) text.resize(t->elem->resolved()->length);
                p->list.push_back(text);
            }
        } else if (!iec::WriteJsonValue(p->type, p->image.data(), j["value"], &e)) {
            *error = p->name + ": " + e;
            return false;
        }
    }
    return true;
}

// Fills a service from its JSON description. As with a parameter, a failure may leave `*s` half
// filled for Load to drop.
bool LoadService(const json& j, Service* s, std::string* error) {
    if (!j.is_object() || !j.contains("name") || !j["name"].is_string()) {
        *error = "a service needs \"name\"";
        return false;
    }
    s->name = j["name"].get<std::string>();
    s->owners = Owners(j.value("owners", json::array()));
    s->echo = j.value("echo", false);
    int64_t result = 0;
    if (!iec::JsonInt(j, "result", INT32_MIN, INT32_MAX, &result, error)) {
        *error = s->name + ": " + *error;
        return false;
    }
    s->result = static_cast<RTS_I32>(result);
    // A JSON object of this library iterates in key order, so the answers come sorted by name and
    // not in the order of the file.
    if (j.contains("values") && j["values"].is_object())
        for (auto it = j["values"].begin(); it != j["values"].end(); ++it) {
            std::string text;
            s->values.emplace_back(it.key(), it.value().dump());
            // Only a string can be cut and stay of its type.
            if (!iec::PairValueText(s->values.back().second, &text)) {
                *error = s->name + ": the value " + it.key() + " has more than 80 characters of JSON text";
                return false;
            }
        }
    // An echo answers as many values as it gets parameters: its count query answers its capacity.
    int64_t numValues = s->echo ? kEchoCapacity : static_cast<int64_t>(s->values.size());
    // A "numValues" in the description overrides the default, for an echo as well. The upper limit
    // is what the 16-bit field can hold.
    if (!iec::JsonInt(j, "numValues", 0, 0xFFFF, &numValues, error)) {
        *error = s->name + ": " + *error;
        return false;
    }
    s->numValues = static_cast<RTS_UI16>(numValues);
    return true;
}

// Needs `room` of at least 1, as 0 would wrap around in `room - 1`. With room 5 the name "Motion"
// becomes "Moti" and a terminator.
void CopyName(char* dst, const std::string& name, size_t room) {
    size_t n = std::min(name.size(), room - 1);
    std::memcpy(dst, name.data(), n);
    dst[n] = 0;
}

// An answer value as the pair's text (Latin-1, 80 bytes at most) of the same JSON type: a long
// string is cut inside its quotes.
void CopyAnswer(char* dst, const std::string& jsonText, size_t room) {
    std::string text;
    // One byte is held back for the terminator that CopyName adds.
    iec::PairValueText(jsonText, &text, room - 1);
    CopyName(dst, text, room);
}

}  // namespace

// Builds everything in local objects and swaps it in at the end, so a faulty description leaves
// the running configuration untouched. A description without a "parameterserver" section is no
// error: it empties the namespaces and makes Configured() false. Injected results survive a load.
bool Load(const json& desc, std::string* error) {
    std::vector<Namespace> spaces;
    auto types = std::make_unique<iec::TypeTable>();
    const bool configured = desc.is_object() && desc.contains("parameterserver");
    if (configured) {
        const json& cfg = desc["parameterserver"];
        if (desc.contains("types") && !types->load(desc["types"], error)) return false;
        // The object test has to come first, because value() throws on anything else. A missing
        // "namespaces" counts as an empty list.
        if (!cfg.is_object() || !cfg.value("namespaces", json::array()).is_array()) {
            *error = "\"parameterserver\" needs a list \"namespaces\"";
            return false;
        }
        for (const auto& nj : cfg.value("namespaces", json::array())) {
            Namespace n;
            if (!nj.is_object() || !nj.contains("name") || !nj["name"].is_string() || nj["name"].get<std::string>().empty()) {
                *error = "a namespace needs \"name\"";
                return false;
            }
            n.name = nj["name"].get<std::string>();
            n.owners = Owners(nj.value("owners", json::array()));
            for (const auto& pj : nj.value("parameters", json::array())) {
                Parameter p;
                if (!LoadParameter(types.get(), pj, &p, error)) {
                    *error = n.name + ":" + *error;
                    return false;
                }
                n.params.push_back(std::move(p));
            }
            for (const auto& sj : nj.value("services", json::array())) {
                Service s;
                if (!LoadService(sj, &s, error)) return false;
                n.services.push_back(std::move(s));
            }
            spaces.push_back(std::move(n));
        }
    }
    // From here on nothing can be refused, so other threads see either the old configuration or
    // the new one as a whole.
    std::lock_guard<std::mutex> g(g_lock);
    g_configured = configured;
    g_namespaces = std::move(spaces);
    if (g_types) g_oldTypes.push_back(std::move(g_types));
    // Moving the pointer leaves the table at its address, so the type pointers inside the new
    // parameters stay valid.
    g_types = std::move(types);
    return true;
}

bool Configured() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_configured;
}

// Drops all injections of the function, scoped ones included, and puts one in their place that
// matches every call; 0 leaves none. The function name is not checked here, unlike in Inject.
void InjectResult(const std::string& function, RTS_RESULT result) {
    std::lock_guard<std::mutex> g(g_lock);
    if (result)
        g_inject[function] = {Injection{"", true, "", -1, false, result}};
    else
        g_inject.erase(function);
}

namespace {

// These texts must equal the names the API functions pass to Injected, or an accepted injection
// would never match.
const char* const kFunctions[] = {"ParameterServerGet",          "ParameterServerSet",
                                  "ParameterServerGetInfo",      "ParameterServerCall",
                                  "ParameterServerGetNamespace", "ParameterServerGetCountOfNamespaces"};

// This and the two helpers below ignore owners, as they serve the test controls and the console.
// ParameterServerGetInfo also uses AnyService and then checks the owner itself.
Namespace* AnyNamespace(const std::string& name) {
    for (auto& n : g_namespaces)
        if (Same(n.name, name.c_str())) return &n;
    return nullptr;
}

Parameter* AnyParam(Namespace* n, const std::string& name) {
    for (auto& p : n->params)
        if (Same(p.name, name.c_str())) return &p;
    return nullptr;
}

Service* AnyService(Namespace* n, const std::string& name) {
    for (auto& sv : n->services)
        if (Same(sv.name, name.c_str())) return &sv;
    return nullptr;
}

// The member at a dotted path inside a structured type ("a.b"), nullptr when none.
const iec::Type* MemberType(const iec::Type* t, const std::string& path) {
    // For "a.b" the first round looks up "a" and moves `start` to 2; the second finds no further
    // dot and returns the type of "b". An empty path or a trailing dot looks for an empty name and
    // so normally ends in NULL.
    size_t start = 0;
    while (t && start <= path.size()) {
        size_t dot = path.find('.', start);
        std::string name = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // Each level is resolved before its kind is tested. A path cannot enter an array, since
        // only structures have members here.
        const iec::Type* r = t->resolved();
        if (r->kind != iec::Kind::Struct) return nullptr;
        const iec::Type* next = nullptr;
        for (const auto& m : r->members)
            if (!next && Same(m.name, name.c_str())) next = m.type;
        t = next;
        if (dot == std::string::npos) return t;
        start = dot + 1;
    }
    return nullptr;
}

// A name that GetInfo knows in the namespace: a parameter, a service ("name()" too), "Par.member".
bool KnownName(Namespace* n, const std::string& name) {
    if (AnyParam(n, name) || AnyService(n, name)) return true;
    if (name.size() > 2 && name.compare(name.size() - 2, 2, "()") == 0 && AnyService(n, name.substr(0, name.size() - 2)))
        return true;
    size_t dot = name.find('.');
    Parameter* p = dot == std::string::npos ? nullptr : AnyParam(n, name.substr(0, dot));
    // When there is no dot or no such parameter, `p` is NULL and the path is not evaluated.
    return p && MemberType(p->type, name.substr(dot + 1));
}

}  // namespace

// Adds, replaces or removes one injection. The scope is "ns", "ns:name", or "ns:" for calls that
// name nothing; an empty scope covers every namespace. Nothing is changed before all checks have
// passed.
bool Inject(const std::string& function, RTS_RESULT result, const std::string& scope, int32_t at, std::string* error,
            bool countOnly) {
    bool known = false;
    for (const char* f : kFunctions) known = known || function == f;
    if (!known) return *error = "no ParameterServer function " + function, false;
    Injection inj;
    inj.result = result;
    inj.at = at;
    inj.countOnly = countOnly;
    if (at >= 0 && function != "ParameterServerGetNamespace") return *error = "only ParameterServerGetNamespace takes at", false;
    if (countOnly && function != "ParameterServerGet") return *error = "only ParameterServerGet takes count", false;
    // The API takes a 16-bit index, so a larger one could never match.
    if (at > 0xFFFF) return *error = "index out of range", false;
    std::lock_guard<std::mutex> g(g_lock);
    if (!scope.empty()) {
        if (function == "ParameterServerGetNamespace" || function == "ParameterServerGetCountOfNamespaces")
            return *error = function + " takes no namespace", false;
        size_t colon = scope.find(':');
        // Without a colon this takes the whole text, and `anyName` stays true.
        inj.ns = scope.substr(0, colon);
        Namespace* n = AnyNamespace(inj.ns);
        if (!n) return *error = "no namespace " + inj.ns, false;
        if (colon != std::string::npos) {
            inj.anyName = false;
            inj.name = scope.substr(colon + 1);
            if (!inj.name.empty() && !KnownName(n, inj.name)) return *error = "no parameter " + scope, false;
        }
    }
    // This creates an empty list when the function has none yet, which is why the list is removed
    // again at the end if nothing was added.
    std::vector<Injection>& list = g_inject[function];
    // A result of 0 without any restriction clears all injections of the function, not just the
    // unscoped one.
    if (result == 0 && scope.empty() && at < 0 && !countOnly) {
        g_inject.erase(function);
        return true;
    }
    // One injection per scope: replace (or, with 0, remove) the one of the same scope.
    for (auto it = list.begin(); it != list.end(); ++it)
        if (strcasecmp(it->ns.c_str(), inj.ns.c_str()) == 0 && it->anyName == inj.anyName &&
            strcasecmp(it->name.c_str(), inj.name.c_str()) == 0 && it->at == inj.at && it->countOnly == inj.countOnly) {
            // Erasing invalidates the iterator, so the loop has to be left at once; one match is
            // enough, as a scope occurs once.
            list.erase(it);
            break;
        }
    // A replaced injection moves to the end of the list and so ranks behind the others.
    if (result) list.push_back(inj);
    if (list.empty()) g_inject.erase(function);
    return true;
}

namespace {

// "ns:par" of the console, visible to every owner.
Parameter* ConsoleParam(const std::string& nsPar, std::string* error) {
    // Splits at the first colon. The caller must hold g_lock and keep it as long as it uses the
    // result.
    size_t colon = nsPar.find(':');
    if (colon == std::string::npos) return *error = "usage: <namespace>:<parameter>", nullptr;
    Namespace* n = AnyNamespace(nsPar.substr(0, colon));
    Parameter* p = n ? AnyParam(n, nsPar.substr(colon + 1)) : nullptr;
    if (!p) *error = "no parameter " + nsPar;
    return p;
}

}  // namespace

// Answers the value as JSON text, whatever owners and access the parameter has.
bool ReadParameter(const std::string& nsPar, std::string* text, std::string* error) {
    std::lock_guard<std::mutex> g(g_lock);
    Parameter* p = ConsoleParam(nsPar, error);
    if (!p) return false;
    json v;
    if (p->stringList) {
        v = json::array();
        for (const auto& e : p->list) v.push_back(iec::Latin1ToUtf8(e));
    } else {
        v = iec::ReadJsonValue(p->type, p->image.data());
    }
    *text = v.dump(-1, ' ', false, json::error_handler_t::replace);
    return true;
}

bool WriteParameter(const std::string& nsPar, const std::string& text, std::string* error) {
    // Parsing without exceptions gives a discarded value for bad text, which the next line tests.
    // It needs no lock.
    json v = json::parse(text, nullptr, false);
    if (v.is_discarded()) return *error = "invalid JSON value", false;
    std::lock_guard<std::mutex> g(g_lock);
    Parameter* p = ConsoleParam(nsPar, error);
    if (!p) return false;
    if (p->stringList) {
        const uint32_t maxLen = p->type->resolved()->elem->resolved()->length;
        if (!v.is_array() || v.size() > p->maxElements)
            return *error = "a list of at most " + std::to_string(p->maxElements) + " strings expected", false;
        // The strings are gathered apart, so one bad element leaves the stored list as it was.
        std::vector<std::string> list;
        for (const auto& e : v) {
            if (!e.is_string()) return *error = "a list of strings expected", false;
            std::string s = iec::Utf8ToLatin1(e.get<std::string>());
            if (s.size() > maxLen) return *error = "a string longer than " + std::to_string(maxLen), false;
            list.push_back(s);
        }
        p->list = list;
        return true;
    }
    // The new value is written into a copy because a failure may come midway; the stored image
    // changes only after success.
    std::vector<uint8_t> img = p->image;
    if (!iec::WriteJsonValue(p->type, img.data(), v, error)) return false;
    p->image = img;
    return true;
}

bool LastSet(json* out) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_lastSet.is_null()) return false;
    *out = g_lastSet;
    return true;
}

// An empty text means either that the function was not called yet or that its last call had no
// owner.
std::string LastOwner(const std::string& function) {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_owners.find(function);
    return it == g_owners.end() ? std::string() : it->second;
}

}  // namespace ps

// The six ParameterServer functions are offered together, only with a configured
// ParameterServer and [ParameterServer] Enabled not 0; the password check unless
// [Users] Enabled=0.
bool ApiOffered(const char* name) {
    // Decides by name whether a function is offered to the application; names that neither test
    // below covers are offered.
    if (!name) return false;
    if (std::strncmp(name, "ParameterServer", 15) == 0) {
        if (SettingsGetInt("ParameterServer", "Enabled", 1) == 0) return false;
        if (ps::Configured()) return true;
        // An application is loaded and Configured() was false, so it has no ParameterServer and
        // its file need not be read.
        if (IecApplicationInfo()) return false;
        // Before the application is loaded: look at its description.
        std::string path = SettingsPath("Application", "File");
        if (path.empty()) return false;
        FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) return false;
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
        std::fclose(f);
        // A broken file gives a discarded value, which is no object, so the answer is false.
        json desc = json::parse(text, nullptr, false);
        return desc.is_object() && desc.contains("parameterserver");
    }
    if (std::strcmp(name, "SysParameterSettings_VerifyPassword") == 0)
        return !(SettingsGetInt("Users", "Enabled", 1) == 0);
    return true;
}

}  // namespace host

using namespace host::ps;
namespace iec = host::iec;

extern "C" {

// Has four forms. Without `pCount` it only checks that the namespace is visible; without records
// it answers the number of visible parameters; one record with a name reads that parameter;
// otherwise the records are filled in order.
RTS_RESULT ParameterServerGet(const char* pszOwner, const char* pszNamespace, ParameterRecord* pRecords,
                              RTS_UI32* pCount) {
    // A name counts for injections only in the one-record form, so all other forms are calls that
    // name nothing.
    const char* named = pRecords && pCount && *pCount == 1 && pRecords[0].name[0] ? pRecords[0].name : nullptr;
    if (RTS_RESULT r = Injected("ParameterServerGet", pszOwner, pszNamespace, named, -1, pCount && !pRecords)) return r;
    if (!pszOwner || !pszNamespace || (pRecords && !pCount)) return ERR_PARAMETER;
    std::lock_guard<std::mutex> g(g_lock);
    Namespace* n = FindNamespace(pszOwner, pszNamespace);
    if (!n) return ERR_NO_OBJECT;
    std::vector<Parameter*> params = VisibleParams(n, pszOwner);
    if (!pCount) return ERR_OK;
    if (!pRecords) {
        *pCount = static_cast<RTS_UI32>(params.size());
        return ERR_OK;
    }
    const RTS_UI32 count = std::min<RTS_UI32>(*pCount, static_cast<RTS_UI32>(params.size()));
    // One named record: read that parameter.
    if (*pCount == 1 && pRecords[0].name[0]) {
        // The buffer is one byte longer than a name and zeroed, so a name that fills its field
        // still ends in a terminator.
        char name[82] = {0};
        std::memcpy(name, pRecords[0].name, sizeof(pRecords[0].name));
        Parameter* p = FindParam(n, pszOwner, name);
        if (!p) return ERR_NO_OBJECT;
        pRecords[0].typeClass = p->cls;
        // With a value pointer, `size` is the room and is left as given. Without one, it receives
        // the bytes needed, so a caller can ask first and read afterwards.
        if (pRecords[0].value)
            CopyValue(*p, pRecords[0].value, pRecords[0].size);
        else
            pRecords[0].size = static_cast<RTS_UI32>(Image(*p).size());
        return ERR_OK;
    }
    // Several records: the owner's parameters in order, names included (records past the
    // owner's count are left alone).
    for (RTS_UI32 i = 0; i < count; ++i) {
        // A single record with an empty name also comes here and gets the first visible parameter.
        ParameterRecord& rec = pRecords[i];
        Parameter* p = params[i];
        CopyName(rec.name, p->name, sizeof(rec.name));
        rec.typeClass = p->cls;
        if (rec.value)
            CopyValue(*p, rec.value, rec.size);
        else
            rec.size = static_cast<RTS_UI32>(Image(*p).size());
    }
    *pCount = count;
    return ERR_OK;
}

// Works in two passes under one lock, so that either all records are stored or none: if the third
// is refused, the first two have changed nothing.
RTS_RESULT ParameterServerSet(const char* pszOwner, const char* pszNamespace, ParameterRecord* pRecords,
                              RTS_UI32 count, RTS_UI32 flags) {
    RecordSet(pszOwner, pszNamespace, pRecords, count, flags);
    if (RTS_RESULT r = Injected("ParameterServerSet", pszOwner, pszNamespace,
                                pRecords && count ? pRecords[0].name : nullptr))
        return r;
    if (!pszOwner || !pszNamespace || !pRecords || count == 0) return ERR_PARAMETER;
    std::lock_guard<std::mutex> g(g_lock);
    Namespace* n = FindNamespace(pszOwner, pszNamespace);
    if (!n) return ERR_NO_OBJECT;
    // Check every record before anything is taken over.
    std::vector<Parameter*> targets;
    for (RTS_UI32 i = 0; i < count; ++i) {
        char name[82] = {0};
        std::memcpy(name, pRecords[i].name, sizeof(pRecords[i].name));
        Parameter* p = FindParam(n, pszOwner, name);
        if (!p) return ERR_NO_OBJECT;
        // A visible parameter without write access answers "no right", while a hidden one was
        // already reported as not found.
        if (!(p->access & 2)) return ERR_NO_ACCESS_RIGHTS;
        if (RTS_RESULT r = CheckRecord(*p, pRecords[i])) return r;
        // The pointers stay valid for the second pass because g_lock is held throughout.
        targets.push_back(p);
    }
    for (RTS_UI32 i = 0; i < count; ++i) {
        Parameter* p = targets[i];
        const auto* src = static_cast<const uint8_t*>(pRecords[i].value);
        const uint32_t size = pRecords[i].size;
        if (p->stringList) {
            // Strings one after another, each with its terminator; the rest is zero.
            std::vector<std::string> list;
            // The result needs no test, as CheckRecord has parsed the same bytes. The new list
            // replaces the old one whole, which is how a list shrinks.
            ParseList(*p, src, size, &list);
            p->list = list;
            continue;
        }
        // Checked above: a text fits with its terminator, any other value has the image's size.
        const iec::Kind kind = p->type->resolved()->kind;
        // A text starts from zeros: writing the 2 bytes "xy" over "abcdef" must give "xy" and not
        // "xycdef".
        std::vector<uint8_t> img(p->image.size(), 0);
        if (kind != iec::Kind::String && kind != iec::Kind::WString) img = p->image;
        std::memcpy(img.data(), src, std::min<size_t>(size, img.size()));
        p->image = img;
    }
    return ERR_OK;
}

// Tries the name as a whole parameter name first, then as "name()", then as "Par.member", so a
// parameter whose own name contains a dot wins over a member path. Any of the result pointers may
// be null.
RTS_RESULT ParameterServerGetInfo(const char* pszOwner, const char* pszNamespace, const char* pszName,
                                  RTS_UI16* pAccess, RTS_I16* pTypeClass, RTS_UI32* pSize, RTS_UI32* pLength,
                                  RTS_I32* pMin, RTS_I32* pMax) {
    if (RTS_RESULT r = Injected("ParameterServerGetInfo", pszOwner, pszNamespace, pszName)) return r;
    if (!pszOwner || !pszNamespace) return ERR_PARAMETER;
    std::lock_guard<std::mutex> g(g_lock);
    Namespace* n = FindNamespace(pszOwner, pszNamespace);
    if (!n) return ERR_NO_OBJECT;
    if (!pszName) {
        std::vector<Parameter*> params = VisibleParams(n, pszOwner);
        uint32_t total = 0;
        // Lists count with their present size, so the total can change after a ParameterServerSet.
        for (Parameter* p : params) total += static_cast<uint32_t>(Image(*p).size());
        if (pAccess) *pAccess = 3;
        if (pTypeClass) *pTypeClass = TYPE3_NONE;
        if (pSize) *pSize = total;
        if (pLength) *pLength = static_cast<RTS_UI32>(params.size());
        if (pMin) *pMin = 0;
        if (pMax) *pMax = 0;
        return ERR_OK;
    }
    const std::string name = NameText(pszName);
    Parameter* p = FindParam(n, pszOwner, name.c_str());
    const iec::Type* member = nullptr;
    if (!p && name.size() > 2 && name.compare(name.size() - 2, 2, "()") == 0) {
        // A service: "name()".
        Service* s = AnyService(n, name.substr(0, name.size() - 2));
        // A hidden service is reported as not found here, whereas ParameterServerCall answers that
        // the right is missing.
        if (!s || !Visible(s->owners, pszOwner)) return ERR_NO_OBJECT;
        if (pAccess) *pAccess = 3;
        if (pTypeClass) *pTypeClass = TYPE3_NONE;
        if (pSize) *pSize = 0;
        if (pLength) *pLength = s->numValues;
        if (pMin) *pMin = 0;
        if (pMax) *pMax = 0;
        return ERR_OK;
    }
    if (!p && name.find('.') != std::string::npos) {
        // A member of a structured parameter: "Par.member".
        const size_t dot = name.find('.');
        // Only the first dot separates the parameter; the rest may be a longer path such as "a.b",
        // which MemberType follows. Access is that of the whole parameter.
        p = FindParam(n, pszOwner, name.substr(0, dot).c_str());
        member = p ? MemberType(p->type, name.substr(dot + 1)) : nullptr;
        // Covers both an absent or hidden parameter and an unknown member.
        if (!member) return ERR_NO_OBJECT;
        const iec::Type* r = member->resolved();
        if (pAccess) *pAccess = p->access;
        if (pTypeClass) *pTypeClass = static_cast<RTS_I16>(member->rawClass());
        if (pSize) *pSize = member->size;
        if (pLength) *pLength = r->kind == iec::Kind::Array ? r->elementCount() : r->length;
        if (pMin) *pMin = r->kind == iec::Kind::Array ? r->elem->rawClass() : 0;
        if (pMax) *pMax = r->kind == iec::Kind::Array ? static_cast<RTS_I32>(r->elementCount()) : 0;
        return ERR_OK;
    }
    if (!p) return ERR_NO_OBJECT;
    if (pAccess) *pAccess = p->access;
    if (pTypeClass) *pTypeClass = p->cls;
    // For a list of STRING(10) holding three strings the size is 33 and the length 3.
    if (pSize) *pSize = static_cast<RTS_UI32>(Image(*p).size());
    if (pLength) *pLength = Length(*p);
    if (pMin) *pMin = p->min;
    if (pMax) *pMax = p->max;
    return ERR_OK;
}

// Answers either the number of values, when `pValues` is null, or the values themselves. The
// configured result of the service is returned in both cases, so output may be filled although the
// result is not 0.
RTS_RESULT ParameterServerCall(const char* pszOwner, RTS_UI8 bIsLocal, const char* pszNamespace,
                               const char* pszService, RTS_UI16 numParams, RpcNameValue* pParams,
                               RTS_UI16* pNumValues, RpcNameValue* pValues) {
    (void)bIsLocal;
    if (RTS_RESULT r = Injected("ParameterServerCall", pszOwner, pszNamespace, pszService)) return r;
    if (!pszOwner || !pszNamespace || !pszService || (numParams && !pParams) || (pValues && !pNumValues))
        return ERR_PARAMETER;
    std::lock_guard<std::mutex> g(g_lock);
    Namespace* n = FindNamespace(pszOwner, pszNamespace);
    if (!n) return ERR_NO_OBJECT;
    Service* s = nullptr;
    for (auto& sv : n->services)
        if (Same(sv.name, pszService)) s = &sv;
    if (!s) return ERR_NO_OBJECT;
    if (!Visible(s->owners, pszOwner)) return ERR_NO_ACCESS_RIGHTS;
    if (!pValues) {
        if (pNumValues) *pNumValues = s->numValues;
        return s->result;
    }
    // A copy, so that an echo can replace the answers without touching the configured ones.
    std::vector<std::pair<std::string, std::string>> answer = s->values;
    if (s->echo) {
        // Parameters arrive as JSON texts, strings without their quotes: answered as they came.
        answer.clear();
        for (RTS_UI16 i = 0; i < numParams; ++i)
            answer.emplace_back(iec::Latin1ToUtf8(NameText(pParams[i].name)),
                                iec::Latin1ToUtf8(NameText(pParams[i].value)));
    }
    // The smaller of the caller's room and `numValues` applies; a `numValues` of 0 sets no cap of
    // its own. With room for 10, `numValues` 2 and 3 answers, 2 are written.
    RTS_UI16 room = std::min<RTS_UI16>(*pNumValues, s->numValues ? s->numValues : static_cast<RTS_UI16>(answer.size()));
    RTS_UI16 written = 0;
    for (; written < room && written < answer.size(); ++written) {
        // Clears the whole pair first, so no old bytes of the caller remain behind the new texts.
        std::memset(&pValues[written], 0, sizeof(RpcNameValue));
        CopyName(pValues[written].name, iec::Utf8ToLatin1(answer[written].first), sizeof(pValues[written].name));
        CopyAnswer(pValues[written].value, answer[written].second, sizeof(pValues[written].value));
    }
    *pNumValues = written;
    return s->result;
}

// Lists namespaces without regard to owners, as the call has none to check. A name longer than the
// capacity is cut and `*pCapacity` stays as it was.
RTS_RESULT ParameterServerGetNamespace(RTS_UI16 index, char* pszName, RTS_UI32* pCapacity) {
    if (RTS_RESULT r = Injected("ParameterServerGetNamespace", nullptr, nullptr, nullptr, index)) return r;
    // A capacity of 0 must be refused because CopyName needs room for at least the terminator.
    if (!pszName || !pCapacity || *pCapacity == 0) return ERR_PARAMETER;
    std::lock_guard<std::mutex> g(g_lock);
    if (index >= g_namespaces.size()) return ERR_NO_OBJECT;
    CopyName(pszName, g_namespaces[index].name, *pCapacity);
    return ERR_OK;
}

// Counts hidden namespaces too, so the indexes from 0 to the count minus 1 are just those
// ParameterServerGetNamespace accepts.
RTS_RESULT ParameterServerGetCountOfNamespaces(RTS_UI32* pCount) {
    if (RTS_RESULT r = Injected("ParameterServerGetCountOfNamespaces", nullptr)) return r;
    if (!pCount) return ERR_PARAMETER;
    std::lock_guard<std::mutex> g(g_lock);
    *pCount = static_cast<RTS_UI32>(g_namespaces.size());
    return ERR_OK;
}

}  // extern "C"
