// The frame stream of an open connection: lengths, masks, fragments, control frames.
#include <cstring>

#include "fuzz_util.h"

namespace {

int Check(kWS_CONTEXT*, kWS_SOCKET** ppkws, int reason, SessionData*, void* data, int len) {
    // A delivered message lies inside the receive buffer and is NUL-terminated; a whole text message is
    // UTF-8.
    if (reason == kWS_STATE_RECEIVE) {
        if (len <= 0 || len > kWS_SERVICE_BUFFER_SIZE || static_cast<char*>(data)[len] != '\0') __builtin_trap();
        const kWS_SOCKET* kws = *ppkws;
        RTS_UI8 state = 0;
        if (!(kws->rxFlags & 0x01) && kws->rxRemaining == 0 &&
            (kWS_utf8_check(&state, static_cast<unsigned char*>(data), static_cast<RTS_UI32>(len)) != 0 || state != 0))
            __builtin_trap();
    }
    return 0;
}

kWS_PROTOCOL row[2] = {{"KorvelWS", Check, 0, 1, 0, nullptr, 0}, {}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Bind();
    kWS_SOCKET* kws = fuzz::OpenRecord(&row[0]);
    // The first byte chooses where the stream is split into reads.
    size_t step = size > 0 ? 1 + data[0] * 61 : 1;
    for (size_t at = size > 0 ? 1 : 0; at < size; at += step) {
        size_t n = size - at < step ? size - at : step;
        if (kWS_process_ws_packet(kws, const_cast<uint8_t*>(data + at), static_cast<RTS_UI32>(n)) < 0) break;
    }
    if (kws->rxHead < 0 || kws->rxHead > kWS_SERVICE_BUFFER_SIZE || kws->rxCtlHead < 0 || kws->rxCtlHead > 125)
        __builtin_trap();
    if (kws->ping_payload_buf) pfSysMemFreeData("CmpBrisa", kws->ping_payload_buf);
    if (kws->unsentBuf) pfSysMemFreeData("CmpBrisa", kws->unsentBuf);
    return 0;
}
