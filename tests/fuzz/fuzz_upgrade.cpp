// The upgrade request of a new connection: header parse, sub-protocol selection, 101 response.
#include <cstring>
#include <vector>

#include "fuzz_util.h"

namespace {

fuzz::Rows rows = fuzz::Protocols(fuzz::Quiet, {{"KorvelWS", fuzz::Quiet, 0, 1, 0, nullptr, 0},
                                                 {"PeltoWS", fuzz::Quiet, 0, 1, 0, nullptr, 0},
                                                 {"kWSOPCUA", fuzz::Quiet, 0, 1, 0, nullptr, 0}});

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kWS_CONTEXT* ctx = fuzz::Context(&rows);
    if (!ctx || size > kWS_SERVICE_BUFFER_SIZE) return 0;
    // Two blocks, as two reads would bring them: the input split at its first 0xFF byte.
    const uint8_t* cut = static_cast<const uint8_t*>(memchr(data, 0xFF, size));
    size_t first = cut ? static_cast<size_t>(cut - data) : size;
    kWS_SOCKET* kws = fuzz::OpenRecord(&rows.row[0]);
    kws->state = WSI_STATE_NEW;
    kws->mode = kWS_MODE_HTTP;
    size_t parts[2][2] = {{0, first}, {cut ? first + 1 : size, size}};
    for (auto& p : parts) {
        if (kws->state != WSI_STATE_NEW) break;
        std::vector<char> block(data + p[0], data + p[1]);
        block.push_back('\0');
        char* text = block.data();
        kws->flags &= static_cast<RTS_UI8>(~kWS_FLAG_REQUEST_SEEN);
        if (kWS_handshake_request(ctx, kws, &text, static_cast<int>(p[1] - p[0])) != 0) break;
    }
    // Whatever was stored stays inside its field.
    if (strnlen(kws->hdrProtocol, sizeof(kws->hdrProtocol)) == sizeof(kws->hdrProtocol)) __builtin_trap();
    if (strnlen(kws->opcua.url, sizeof(kws->opcua.url)) == sizeof(kws->opcua.url)) __builtin_trap();
    if (kws->unsentBuf) pfSysMemFreeData("CmpBrisa", kws->unsentBuf);
    return 0;
}
