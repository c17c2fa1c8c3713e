// Request text helpers of the request layer: secrets in traces, strict JSON, key lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Brisa.h"

namespace {

// Covers the steps that request text goes through: masking secrets, checking strict JSON, finding
// keys among jsmn tokens, reading numbers, and echoing, escaping or decoding strings. Most tests
// walk a table of inputs and expected results, with SCOPED_TRACE naming the row that fails. Parsed
// keeps a text together with its tokens, since tokens are only offsets into that text. Where a
// test needs the command value it uses token 2: token 0 is the outer object and token 1 the first
// key.
class ProtocolText : public ::testing::Test {
protected:
    void SetUp() override {
        pfCMUtlStrNICmp = &CMUtlStrNICmp;
        pfCMUtlStrLen = &CMUtlStrLen;
    }
};

// Masking can lengthen the text: an empty secret of two quotes becomes five characters. Twice the
// input plus 64 leaves room for that in the inputs used here.
std::string Mask(const std::string& text) {
    std::vector<char> out(2 * text.size() + 64);
    return MaskSecrets(text.c_str(), out.data(), static_cast<int>(out.size()));
}

TEST_F(ProtocolText, SecretsAreMasked) {
    // Some rows are not valid JSON: a missing colon or an unterminated string must still come out
    // masked. A quote after a backslash, or a brace inside a string, does not end the secret. A
    // bare number is replaced by a quoted mask, keys match in either case, and the word password
    // as a value is left alone.
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"login":{"name":"u","password":"s3cret"},"uuid":"1"})",
         R"({"login":{"name":"u","password":"***"},"uuid":"1"})"},
        {R"({"get":{"authtoken":"AbCdEf0123456789abcdef","paths":"x"}})",
         R"({"get":{"authtoken":"***","paths":"x"}})"},
        {R"({"login":{"password" : "a\"b,c}"}})", R"({"login":{"password" : "***"}})"},
        {R"({"login":{"password":12345,"x":1}})", R"({"login":{"password":"***","x":1}})"},
        {R"({"login":{"password":{"a":"s}"}}})", R"({"login":{"password":"***"}})"},
        {R"({"login":{"password" "nocolon"}})", R"({"login":{"password" "***"}})"},
        {R"({"login":{"password":"unterminated)", R"({"login":{"password":"***")"},
        {R"({"PASSWORD":"x"})", R"({"PASSWORD":"***"})"},
        {R"({"name":"password"})", R"({"name":"password"})"},
        {R"({"get":1})", R"({"get":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Mask(c.in), c.out);
    }
}

TEST_F(ProtocolText, MaskNeverWritesPastItsBuffer) {
    const char* text = R"({"password":"","authtoken":"","password":""})";
    char out[20];
    memset(out, 'z', sizeof(out));
    // Only 16 of the 20 bytes are offered; the rest keep their 'z' and reveal a write beyond the
    // limit.
    MaskSecrets(text, out, 16);
    std::string cut(out);
    EXPECT_LT(cut.size(), 16u);
    // A short buffer must give the beginning of the full masked text, not a different text.
    EXPECT_EQ(Mask(text).compare(0, cut.size(), cut), 0);
    EXPECT_EQ(out[16], 'z');
}

TEST_F(ProtocolText, StrictJson) {
    // The parser alone is no substitute for this check: jsmn also yields tokens for unquoted
    // words, as the {min:abc} row of EchoOfTheCommandMembers shows.
    struct {
        const char* text;
        int strict;
    } cases[] = {
        {R"({"get":{"paths":["a",1,-2.5e3,true,false,null]},"uuid":"x"})", 1},
        {" {\"a\":\"\\u00e9\\n\"} ", 1},
        {"{\"a\":\"\xC3\xA9\"}", 1},
        {"{}", 1},
        {"{get:1}", 0},
        {R"({"a":1,})", 0},
        {R"({"a" 1})", 0},
        {R"({"a":1} {"b":2})", 0},
        {"{\"a\":\"\x01\"}", 0},
        {"{\"a\":\"\xC3\"}", 0},
        {R"({"a":01})", 0},
        {R"({"a":"x\q"})", 0},
        {R"([1,2)", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsStrictJson(c.text, static_cast<int>(strlen(c.text))), c.strict);
    }
    // The brackets balance, so the refusal comes from the nesting depth of 600 and not from the
    // syntax.
    std::string deep(600, '[');
    deep += std::string(600, ']');
    EXPECT_EQ(IsStrictJson(deep.c_str(), static_cast<int>(deep.size())), 0);
}

// Holds a text and the tokens jsmn made of it. The text is copied in before parsing, so the
// offsets stay valid for the life of the object; n is the token count, or negative when jsmn gives
// up.
struct Parsed {
    std::string text;
    std::vector<JsonToken> tokens = std::vector<JsonToken>(BRISA_MAX_TOKENS);
    int n = 0;
    explicit Parsed(const std::string& t) : text(t) {
        JsmnParser p;
        jsmn_init(&p);
        n = jsmn_parse(&p, text.c_str(), static_cast<uint32_t>(text.size()), tokens.data(), BRISA_MAX_TOKENS);
    }
    std::string Value(int i) const {
        return i < 0 ? "<none>" : text.substr(tokens[i].start, tokens[i].end - tokens[i].start);
    }
};

TEST_F(ProtocolText, KeysOfAHandler) {
    // command value at token 2
    Parsed p(R"({"login":{"name":"a","x":{"name":"inner"},"l":["name","b"],"name":"c"},"uuid":"u","password":"p"})");
    ASSERT_GT(p.n, 0);
    // The middle field is last: 0 takes the first key of that name, 1 the final one.
    KeySpec keys[] = {{"name", 0, -1}, {"password", 1, -1}, {"context", 1, -1}};
    // The array member "l" holds the string "name" followed by "b"; taking it for a key would
    // return the wrong value.
    FindKeys(p.text.c_str(), p.tokens.data(), p.n, 2, keys, 3);
    EXPECT_EQ(p.Value(keys[0].index), "a");
    EXPECT_EQ(keys[1].index, -1);  // beside the command's object: the request's, not the command's
    EXPECT_EQ(keys[2].index, -1);
    keys[0].last = 1;
    FindKeys(p.text.c_str(), p.tokens.data(), p.n, 2, keys, 1);
    EXPECT_EQ(p.Value(keys[0].index), "c");  // nested objects and arrays are stepped over
    // A command value that is no object has no keys.
    Parsed q(R"({"alive":1,"name":"x","uuid":"u"})");
    // keys[0].index still holds the hit from the previous search, so -1 here shows that FindKeys
    // resets it even when there is no object to search.
    FindKeys(q.text.c_str(), q.tokens.data(), q.n, 2, keys, 1);
    EXPECT_EQ(keys[0].index, -1);
}

TEST_F(ProtocolText, IntegerKeysReadTheNumberTheirTextStartsWith) {
    // Numbers wrap modulo 2^32: 4294967297 is 2^32 + 1 and gives 1, and -1 gives 0xFFFFFFFF
    // without counting as beyond. Blanks may precede the sign, but the digits must follow it
    // directly, so "- 7" gives 0. Reading stops at the first other character, which makes 1e5 a 1.
    struct {
        const char* value;
        RTS_UI32 number;
        bool beyond;  // the digits passed 32 bits
    } cases[] = {
        {"0", 0, false},
        {"4294967295", 0xFFFFFFFFu, false},
        {"4294967296", 0, true},
        {"4294967297", 1, true},
        {"-1", 0xFFFFFFFFu, false},
        {"-4294967296", 0, true},
        {"\"  +7\"", 7, false},
        {"\"- 7\"", 0, false},
        {"\"+-7\"", 0, false},
        {"\"\"", 0, false},
        {"1e5", 1, false},
        {"12.9", 12, false},
        {"null", 0, false},
        {"\"12\",\"z\":34", 12, false},
        {"18446744073709551617", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The row with "z":34 adds a second member; the number must end with its own token at 12.
        Parsed p(std::string(R"({"k":)") + c.value + "}");
        ASSERT_GT(p.n, 2);
        EXPECT_EQ(TokenUnsigned(p.text.c_str(), p.tokens[2]), c.number);
        // Starting from the opposite of the expected flag means that both outcomes, true and
        // false, have to be written by the call.
        bool beyond = !c.beyond;
        EXPECT_EQ(TokenUnsigned(p.text.c_str(), p.tokens[2], &beyond), c.number);
        EXPECT_EQ(beyond, c.beyond);
    }
}

TEST_F(ProtocolText, EchoOfTheCommandMembers) {
    // A non-empty echo ends in a comma, so further members can follow directly. Blanks alone count
    // as no members, while blanks beside a member are kept. A value that is not an object, or
    // members that are not strict JSON, echo nothing.
    struct {
        const char* text;
        const char* echo;
    } cases[] = {
        {R"({"refresh":{"min":-1},"uuid":"1"})", R"("min":-1,)"},
        {R"({"refresh":{},"uuid":"1"})", ""},
        {"{\"refresh\":{ \t\r\n},\"uuid\":\"1\"}", ""},
        {R"({"refresh":{"min":1 },"uuid":"1"})", R"("min":1 ,)"},
        {R"({"refresh":{min:abc},"uuid":"1"})", ""},
        {R"({"refresh":7,"uuid":"1"})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Parsed p(c.text);
        ASSERT_GT(p.n, 2);
        char echo[256];
        EXPECT_STREQ(EchoMembers(echo, sizeof(echo), p.text.c_str(), p.tokens.data(), 2), c.echo);
    }
}

TEST_F(ProtocolText, TokenTextIsSafeInsideAJsonString) {
    // The second element has no quotes, so jsmn takes x"y\z up to the bracket as a primitive. With
    // the array itself that makes three tokens.
    Parsed p("[\"a\\\"b\x01\",x\"y\\z]");
    ASSERT_EQ(p.n, 3);
    char out[64];
    ASSERT_GT(WriteJsonStringText(out, sizeof(out), p.text.c_str(), &p.tokens[1]), 0);
    EXPECT_STREQ(out, "a\\\"b\\u0001");  // escapes kept as sent, control characters escaped
    ASSERT_GT(WriteJsonStringText(out, sizeof(out), p.text.c_str(), &p.tokens[2]), 0);
    EXPECT_STREQ(out, "x\\\"y\\\\z");  // a primitive's quote and backslash escaped
    // Putting the escaped text between quotes and checking it again proves that the bare primitive
    // can go into a reply as a string.
    std::string wrapped = std::string("\"") + out + "\"";
    EXPECT_EQ(IsStrictJson(wrapped.c_str(), static_cast<int>(wrapped.size())), 1);
    EXPECT_EQ(WriteJsonStringText(out, 4, p.text.c_str(), &p.tokens[1]), -1);
}

TEST_F(ProtocolText, TokenTextIsWellFormedUtf8) {
    struct {
        const char* raw;
        const char* written;
    } cases[] = {
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // kept as sent
        {"a\xFF", "a\\u00ff"},
        {"\xC3", "\\u00c3"},                              // cut sequence
        {"\xC0\xAF", "\\u00c0\\u00af"},                   // overlong
        {"\xED\xA0\x80", "\\u00ed\\u00a0\\u0080"},         // surrogate
        {"\xF4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"},  // above U+10FFFF
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        Parsed p(std::string("[\"") + c.raw + "\"]");
        ASSERT_EQ(p.n, 2);
        char out[64];
        ASSERT_GT(WriteJsonStringText(out, sizeof(out), p.text.c_str(), &p.tokens[1]), 0);
        EXPECT_STREQ(out, c.written);
        std::string quoted = std::string("\"") + c.raw + "\"";
        // Ties two functions to one rule: the strict check must accept exactly those rows whose
        // bytes are written unchanged.
        EXPECT_EQ(IsStrictJson(quoted.c_str(), static_cast<int>(quoted.size())), strcmp(c.raw, c.written) == 0);
    }
}

// The one decoder of JSON string texts: escapes resolved into UTF-8; a lone half of a surrogate
// pair and a NUL (raw or escaped) stand for no text.
TEST_F(ProtocolText, JsonStringsDecodeByOneRule) {
    struct {
        std::string in;
        const char* out;  // nullptr: refused
    } cases[] = {
        {"plain", "plain"},
        {"q\\\"\\\\\\/\\b\\f\\n\\r\\t", "q\"\\/\b\f\n\r\t"},
        {"\\u00e9\\u20AC\\ud83d\\ude00", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xC3\xA9", "\xC3\xA9"},  // raw UTF-8 as it stands
        {"\\ud83d", nullptr},
        {"\\ud83dx", nullptr},
        {"\\ud83d\\u0041", nullptr},
        {"\\ude00", nullptr},
        {"\\ude00\\ud83d", nullptr},
        {"\\u0000", nullptr},
        {std::string("a\0b", 3), nullptr},
        {"\\x", nullptr},
        {"\\u12", nullptr},
        {"\\", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        char out[64];
        int n = JsonDecodeString(c.in.data(), static_cast<int>(c.in.size()), out, sizeof(out));
        if (c.out == nullptr) {
            EXPECT_EQ(n, -1);
        } else {
            // The returned length leaves out the terminator.
            ASSERT_EQ(n, static_cast<int>(strlen(c.out)));
            EXPECT_STREQ(out, c.out);
        }
    }
    // The text and its terminator must fit.
    char small[4];
    EXPECT_EQ(JsonDecodeString("abc", 3, small, sizeof(small)), 3);
    EXPECT_EQ(JsonDecodeString("abcd", 4, small, sizeof(small)), -1);
    // Room is measured on the decoded text: these 12 characters become 4 bytes, and the terminator
    // makes 5.
    EXPECT_EQ(JsonDecodeString("\\u00e9\\u00e9", 12, small, sizeof(small)), -1);
}

}  // namespace
