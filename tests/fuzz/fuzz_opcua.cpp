// A request text through the dispatcher of a "kWSOPCUA" session whose OPC UA client is gone: the
// tokenizer, the command table and each handler's checks of its arguments.
#include <cstring>
#include <vector>

#include "Brisa.h"
#include "fuzz_util.h"

namespace {

kWS_PROTOCOL rows[3] = {{"http-only", callback_http, 0, 0, 0, nullptr, 0},
                        {"kWSOPCUA", callback_kWSOPCUA, 0, 1, 0, nullptr, 0},
                        {}};

kWS_CONTEXT* Context() {
    static kWS_CONTEXT* ctx = [] {
        fuzz::Bind();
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
    kws->opcua.hOPCUAClient = -1;
    strcpy(kws->opcua.url, "opc.tcp://127.0.0.1:4840");
    kWS_SOCKET* p = kws;
    callback_kWSOPCUA(ctx, &p, kWS_STATE_OPEN, &kws->sessionData, nullptr, 0);
    // The first byte decides whether the session is logged in (as its OPC UA server let it in).
    if (size > 0 && (data[0] & 1)) {
        kws->loginContext = 2;
        strcpy(kws->sessionToken, "tok");
        strcpy(kws->userName, "fuzz");
    }
    std::vector<char> text(data + (size > 0 ? 1 : 0), data + size);
    size_t len = text.size();
    text.resize(len + 2, '\0');
    callback_kWSOPCUA(ctx, &p, kWS_STATE_RECEIVE, &kws->sessionData, text.data(), static_cast<int>(len));
    callback_kWSOPCUA(ctx, &p, kWS_STATE_CLOSED, &kws->sessionData, nullptr, 0);
    if (kws->unsentBuf) pfSysMemFreeData("CmpBrisa", kws->unsentBuf);
    return 0;
}
