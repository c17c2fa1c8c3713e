// Text copies of the OPC UA bridge: node paths out of JSON text, names and values into it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "OPCUABridge.h"

namespace {

TEST(OpcuaText, JsonTextToPlainText) {
    struct {
        const char* in;
        int cap;
        const char* out;
    } cases[] = {
        {R"(2|a\"b)", 64, R"(2|a"b)"},
        {R"(2|a\\b)", 64, R"(2|a\b)"},
        {R"(2|a\nb)", 64, R"(2|a\nb)"},   // other escapes stay as written
        {R"(ab\)", 64, R"(ab\)"},         // a lone backslash at the end
        {"abcdef", 4, "abc"},             // cut to capacity - 1
        {"", 4, ""},
    };
    for (const auto& c : cases) {
        char out[64];
        memset(out, 'x', sizeof(out));
        int n = strcpy_2(out, c.cap, c.in);
        EXPECT_STREQ(out, c.out) << c.in;
        EXPECT_EQ(n, (int)strlen(c.out)) << c.in;
    }
}

TEST(OpcuaText, PlainTextToJsonText) {
    struct {
        const char* in;
        int len;
        int cap;
        const char* out;
    } cases[] = {
        {R"(a"b\c)", 5, 64, R"(a\"b\\c)"},
        {"abc\0def", 7, 64, "abc"},      // stops at a NUL
        {"abcdef", 3, 64, "abc"},        // at most the length given
        {R"(ab")", 3, 4, "ab"},          // an escape pair only when both characters fit
        {R"(ab")", 3, 5, R"(ab\")"},
    };
    for (const auto& c : cases) {
        char out[64];
        int n = strcpy_3(out, c.cap, c.in, c.len);
        EXPECT_STREQ(out, c.out) << c.in;
        EXPECT_EQ(n, (int)strlen(c.out)) << c.in;
    }
}

TEST(OpcuaText, ValueTexts) {
    char buf[256];
    auto text = [&](RTS_UI16 type, const void* data, int cap = 256) {
        ReplyBuilder b(buf, cap);
        bool known = AppendUAValue(b, type, data);
        return !known ? std::string("<7>") : b.ok ? std::string(buf, (size_t)b.n) : std::string("<full>");
    };
    RTS_UI8 two = 2, one = 1;
    RTS_I8 sb = -128;
    RTS_UI32 u32 = 4294967295u;
    RTS_I64 i64 = INT64_MIN;
    OPCUAString s{7, (RTS_UI8*)"a\"b\\c\x01\n"};
    OPCUAString none{0, nullptr};
    OPCUALocalizedText lt{{2, (RTS_UI8*)"en"}, {3, (RTS_UI8*)"t\"x"}};
    OPCUALocalizedText noLocale{{0, nullptr}, {3, (RTS_UI8*)"txt"}};
    EXPECT_EQ(text(UATYPE_BOOLEAN, &one), "true}}");
    EXPECT_EQ(text(UATYPE_BOOLEAN, &two), "false}}");
    EXPECT_EQ(text(UATYPE_SBYTE, &sb), "-128}}");
    EXPECT_EQ(text(UATYPE_UINT32, &u32), "4294967295}}");
    EXPECT_EQ(text(UATYPE_INT64, &i64), "-9223372036854775808}}");
    EXPECT_EQ(text(UATYPE_STRING, &s), R"("a\"b\\c\u0001\u000a"}})");
    EXPECT_EQ(text(UATYPE_STRING, &none), R"(""}})");
    EXPECT_EQ(text(UATYPE_LOCALIZEDTEXT, &lt), R"({"locale":"en","text":"t\"x"}}})");
    EXPECT_EQ(text(UATYPE_LOCALIZEDTEXT, &noLocale), "null}}");
    EXPECT_EQ(text(UATYPE_INT32, nullptr), "null}}");   // an array without elements
    EXPECT_EQ(text(12, &one), "<7>");
    EXPECT_EQ(text(21, &one), "<7>");
    EXPECT_EQ(text(UATYPE_STRING, &s, 8), "<full>");  // never a cut text
}

// Text of the server that is no valid UTF-8 goes out as valid UTF-8: each byte of a bad sequence as U+FFFD.
TEST(OpcuaText, ServerTextIsValidUtf8) {
    const std::string bad = "\xEF\xBF\xBD";
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // kept
        {"a\xFF" "b", "a" + bad + "b"},
        {"\xC3(", bad + "("},                    // a lead byte without its continuation
        {"x\xE2\x82", "x" + bad + bad},          // cut at the end
        {"\xC0\xAF", bad + bad},                 // overlong
        {"\xED\xA0\x80", bad + bad + bad},      // a surrogate
        {"\xF4\x90\x80\x80", bad + bad + bad + bad},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        char buf[64];
        ReplyBuilder b(buf, sizeof(buf));
        AppendUAText(b, reinterpret_cast<const RTS_UI8*>(c.in.data()), c.in.size());
        ASSERT_TRUE(b.ok);
        EXPECT_EQ(std::string(buf, (size_t)b.n), c.out);
    }
    // A replacement that does not fit spoils the text.
    char small[3];
    ReplyBuilder b(small, sizeof(small));
    AppendUAText(b, reinterpret_cast<const RTS_UI8*>("\xFF"), 1);
    EXPECT_FALSE(b.ok);
}

}  // namespace
