// Calls of the components' IEC library functions by name, with a parameter block built from
// JSON, on the PLC task (the console's "call").
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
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

// Runs on the PLC task: builds the block from `in`, calls f, writes the outputs to `out`.
using Handler = std::function<void(PF_IEC_FUNCTION f, const json& in, json* out)>;

// Instance of a PLC function block that is no function of the program ("instance": "foreign").
struct PlcFbInstance {
    uint32_t magic = 0x46420000;
};
// Only its address is used: Instance() hands it out, and static storage keeps that address valid
// after the call that registered it.
PlcFbInstance g_fb;

// dst must have room for 81 bytes. The cut to 80 comes after the Latin-1 conversion, so it counts
// characters, and clearing all 81 bytes first leaves a terminator: a text of 100 characters keeps
// its first 80. A missing key gives an empty text, while a value that is no string throws and ends
// up as the "invalid parameter block" error.
void Text81(char* dst, const json& in, const char* key) {
    std::string s = iec::Utf8ToLatin1(in.value(key, std::string()));
    if (s.size() > 80) s.resize(80);
    std::memset(dst, 0, 81);
    std::memcpy(dst, s.data(), s.size());
}

// n bounds the scan, so a field filled to its last byte without a terminator is still read within
// its own space.
std::string FromText(const char* p, size_t n) { return iec::Latin1ToUtf8(std::string(p, strnlen(p, n))); }

// "instance": false/0 (plain), true (the named function block's own instance), "foreign" (an
// instance of another function block), "native", or a number.
RTS_UINTPTR Instance(const json& in) {
    if (!in.contains("instance")) return 0;
    const json& v = in["instance"];
    if (v.is_boolean()) {
        if (!v.get<bool>()) return 0;
        // Only a named function block method yields its own instance. With a plain or unknown
        // function, true still gives a non-zero address, so that CheckFunctionKind can refuse the
        // combination for a plain function.
        const PlcFunction* f =
            in.contains("function") && in["function"].is_string() ? FindByName(in["function"].get<std::string>()) : nullptr;
        return f && f->fb ? InstanceOf(*f) : reinterpret_cast<RTS_UINTPTR>(&g_fb);
    }
    if (v.is_string() && v.get<std::string>() == "foreign") return reinterpret_cast<RTS_UINTPTR>(&g_fb);
    if (v.is_string() && v.get<std::string>() == "native") return RPC_INSTANCE_NATIVE;
    // The number is passed on bit for bit, so -1 becomes the value with all bits set. Other
    // strings and other JSON types fall through to 0.
    if (v.is_number_unsigned() || v.is_number_integer()) return static_cast<RTS_UINTPTR>(v.get<uint64_t>());
    return 0;
}

// The code cell of a registration: the named PLC function, or 0 for "" / null; "null_cell" passes
// no cell at all.
RTS_UINTPTR* CodeCell(const json& in) {
    // Tested first, so "null_cell" wins even when a function or a code is given as well.
    if (in.value("null_cell", false)) return nullptr;
    RTS_UINTPTR code = 0;
    if (in.contains("function") && in["function"].is_string())
        code = reinterpret_cast<RTS_UINTPTR>(FindFunction(in["function"].get<std::string>()));
    // Comes after the name lookup, so a numeric "code" replaces the address of a named function.
    if (in.contains("code") && in["code"].is_number()) code = in["code"].get<uint64_t>();
    return NewCodeCell(reinterpret_cast<PF_IEC_FUNCTION>(code));
}

// A named PLC function must take the block of the slot it is registered for.
void CheckFunctionKind(const json& in, BlockKind slot) {
    // Without a name, or with an empty one, there is nothing to compare, so registrations with a
    // zero or numeric code go through unchecked.
    if (!in.contains("function") || !in["function"].is_string()) return;
    std::string name = in["function"].get<std::string>();
    if (name.empty()) return;
    const PlcFunction* f = FindByName(name);
    if (!f) throw std::invalid_argument("no PLC function " + name);
    // Functions of kind Any fit every slot and are also exempt from the instance test below.
    if (f->kind != slot && f->kind != BlockKind::Any)
        throw std::invalid_argument(name + " takes a " + KindName(f->kind) + " block, not a " + KindName(slot) +
                                    " block");
    const RTS_UINTPTR instance = Instance(in);
    // Both sides must agree: a method needs an instance and a plain function must have none, with
    // "native" counting as none. MsgGetTypeFb with "instance": false compares true with false and
    // is refused, while "foreign" passes, so the method itself gets to see the wrong instance.
    if (f->fb != (instance != 0 && instance != RPC_INSTANCE_NATIVE) && f->kind != BlockKind::Any)
        throw std::invalid_argument(name + (f->fb ? " is a function block method and needs an instance"
                                                  : " is a plain function and takes no instance"));
}

