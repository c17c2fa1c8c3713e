// Callables of the simulated PLC program: Echo and EchoFb, the rights checks InfoAllow and InfoRefuse,
// OverCount, Reregister and Recorder, each recording the block it received; the callables of
// "plc":{"callables":[...]} registered with fc_registerrp at every program start; and the calls
// of "plc":{"start_calls":[...]} that the PLC task makes with the IEC call after them
// ("plc startcalls" answers their results).
#include <cstring>
#include <map>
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

// Pairs and result a function answers, from the callables that name it.
struct Answer {
    std::vector<std::pair<std::string, std::string>> pairs;
    int32_t result = 0;
    bool resultGiven = false;
};

std::mutex g_lock;
std::map<std::string, Answer> g_answers;
json g_startCalls = json::array();

std::string Text(const char* p, size_t n) { return iec::Latin1ToUtf8(std::string(p, strnlen(p, n))); }

void CopyLatin1(char* dst, std::string s) {
    if (s.size() > 80) s.resize(80);
    std::memset(dst, 0, 81);
    std::memcpy(dst, s.data(), s.size());
}

void CopyText(char* dst, const std::string& utf8) { CopyLatin1(dst, iec::Utf8ToLatin1(utf8)); }

// A value as the PLC program writes it into a pair: of its JSON type, a long string cut inside its quotes.
void CopyValue(char* dst, const std::string& utf8) {
    std::string text;
    iec::PairValueText(utf8, &text);
    CopyLatin1(dst, text);
}

// A parameter's JSON text that a pair cut: a string without its closing quote (and perhaps part of
// an escape) as that string; any other text as it came.
std::string Uncut(const std::string& utf8) {
    if (utf8.empty() || utf8[0] != '"' || iec::Utf8ToLatin1(utf8).size() < 80 ||
        !json::parse(utf8, nullptr, false).is_discarded())
        return utf8;
    for (size_t drop = 0; drop <= 5 && drop < utf8.size(); ++drop) {
        json s = json::parse(utf8.substr(0, utf8.size() - drop) + "\"", nullptr, false);
        if (s.is_string()) return s.dump();
    }
    return utf8;
}

PF_IEC_FUNCTION FindIec(const char* name) {
    return reinterpret_cast<PF_IEC_FUNCTION>(host::CmFindApi(name, true));
}

void Remember(const char* name, const RpcCallParams* p, RTS_UINTPTR instance) {
    json params = json::array();
    for (RTS_UI16 i = 0; p->params && i < p->numParams; ++i)
        params.push_back({{"name", Text(p->params[i].name, 81)}, {"value", Text(p->params[i].value, 81)}});
    Record(name, {{"user", Text(p->user, 81)},
                  {"isLocal", p->isLocal},
                  {"numParams", p->numParams},
                  {"params", params},
                  {"nullParams", p->params == nullptr},
                  {"values", p->values != nullptr},
                  {"numValues", p->numValues ? json(*p->numValues) : json(nullptr)},
                  {"result", p->result},
                  {"instance", instance}});
}

Answer AnswerOf(const char* name) {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_answers.find(name);
    return it == g_answers.end() ? Answer() : it->second;
}

// Writes the function's configured pairs, at most the room behind numValues.
void WritePairs(RpcCallParams* p, const Answer& a) {
    if (!p->numValues) return;
    RTS_UI16 room = *p->numValues, n = 0;
    for (; p->values && n < room && n < a.pairs.size(); ++n) {
        CopyText(p->values[n].name, a.pairs[n].first);
        CopyValue(p->values[n].value, a.pairs[n].second);
    }
    *p->numValues = n;
}

void Info(const char* name, void* block, int32_t fallback) {
    auto* p = static_cast<RpcCallParams*>(block);
    Remember(name, p, 0);
    Answer a = AnswerOf(name);
    WritePairs(p, a);
    p->result = a.resultGiven ? a.result : fallback;
}

void InfoAllow(void* block) { Info("InfoAllow", block, 0); }
void InfoRefuse(void* block) { Info("InfoRefuse", block, 1); }

// Answers the parameters as values: JSON texts as they came (a string that the pair cut as that
// string, cut again to fit with its quotes), other texts as strings.
void EchoParams(RpcCallParams* p) {
    RTS_UI16 room = p->numValues ? *p->numValues : 0, n = 0;
    for (RTS_UI16 i = 0; p->values && p->params && i < p->numParams && n < room; ++i, ++n) {
        std::memcpy(p->values[n].name, p->params[i].name, sizeof(p->values[n].name));
        CopyValue(p->values[n].value, Uncut(Text(p->params[i].value, 81)));
    }
    if (p->numValues) *p->numValues = n;
    p->result = 0;
}

void Echo(void* block) {
    auto* p = static_cast<RpcCallParams*>(block);
    Remember("Echo", p, 0);
    EchoParams(p);
}

