// Test controls of the IEC application, the PLC program and the ParameterServer, as text
// commands (for the console).
#include <cstdlib>
#include <sstream>
#include <vector>

#include "host.h"
#include "iec_app.h"
#include "iec_parameterserver.h"
#include "plc_program.h"
#include "plc_registry.h"

namespace host {

namespace {

// Turns console text into calls of the test switches for the IEC application, the PLC program and
// the ParameterServer. IecControl reads the first word and either hands the open stream to Inject
// or TypeDesc or handles the command itself; it returns success and leaves the answer or the error
// text in *reply. The "ps" handlers instead return a complete answer that begins with OK or ERR.
// Numbers are parsed with base 0, so 16, 0x10 and 020 are equal, and trailing characters make a
// number invalid.
bool ParseResult(const std::string& text, RTS_RESULT* r) {
    if (text.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 0);
    if (!end || *end) return false;
    *r = static_cast<RTS_RESULT>(v);
    return true;
}

}  // namespace

namespace {

// The minus sign is refused up front because strtoull accepts it and negates in unsigned
// arithmetic, which can turn a large negative number into a small count. An overflowing number
// yields the largest value and fails the range test.
bool ParseCount(const std::string& text, uint32_t* v) {
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    unsigned long long r = std::strtoull(text.c_str(), &end, 0);
    if (!end || *end || r > 0xFFFFFFFFull) return false;
    *v = static_cast<uint32_t>(r);
    return true;
}

// On overflow strtoll returns the nearest 64-bit limit, so lo and hi must lie inside those limits
// for the range test to catch it. *v is unchanged on failure.
bool ParseInt(const std::string& text, int64_t lo, int64_t hi, int64_t* v) {
    if (text.empty()) return false;
    char* end = nullptr;
    long long r = std::strtoll(text.c_str(), &end, 0);
    if (!end || *end || r < lo || r > hi) return false;
    *v = r;
    return true;
}

// inject <function> <path|*> <result>|invalid|noname|short <n>|other [after <n>]
bool Inject(std::istringstream& in, std::string* reply) {
    std::string fn, path, form;
    in >> fn;
    if (fn == "clear") {
        iec::ClearInjections();
        return reply->clear(), true;
    }
    in >> path >> form;
    if (fn.empty() || path.empty() || form.empty()) return *reply = "usage: iec inject <function> <path|*> <form>", false;
    // From here on an empty path stands for every call of the function, as iec::Inject and
    // RemoveInjection take it.
    if (path == "*") path.clear();
    iec::Injection inj;
    RTS_RESULT r = 0;
    if (form == "invalid") inj.form = iec::InjectForm::InvalidHandle;
    else if (form == "noname") inj.form = iec::InjectForm::NoName;
    else if (form == "other") inj.form = iec::InjectForm::Other;
    else if (form == "short") {
        std::string n;
        in >> n;
        if (!ParseCount(n, &inj.count)) return *reply = "usage: short <bytes>", false;
        inj.form = iec::InjectForm::Short;
    } else if (ParseResult(form, &r)) {
        // Result 0 would mean success, so it removes the injection for this function and path
        // instead of setting one.
        if (r == 0) {
            if (!iec::RemoveInjection(fn, path)) return *reply = "no injection for " + fn + " " + (path.empty() ? "*" : path), false;
            return reply->clear(), true;
        }
        inj.result = r;
    } else {
        return *reply = "unknown form " + form + " (a result, invalid, noname, short <n>, other)", false;
    }
    std::string word, rest;
    // For "short 4 after 2" count is 4 and after is 2: two matching calls pass and the third is
    // cut to 4 bytes.
    if (in >> word) {
        if (word != "after" || !(in >> word) || !ParseCount(word, &inj.after))
            return *reply = "usage: ... [after <n>]", false;
    }
    if (in >> rest) return *reply = "unexpected " + rest, false;
    return iec::Inject(fn, path, inj, reply) ? (reply->clear(), true) : false;
}

// typedesc <path> clear | [ndims=<n>] [class=<n>] [size=<n>] [members=<n>] [filled]
bool TypeDesc(std::istringstream& in, std::string* reply) {
    std::string path, word;
    in >> path;
    if (path.empty()) return *reply = "usage: iec typedesc <path> clear|ndims=<n> class=<n> size=<n> members=<n> filled", false;
    // In place of a path "clear" drops all overrides; behind a path it resets that one only, by
    // setting an override whose fields all keep their defaults.
    if (path == "clear") {
        iec::ClearTypeDescOverrides();
        return reply->clear(), true;
    }
    iec::TypeDescOverride o;
    bool any = false;
    while (in >> word) {
        any = true;
        size_t eq = word.find('=');
        // Without "=" the whole word is the key and the value is empty. ParseInt refuses an empty
        // value, so "size" alone ends as an unknown field, just like a number out of range.
        std::string key = word.substr(0, eq), value = eq == std::string::npos ? "" : word.substr(eq + 1);
        int64_t v = 0;
        if (word == "clear") return iec::OverrideTypeDesc(path, iec::TypeDescOverride{}, reply) ? (reply->clear(), true) : false;
        if (word == "filled") o.filled = true;
        else if (key == "ndims" && ParseInt(value, 0, 32767, &v)) o.nDims = static_cast<int32_t>(v);
        else if (key == "class" && ParseInt(value, 0, 32767, &v)) o.typeClass = static_cast<int32_t>(v);
        else if (key == "size" && ParseInt(value, 0, 0xFFFFFFFFll, &v)) o.size = v;
        else if (key == "members" && ParseInt(value, 0, 0x7FFFFFFF, &v)) o.members = static_cast<int32_t>(v);
        else return *reply = "unknown field " + word, false;
    }
    // A path without fields is refused, as it would otherwise set an override that changes
    // nothing.
    if (!any) return *reply = "usage: iec typedesc <path> clear|ndims=<n> class=<n> size=<n> members=<n> filled", false;
    return iec::OverrideTypeDesc(path, o, reply) ? (reply->clear(), true) : false;
}

std::string CmdPsLast(const std::string& fn) {
    if (fn != "ParameterServerSet") return "ERR usage: ps last ParameterServerSet";
    nlohmann::json j;
    if (!ps::LastSet(&j)) return "ERR ParameterServerSet was not called";
    // Text from the PLC program may hold bytes that are not UTF-8; the replace handler substitutes
    // them, where the default one would throw.
    return "OK " + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string CmdPsRead(const std::string& args) {
    std::string text, error;
    if (args.empty() || args.find(' ') != std::string::npos) return "ERR usage: ps read <namespace>:<parameter>";
    return ps::ReadParameter(args, &text, &error) ? "OK " + text : "ERR " + error;
}

std::string CmdPsWrite(const std::string& args) {
    // Splits at the first blank only, so the JSON text may contain blanks itself.
    size_t sp = args.find(' ');
    if (sp == std::string::npos) return "ERR usage: ps write <namespace>:<parameter> <json>";
    std::string error;
    return ps::WriteParameter(args.substr(0, sp), args.substr(sp + 1), &error) ? "OK" : "ERR " + error;
}

PLC_CONSOLE_COMMAND(kPsLast, "ps", "last", CmdPsLast);
PLC_CONSOLE_COMMAND(kPsRead, "ps", "read", CmdPsRead);
PLC_CONSOLE_COMMAND(kPsWrite, "ps", "write", CmdPsWrite);

}  // namespace

bool IecControl(const std::string& args, std::string* reply) {
    std::istringstream in(args);
    std::string what, a, b, c;
    in >> what;
    // These two must get the stream before a, b and c are read, or their arguments would already
    // be consumed.
    if (what == "inject") return Inject(in, reply);
    if (what == "typedesc") return TypeDesc(in, reply);
    in >> a >> b >> c;
    RTS_RESULT r = 0;
    if (what == "interface") {
        // The words name the answer to simulate, not the mode: "0" selects mode 1 and "-1" selects
        // mode 2.
        int mode = a == "normal" ? 0 : a == "0" ? 1 : a == "-1" ? 2 : -1;
        if (mode < 0) return *reply = "usage: iec interface normal|0|-1", false;
        iec::SetInterfaceMode(mode);
        return reply->clear(), true;
    }
    if (what == "count" && !a.empty()) {
        *reply = std::to_string(iec::CallCount(a));
        return true;
    }
    if (what == "plccalls" && (a == "on" || a == "off")) {
        plc::SetCallsRefused(a == "off");
        return reply->clear(), true;
    }
    if (what == "plcstate") {
        *reply = std::string("{\"registered\":") + (plc::Registered() ? "true" : "false") +
                 ",\"logins\":" + std::to_string(plc::LoginCalls()) + "}";
        return true;
    }
    if (what == "psinject" && !a.empty() && ParseResult(b, &r)) {
        // psinject <function> <result> [ns[:name]] [at <k>] [count]
        std::string scope, word;
        int64_t at = -1;
        bool countOnly = false;
        std::vector<std::string> words;
        // c already holds the first optional word, so it goes in front of those still in the
        // stream.
        if (!c.empty()) words.push_back(c);
        while (in >> word) words.push_back(word);
        // The optional parts have a fixed order, and i passes over each one found. "NS:P at 2
        // count" sets scope to NS:P (i = 1), at to 2 (i = 3) and countOnly (i = 4); a word left
        // over is an error. Without "at" the index stays -1.
        size_t i = 0;
        if (i < words.size() && words[i] != "at" && words[i] != "count") scope = words[i++];
        if (i < words.size() && words[i] == "at") {
            if (i + 1 >= words.size() || !ParseInt(words[i + 1], 0, 0xFFFF, &at)) return *reply = "usage: ... at <index>", false;
            i += 2;
        }
        if (i < words.size() && words[i] == "count") countOnly = true, i++;
        if (i < words.size()) return *reply = "unexpected " + words[i], false;
        return ps::Inject(a, r, scope, static_cast<int32_t>(at), reply, countOnly) ? (reply->clear(), true) : false;
    }
    if (what == "psowner" && !a.empty()) {
        *reply = ps::LastOwner(a);
        return true;
    }
    *reply =
        "usage: iec interface normal|0|-1 | inject <IecVarAcc function> <path|*> <result>|invalid|noname|short "
        "<n>|other [after <n>] | inject clear | typedesc <path> ... | count <function> | plccalls on|off | plcstate | "
        "psinject <ParameterServer function> <result> [ns[:name]] [at <k>] [count] | psowner <function>";
    return false;
}

}  // namespace host