// Anything but a list gives no pairs. Each entry must be an object, because Text81 throws on other
// JSON values.
std::vector<RpcNameValue> Pairs(const json& list) {
    std::vector<RpcNameValue> r;
    if (!list.is_array()) return r;
    for (const auto& p : list) {
        RpcNameValue nv{};
        Text81(nv.name, p, "name");
        // A value that is no string is passed as its JSON text, so 12 becomes "12" and true
        // becomes "true". The detour through a small object lets Text81 apply the same cut and
        // conversion as for strings.
        if (p.contains("value") && !p["value"].is_string()) {
            json v = json::object();
            v["value"] = p["value"].dump();
            Text81(nv.value, v, "value");
        } else {
            Text81(nv.value, p, "value");
        }
        r.push_back(nv);
    }
    return r;
}

json PairsJson(const RpcNameValue* v, size_t n) {
    json r = json::array();
    // A null v gives an empty list whatever n says.
    for (size_t i = 0; v && i < n; ++i)
        r.push_back({{"name", FromText(v[i].name, 81)}, {"value", FromText(v[i].value, 81)}});
    return r;
}

// value is both input and output: it starts with the JSON number, f may overwrite it through
// pValue, and it is reported afterwards. With "null_value" the reported value is therefore just
// the input.
void GetParameter(PF_IEC_FUNCTION f, const json& in, json* out) {
    RTS_I32 value = in.value("value", 0);
    fc_getparameter_struct b{};
    b.id = static_cast<RTS_I16>(in.value("id", 0));
    b.pValue = in.value("null_value", false) ? nullptr : &value;
    b.bFromSettings = in.value("fromSettings", false) ? 1 : 0;
    f(&b);
    *out = {{"result", b.result}, {"value", value}};
}

void SetParameter(PF_IEC_FUNCTION f, const json& in, json* out) {
    fc_setparameter_struct b{};
    b.id = static_cast<RTS_I16>(in.value("id", 0));
    b.value = in.value("value", 0);
    f(&b);
    *out = {{"result", b.result}};
}

// extended selects the row layout with the url. Handlers() binds it per function name, as the
// block itself does not tell which layout f writes.
void GetState(PF_IEC_FUNCTION f, const json& in, json* out, bool extended) {
    // Sized for the larger layout plus 64 bytes, so a "size" somewhat above the real structure can
    // be passed. The clamp below keeps the size told to f within this allocation.
    std::vector<uint8_t> buffer(sizeof(ClientStateEx) + 64, 0);
    fc_getstate_struct b{};
    b.pBuffer = in.value("null_buffer", false) ? nullptr : buffer.data();
    b.size = in.value("size", static_cast<RTS_UI32>(extended ? sizeof(ClientStateEx) : sizeof(ClientState)));
    if (b.size > buffer.size()) b.size = static_cast<RTS_UI32>(buffer.size());
    f(&b);
    *out = {{"result", b.result}};
    // The buffer is decoded only after success; otherwise the answer holds the result alone.
    if (b.result != 0 || !b.pBuffer) return;
    json clients = json::array();
    RTS_UI32 count = 0;
    // Both layouts are read as starting with the row count, so it can be fetched before choosing
    // one.
    std::memcpy(&count, buffer.data(), sizeof(count));
    // Stops at CLIENT_STATE_ROWS however large the count is; the "count" in the answer stays as f
    // wrote it.
    for (RTS_UI32 i = 0; i < count && i < CLIENT_STATE_ROWS; ++i) {
        if (extended || b.size == 4) {
            // A size of 4 has room for the count only, so no rows are listed.
            if (b.size == 4) break;
            ClientStateEx s;
            // Copied into a typed local because the byte buffer is not an object of that type. The
            // buffer was zeroed and is large enough, so bytes f did not write read as zero.
            std::memcpy(&s, buffer.data(), sizeof(s));
            clients.push_back({{"addr", FromText(s.rows[i].addr, 20)}, {"refresh", s.rows[i].refresh},
                               {"url", FromText(s.rows[i].url, 256)}});
        } else {
            ClientState s;
            std::memcpy(&s, buffer.data(), sizeof(s));
            clients.push_back({{"addr", FromText(s.rows[i].addr, 20)}, {"refresh", s.rows[i].refresh}});
        }
    }
    (*out)["count"] = count;
    (*out)["clients"] = clients;
}

