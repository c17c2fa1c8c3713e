// Tokenizer: texts, the tokens they give and the error codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsmn.h"

namespace {

// Feeds texts to the tokenizer and compares the flat token list it fills, or its negative error
// code. Parse sets up a new parser per text and passes the size of the caller's vector as the
// token limit, so a test picks the limit by sizing that vector. Offsets count bytes from the start
// of the text, with the end one past the last byte. Besides the table there are tests for the
// token limit, for the largest offset and for key comparison with jsoneq.
struct Tok {
    uint32_t type;
    int start;
    int end;
    int size;
};

struct Case {
    const char* name;
    std::string text;
    // The number of tokens, or a negative JSMN_ERROR code.
    int result;
    std::vector<Tok> tokens;  // checked when result >= 0 and the list is not empty
};

const uint32_t P = JSMN_PRIMITIVE, O = JSMN_OBJECT, A = JSMN_ARRAY, S = JSMN_STRING;

// In {"get":1} the object spans 0 to 9 with its braces, the string 2 to 5 without its quotes, and
// the 1 spans 7 to 8. Size counts direct children: keys for an object, elements for an array, 1
// for a key with a value. Unquoted keys, doubled commas and several top values are accepted. In
// the row with the NUL, the brace behind it would give JSMN_ERROR_PART if it were read.
std::vector<Case> Cases() {
    return {
        {"simple", R"({"get":1})", 3, {{O, 0, 9, 1}, {S, 2, 5, 1}, {P, 7, 8, 0}}},
        {"nested", R"({"get":{"paths":[1,2]},"uuid":3})", 9,
         {{O, 0, 32, 2}, {S, 2, 5, 1}, {O, 7, 22, 1}, {S, 9, 14, 1}, {A, 16, 21, 2}, {P, 17, 18, 0},
          {P, 19, 20, 0}, {S, 24, 28, 1}, {P, 30, 31, 0}}},
        {"blanks", " {\t\"a\" :\r\n\"b\" } ", 3, {{O, 1, 15, 1}, {S, 4, 5, 1}, {S, 11, 12, 0}}},
        {"escapes kept raw", R"({"a":"x\"y\\\/\b\f\r\n\t\u00e9"})", 3, {{O, 0, 32, 1}, {S, 2, 3, 1}, {S, 6, 30, 0}}},
        {"unicode upper hex", R"(["\uABCD"])", 2, {{A, 0, 10, 1}, {S, 2, 8, 0}}},
        {"unquoted key", "{get:1}", 3, {{O, 0, 7, 1}, {P, 1, 4, 1}, {P, 5, 6, 0}}},
        {"several top values", "1 2 \"x\"", 3, {{P, 0, 1, 0}, {P, 2, 3, 0}, {S, 5, 6, 0}}},
        {"doubled commas", "[1,,2,]", 3, {{A, 0, 7, 2}, {P, 1, 2, 0}, {P, 4, 5, 0}}},
        {"control and high bytes in string", "\"a\x01\xC3\xA9\"", 1, {{S, 1, 5, 0}}},
        {"nul ends text", std::string("{\"a\":1}\0{", 9), 3, {{O, 0, 7, 1}, {S, 2, 3, 1}, {P, 5, 6, 0}}},
        {"empty", "", 0, {}},
        {"empty object", "{}", 1, {{O, 0, 2, 0}}},
        {"open object", R"({"get":1)", JSMN_ERROR_PART, {}},
        {"open string", R"({"get)", JSMN_ERROR_PART, {}},
        {"backslash at end", "\"ab\\", JSMN_ERROR_PART, {}},
        {"object closed by bracket", R"({"get":1])", JSMN_ERROR_INVAL, {}},
        {"array closed by brace", "[1}", JSMN_ERROR_INVAL, {}},
        {"lone closing brace", "}", JSMN_ERROR_INVAL, {}},
        {"bad escape", R"({"a":"\x"})", JSMN_ERROR_INVAL, {}},
        {"short unicode escape", R"({"a":"\u12F"})", JSMN_ERROR_INVAL, {}},
        {"non-hex in unicode escape", R"({"a":"\u12G4"})", JSMN_ERROR_INVAL, {}},
        {"control char outside string", "{\"a\":1\x01}", JSMN_ERROR_INVAL, {}},
        {"byte order mark", "\xEF\xBB\xBF{}", JSMN_ERROR_INVAL, {}},
        {"high byte in primitive", "[ab\xC3\xA9]", JSMN_ERROR_INVAL, {}},
    };
}

