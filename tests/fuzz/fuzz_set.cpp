// "set" values of every kind through the value converters: the first input byte picks the target,
// the rest is the JSON value as a client sends it.
#include <string>

#include "Brisa.h"
#include "fuzz_util.h"

namespace {

// Turns each input into one "set" request and sends it through fuzz::OneRequest, which opens a
// cleared record, logs it in, delivers the text and closes. The application below is loaded once,
// with the static context, and is not reloaded between inputs.
const char kApp[] = R"J({"name":"FuzzSet",
 "types":{"Inner":{"struct":[["y","BOOL"],["t","STRING(4)"]]},
          "Outer":{"struct":[["a","INT"],["s","Inner"],["arr","ARRAY[-1..1] OF REAL"],["w","WSTRING(5)"]]},
          "Color":{"enum":{"RED":0,"GREEN":1},"base":"INT"}},
 "variables":[{"name":"V.b","type":"BOOL"},{"name":"V.by","type":"BYTE"},{"name":"V.w","type":"WORD"},
  {"name":"V.dw","type":"DWORD"},{"name":"V.lw","type":"LWORD"},{"name":"V.si","type":"SINT"},
  {"name":"V.i","type":"INT"},{"name":"V.di","type":"DINT"},{"name":"V.li","type":"LINT"},
  {"name":"V.usi","type":"USINT"},{"name":"V.ui","type":"UINT"},{"name":"V.udi","type":"UDINT"},
  {"name":"V.uli","type":"ULINT"},{"name":"V.r","type":"REAL"},{"name":"V.lr","type":"LREAL"},
  {"name":"V.t","type":"TIME"},{"name":"V.d","type":"DATE"},{"name":"V.dt","type":"DT"},{"name":"V.tod","type":"TOD"},
  {"name":"V.s","type":"STRING(10)"},{"name":"V.ws","type":"WSTRING(10)"},{"name":"V.sub","type":"INT(0..100)"},
  {"name":"V.col","type":"Color"},{"name":"V.a1","type":"ARRAY[0..3] OF INT"},
  {"name":"V.a2","type":"ARRAY[0..1, -1..1] OF DINT"},{"name":"V.a3","type":"ARRAY[1..2, 0..1, 0..1] OF BYTE"},
  {"name":"V.as","type":"ARRAY[0..2] OF STRING(5)"},{"name":"V.aw","type":"ARRAY[0..1] OF WSTRING(3)"},
  {"name":"V.st","type":"Outer"},{"name":"V.ast","type":"ARRAY[0..1] OF Inner"},{"name":"V.p","type":"POINTER TO INT"}],
 "parameterserver":{"namespaces":[{"name":"P","parameters":[
  {"name":"i","type":"INT","min":-5,"max":5},{"name":"r","type":"REAL"},{"name":"s","type":"STRING(8)"},
  {"name":"list","type":"ARRAY[0..3] OF STRING(6)","value":["a"]},{"name":"u","type":"UDINT"}]}]}})J";

// Names must match the declarations in kApp: "V." for variables, "P:" for parameters of namespace
// P. The order is part of the input format, as an insertion moves the later targets to other
// selector bytes.
const char* const kPaths[] = {"V.b", "V.by", "V.w", "V.dw", "V.lw", "V.si", "V.i", "V.di", "V.li", "V.usi", "V.ui",
                              "V.udi", "V.uli", "V.r", "V.lr", "V.t", "V.d", "V.dt", "V.tod", "V.s", "V.ws",
                              "V.sub", "V.col", "V.a1", "V.a2", "V.a3", "V.as", "V.aw", "V.st", "V.ast", "V.p",
                              "V.st.s", "V.a2[1,0]", "P:i", "P:r", "P:s", "P:list", "P:u"};
const int kCount = sizeof(kPaths) / sizeof(kPaths[0]);

fuzz::Rows rows = fuzz::Protocols(callback_http, {{"KorvelWS", callback_WS, 0, 1, 0, nullptr, 0}});

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kWS_CONTEXT* ctx = fuzz::Context(&rows, kApp);
    // One byte is enough: it selects a path and leaves the value empty, which makes malformed
    // JSON.
    if (!ctx || size < 1 || size > 16384) return 0;
    // The value goes in raw, without quotes or escaping, so it may be of any JSON type or break
    // the syntax. Bytes 0x06 '1' '2' give path "V.i" and value 12; a selector of 40 wraps to index
    // 2, "V.w". The token equals the one LogIn stores.
    std::string request = std::string("{\"uuid\":\"1\",\"set\":{\"path\":\"") + kPaths[data[0] % kCount] +
                          "\",\"value\":" + std::string(reinterpret_cast<const char*>(data + 1), size - 1) +
                          ",\"authtoken\":\"tok\"}}";
    // Row 0 is the "http-only" entry that Protocols puts first. The size is passed along because
    // the value may contain NUL bytes.
    fuzz::OneRequest(ctx, &rows.row[1], request.data(), request.size());
    return 0;
}
