// A request text through the "kWSOPCUA" dispatcher of a logged-in session whose OPC UA client is gone:
// every handler parses its members and answers, none reaches a server.
#include <cstring>
#include <vector>

#include "OPCUABridge.h"
#include "fuzz_util.h"

namespace {

kWS_PROTOCOL rows[5] = {{"http-only", callback_http, 0, 0, 0, nullptr, 0},
                        {"KorvelWS", callback_WS, 0, 1, 0, nullptr, 0},
                        {"PeltoWS", callback_peltoWS, 0, 1, 0, nullptr, 0},
                        {"kWSOPCUA", callback_kWSOPCUA, 0, 1, 0, nullptr, 0},
                        {}};

kWS_CONTEXT* Context() {
    static kWS_CONTEXT* ctx = [] {
        fuzz::Bind();
        kWS_SERVER_SETTINGS s{};
        s.PortNr = -1;
        s.MaxClients = 30;
        s.PingTime = 0;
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
    kws->protocol = &rows[3];
    kws->state = WSI_STATE_OPEN;
    kws->mode = kWS_MODE_WEBSOCKET;
    kws->hSocket = RTS_INVALID_HANDLE;
    kws->pollPos = -1;
    kws->loginContext = 2;
    kWS_SOCKET* p = kws;
    callback_kWSOPCUA(ctx, &p, kWS_STATE_OPEN, &kws->sessionData, nullptr, 0);
    strcpy(kws->sessionToken, "tok");
    strcpy(kws->userName, "fuzz");
    std::vector<char> text(data, data + size);
    text.resize(size + 2, '\0');
    callback_kWSOPCUA(ctx, &p, kWS_STATE_RECEIVE, &kws->sessionData, text.data(), static_cast<int>(size));
    callback_kWSOPCUA(ctx, &p, kWS_STATE_CLOSED, &kws->sessionData, nullptr, 0);
    if (kws->unsentBuf) pfSysMemFreeData("CmpBrisa", kws->unsentBuf);
    return 0;
}
