// The UTF-8 check of text messages and close reasons, over the boundaries of RFC 3629.
#include <gtest/gtest.h>

#include <string>

#include "kWS.h"

namespace {

enum Verdict { VALID, INCOMPLETE, INVALID };

// The check over the bytes in one call: VALID (complete), INCOMPLETE (a character still open) or
// INVALID; *at is the number of bytes after which the check first failed (the text's length otherwise).
Verdict Check(const std::string& s, size_t* at = nullptr) {
    RTS_UI8 state = 0;
    for (size_t i = 0; i < s.size(); i++) {
        if (kWS_utf8_check(&state, reinterpret_cast<const unsigned char*>(s.data()) + i, 1) != 0) {
            if (at) *at = i + 1;
            return INVALID;
        }
    }
    if (at) *at = s.size();
    return state == 0 ? VALID : INCOMPLETE;
}

Verdict CheckWhole(const std::string& s) {
    RTS_UI8 state = 0;
    if (kWS_utf8_check(&state, reinterpret_cast<const unsigned char*>(s.data()), (RTS_UI32)s.size()) != 0)
        return INVALID;
    return state == 0 ? VALID : INCOMPLETE;
}

TEST(TransportUtf8, BoundariesOverlongFormsSurrogatesAndTruncation) {
    const struct {
        const char* what;
        std::string bytes;
        Verdict verdict;
        size_t failsAt;  // INVALID: the byte (1-based) at which the check fails
    } cases[] = {
        {"U+0000", std::string("\0", 1), VALID, 0},
        {"U+007F", "\x7f", VALID, 0},
        {"U+0080", "\xc2\x80", VALID, 0},
        {"U+07FF", "\xdf\xbf", VALID, 0},
        {"U+0800", "\xe0\xa0\x80", VALID, 0},
        {"U+D7FF", "\xed\x9f\xbf", VALID, 0},
        {"U+E000", "\xee\x80\x80", VALID, 0},
        {"U+FFFD", "\xef\xbf\xbd", VALID, 0},
        {"U+FFFF", "\xef\xbf\xbf", VALID, 0},
        {"U+10000", "\xf0\x90\x80\x80", VALID, 0},
        {"U+FFFFF", "\xf3\xbf\xbf\xbf", VALID, 0},
        {"U+100000", "\xf4\x80\x80\x80", VALID, 0},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", VALID, 0},
        {"text", "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5 Hello-\xc2\xb5@\xc3\x9f\xc3\xb6\xc3\xa4", VALID, 0},
        {"U+110000", "\xf4\x90\x80\x80", INVALID, 2},
        {"U+13FFFF", "\xf4\xbf\xbf\xbf", INVALID, 2},
        {"F5", "\xf5\x80\x80\x80", INVALID, 1},
        {"FF", "a\xff", INVALID, 2},
        {"FE", "\xfe", INVALID, 1},
        {"overlong U+0000 of 2", "\xc0\x80", INVALID, 1},
        {"overlong U+007F of 2", "\xc1\xbf", INVALID, 1},
        {"overlong U+0000 of 3", "\xe0\x80\x80", INVALID, 2},
        {"overlong U+07FF of 3", "\xe0\x9f\xbf", INVALID, 2},
        {"overlong U+0000 of 4", "\xf0\x80\x80\x80", INVALID, 2},
        {"overlong U+FFFF of 4", "\xf0\x8f\xbf\xbf", INVALID, 2},
        {"U+D800", "\xed\xa0\x80", INVALID, 2},
        {"U+DBFF", "\xed\xaf\xbf", INVALID, 2},
        {"U+DC00", "\xed\xb0\x80", INVALID, 2},
        {"U+DFFF", "\xed\xbf\xbf", INVALID, 2},
        {"surrogate pair", "\xed\xa0\x80\xed\xb0\x80", INVALID, 2},
        {"lone continuation 80", "\x80", INVALID, 1},
        {"lone continuation BF", "ab\xbf", INVALID, 3},
        {"2 of 3 then ASCII", "\xe2\x82" "a", INVALID, 3},
        {"3 of 4 then a new lead", "\xf0\x9f\x98\xf0", INVALID, 4},
        {"1 of 2", "\xc2", INCOMPLETE, 0},
        {"2 of 3", "\xe2\x82", INCOMPLETE, 0},
        {"1 of 3 after E0", "\xe0", INCOMPLETE, 0},
        {"3 of 4", "\xf0\x9f\x98", INCOMPLETE, 0},
        {"text then 1 of 4", "abc\xf4", INCOMPLETE, 0},
    };
    for (const auto& c : cases) {
        size_t at = 0;
        EXPECT_EQ(Check(c.bytes, &at), c.verdict) << c.what;
        if (c.verdict == INVALID) {
            EXPECT_EQ(at, c.failsAt) << c.what;
        }
        EXPECT_EQ(CheckWhole(c.bytes), c.verdict) << c.what;
        // split at every place into two calls: the same verdict
        for (size_t cut = 1; cut < c.bytes.size(); cut++) {
            RTS_UI8 state = 0;
            const unsigned char* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
            int r = kWS_utf8_check(&state, p, (RTS_UI32)cut);
            if (r == 0) r = kWS_utf8_check(&state, p + cut, (RTS_UI32)(c.bytes.size() - cut));
            Verdict v = r != 0 ? INVALID : state == 0 ? VALID : INCOMPLETE;
            EXPECT_EQ(v, c.verdict) << c.what << " cut at " << cut;
        }
    }
}

TEST(TransportUtf8, LongRunsOfASCIIAroundOtherCharacters) {
    // The check takes ASCII in blocks of words: a character at every offset of them is still looked at.
    for (size_t pos = 0; pos + 3 <= 80; pos++) {
        std::string ok(80, 'a'), bad(80, 'a');
        ok.replace(pos, 3, "\xe2\x82\xac");
        bad[pos] = '\x80';
        EXPECT_EQ(CheckWhole(ok), VALID) << pos;
        EXPECT_EQ(CheckWhole(bad), INVALID) << pos;
    }
    // a failed check stays failed
    RTS_UI8 state = 0;
    EXPECT_EQ(kWS_utf8_check(&state, reinterpret_cast<const unsigned char*>("\xff"), 1), -1);
    EXPECT_EQ(kWS_utf8_check(&state, reinterpret_cast<const unsigned char*>("abc"), 3), -1);
}

}  // namespace