// Echo as a function-block method.
void EchoFb(void* block) {
    auto* b = static_cast<IecInstanceBlock<RpcCallParams>*>(block);
    RpcCallParams* p = &b->params;
    Remember("EchoFb", p, b->instance);
    if (!IsInstanceOf("EchoFb", b->instance)) {
        p->result = ERR_PARAMETER;
        return;
    }
    EchoParams(p);
}

// Fills its room with values and reports five more than it had room for.
void OverCount(void* block) {
    auto* p = static_cast<RpcCallParams*>(block);
    Remember("OverCount", p, 0);
    if (!p->numValues) return;
    RTS_UI16 room = *p->numValues;
    for (RTS_UI16 i = 0; p->values && i < room; ++i) {
        CopyText(p->values[i].name, "v" + std::to_string(i + 1));
        CopyText(p->values[i].value, std::to_string(i + 1));
    }
    *p->numValues = static_cast<RTS_UI16>(room + 5);
    p->result = 0;
}

// Registers Echo under the name its parameter "name" gives (default "Added") while it runs.
void Reregister(void* block) {
    auto* p = static_cast<RpcCallParams*>(block);
    Remember("Reregister", p, 0);
    std::string name = "Added";
    for (RTS_UI16 i = 0; p->params && i < p->numParams; ++i) {
        if (Text(p->params[i].name, 81) != "name") continue;
        json v = json::parse(Text(p->params[i].value, 81), nullptr, false);
        name = v.is_string() ? v.get<std::string>() : Text(p->params[i].value, 81);
    }
    PF_IEC_FUNCTION f = FindIec("fc_registerrp");
    fc_registerrp_struct b{};
    CopyText(b.name, name);
    b.numValues = 4;
    b.pCodeCell = NewCodeCell(FindFunction("Echo"));
    if (f) f(&b);
    if (p->numValues && *p->numValues && p->values) {
        CopyText(p->values[0].name, "registered");
        CopyText(p->values[0].value, std::to_string(b.result));
        *p->numValues = 1;
    } else if (p->numValues) {
        *p->numValues = 0;
    }
    p->result = f ? 0 : ERR_FAILED;
}

// Records what it received and answers nothing.
void Recorder(void* block) {
    auto* p = static_cast<RpcCallParams*>(block);
    Remember("Recorder", p, 0);
    if (p->numValues) *p->numValues = 0;
    p->result = AnswerOf("Recorder").result;
}

PLC_FUNCTION(kEcho, "Echo", &Echo, BlockKind::RpcCall, false);
PLC_FUNCTION(kEchoFb, "EchoFb", &EchoFb, BlockKind::RpcCall, true);
PLC_FUNCTION(kInfoAllow, "InfoAllow", &InfoAllow, BlockKind::RpcCall, false);
PLC_FUNCTION(kInfoRefuse, "InfoRefuse", &InfoRefuse, BlockKind::RpcCall, false);
PLC_FUNCTION(kOverCount, "OverCount", &OverCount, BlockKind::RpcCall, false);
PLC_FUNCTION(kReregister, "Reregister", &Reregister, BlockKind::RpcCall, false);
PLC_FUNCTION(kRecorder, "Recorder", &Recorder, BlockKind::RpcCall, false);

// A foreign function-block instance (an instance of no function of the program).
struct Foreign {
    uint32_t magic = 0x464F5245;
} g_foreign;

bool Fail(std::string* error, const std::string& what) {
    *error = what;
    return false;
}

// The text a configured pair's "value" stands for: a string as its text (JSON text or a plain text),
// any other JSON value as its JSON text.
std::string PairText(const json& pair) {
    json value = pair.is_object() ? pair.value("value", json("")) : json("");
    return value.is_string() ? value.get<std::string>() : value.dump();
}

bool CheckCallables(const json& v, std::string* error) {
    if (!v.is_array()) return Fail(error, "\"plc\".\"callables\" must be a list");
    for (const json& c : v) {
        if (!c.is_object() || !c.contains("name") || !c["name"].is_string())
            return Fail(error, "a callable needs a \"name\"");
        if (c.contains("numValues") && (!c["numValues"].is_number_integer() || c["numValues"].get<int64_t>() < 0 ||
                                        c["numValues"].get<int64_t>() > 65535))
            return Fail(error, "\"numValues\" of a callable must be a UINT");
        std::string fn = c.value("function", std::string());
        if (!fn.empty()) {
            const PlcFunction* f = FindByName(fn);
            if (!f || (f->kind != BlockKind::RpcCall && f->kind != BlockKind::Any))
                return Fail(error, "callable " + c["name"].get<std::string>() + ": " + fn + " is no callable");
        }
        if (c.contains("values") && !c["values"].is_array()) return Fail(error, "\"values\" must be a list");
        for (const json& pair : c.value("values", json::array())) {
            std::string text;
            if (!iec::PairValueText(PairText(pair), &text))
                return Fail(error, "callable " + c["name"].get<std::string>() +
                                       ": a value of more than 80 characters of JSON text that is no string");
        }
        if (c.contains("result") && !c["result"].is_number_integer())
            return Fail(error, "\"result\" must be an integer");
    }
    return true;
}

