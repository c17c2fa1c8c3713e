// Console commands of the clock, the UUID source and the socket layer.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "core_control.h"
#include "net_control.h"
#include "plc_registry.h"

namespace host {
namespace {

// Checks the arguments of five two-word commands and passes the values to setters of the runtime's
// core. The registrations at the end tie each word pair to its handler, which ConsoleExecute
// reaches through the plc registry. A handler returns its usage text before calling a setter, so a
// rejected command changes nothing.
bool ParseI64(const std::string& s, int64_t lo, int64_t hi, int64_t* out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 0);
    // Out-of-range text sets errno, since strtoll itself just clamps. Both limits are inclusive.
    if (errno || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

std::string TimeSet(const std::string& args) {
    int64_t ms;
    if (!ParseI64(args, 0, 0xFFFFFFFFll, &ms)) return "ERR usage: time set <ms 0 .. 4294967295>";
    TimeSetStartMs(static_cast<uint32_t>(ms));
    return "OK";
}

std::string TimeAdvance(const std::string& args) {
    int64_t ms;
    // Accepts a step of up to 2^32 - 1 ms either way; "-1000" moves the clock back one second.
    if (!ParseI64(args, -0xFFFFFFFFll, 0xFFFFFFFFll, &ms)) return "ERR usage: time advance <ms>";
    TimeAdvanceMs(ms);
    return "OK";
}

std::string UtilUuid(const std::string& args) {
    if (args != "fail" && args != "ok") return "ERR usage: util uuid fail|ok";
    UtilFailUUID(args == "fail");
    return "OK";
}

std::string NetSendCap(const std::string& args) {
    int64_t n;
    if (!ParseI64(args, 0, 0x7FFFFFFF, &n)) return "ERR usage: net sendcap <bytes per send, 0 = none>";
    net::SetNextConnectionSendCap(static_cast<RTS_I32>(n));
    return "OK";
}

// pool fail lock|lockblock <result>
std::string PoolFail(const std::string& args) {
    const size_t sp = args.find(' ');
    const std::string what = args.substr(0, sp);
    int64_t r;
    // The missing-blank test must precede the parse: npos + 1 is 0, so substr would hand over the
    // whole text. "lock 5" gives what "lock" and r 5.
    if ((what != "lock" && what != "lockblock") || sp == std::string::npos ||
        !ParseI64(args.substr(sp + 1), INT32_MIN, INT32_MAX, &r))
        return "ERR usage: pool fail lock|lockblock <result, 0 = none>";
    // The flag selects which of the two lock calls is to fail; result 0 disarms it.
    MemPoolFailLock(what == "lockblock", static_cast<RTS_RESULT>(r));
    return "OK";
}

PLC_CONSOLE_COMMAND(kPoolFail, "pool", "fail", PoolFail);
PLC_CONSOLE_COMMAND(kTimeSet, "time", "set", TimeSet);
PLC_CONSOLE_COMMAND(kTimeAdvance, "time", "advance", TimeAdvance);
PLC_CONSOLE_COMMAND(kUtilUuid, "util", "uuid", UtilUuid);
PLC_CONSOLE_COMMAND(kNetSendCap, "net", "sendcap", NetSendCap);

}  // namespace
}  // namespace host
