// Convert3SToJSON over the memory images of a loaded application and over hand-made descriptions.
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmp_symbols_util.h"

namespace {

// Loads a small application, reads its variables as raw bytes and compares the JSON text that
// Convert3SToJSON makes of them. Run takes one variable through the chain of node, size, type,
// description, value and conversion; other tests fill a TypeDesc by hand to reach cases the
// application does not have. Outcomes show in the return value and nr together: a positive length
// with nr 0 is a text, 0 means no text, with nr telling whether that is an error, and -1 with nr
// 25 means too little room. The remaining tests cover the helpers for escaping, float checks and
// type class names.
const char* kApp = R"APP({
  "name": "ConvApp",
  "types": {
    "Inner": {"struct": [["y", "BOOL"]]},
    "Outer": {"struct": [["x", "INT"], ["s", "Inner"], ["t", "STRING(5)"], ["a", "ARRAY[0..1] OF INT"]]},
    "Color": {"enum": {"RED": 0, "GREEN": 1}, "base": "INT"},
    "Level": {"alias": "INT"}
  },
  "variables": [
    {"name": "P.b", "type": "BOOL", "value": true},
    {"name": "P.by", "type": "BYTE", "value": 200},
    {"name": "P.w", "type": "WORD", "value": 65535},
    {"name": "P.dw", "type": "DWORD", "value": 4294967295},
    {"name": "P.dwHalf", "type": "DWORD", "value": 2147483648},
    {"name": "P.si", "type": "SINT", "value": -5},
    {"name": "P.i", "type": "INT", "value": -2},
    {"name": "P.di", "type": "DINT", "value": -2147483648},
    {"name": "P.usi", "type": "USINT", "value": 255},
    {"name": "P.ui", "type": "UINT", "value": 65535},
    {"name": "P.udi", "type": "UDINT", "value": 3000000000},
    {"name": "P.r", "type": "REAL", "value": 0.1},
    {"name": "P.rInf", "type": "REAL", "value": "-inf"},
    {"name": "P.rNan", "type": "REAL", "value": "nan"},
    {"name": "P.lr", "type": "LREAL", "value": 0.1},
    {"name": "P.lrInf", "type": "LREAL", "value": "inf"},
    {"name": "P.tm", "type": "TIME", "value": 3000000000},
    {"name": "P.dt", "type": "DT", "value": 1700000000},
    {"name": "P.s", "type": "STRING(40)", "value": "a\"b\\c\u00e9"},
    {"name": "P.sCtl", "type": "STRING(10)", "value": "x\ny"},
    {"name": "P.sEmpty", "type": "STRING", "value": ""},
    {"name": "P.ws", "type": "WSTRING(20)", "value": "\"\u20ac\\"},
    {"name": "P.a2", "type": "ARRAY[0..1, 0..2] OF INT", "value": [[1, 2, 3], [4, 5, 6]]},
    {"name": "P.a3", "type": "ARRAY[1..2, 1..2, 1..2] OF SINT", "value": [[[1, 2], [3, 4]], [[5, 6], [7, 8]]]},
    {"name": "P.aNeg", "type": "ARRAY[-2..0] OF DINT", "value": [-1, 0, 1]},
    {"name": "P.aStr", "type": "ARRAY[0..1] OF STRING(4)", "value": ["x", "\"y"]},
    {"name": "P.aSt", "type": "ARRAY[0..1] OF Inner", "value": [{"y": true}, {"y": false}]},
    {"name": "P.aLw", "type": "ARRAY[0..1] OF LWORD"},
    {"name": "P.st", "type": "Outer", "value": {"x": 7, "s": {"y": true}, "t": "ab", "a": [1, 2]}},
    {"name": "P.en", "type": "Color", "value": "GREEN"},
    {"name": "P.lv", "type": "Level", "value": 9},
    {"name": "P.lw", "type": "LWORD", "value": 1}
  ]
})APP";

// Keeps the description, the component list and the value bytes of the latest Run as members.
// m_desc points into m_list, so the two have to live equally long.
class SymConvert : public ::testing::Test {
protected:
    void SetUp() override { symtest::LoadApp(kApp); }

