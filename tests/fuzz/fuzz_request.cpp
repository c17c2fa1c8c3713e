// Requests on a logged-in session kept across inputs, with registrations standing when they arrive: the
// JSON tokenizer, the dispatcher and every handler, and between the requests the writable callback
// (value pass, message pass, keep-alive) on the state they leave.
// An input is one or more requests separated by 0xFF bytes; a first byte 'P' makes them go to the
// "PeltoWS" session (message lists), else to the "KorvelWS" one. Each input starts with the standing
// registrations and ends with "unregall" and "unregmsg", so that it leaves nothing behind.
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "Brisa.h"
#include "fuzz_util.h"
#include "plc_program.h"

namespace {

const char kApp[] = R"J({"name":"FuzzApp",
 "types":{"Pair":{"struct":[["a","INT"],["b","STRING(8)"]]}},
 "variables":[{"name":"PLC_PRG.i","type":"INT","value":5},{"name":"PLC_PRG.s","type":"STRING","value":"i"},
  {"name":"PLC_PRG.arr","type":"ARRAY[0..3] OF INT"},{"name":"PLC_PRG.p","type":"Pair"},
  {"name":"PLC_PRG.w","type":"WSTRING(10)","value":"w"},{"name":"PLC_PRG.n","type":"DINT"}],
 "simulation":[{"name":"PLC_PRG.n","increment":1,"period_ms":1}],
 "parameterserver":{"namespaces":[{"name":"Motors","parameters":[{"name":"Speed","type":"INT","value":1}]}]},
 "plc":{"login":{"users":[]},
  "messages":[{"kind":4,"fields":[["Text","STRING(10)"],["Prio","INT"]],"capacity":5,"records":[["a",1],["b",2]]}]}})J";

fuzz::Rows rows = fuzz::Protocols(callback_http, {{"KorvelWS", callback_WS, 0, 1, 0, nullptr, 0},
                                                  {"PeltoWS", callback_PeltoWS, 0, 1, 0, nullptr, 0}});

const char* const kStanding[] = {
    R"({"uuid":"s1","reg":{"paths":["PLC_PRG.p","a","b"],"authtoken":"tok"}})",
    R"({"uuid":"s2","reg":{"paths":"PLC_PRG.arr","authtoken":"tok"}})",
    R"({"uuid":"s3","reg":{"paths":"Motors:Speed","authtoken":"tok"}})",
    R"({"uuid":"s4","reg":{"paths":"PLC_PRG.n","authtoken":"tok"}})",
    R"({"uuid":"s5","regmsg":{"kind":4,"authtoken":"tok"}})",
};
const char kUndo[] = R"({"uuid":"u1","unregall":{"authtoken":"tok"}})";
const char kUndoMessages[] = R"({"uuid":"u2","unregmsg":{"kind":4,"authtoken":"tok"}})";

// The context, with the PLC program started (its login check and message lists registered).
kWS_CONTEXT* Setup() {
    kWS_CONTEXT* ctx = fuzz::Context(&rows, kApp, fuzz::ShortKeepAlive);
    host::PlcStart();
    // Its task ends before the runtime program's statics go.
    std::atexit(host::PlcStop);
    for (int i = 0; i < 5000 && !host::plc::Registered(); i++) usleep(1000);
    return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kWS_CONTEXT* ctx = Setup();
    static fuzz::Session sessions[2];
    if (!ctx || size > kWS_SERVICE_BUFFER_SIZE) return 0;
    bool pelto = size > 0 && data[0] == 'P';
    fuzz::Session* s = &sessions[pelto ? 1 : 0];
    if (pelto) data++, size--;
    if (!fuzz::Open(s, ctx, &rows.row[pelto ? 2 : 1])) return 0;
    // The peer answered the pings of the last input.
    s->kws->protocol->callback(ctx, &s->kws, kWS_STATE_PONG, &s->kws->sessionData, nullptr, 0);
    for (const char* r : kStanding) {
        fuzz::LogIn(s->kws);
        fuzz::Request(s, ctx, r);
    }
    fuzz::Requests(s, ctx, data, size, 0xFF);
    if (s->kws == nullptr) return 0;  // closed: its registrations went with it
    fuzz::LogIn(s->kws);
    fuzz::Request(s, ctx, kUndo);
    fuzz::Request(s, ctx, kUndoMessages);
    return 0;
}
