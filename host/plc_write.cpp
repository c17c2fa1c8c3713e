// The PLC program's side of writes: the write check (callback kind 1), the write notification
// (kind 4) and the write functions that "_CBS" variables name. Each records what it received.
//
//   "plc": {"write_check": {"result": 3, "set_last_error_string": "text", "instance": false,
//                           "refuse_paths": ["PLC_PRG.locked"]},
//           "write_notify": true}            (or {"instance": true})
#include <cstring>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "host.h"
#include "iec_types.h"
#include "plc_registry.h"

using nlohmann::json;

namespace host {
namespace plc {
namespace {

// Plays the PLC program's part in a client write. Each function takes a parameter block by pointer
// and records its contents; the check and the write functions also leave their answer in the
// block's result field. The check answers from g_check, which StartWriteCheck fills under g_lock
// before it registers the callback. The write functions share Write, whose Mode decides what is
// stored and reported. The Fb twins take a block that also carries an instance, and go on only
// when IsInstanceOf accepts it. The parts at the end validate the JSON and register the callbacks.
struct CheckConfig {
    RTS_UI32 result = 0;
    bool setText = false;
    std::string text;
    // Set when a list was given at all. An empty list then refuses nothing, while a missing list
    // applies the result to every path.
    bool onlyListed = false;
    std::vector<std::string> refusePaths;
};

std::mutex g_lock;
CheckConfig g_check;

// The length is bounded by the field size, so a field filled to its last byte without a
// terminating 0 is still read correctly.
std::string Text(const char* p, size_t size) { return iec::Latin1ToUtf8(std::string(p, strnlen(p, size))); }

PF_IEC_FUNCTION FindIec(const char* name) {
    return reinterpret_cast<PF_IEC_FUNCTION>(host::CmFindApi(name, true));
}

void SetLastErrorText(const std::string& utf8) {
    PF_IEC_FUNCTION f = FindIec("fc_setlasterrorstring");
    if (!f) return;
    fc_setlasterrorstring_struct b{};
    std::string s = iec::Utf8ToLatin1(utf8);
    // The cut follows the conversion and so counts Latin-1 characters: "ä" is two bytes in UTF-8
    // but one here. The zeroed block leaves the bytes behind a shorter text 0.
    if (s.size() > 80) s.resize(80);
    std::memcpy(b.text, s.data(), s.size());
    f(&b);
}

void SetLastErrorCode(RTS_I32 code) {
    PF_IEC_FUNCTION f = FindIec("fc_setlasterror");
    if (!f) return;
    fc_setlasterror_struct b{};
    b.code = code;
    f(&b);
}

// ---- write check

RTS_UI32 Check(const char* fn, const SetValidateParams* p, bool instance) {
    CheckConfig cfg;
    {
        // Copied under the lock and used after it, so g_lock is not held while Record and the
        // last-error function run.
        std::lock_guard<std::mutex> g(g_lock);
        cfg = g_check;
    }
    if (!p) return ERR_PARAMETER;
    std::string path = Text(p->path, sizeof(p->path));
    Record(fn, {{"path", path}, {"user", Text(p->user, sizeof(p->user))}, {"local", p->local}, {"instance", instance}});
    // Set before the path list is looked at, so a write that passes sets the text too.
    if (cfg.setText) SetLastErrorText(cfg.text);
    if (cfg.onlyListed) {
        // With result 3 and the list ["PLC_PRG.locked"], the path "PLC_PRG.locked" gets 3 and
        // "PLC_PRG.other" gets 0. The comparison is exact: case counts, and a prefix such as "D:"
        // is not stripped as it is in Store.
        for (const std::string& r : cfg.refusePaths)
            if (r == path) return cfg.result;
        return 0;
    }
    return cfg.result;
}

void SetCheck(void* block) {
    auto* b = static_cast<SetValidateCallParams*>(block);
    b->result = Check("SetCheck", b->pParams, false);
}

void SetCheckFb(void* block) {
    auto* b = static_cast<IecInstanceBlock<SetValidateCallParams>*>(block);
    // A wrong instance is answered here and never reaches Check, so neither the configured result
    // nor the last-error text applies.
    if (!IsInstanceOf("SetCheckFb", b->instance)) {
        b->params.result = ERR_PARAMETER;
        return;
    }
    b->params.result = Check("SetCheckFb", b->params.pParams, true);
}

// ---- write notification

void Notice(const char* fn, const SetNotifyParams& p, bool instance) {
    Record(fn, {{"path", Text(p.path, sizeof(p.path))},
                {"user", Text(p.user, sizeof(p.user))},
                {"client", Text(p.client, sizeof(p.client))},
                {"old", Text(p.oldValue, sizeof(p.oldValue))},
                {"new", Text(p.newValue, sizeof(p.newValue))},
                {"result", p.result},
                {"instance", instance}});
}

void Notify(void* block) { Notice("Notify", *static_cast<SetNotifyParams*>(block), false); }

void NotifyFb(void* block) {
    auto* b = static_cast<IecInstanceBlock<SetNotifyParams>*>(block);
    // Unlike the check, a wrong instance leaves the block as it came; Notice is just not run.
    if (IsInstanceOf("NotifyFb", b->instance)) Notice("NotifyFb", b->params, true);
}

// ---- write functions: they store the image into the variable the path names

enum class Mode { Ok, Zero, Fail3, LastError, Other, State };

// The variable of a path as a client sent it ("DP:", "D:" or ":" in front allowed).
bool Store(const std::string& path, const void* value, RTS_UI32 size) {
    std::string name = path;
    size_t colon = name.find(':');
    // The colon may stand at index 0, 1 or 2, which covers the three prefixes: "DP:PLC_PRG.x" has
    // it at 2 and becomes "PLC_PRG.x". A colon further back stays part of the name.
    if (colon != std::string::npos && colon <= 2) name = name.substr(colon + 1);
    RTS_HANDLE hIf = IecVarAccGetFirstInterface(0);
    VarInfo vi{};
    RTS_RESULT r = 0;
    RTS_IEC_HANDLE h = IecVarAccGetNode3(iec::Utf8ToLatin1(name).c_str(), &hIf, &vi, &r);
    if (r != 0 || h == IECVARACC_INVALID) return false;
    // Works with the interface handle and the variable info as the lookup left them, so the lookup
    // has to come first and succeed.
    IecVarAccSetValue3(hIf, h, &vi, value, size, &r);
    return r == 0;
}

void Write(const char* fn, SetCallbackParams* p, Mode mode, bool instance) {
    std::string path = Text(p->path, sizeof(p->path));
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    const auto* v = static_cast<const unsigned char*>(p->value);
    // A null value gives an empty text. Each byte becomes two digits, 0xa5 turning into "a5", and
    // after 4096 bytes the text stops at 8192 digits while "size" still tells the full length.
    for (RTS_UI32 i = 0; v && i < p->size && i < 4096; ++i) {
        hex += digits[v[i] >> 4];
        hex += digits[v[i] & 15];
    }
    // Taken before the switch below, so "result" is the value the caller passed in, not the answer
    // of this function.
    json rec = {{"path", path}, {"size", p->size}, {"value", hex}, {"result", p->result}, {"instance", instance}};
    if (mode == Mode::State) {
        // A function of the component that takes its request lock, called from inside a request.
        ClientState state{};
        fc_getstate_struct b{};
        b.pBuffer = &state;
        b.size = sizeof(state);
        if (PF_IEC_FUNCTION f = FindIec("fc_getstate")) f(&b);
        rec["state"] = {{"result", b.result}, {"clients", state.count}};
    }
    Record(fn, rec);
    switch (mode) {
        case Mode::Zero:
            // Reports success with a size of 0 and stores nothing.
            p->size = 0;
            p->result = 0;
            return;
        case Mode::Fail3:
            // The variable keeps its old value, as Store is not called.
            p->result = 3;
            return;
        case Mode::Other: {
            std::vector<unsigned char> other(v, v + p->size);
            // Flips the lowest bit of the first byte in a copy: a sent 0x05 is stored as 0x04. The
            // caller gets 0 although the variable now differs from what was sent, and the caller's
            // own buffer stays unchanged.
            if (!other.empty()) other[0] ^= 1;
            p->result = Store(path, other.data(), p->size) ? 0 : 1;
            return;
        }
        case Mode::LastError:
            p->result = Store(path, v, p->size) ? 0 : 1;
            // Comes after the store and leaves p->result alone, so a write that succeeded still
            // carries a last error of -7.
            SetLastErrorCode(-7);
            return;
        case Mode::Ok:
            p->result = Store(path, v, p->size) ? 0 : 1;
            return;
        case Mode::State:
            p->result = Store(path, v, p->size) ? 0 : 1;
            return;
    }
}

template <Mode M>
void WriteFn(void* block) {
    // Indexed by the enum value, so the order must follow Mode: LastError is 3 and picks
    // "WriteLastError". A new mode needs its name at the same place in both tables.
    static const char* const names[] = {"WriteOk", "WriteZero", "WriteFail3", "WriteLastError", "WriteOther",
                                        "WriteState"};
    Write(names[static_cast<int>(M)], static_cast<SetCallbackParams*>(block), M, false);
}

template <Mode M>
void WriteFnFb(void* block) {
    static const char* const names[] = {"WriteOkFb", "WriteZeroFb", "WriteFail3Fb", "WriteLastErrorFb",
                                        "WriteOtherFb", "WriteStateFb"};
    auto* b = static_cast<IecInstanceBlock<SetCallbackParams>*>(block);
    const char* name = names[static_cast<int>(M)];
    // The name doubles as the key for the instance check, so it must equal the name given to
    // PLC_FUNCTION below.
    if (!IsInstanceOf(name, b->instance)) {
        b->params.result = ERR_PARAMETER;
        return;
    }
    Write(name, &b->params, M, true);
}

// The last argument is true for exactly those functions that cast their block to IecInstanceBlock.
// It must match the cast, because the two block layouts differ.
PLC_FUNCTION(kSetCheck, "SetCheck", &SetCheck, BlockKind::SetValidate, false);
PLC_FUNCTION(kSetCheckFb, "SetCheckFb", &SetCheckFb, BlockKind::SetValidate, true);
PLC_FUNCTION(kNotify, "Notify", &Notify, BlockKind::SetNotify, false);
PLC_FUNCTION(kNotifyFb, "NotifyFb", &NotifyFb, BlockKind::SetNotify, true);
PLC_FUNCTION(kWriteOk, "WriteOk", &WriteFn<Mode::Ok>, BlockKind::SetCallback, false);
PLC_FUNCTION(kWriteZero, "WriteZero", &WriteFn<Mode::Zero>, BlockKind::SetCallback, false);
PLC_FUNCTION(kWriteFail3, "WriteFail3", &WriteFn<Mode::Fail3>, BlockKind::SetCallback, false);
PLC_FUNCTION(kWriteLastError, "WriteLastError", &WriteFn<Mode::LastError>, BlockKind::SetCallback, false);
PLC_FUNCTION(kWriteOther, "WriteOther", &WriteFn<Mode::Other>, BlockKind::SetCallback, false);
PLC_FUNCTION(kWriteState, "WriteState", &WriteFn<Mode::State>, BlockKind::SetCallback, false);
PLC_FUNCTION(kWriteOkFb, "WriteOkFb", &WriteFnFb<Mode::Ok>, BlockKind::SetCallback, true);
PLC_FUNCTION(kWriteZeroFb, "WriteZeroFb", &WriteFnFb<Mode::Zero>, BlockKind::SetCallback, true);
PLC_FUNCTION(kWriteFail3Fb, "WriteFail3Fb", &WriteFnFb<Mode::Fail3>, BlockKind::SetCallback, true);
PLC_FUNCTION(kWriteLastErrorFb, "WriteLastErrorFb", &WriteFnFb<Mode::LastError>, BlockKind::SetCallback, true);
PLC_FUNCTION(kWriteOtherFb, "WriteOtherFb", &WriteFnFb<Mode::Other>, BlockKind::SetCallback, true);

// ---- program parts

void Register(int kind, const char* name) {
    // Registration goes through the component's own function, found by name. If that or the named
    // PLC function is absent, nothing is registered and no error is reported.
    PF_IEC_FUNCTION f = FindIec("fc_registercallback");
    const PlcFunction* fn = FindByName(name);
    if (!f || !fn) return;
    fc_registercallback_struct b{};
    b.kind = static_cast<RTS_I16>(kind);
    b.instance = InstanceOf(*fn);
    b.pCodeCell = NewCodeCell(fn->code);
    f(&b);
}

bool CheckWriteCheck(const json& v, std::string* error) {
    // The comma operator stores the message first and then yields false as the return value. The
    // same form serves the checks below, and the first mistake found ends the check.
    if (!v.is_object()) return *error = "\"plc\".\"write_check\" must be an object", false;
    // A missing key is fine everywhere. The contains test must come first, since operator[] on a
    // const json needs an existing key.
    if (v.contains("result") && !v["result"].is_number_integer())
        return *error = "\"write_check\".\"result\" must be an integer", false;
    if (v.contains("set_last_error_string") && !v["set_last_error_string"].is_string())
        return *error = "\"write_check\".\"set_last_error_string\" must be a text", false;
    if (v.contains("instance") && !v["instance"].is_boolean())
        return *error = "\"write_check\".\"instance\" must be true or false", false;
    if (v.contains("refuse_paths")) {
        if (!v["refuse_paths"].is_array()) return *error = "\"write_check\".\"refuse_paths\" must be a list", false;
        for (const auto& p : v["refuse_paths"])
            if (!p.is_string()) return *error = "\"write_check\".\"refuse_paths\" holds texts", false;
    }
    return true;
}

void StartWriteCheck(const json& v) {
    CheckConfig cfg;
    if (v.is_object()) {
        // Relies on the types tested in CheckWriteCheck; the json library throws when a value has
        // another type. A missing result counts as 0.
        cfg.result = static_cast<RTS_UI32>(v.value("result", int64_t{0}));
        if (v.contains("set_last_error_string")) {
            cfg.setText = true;
            cfg.text = v["set_last_error_string"].get<std::string>();
        }
        if (v.contains("refuse_paths")) {
            cfg.onlyListed = true;
            for (const auto& p : v["refuse_paths"]) cfg.refusePaths.push_back(p.get<std::string>());
        }
    }
    {
        // The settings are in place before Register runs, so the first callback already sees them.
        // A value that is no object resets them to the defaults and registers nothing.
        std::lock_guard<std::mutex> g(g_lock);
        g_check = cfg;
    }
    if (v.is_object()) Register(CALLBACK_KIND_SET, v.value("instance", false) ? "SetCheckFb" : "SetCheck");
}

bool CheckWriteNotify(const json& v, std::string* error) {
    if (v.is_boolean()) return true;
    // An object without "instance" is accepted and means the plain function.
    if (v.is_object() && (!v.contains("instance") || v["instance"].is_boolean())) return true;
    *error = "\"plc\".\"write_notify\" must be true, false or {\"instance\": true|false}";
    return false;
}

void StartWriteNotify(const json& v) {
    // false passes the check but registers nothing.
    if (v.is_boolean() && v.get<bool>()) Register(CALLBACK_KIND_SET_NOTIFY, "Notify");
    if (v.is_object()) Register(CALLBACK_KIND_SET_NOTIFY, v.value("instance", false) ? "NotifyFb" : "Notify");
}

PLC_PROGRAM_PART(kWriteCheckPart, "write_check", &CheckWriteCheck, &StartWriteCheck);
PLC_PROGRAM_PART(kWriteNotifyPart, "write_notify", &CheckWriteNotify, &StartWriteNotify);

}  // namespace
}  // namespace plc
}  // namespace host