    // Reads the variable as the "get" request does and converts it into out.
    int Run(const std::string& path, std::vector<char>* out, int* nr, RTS_UI32 outSize = 4096) {
        // The node lookup gets vi by address and the later calls take the same vi, so it must not
        // be reset between them.
        VarInfo vi{};
        RTS_RESULT r = 0;
        // The lookup takes the interface handle by address; a local copy keeps s_hInterface out of
        // its reach.
        RTS_HANDLE hIf = s_hInterface;
        RTS_IEC_HANDLE h = IecVarAccGetNode3(path.c_str(), &hIf, &vi, &r);
        EXPECT_EQ(r, 0) << path;
        RTS_UI32 size = IecVarAccGetSize3(s_hInterface, h, &vi, &r);
        RTS_IEC_HANDLE t = IecVarAccGetTypeNode3(s_hInterface, h, &vi, &r);
        // Clears what an earlier Run left, above all a component pointer into the old m_list.
        memset(&m_desc, 0, sizeof(m_desc));
        EXPECT_EQ(IecVarAccGetTypeDesc(s_hInterface, t, &m_desc), 0);
        // A structure is described in two calls. The first gives the number of components, 4 for
        // Outer; the caller then supplies a list of that many handles, and the second call fills
        // it.
        if (m_desc.typeClass == TYPE3_USERDEF) {
            m_list.assign((size_t)m_desc._union._struct._iComponents, 0);
            m_desc._union._struct._Components = m_list.data();
            EXPECT_EQ(IecVarAccGetTypeDesc(s_hInterface, t, &m_desc), 0);
        }
        m_value.assign(size, 0);
        EXPECT_EQ(IecVarAccGetValue3(s_hInterface, h, &vi, m_value.data(), size, &r), size);
        // At least 64 bytes exist even when outSize is smaller, so the '#' behind the offered room
        // can be inspected without leaving the vector.
        out->assign(outSize < 64 ? 64 : outSize, '#');
        RTS_RESULT res = 0;
        return Convert3SToJSON(m_value.data(), size, &m_desc, out->data(), outSize, nr, &res);
    }

    TypeDesc m_desc{};
    // Storage behind m_desc._union._struct._Components; resizing it after the second description
    // call could leave that pointer dangling.
    std::vector<RTS_IEC_HANDLE> m_list;
    std::vector<unsigned char> m_value;
};

struct Case {
    const char* path;
    const char* text;
};

TEST_F(SymConvert, ValuesOfEveryClassWithAText) {
    const Case cases[] = {
        {"P.b", "true"},
        {"P.by", "200"},
        {"P.w", "65535"},
        {"P.dw", "4294967295"},
        {"P.dwHalf", "2147483648"},
        {"P.si", "-5"},
        {"P.i", "-2"},
        {"P.di", "-2147483648"},
        {"P.usi", "255"},
        {"P.ui", "65535"},
        {"P.udi", "3000000000"},
        {"P.r", "0.1"},
        {"P.rInf", "null"},
        {"P.rNan", "null"},
        {"P.lr", "0.1000000000000000"},
        {"P.lrInf", "null"},
        {"P.tm", "3000000000"},
        {"P.dt", "1700000000"},
        {"P.s", "\"a\\\"b\\\\c\xc3\xa9\""},
        {"P.sCtl", "\"x\\u000ay\""},
        {"P.sEmpty", "\"\""},
        {"P.ws", "\"\\\"\xe2\x82\xac\\\\\""},
        {"P.a2", "[[1,2,3],[4,5,6]]"},
        {"P.a3", "[[[1,2],[3,4]],[[5,6],[7,8]]]"},
        {"P.aNeg", "[-1,0,1]"},
        {"P.aStr", "[\"x\",\"\\\"y\"]"},
        {"P.aSt", "[{\"y\":true},{\"y\":false}]"},
        {"P.st", "{\"x\":7,\"s\":{\"y\":true},\"t\":\"ab\",\"a\":[1,2]}"},
        {"P.lv", "9"},
    };
    for (const Case& c : cases) {
        std::vector<char> out;
        int nr = -1;
        int n = Run(c.path, &out, &nr);
        // The length is used as a size and an index below, so the test must stop here if it is not
        // positive.
        ASSERT_GT(n, 0) << c.path << " nr " << nr;
        std::string text(out.data(), (size_t)n);
        EXPECT_EQ(nr, 0) << c.path;
        // The text is terminated at its length, and the terminator is not counted.
        EXPECT_EQ(out[(size_t)n], '\0') << c.path;
        // %.16g of the double 0.1 is 0.1; compare numbers as numbers.
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        // Parsing runs with exceptions off, so malformed output shows up as a discarded value
        // instead of a throw.
        ASSERT_FALSE(parsed.is_discarded()) << c.path << ": " << text;
        // For P.lr the expected text in the table is not consulted; the parsed number must be the
        // very double 0.1.
        if (std::string(c.path) == "P.lr")
            EXPECT_EQ(parsed.get<double>(), 0.1);
        else
            EXPECT_EQ(text, c.text) << c.path;
    }
}