void MsgOnChange(PF_IEC_FUNCTION f, const json& in, json* out) {
    fc_msgonchange_struct b{};
    b.kind = static_cast<RTS_I16>(in.value("kind", 0));
    f(&b);
    *out = {{"result", b.result}};
}

void RegisterCallback(PF_IEC_FUNCTION f, const json& in, json* out) {
    fc_registercallback_struct b{};
    b.kind = static_cast<RTS_I16>(in.value("kind", 0));
    // Only kinds 0 to 4 are mapped to a block kind. Other kinds reach f unchecked, so the answer
    // shows how f itself treats them. The check throws before a code cell is made or f is called.
    if (b.kind >= 0 && b.kind <= 4) CheckFunctionKind(in, KindOfCallbackSlot(b.kind));
    b.instance = Instance(in);
    b.pCodeCell = CodeCell(in);
    f(&b);
    *out = {{"result", b.result}};
}

void SetLastError(PF_IEC_FUNCTION f, const json& in, json* out) {
    fc_setlasterror_struct b{};
    b.code = in.value("code", 0);
    f(&b);
    *out = {{"result", b.result}};
}

void SetLastErrorString(PF_IEC_FUNCTION f, const json& in, json* out) {
    fc_setlasterrorstring_struct b{};
    Text81(b.text, in, "text");
    f(&b);
    *out = {{"result", b.result}};
}

// Adding and removing use the same block; only the f passed in differs.
void LocalClient(PF_IEC_FUNCTION f, const json& in, json* out) {
    fc_localclient_struct b{};
    Text81(b.address, in, "address");
    f(&b);
    *out = {{"result", b.result}};
}

void RemoveAllLocalClients(PF_IEC_FUNCTION f, const json&, json* out) {
    fc_removealllocalclients_struct b{};
    f(&b);
    *out = {{"result", b.result}};
}

void GetAllLocalClients(PF_IEC_FUNCTION f, const json& in, json* out) {
    RTS_UI32 count = in.value("count", 30u), elemSize = in.value("elemSize", 81u);
    // The limits cap the buffer at 1000 * 1024 + 1 bytes. The extra byte keeps the vector
    // non-empty when either number is 0, so a null pointer is passed only on "null_buffer".
    if (count > 1000) count = 1000;
    if (elemSize > 1024) elemSize = 1024;
    std::vector<char> buffer(static_cast<size_t>(count) * elemSize + 1, 0);
    // f gets the addresses of count and elemSize and may change both, so the dimensions the buffer
    // was allocated with are kept here.
    const RTS_UI32 room = count, width = elemSize;
    fc_getalllocalclients_struct b{};
    b.source = static_cast<RTS_UI8>(in.value("source", 1));
    b.pBuffer = in.value("null_buffer", false) ? nullptr : buffer.data();
    b.pElemSize = &elemSize;
    b.pCount = &count;
    f(&b);
    *out = {{"result", b.result}, {"count", count}, {"elemSize", elemSize}};
    // Entries are read only if the returned numbers still fit the allocation. If 30 were offered
    // and f returns a count of 45, the answer carries the numbers but no "clients".
    if (b.result != 0 || !b.pBuffer || count > room || elemSize != width) return;
    json list = json::array();
    for (RTS_UI32 i = 0; i < count && elemSize; ++i) list.push_back(FromText(buffer.data() + i * elemSize, elemSize));
    (*out)["clients"] = list;
}

void RegisterRp(PF_IEC_FUNCTION f, const json& in, json* out) {
    fc_registerrp_struct b{};
    Text81(b.name, in, "name");
    b.numValues = static_cast<RTS_UI16>(in.value("numValues", 0));
    // Must precede CodeCell and f, so that a mismatched function is never registered.
    CheckFunctionKind(in, BlockKind::RpcCall);
    b.instance = Instance(in);
    b.pCodeCell = CodeCell(in);
    f(&b);
    *out = {{"result", b.result}};
}

