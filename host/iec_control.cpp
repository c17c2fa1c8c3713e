// Test controls of the IEC application, the PLC program and the ParameterServer, as text
// commands (for the console).
#include <cstdlib>
#include <sstream>

#include "host.h"
#include "iec_app.h"
#include "iec_parameterserver.h"
#include "plc_program.h"

namespace host {

namespace {

bool ParseResult(const std::string& text, RTS_RESULT* r) {
    if (text.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 0);
    if (!end || *end) return false;
    *r = static_cast<RTS_RESULT>(v);
    return true;
}

}  // namespace

bool IecControl(const std::string& args, std::string* reply) {
    std::istringstream in(args);
    std::string what, a, b, c;
    in >> what >> a >> b >> c;
    RTS_RESULT r = 0;
    if (what == "interface") {
        int mode = a == "normal" ? 0 : a == "0" ? 1 : a == "-1" ? 2 : -1;
        if (mode < 0) return *reply = "usage: iec interface normal|0|-1", false;
        iec::SetInterfaceMode(mode);
        return reply->clear(), true;
    }
    if (what == "inject" && !a.empty() && !b.empty() && ParseResult(c, &r)) {
        iec::InjectFailure(a, b == "*" ? std::string() : b, r);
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
        ps::InjectResult(a, r);
        return reply->clear(), true;
    }
    if (what == "psowner" && !a.empty()) {
        *reply = ps::LastOwner(a);
        return true;
    }
    *reply =
        "usage: iec interface normal|0|-1 | inject <IecVarAcc function> <path|*> <result> | count <function> | "
        "plccalls on|off | plcstate | psinject <ParameterServer function> <result> | psowner <function>";
    return false;
}

}  // namespace host
