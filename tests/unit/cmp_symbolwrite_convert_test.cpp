// JSON values into IEC memory images: each accepted value must give exactly the image that the
// runtime builds for a variable initialised with the same value; refused values leave 0.
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "SymbolWrite.h"
#include "cmp_symbols_util.h"
#include "jsmn.h"

namespace {

// One conversion and its expected outcome. The row's index also names its two variables, P.v and
// P.t followed by the number.
struct Case {
    const char* type;
    const char* value;  // JSON text handed to the converter
    const char* twin;   // initial value that gives the expected image; nullptr: the value itself; "": refused
};

// Rows are compared with this pointer, not by text, so a refused row must use kRefused itself. A
// literal "" could have another address and would then be parsed as an initial value.
const char* const kRefused = "";

// The nesting must match the dimensions: [[1,2],[3,4],[5,6]] has the six elements of a 2 by 3
// array but is refused. Structure members may differ in letter case, yet must be complete and in
// declared order. A DWORD cuts 3.9 to 3 and takes "0x10" as 16, while BYTE refuses "0x10". For
// DINT, "+5" passes but "+2147483647" does not, though the number would fit. REAL refuses 1e-46,
// which would become 0, and LREAL refuses 1e-310, which is below the normal range.
const Case kCases[] = {
    {"ARRAY[1..3] OF INT", "[1,-2,3]", nullptr},
    {"ARRAY[1..3] OF INT", "[\"1\",\" 2\",\"+3\"]", "[1,2,3]"},
    {"ARRAY[1..3] OF INT", "[1,2]", kRefused},
    {"ARRAY[1..3] OF INT", "[1,2,3,4]", kRefused},
    {"ARRAY[1..3] OF INT", "[[1,2],3,4]", kRefused},
    {"ARRAY[1..3] OF INT", "[1,2,{\"a\":3}]", kRefused},
    {"ARRAY[1..3] OF INT", "[1,2,40000]", kRefused},
    {"ARRAY[1..3] OF INT", "[]", kRefused},
    {"ARRAY[1..2, 1..3] OF BYTE", "[[1,2,3],[4,5,6]]", nullptr},
    {"ARRAY[1..2, 1..3] OF BYTE", "[[1,2],[3,4],[5,6]]", kRefused},
    {"ARRAY[1..2, 1..3] OF BYTE", "[[1,2,3],[4,5,6,7]]", kRefused},
    {"ARRAY[1..2, 1..3] OF BYTE", "[[1,2,3],[4,5]]", kRefused},
    {"ARRAY[1..2, 1..3] OF BYTE", "[[1,2,3],[4,5,\"0x10\"]]", kRefused},
    {"ARRAY[1..2, -1..0, 0..1] OF SINT", "[[[1,-2],[3,4]],[[5,6],[7,-128]]]", nullptr},
    {"ARRAY[1..2, -1..0, 0..1] OF SINT", "[[[1,2],[3,4]],[[5,6],[7]]]", kRefused},
    {"ARRAY[0..3] OF BOOL", "[true,\"TRUE\",false,\"False\"]", "[true,true,false,false]"},
    {"ARRAY[0..1] OF BOOL", "[1,true]", kRefused},
    {"ARRAY[0..1] OF BOOL", "[\"truex\",true]", kRefused},
    {"ARRAY[0..1] OF DINT", "[2147483647,\"+5\"]", "[2147483647,5]"},
    {"ARRAY[0..1] OF DINT", "[\"+2147483647\",1]", kRefused},
    {"ARRAY[0..1] OF DINT", "[\"02147483647\",1]", kRefused},
    {"ARRAY[0..1] OF DINT", "[2147483648,1]", kRefused},
    {"ARRAY[0..2] OF DWORD", "[3.9,\"0x10\",4294967295]", "[3,16,4294967295]"},
    {"ARRAY[0..1] OF DWORD", "[-1,0]", kRefused},
    {"ARRAY[0..1] OF DWORD", "[\"nan\",0]", kRefused},
    {"ARRAY[0..1] OF REAL", "[0,-2.5]", nullptr},
    {"ARRAY[0..1] OF REAL", "[1e-46,0]", kRefused},
    {"ARRAY[0..1] OF REAL", "[3.403e38,0]", kRefused},
    {"ARRAY[0..1] OF LREAL", "[1e308,0.1]", nullptr},
    {"ARRAY[0..1] OF LREAL", "[1e-310,0]", kRefused},
    {"ARRAY[0..1] OF TIME", "[0,4294967295]", nullptr},
    {"ARRAY[0..1] OF TOD", "[-1,0]", kRefused},
    {"ARRAY[0..1] OF STRING(5)", "[\"abcde\",\"a\\\"b\"]", "[\"abcde\",\"a\\\"b\"]"},
    {"ARRAY[0..1] OF STRING(5)", "[\"a\\u00e9\\n\",12]", "[\"a\\u00e9\\n\",\"12\"]"},
    {"ARRAY[0..1] OF STRING(5)", "[\"abcdef\",\"x\"]", kRefused},
    {"ARRAY[0..1] OF STRING(5)", "[{\"a\":1},\"x\"]", kRefused},
    {"ARRAY[0..1] OF WSTRING(3)", "[\"a\\\\b\",\"\\u20ac\"]", nullptr},
    {"ARRAY[0..1] OF WSTRING(3)", "[\"abcd\",\"x\"]", kRefused},
    {"ARRAY[0..1] OF LWORD", "[1,2]", kRefused},
    {"Pair", "{\"a\":5,\"b\":true}", nullptr},
    {"Pair", "{\"A\":-5,\"B\":\"false\"}", "{\"a\":-5,\"b\":false}"},
    {"Pair", "{\"b\":true,\"a\":5}", kRefused},
    {"Pair", "{\"a\":5}", kRefused},
    {"Pair", "{\"a\":5,\"b\":true,\"c\":1}", kRefused},
    {"Pair", "{}", kRefused},
    {"Pair", "{\"a\":[5],\"b\":true}", kRefused},
    {"Outer", "{\"x\":7,\"s\":{\"a\":1,\"b\":true},\"t\":\"ab\",\"arr\":[1,2]}", nullptr},
    {"Outer", "{\"x\":7,\"s\":{\"a\":1,\"b\":true},\"t\":\"ab\",\"arr\":[1,2,3]}", kRefused},
    {"Outer", "{\"x\":7,\"s\":5,\"t\":\"ab\",\"arr\":[1,2]}", kRefused},
    {"Outer", "{\"x\":7,\"s\":{\"a\":1},\"t\":\"ab\",\"arr\":[1,2]}", kRefused},
    {"ARRAY[0..1] OF Pair", "[{\"a\":1,\"b\":true},{\"a\":2,\"b\":false}]", nullptr},
    {"ARRAY[0..1] OF Pair", "[{\"a\":1,\"b\":true},5]", kRefused},
    {"Holder", "{\"k\":1,\"list\":[{\"a\":3,\"b\":true},{\"a\":4,\"b\":false}]}", nullptr},
};

// The parameter is the index into kCases, not the row, because the names of the variables are
// built from it.
class WriteConvert : public ::testing::TestWithParam<int> {
protected:
    // Builds one application text for all rows; SetUp then loads it afresh for each test. Each row
    // gets a variable P.v without a value and a twin P.t, whose initial value makes the runtime
    // build the expected image.
    static void SetUpTestSuite() {
        nlohmann::json vars = nlohmann::json::array();
        int n = 0;
        for (const Case& c : kCases) {
            vars.push_back({{"name", "P.v" + std::to_string(n)}, {"type", c.type}});
            nlohmann::json twin = {{"name", "P.t" + std::to_string(n)}, {"type", c.type}};
            // A refused row still gets its twin, without a value, since the test reads both
            // variables before it looks at the outcome.
            if (c.twin != kRefused) twin["value"] = nlohmann::json::parse(c.twin ? c.twin : c.value);
            vars.push_back(twin);
            n++;
        }
        nlohmann::json app = {
            {"name", "ConvWrite"},
            {"types", nlohmann::json::parse(R"T({
                "Pair": {"struct": [["a", "INT"], ["b", "BOOL"]]},
                "Outer": {"struct": [["x", "INT"], ["s", "Pair"], ["t", "STRING(5)"], ["arr", "ARRAY[0..1] OF INT"]]},
                "Holder": {"struct": [["k", "SINT"], ["list", "ARRAY[0..1] OF Pair"]]}})T")},
            {"variables", vars}};
        s_app = app.dump();
    }
    void SetUp() override {
        symtest::LoadApp(s_app);
        // The converter needs these functions in addition to those that LoadApp binds.
        pfSysUtilConvUTF8ToString4 = &SysUtilConvUTF8ToString4;
        pfSysUtilConvUTF8ToWString = &SysUtilConvUTF8ToWString;
        pfCMUtlStrNICmp = &CMUtlStrNICmp;
        pfIecVarAccGetTypeClass = &IecVarAccGetTypeClass;
    }