TEST_F(SymConvert, ClassesWithoutATextGiveNothing) {
    // An enumeration and an LWORD give length 0 with nr 0: no text, yet no error either.
    for (const char* path : {"P.en", "P.lw"}) {
        std::vector<char> out;
        int nr = -1;
        EXPECT_EQ(Run(path, &out, &nr), 0) << path;
        EXPECT_EQ(nr, 0) << path;
    }
    std::vector<char> out;
    int nr = -1;
    EXPECT_EQ(Run("P.aLw", &out, &nr), 0);
    EXPECT_EQ(nr, 0);
    // The opening bracket was already written when the element turned out to have no text. Callers
    // therefore have to go by the returned length and not by the buffer.
    EXPECT_EQ(out[0], '[');
}

TEST_F(SymConvert, TooSmallOutputsAreRefusedWithinTheirRoom) {
    struct Small {
        const char* path;
        RTS_UI32 size;
    };
    // Each size is below what the text needs: P.a2 takes 17 characters and gets 6, P.dw takes 10
    // digits and gets 5. Strings, arrays, structures and plain values are tried, so the limit is
    // tested in different branches.
    for (Small s : {Small{"P.s", 5}, Small{"P.ws", 4}, Small{"P.a2", 6}, Small{"P.st", 12}, Small{"P.dw", 5},
                    Small{"P.b", 1}}) {
        std::vector<char> out;
        int nr = -1;
        EXPECT_EQ(Run(s.path, &out, &nr, s.size), -1) << s.path;
        EXPECT_EQ(nr, 25) << s.path;
        // Nothing is written behind the room given.
        for (size_t i = s.size; i < 64; i++) EXPECT_EQ(out[i], '#') << s.path;
    }
}

TEST_F(SymConvert, StringIsBoundedByItsSize) {
    // A STRING image without a terminator is read only within its size.
    char image[4] = {'a', 'b', 'c', 'd'};
    TypeDesc d{};
    // Only the class is set; the size argument is what bounds the reading.
    d.typeClass = TYPE3_STRING;
    char out[32];
    int nr = -1;
    // Four characters and two quotes make 6. The last argument, the result pointer, may be null.
    ASSERT_EQ(Convert3SToJSON(image, sizeof(image), &d, out, sizeof(out), &nr, nullptr), 6);
    EXPECT_EQ(std::string(out), "\"abcd\"");
}

TEST_F(SymConvert, BadDescriptionsAndArguments) {
    // The first byte is 2 and the other fifteen are 0.
    unsigned char image[16] = {2};
    char out[64];
    TypeDesc d{};
    d.typeClass = TYPE3_BOOL;
    int nr = -1;
    EXPECT_EQ(Convert3SToJSON(image, 1, &d, out, sizeof(out), &nr, nullptr), 5);
    // The BOOL byte is 2 and the expected text is false, so not every non-zero byte counts as
    // true.
    EXPECT_EQ(std::string(out), "false");
    // A missing value and a size of 0 are treated alike: length 0 and nr 2.
    EXPECT_EQ(Convert3SToJSON(nullptr, 1, &d, out, sizeof(out), &nr, nullptr), 0);
    EXPECT_EQ(nr, 2);
    EXPECT_EQ(Convert3SToJSON(image, 0, &d, out, sizeof(out), &nr, nullptr), 0);
    EXPECT_EQ(nr, 2);
    d.typeClass = TYPE3_ARRAY;
    // 0 and 4 are the nearest counts outside the accepted one to three dimensions, and -1 tries
    // the sign. nr is reset in each round so that the 2 has to be written again.
    for (RTS_I16 dims : {(RTS_I16)0, (RTS_I16)4, (RTS_I16)-1}) {
        d._union._array.nDims = dims;
        nr = -1;
        EXPECT_EQ(Convert3SToJSON(image, sizeof(image), &d, out, sizeof(out), &nr, nullptr), 0);
        EXPECT_EQ(nr, 2);
    }
    d.typeClass = TYPE3_USERDEF;
    // A structure without components and one whose list is missing both give nr 30, which sets
    // them apart from the 2 of a bad array.
    d._union._struct._iComponents = 0;
    EXPECT_EQ(Convert3SToJSON(image, sizeof(image), &d, out, sizeof(out), &nr, nullptr), 0);
    EXPECT_EQ(nr, 30);
    d._union._struct._iComponents = 2;
    d._union._struct._Components = nullptr;
    EXPECT_EQ(Convert3SToJSON(image, sizeof(image), &d, out, sizeof(out), &nr, nullptr), 0);
    EXPECT_EQ(nr, 30);
}