RTS_UINTPTR InstanceFor(const json& c, const PlcFunction* f) {
    if (!c.contains("instance")) return 0;
    const json& v = c["instance"];
    if (v.is_string() && v.get<std::string>() == "native") return RPC_INSTANCE_NATIVE;
    if (v.is_string() && v.get<std::string>() == "foreign") return reinterpret_cast<RTS_UINTPTR>(&g_foreign);
    if (v.is_boolean() && v.get<bool>()) return f && f->fb ? InstanceOf(*f) : reinterpret_cast<RTS_UINTPTR>(&g_foreign);
    return 0;
}

void StartCallables(const json& v) {
    std::map<std::string, Answer> answers;
    if (v.is_array()) {
        for (const json& c : v) {
            std::string fn = c.value("function", std::string());
            if (fn.empty() || (!c.contains("values") && !c.contains("result"))) continue;
            Answer a;
            for (const json& pair : c.value("values", json::array()))
                a.pairs.emplace_back(pair.value("name", std::string()), PairText(pair));
            a.resultGiven = c.contains("result");
            a.result = c.value("result", 0);
            answers[fn] = a;
        }
    }
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_answers = answers;
    }
    PF_IEC_FUNCTION reg = FindIec("fc_registerrp");
    if (!reg || !v.is_array()) return;
    for (const json& c : v) {
        std::string fn = c.value("function", std::string());
        const PlcFunction* f = fn.empty() ? nullptr : FindByName(fn);
        fc_registerrp_struct b{};
        CopyText(b.name, c["name"].get<std::string>());
        b.numValues = static_cast<RTS_UI16>(c.value("numValues", 0));
        b.instance = InstanceFor(c, f);
        b.pCodeCell = NewCodeCell(f ? f->code : nullptr);
        reg(&b);
    }
}

PLC_PROGRAM_PART(kCallablesPart, "callables", &CheckCallables, &StartCallables);

// ---- Calls of the IEC call at program start

bool CheckStartCalls(const json& v, std::string* error) {
    if (!v.is_array()) return Fail(error, "\"plc\".\"start_calls\" must be a list");
    for (const json& c : v)
        if (!c.is_object() || !c.contains("name") || !c["name"].is_string())
            return Fail(error, "a start call needs a \"name\"");
    return true;
}

void StartCalls(const json& v) {
    json results = json::array();
    PF_IEC_FUNCTION f = FindIec("call");
    for (const json& c : v.is_array() ? v : json::array()) {
        std::vector<RpcNameValue> params;
        for (const json& p : c.value("params", json::array())) {
            RpcNameValue nv{};
            CopyText(nv.name, p.value("name", std::string()));
            CopyText(nv.value, PairText(p));
            params.push_back(nv);
        }
        RTS_UI16 numValues = static_cast<RTS_UI16>(c.value("numValues", 4));
        std::vector<RpcNameValue> values(numValues ? numValues : 1);
        call_struct b{};
        CopyText(b.name, c["name"].get<std::string>());
        b.numParams = static_cast<RTS_UI16>(c.value("numParams", static_cast<int>(params.size())));
        if (b.numParams > params.size() && !c.value("null_params", false))
            b.numParams = static_cast<RTS_UI16>(params.size());
        b.params = params.empty() || c.value("null_params", false) ? nullptr : params.data();
        b.numValues = c.value("null_count", false) ? nullptr : &numValues;
        b.values = c.value("size_query", false) ? nullptr : values.data();
        if (f) f(&b);
        json out = {{"name", c["name"]}, {"result", b.result}, {"numValues", numValues}};
        json list = json::array();
        for (RTS_UI16 i = 0; b.result == 0 && b.values && i < numValues && i < values.size(); ++i)
            list.push_back({{"name", Text(values[i].name, 81)}, {"value", Text(values[i].value, 81)}});
        out["values"] = list;
        results.push_back(out);
    }
    std::lock_guard<std::mutex> g(g_lock);
    g_startCalls = results;
}

PLC_PROGRAM_PART(kStartCallsPart, "start_calls", &CheckStartCalls, &StartCalls);

std::string CmdStartCalls(const std::string&) {
    std::lock_guard<std::mutex> g(g_lock);
    return "OK " + g_startCalls.dump(-1, ' ', false, json::error_handler_t::replace);
}

PLC_CONSOLE_COMMAND(kStartCallsCmd, "plc", "startcalls", CmdStartCalls);

}  // namespace
}  // namespace plc
}  // namespace host
