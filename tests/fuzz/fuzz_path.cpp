// Expansion of "$name$" in symbol paths, over an application whose texts hold paths.
#include <cstring>
#include <vector>

#include "Symbols.h"
#include "fuzz_util.h"

namespace {

const char kApp[] = R"J({"name":"FuzzApp",
 "variables":[{"name":"PLC_PRG.i","type":"INT","value":-2},{"name":"PLC_PRG.b","type":"BYTE","value":1},
  {"name":"PLC_PRG.name","type":"STRING","value":"i"},{"name":"PLC_PRG.self","type":"STRING","value":"$PLC_PRG.self$"},
  {"name":"PLC_PRG.long","type":"STRING(250)","value":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
  {"name":"PLC_PRG.w","type":"WSTRING(20)","value":"PLC_PRG.i"},{"name":"PLC_PRG.r","type":"REAL","value":2.5},
  {"name":"PLC_PRG.arr","type":"ARRAY[-3..-1] OF INT","value":[1,2,3]}]})J";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        fuzz::Bind();
        fuzz::LoadApp(kApp);
        s_hInterface = pfIecVarAccGetFirstInterface ? pfIecVarAccGetFirstInterface(0) : RTS_INVALID_HANDLE;
        return true;
    }();
    (void)ready;
    if (size > 4096) return 0;
    std::vector<char> src(data, data + size);
    src.push_back('\0');
    // The first byte chooses the room the expansion gets (the call sites give 256).
    int room = size > 0 ? 1 + data[0] : 256;
    std::vector<char> dst(static_cast<size_t>(room) + 16, '\x55');
    int r = EvalPath(src.data() + (size > 0 ? 1 : 0), dst.data(), room);
    // Nothing is written beyond the room; an expansion is terminated within it.
    for (size_t i = static_cast<size_t>(room); i < dst.size(); i++)
        if (dst[i] != '\x55') __builtin_trap();
    if (r == 0 && memchr(dst.data(), '\0', static_cast<size_t>(room)) == nullptr) __builtin_trap();
    return 0;
}