void Call(PF_IEC_FUNCTION f, const json& in, json* out) {
    std::vector<RpcNameValue> params = Pairs(in.value("params", json::array()));
    RTS_UI16 numValues = static_cast<RTS_UI16>(in.value("numValues", 10));
    // Holds at least one element, so "numValues": 0 still passes a real pointer and differs from
    // "size_query", which passes null.
    std::vector<RpcNameValue> values(numValues ? numValues : 1);
    call_struct b{};
    Text81(b.name, in, "name");
    b.numParams = static_cast<RTS_UI16>(in.value("numParams", static_cast<int>(params.size())));
    b.params = params.empty() || in.value("null_params", false) ? nullptr : params.data();
    // Limits the count to the pairs that exist: "numParams": 5 with two pairs becomes 2. With a
    // null pointer the number stays as given, so f sees a count without data.
    if (b.numParams > params.size() && b.params) b.numParams = static_cast<RTS_UI16>(params.size());
    b.numValues = &numValues;
    b.values = in.value("size_query", false) ? nullptr : values.data();
    f(&b);
    *out = {{"result", b.result}, {"numValues", numValues}};
    // f may raise numValues above the room it was given. With 10 slots and 25 returned,
    // "numValues" says 25 and "values" lists 10.
    if (b.values && b.result == 0) (*out)["values"] = PairsJson(values.data(), std::min<size_t>(numValues, values.size()));
}

const std::map<std::string, Handler>& Handlers() {
    using namespace std::placeholders;
    // Built once and never changed, so a reference to an entry stays valid for a job that runs
    // late. The two getstate names are the pair that needs different arguments, hence the lambdas.
    static const std::map<std::string, Handler> table = {
        {"fc_getparameter", GetParameter},
        {"getparameterfun", GetParameter},
        {"fc_setparameter", SetParameter},
        {"setparameterfun", SetParameter},
        {"fc_getstate", [](PF_IEC_FUNCTION f, const json& in, json* out) { GetState(f, in, out, false); }},
        {"getstatefun", [](PF_IEC_FUNCTION f, const json& in, json* out) { GetState(f, in, out, true); }},
        {"fc_msgonchange", MsgOnChange},
        {"fc_registercallback", RegisterCallback},
        {"registercallbackfun", RegisterCallback},
        {"fc_setlasterror", SetLastError},
        {"setlasterrorfun", SetLastError},
        {"fc_setlasterrorstring", SetLastErrorString},
        {"fc_addlocalclient", LocalClient},
        {"addlocalclientfun", LocalClient},
        {"fc_removelocalclient", LocalClient},
        {"removelocalclientfun", LocalClient},
        {"fc_removealllocalclients", RemoveAllLocalClients},
        {"removealllocalclientsfun", RemoveAllLocalClients},
        {"fc_getalllocalclients", GetAllLocalClients},
        {"getalllocalclientsfun", GetAllLocalClients},
        {"fc_registerrp", RegisterRp},
        {"registerrpfun", RegisterRp},
        {"call", Call},
    };
    return table;
}

}  // namespace
}  // namespace plc

bool PlcCallIecFunction(const std::string& name, const std::string& blockJson, std::string* resultJson,
                        std::string* error) {
    auto h = plc::Handlers().find(name);
    if (h == plc::Handlers().end()) {
        *error = "no parameter block known for '" + name + "'";
        return false;
    }
    // Parsing without exceptions turns bad text into a discarded value, which the next test
    // catches. An empty text counts as an empty object.
    json in = blockJson.empty() ? json::object() : json::parse(blockJson, nullptr, false);
    if (in.is_discarded() || !in.is_object()) {
        *error = "the parameter block must be a JSON object";
        return false;
    }
    // Block members are integers: a fraction or an out-of-range number has no field to go into.
    for (const auto& member : in.items()) {
        // Looks at top-level members only. A fraction inside "params" is allowed, since Pairs
        // turns it into text.
        if (member.value().is_number_float()) {
            *error = "member '" + member.key() + "' must be an integer";
            return false;
        }
    }
    PF_IEC_FUNCTION f = reinterpret_cast<PF_IEC_FUNCTION>(CmFindApi(name.c_str(), true));
    if (!f) {
        *error = "IEC function '" + name + "' is not exported";
        return false;
    }
    // The job may outlive this call when the PLC task does not answer in time.
    auto out = std::make_shared<json>();
    const plc::Handler& handler = h->second;
    auto failure = std::make_shared<std::string>();
    // in is copied, out and failure are shared, and handler refers to the static table, so nothing
    // here points into this stack frame. Exceptions from wrong JSON types or CheckFunctionKind are
    // caught inside the job and do not reach the PLC task.
    auto job = [&handler, f, in, out, failure] {
        try {
            handler(f, in, out.get());
        } catch (const std::exception& e) {
            *failure = std::string("invalid parameter block: ") + e.what();
        }
    };
    // After a failure here out and failure must not be read, because the job may still be writing
    // them.
    if (!plc::RunOnPlcTask(job, error)) return false;
    if (!failure->empty()) {
        *error = *failure;
        return false;
    }
    *resultJson = out->dump();
    return true;
}

}  // namespace host