int Parse(const std::string& text, std::vector<JsonToken>& tokens) {
    JsmnParser p;
    jsmn_init(&p);
    return jsmn_parse(&p, text.data(), static_cast<uint32_t>(text.size()), tokens.data(),
                      static_cast<uint32_t>(tokens.size()));
}

TEST(Jsmn, TableOfTexts) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        std::vector<JsonToken> tokens(1280);
        int n = Parse(c.text, tokens);
        // Fatal, because after a wrong count the tokens below would mean nothing.
        ASSERT_EQ(n, c.result);
        for (size_t i = 0; i < c.tokens.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(tokens[i].type, c.tokens[i].type);
            EXPECT_EQ(tokens[i].start, c.tokens[i].start);
            EXPECT_EQ(tokens[i].end, c.tokens[i].end);
            EXPECT_EQ(tokens[i].size, c.tokens[i].size);
        }
    }
}

// Gives values + 1 tokens, the array itself being one: ArrayOf(3) is [1,1,1] with 4 tokens.
std::string ArrayOf(int values) {
    std::string s = "[";
    for (int i = 0; i < values; i++) s += (i ? ",1" : "1");
    return s + "]";
}

TEST(Jsmn, TokenLimit) {
    std::vector<JsonToken> tokens(1280);
    // 1279 values and the array fill the 1280 tokens exactly; one value more must fail.
    EXPECT_EQ(Parse(ArrayOf(1279), tokens), 1280);
    EXPECT_EQ(Parse(ArrayOf(1280), tokens), JSMN_ERROR_NOMEM);
    std::vector<JsonToken> two(2);
    // Needs 3 tokens, the array and two strings, where there is room for 2.
    EXPECT_EQ(Parse("[\"a\",\"b\"]", two), JSMN_ERROR_NOMEM);
}

TEST(Jsmn, OffsetsUpTo32767) {
    // A string whose closing quote sits at 32,766 and an array ending at 32,767.
    std::string text = "[\"" + std::string(32763, 'a') + "\"]";
    ASSERT_EQ(text.size(), 32767u);
    std::vector<JsonToken> tokens(1280);
    ASSERT_EQ(Parse(text, tokens), 2);
    EXPECT_EQ(tokens[0].end, 32767);
    EXPECT_EQ(tokens[1].start, 2);
    // The letters start at 2, behind the bracket and the quote, and 2 + 32763 = 32765.
    EXPECT_EQ(tokens[1].end, 32765);
    // One byte more: the array's end no longer reads back as an offset.
    text.insert(2, "a");
    // The parse still reports 2 tokens, so the return value does not show that an offset has
    // overflowed: 32768 no longer fits into a signed 16-bit number. The length of the text has to
    // be limited before the parse.
    ASSERT_EQ(Parse(text, tokens), 2);
    EXPECT_LT(tokens[0].end, 0);
}

TEST(Jsmn, JsonEq) {
    const char* text = R"({"get":1,"Get":2,"gets":3,get:4})";
    std::vector<JsonToken> tokens(1280);
    // One object and four pairs give 9 tokens, with the keys at the odd indexes 1, 3, 5 and 7.
    ASSERT_EQ(Parse(text, tokens), 9);
    EXPECT_EQ(jsoneq(text, &tokens[1], "get"), 0);
    // The comparison respects letter case, and the next line shows that a key which merely begins
    // with the name does not match.
    EXPECT_EQ(jsoneq(text, &tokens[3], "get"), -1);
    EXPECT_EQ(jsoneq(text, &tokens[5], "get"), -1);
    EXPECT_EQ(jsoneq(text, &tokens[7], "get"), -1);  // primitive spelling the key
    EXPECT_EQ(jsoneq(text, &tokens[2], "1"), -1);
}

}  // namespace