    // Reads the variable's current memory and, as a side effect, leaves its type node in m_type.
    // The tests use m_type afterwards, so the last call decides which type is converted.
    std::vector<unsigned char> Image(const std::string& path) {
        VarInfo vi{};
        RTS_RESULT r = 0;
        // The lookup takes the interface by address, so it gets a copy and the shared handle stays
        // as it is.
        RTS_HANDLE hIf = s_hInterface;
        RTS_IEC_HANDLE h = IecVarAccGetNode3(path.c_str(), &hIf, &vi, &r);
        EXPECT_EQ(r, 0) << path;
        RTS_UI32 size = IecVarAccGetSize3(s_hInterface, h, &vi, &r);
        std::vector<unsigned char> img(size);
        IecVarAccGetValue3(s_hInterface, h, &vi, img.data(), size, &r);
        m_type = IecVarAccGetTypeNode3(s_hInterface, h, &vi, &r);
        EXPECT_EQ(r, 0) << path;
        return img;
    }
    static std::string s_app;
    RTS_IEC_HANDLE m_type = 0;
};
std::string WriteConvert::s_app;

TEST_P(WriteConvert, GivesTheRuntimesImage) {
    const int n = GetParam();
    const Case& c = kCases[n];
    std::vector<unsigned char> expected = Image("P.t" + std::to_string(n));
    // Only the size of this image is used; its content is overwritten before the conversion.
    std::vector<unsigned char> out = Image("P.v" + std::to_string(n));
    // The request around the value: its tokens must not be read past the value.
    std::string text = std::string("{\"value\":") + c.value + ",\"after\":[1,2,3]}";
    JsmnParser p;
    jsmn_init(&p);
    JsonToken tokens[256];
    // Token 0 is the outer object, token 1 the key "value" and token 2 the value itself. The
    // converter is given all tokens from there on, including those of "after", and has to find the
    // end of the value by itself.
    int count = jsmn_parse(&p, text.c_str(), (uint32_t)text.size(), tokens, 256);
    ASSERT_GT(count, 2) << c.value;
    TypeDesc desc;
    memset(&desc, 0, sizeof(desc));
    ASSERT_EQ(IecVarAccGetTypeDesc(s_hInterface, m_type, &desc), 0);
    std::vector<RTS_IEC_HANDLE> members;
    int ok;
    // With this filler, a byte the converter leaves out shows up in the comparison, including any
    // alignment gaps between the members of a structure.
    std::fill(out.begin(), out.end(), 0xEE);
    if (desc.typeClass == TYPE3_USERDEF) {
        // The type is read twice: the first call gives the number of components, and the second
        // fills the handles into the buffer sized from it. The description then points into
        // "members", so that vector must live until the conversion is done.
        members.assign((size_t)desc._union._struct._iComponents, 0);
        desc._union._struct._Components = members.data();
        ASSERT_EQ(IecVarAccGetTypeDesc(s_hInterface, m_type, &desc), 0);
        ok = ConvertJSONObjectToCObject(text.c_str(), &tokens[2], count - 2, &desc, out.data(), (RTS_I32)out.size());
    } else {
        ok = ConvertJSONArrayToCArray(text.c_str(), &tokens[2], count - 2, &desc, out.data(), (RTS_I32)out.size());
    }
    // The converter must not change the request, for example by ending a string in place, as later
    // values are read from the same text.
    EXPECT_EQ(text, std::string("{\"value\":") + c.value + ",\"after\":[1,2,3]}");
    // For a refused row only the return value counts; the output may be partly written.
    if (c.twin == kRefused) {
        EXPECT_EQ(ok, 0) << c.type << " " << c.value;
        return;
    }
    ASSERT_EQ(ok, 1) << c.type << " " << c.value;
    EXPECT_EQ(out, expected) << c.type << " " << c.value;
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteConvert, ::testing::Range(0, (int)(sizeof(kCases) / sizeof(kCases[0]))));

// This runs without a parameter, so GetParam must not be called in it.
TEST_F(WriteConvert, ArrayOfWrongSizeIsRefused) {
    std::vector<unsigned char> out = Image("P.v0");
    std::string text = "[1,2,3]";
    JsmnParser p;
    jsmn_init(&p);
    JsonToken tokens[8];
    int count = jsmn_parse(&p, text.c_str(), (uint32_t)text.size(), tokens, 8);
    TypeDesc desc;
    memset(&desc, 0, sizeof(desc));
    ASSERT_EQ(IecVarAccGetTypeDesc(s_hInterface, m_type, &desc), 0);
    // P.v0 is an array of three INTs. The given size must match the type exactly: one byte less is
    // refused although the JSON is right, and the full size is accepted with the same tokens.
    EXPECT_EQ(ConvertJSONArrayToCArray(text.c_str(), tokens, count, &desc, out.data(), (RTS_I32)out.size() - 1), 0);
    EXPECT_EQ(ConvertJSONArrayToCArray(text.c_str(), tokens, count, &desc, out.data(), (RTS_I32)out.size()), 1);
}

// (list as sent, output size, bytes expected; empty: refused)
struct ListCase {
    const char* value;
    int size;
    // An empty vector means refused. An empty list that is accepted still expects its zero bytes,
    // so the two cannot be confused.
    std::vector<unsigned char> bytes;
};

class StringList : public ::testing::TestWithParam<ListCase> {
protected:
    // Packing strings needs no type information, so no application is loaded and one conversion
    // function is enough.
    void SetUp() override { pfSysUtilConvUTF8ToString4 = &SysUtilConvUTF8ToString4; }
};

TEST_P(StringList, PacksTheStrings) {
    const ListCase& c = GetParam();
    std::string text = std::string("{\"v\":") + c.value + ",\"w\":\"zz\"}";
    JsmnParser p;
    jsmn_init(&p);
    JsonToken tokens[64];
    int count = jsmn_parse(&p, text.c_str(), (uint32_t)text.size(), tokens, 64);
    ASSERT_GT(count, 2);
    // Four guard bytes follow the output; the converter is told only c.size, so they must still
    // hold the filler afterwards, on refusal too.
    std::vector<unsigned char> out((size_t)c.size + 4, 0xEE);
    int ok = ConvertJSONArrayToCSTRINGArray(text.c_str(), &tokens[2], count - 2, out.data(), c.size);
    for (size_t i = (size_t)c.size; i < out.size(); i++) EXPECT_EQ(out[i], 0xEE) << "written past the output";
    if (c.bytes.empty()) {
        EXPECT_EQ(ok, 0) << c.value;
        return;
    }
    ASSERT_EQ(ok, 1) << c.value;
    out.resize((size_t)c.size);
    EXPECT_EQ(out, c.bytes) << c.value;
}

// Each string takes its characters and a terminator, and the rest of the output is zeroed. The
// third list needs 4 + 2 + 5 = 11 bytes and fits exactly, with the accented letter as the single
// byte 0xE9. "abcdefgh" needs 9 bytes and is refused for 8, as are "abc" and "defg" with 4 + 5.
// Nested lists and objects are refused, while numbers and booleans are packed as their text.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringList,
    ::testing::Values(ListCase{"[\"ab\",\"c\"]", 8, {'a', 'b', 0, 'c', 0, 0, 0, 0}},
                      ListCase{"[]", 4, {0, 0, 0, 0}},
                      ListCase{"[\"a\\\"\\u00e9\",1,true]", 11, {'a', '"', 0xE9, 0, '1', 0, 't', 'r', 'u', 'e', 0}},
                      ListCase{"[\"abcdefgh\"]", 8, {}},
                      ListCase{"[\"abc\",\"defg\"]", 8, {}},
                      ListCase{"[[\"x\"],\"y\"]", 8, {}},
                      ListCase{"[{\"x\":1}]", 8, {}}));

}  // namespace
