// A request text through the JSON tokenizer and the dispatcher of a logged-in session.
#include <cstring>
#include <vector>

#include "Brisa.h"
#include "fuzz_util.h"

namespace {

const char kApp[] = R"J({"name":"FuzzApp",
 "types":{"Pair":{"struct":[["a","INT"],["b","STRING(8)"]]}},
 "variables":[{"name":"PLC_PRG.i","type":"INT","value":5},{"name":"PLC_PRG.s","type":"STRING","value":"i"},
  {"name":"PLC_PRG.arr","type":"ARRAY[0..3] OF INT"},{"name":"PLC_PRG.p","type":"Pair"},
  {"name":"PLC_PRG.w","type":"WSTRING(10)","value":"w"}],
 "parameterserver":{"namespaces":[{"name":"Motors","parameters":[{"name":"Speed","type":"INT","value":1}]}]}})J";

kWS_PROTOCOL rows[3] = {{"http-only", callback_http, 0, 0, 0, nullptr, 0},
                        {"KorvelWS", callback_WS, 0, 1, 0, nullptr, 0},
                        {}};

kWS_CONTEXT* Context() {
    static kWS_CONTEXT* ctx = [] {
        fuzz::Bind();
        fuzz::LoadApp(kApp);
        kWS_SERVER_SETTINGS s{};
        s.PortNr = -1;
        s.MaxClients = 30;
        s.protocols = rows;
        return kWS_context_create(&s);
    }();
    return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kWS_CONTEXT* ctx = Context();
    if (!ctx || size > kWS_SERVICE_BUFFER_SIZE) return 0;
    kWS_SOCKET* kws = fuzz::Record();
    kws->protocol = &rows[1];
    kws->state = WSI_STATE_OPEN;
    kws->mode = kWS_MODE_WEBSOCKET;
    kws->hSocket = RTS_INVALID_HANDLE;
    kws->pollPos = -1;
    kWS_SOCKET* p = kws;
    callback_WS(ctx, &p, kWS_STATE_OPEN, &kws->sessionData, nullptr, 0);
    // Logged in, so that every command gets past the session check ("tok" is the token).
    strcpy(kws->sessionToken, "tok");
    strcpy(kws->userName, "fuzz");
    // Requests as the parser delivers them: NUL-terminated in a buffer with room behind.
    std::vector<char> text(data, data + size);
    text.resize(size + 2, '\0');
    callback_WS(ctx, &p, kWS_STATE_RECEIVE, &kws->sessionData, text.data(), static_cast<int>(size));
    callback_WS(ctx, &p, kWS_STATE_CLOSED, &kws->sessionData, nullptr, 0);
    if (kws->unsentBuf) pfSysMemFreeData("CmpBrisa", kws->unsentBuf);
    return 0;
}