TEST(SymJsonEscape, QuotesBackslashesAndControlCharacters) {
    char buf[32] = "a\"b\\c\x01";
    // The 6 characters grow to 13: two each for the quote and the backslash, six for the control
    // character, three unchanged.
    int n = EscapeJsonInPlace(buf, 6, sizeof(buf));
    EXPECT_EQ(std::string(buf, (size_t)n), "a\\\"b\\\\c\\u0001");
    char small[8] = "\"\"\"\"";
    // Four escaped quotes need 8 characters and a terminator, one more than the buffer has. The
    // refusal leaves the text as it was, so a caller still has the original after -1.
    EXPECT_EQ(EscapeJsonInPlace(small, 4, sizeof(small)), -1);
    EXPECT_EQ(std::string(small), "\"\"\"\"");
}

TEST(SymFloatValidity, FiniteAndNonFinite) {
    // The largest finite float and the smallest subnormal one: both ends of the range are valid
    // values.
    const float fMax = 3.40282347e38f, fSub = 1.4e-45f;
    EXPECT_EQ(IsValidFloat(0.0f), 1);
    EXPECT_EQ(IsValidFloat(-0.0f), 1);
    EXPECT_EQ(IsValidFloat(fMax), 1);
    EXPECT_EQ(IsValidFloat(fSub), 1);
    EXPECT_EQ(IsValidFloat(__builtin_inff()), 0);
    EXPECT_EQ(IsValidFloat(-__builtin_inff()), 0);
    EXPECT_EQ(IsValidFloat(__builtin_nanf("")), 0);
    // Sign and payload make no difference: a negative signalling NaN is refused like the plain
    // one.
    EXPECT_EQ(IsValidFloat(-__builtin_nansf("5")), 0);
    EXPECT_EQ(IsValidDouble(1.7976931348623157e308), 1);
    EXPECT_EQ(IsValidDouble(4.9e-324), 1);
    EXPECT_EQ(IsValidDouble(-0.0), 1);
    EXPECT_EQ(IsValidDouble(__builtin_inf()), 0);
    EXPECT_EQ(IsValidDouble(-__builtin_inf()), 0);
    EXPECT_EQ(IsValidDouble(__builtin_nan("0x123")), 0);
}

TEST(SymTypeClassNames, TableAndOutOfRange) {
    EXPECT_STREQ(GetNodeType3AsText(0), "BOOL");
    EXPECT_STREQ(GetNodeType3AsText(20), "DATEANDTIME");
    EXPECT_STREQ(GetNodeType3AsText(28), "USERDEF");
    EXPECT_STREQ(GetNodeType3AsText(39), "MAX_TYPE");
    // 39 is the last index with a name; 40 and the largest unsigned value must not read behind the
    // table.
    EXPECT_STREQ(GetNodeType3AsText(40), "Unknown");
    EXPECT_STREQ(GetNodeType3AsText((RTS_UI32)-1), "Unknown");
}

TEST_F(SymConvert, TypeClassOfUserTypes) {
    struct C {
        const char* path;
        RTS_I32 cls;
    };
    // The alias Level resolves to 7, the class of its INT, while the enumeration keeps its own
    // class 25 although its base is INT too.
    for (C c : {C{"P.st", 28}, C{"P.en", 25}, C{"P.lv", 7}, C{"P.i", 7}, C{"P.a2", 26}}) {
        VarInfo vi{};
        RTS_RESULT r = 0;
        RTS_HANDLE hIf = s_hInterface;
        RTS_IEC_HANDLE h = IecVarAccGetNode3(c.path, &hIf, &vi, &r);
        // 99 is no expected result, so the 0 checked below must come from the call.
        RTS_RESULT res = 99;
        EXPECT_EQ(MyIecVarAccGetTypeClass3(s_hInterface, h, &vi, &res), c.cls) << c.path;
        EXPECT_EQ(res, 0) << c.path;
        EXPECT_EQ(MyIecVarAccGetTypeClass3(s_hInterface, h, &vi, nullptr), c.cls) << c.path;
    }
    // Here the result starts at 0 instead, so the failure for the invalid node has to be written.
    // The returned class is not looked at, which leaves the result as the sign of failure.
    RTS_RESULT res = 0;
    VarInfo vi{};
    MyIecVarAccGetTypeClass3(s_hInterface, IECVARACC_INVALID, &vi, &res);
    EXPECT_NE(res, 0);
}

}  // namespace
