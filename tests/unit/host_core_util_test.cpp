// Text conversions, string helpers, stusprintf, UUIDs and socket helpers.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <clocale>
#include <fstream>
#include <thread>
#include <cstring>
#include <set>
#include <string>

#include "host_core_test_util.h"

namespace {

// Drives the text conversions, string helpers, number formatting, UUIDs and socket helpers mostly
// from tables of input, capacity, expected result and expected text. Output variables start with
// values that no case expects, so a function that leaves them unwritten is noticed. The
// conversions count differently: the two between local strings and UTF-8 include the terminator,
// the two for wide strings leave it out. Some tests change state of the whole process, such as the
// locale or the UUID failure switch, and put it back at their end.
TEST(CoreConv, StringToUtf8) {
    // A source length of -1 reads up to the terminator. Two Latin-1 characters become two bytes
    // each, so the count is 4 + 1 = 5. When the result does not fit, nothing partial remains: the
    // text is empty and the count 0.
    struct Case {
        const char* src;
        RTS_I16 srcLen, cap;
        RTS_RESULT result;
        RTS_I16 count;
        const char* out;
    } cases[] = {
        {"abc", -1, 10, ERR_OK, 4, "abc"},
        {"\xE4\xFF", -1, 10, ERR_OK, 5, "\xC3\xA4\xC3\xBF"},  // Latin-1
        {"abcdef", 3, 10, ERR_OK, 4, "abc"},
        {"", -1, 1, ERR_OK, 1, ""},
        {"abc", -1, 4, ERR_OK, 4, "abc"},
        {"abc", -1, 3, ERR_BUFFERSIZE, 0, ""},
        {"\xE4", -1, 2, ERR_BUFFERSIZE, 0, ""},
    };
    for (const Case& c : cases) {
        char buf[16];
        RTS_I16 count = 99;
        EXPECT_EQ(SysUtilConvStringToUTF83(c.src, c.srcLen, buf, c.cap, &count), c.result) << c.src;
        EXPECT_EQ(count, c.count) << c.src;
        EXPECT_STREQ(buf, c.out) << c.src;
    }
}

// A null destination asks for the size needed, terminator included. Cutting "abcdef" to capacity 4
// reports the 4 bytes stored, not the 7 of the whole text. The literal "a\xFF" "b" is split
// because the b would otherwise be read as part of the hex escape.
TEST(CoreConv, Utf8ToString) {
    struct Case {
        const char* src;
        bool dst;
        RTS_I16 cap;
        RTS_I16 count;
        const char* out;
    } cases[] = {
        {"abc", false, 0, 4, nullptr},
        {"\xC3\xA4x", false, 0, 3, nullptr},
        {"\xC3\xA4x", true, 10, 3, "\xE4x"},
        {"\xE2\x82\xAC", true, 10, 2, "?"},  // outside Latin-1
        {"a\xFF" "b", true, 10, 4, "a?b"},   // invalid byte
        {"abcdef", true, 4, 4, "abc"},
    };
    for (const Case& c : cases) {
        char buf[16] = "zzzzzzzzzzzzzzz";
        RTS_I16 count = 99;
        SysUtilConvUTF8ToString4(c.src, -1, c.dst ? buf : nullptr, c.cap, &count);
        EXPECT_EQ(count, c.count) << c.src;
        if (c.out) {
            EXPECT_STREQ(buf, c.out) << c.src;
        }
    }
}

// The count is the byte size of the whole text, even when it is cut: 11 characters give 22, and 22
// + 2 exceeds the 22 bytes of the buffer, which tells the caller of the cut. Malformed input gives
// an empty text and count 0, even after a valid start such as "a".
TEST(CoreConv, Utf8ToWString) {
    struct Case {
        const char* src;
        RTS_I16 cap;  // wide characters including the terminator
        RTS_I16 count;
        std::u16string out;
    } cases[] = {
        {"abc", 11, 6, u"abc"},
        {"0123456789", 11, 20, u"0123456789"},   // WSTRING(10): fits, count + 2 <= 22
        {"0123456789A", 11, 22, u"0123456789"},  // cut, count tells the whole text
        {"\xC3\xA4\xE2\x82\xAC", 11, 4, u"\u00E4\u20AC"},
        {"\xF0\x9F\x98\x80", 11, 4, u"\U0001F600"},  // surrogate pair
        {"ab\xF0\x9F\x98\x80", 4, 8, u"ab"},          // no half pair when cut
        {"", 11, 0, u""},
        {"a\xC3", 11, 0, u""},                 // truncated sequence
        {"\xED\xA0\x80", 11, 0, u""},          // encoded surrogate
        {"\xC0\xAF", 11, 0, u""},              // overlong
    };
    for (const Case& c : cases) {
        RTS_WCHAR buf[16];
        // The marker reveals a write past the capacity. The buffer must stay larger than the
        // largest capacity, 11, because buf[c.cap] is read below.
        std::fill(std::begin(buf), std::end(buf), 0x7777);
        RTS_I16 count = 99;
        SysUtilConvUTF8ToWString(c.src, -1, buf, c.cap, &count);
        EXPECT_EQ(count, c.count) << c.src;
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buf)), c.out) << c.src;
        EXPECT_EQ(buf[c.cap], 0x7777) << c.src;  // nothing beyond the capacity
    }
}

// The count is in bytes: U+00E4 takes 2 and U+20AC takes 3, together 5. A surrogate without its
// partner turns into U+FFFD instead of failing. The 0xD800 is built from a number because a string
// literal cannot spell it.
TEST(CoreConv, WStringToUtf8) {
    struct Case {
        std::u16string src;
        RTS_I16 cap;
        RTS_RESULT result;
        RTS_I16 count;
        const char* out;
    } cases[] = {
        {u"abc", 10, ERR_OK, 3, "abc"},
        {u"\u00E4\u20AC", 10, ERR_OK, 5, "\xC3\xA4\xE2\x82\xAC"},
        {u"\U0001F600", 10, ERR_OK, 4, "\xF0\x9F\x98\x80"},
        {std::u16string(1, (char16_t)0xD800), 10, ERR_OK, 3, "\xEF\xBF\xBD"},  // lone surrogate
        {u"abcd", 3, ERR_BUFFERSIZE, 0, ""},
    };
    for (const Case& c : cases) {
        char buf[16] = {0};
        RTS_I16 count = 99;
        const RTS_WCHAR* src = reinterpret_cast<const RTS_WCHAR*>(c.src.c_str());
        EXPECT_EQ(SysUtilConvWStringToUTF8(src, (RTS_I16)CMUtlwstrlen(src), buf, c.cap, &count), c.result);
        EXPECT_EQ(count, c.count);
        EXPECT_STREQ(buf, c.out);
    }
}

TEST(CoreStr, Helpers) {
    // Six bytes hold "hello" and its terminator exactly. One character more returns ERR_BUFFERSIZE
    // but leaves the part that fits, properly terminated.
    char buf[6];
    EXPECT_EQ(CMUtlSafeStrCpy(buf, sizeof buf, "hello"), ERR_OK);
    EXPECT_EQ(CMUtlSafeStrCpy(buf, sizeof buf, "hello!"), ERR_BUFFERSIZE);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(CMUtlSafeStrNCpy(buf, sizeof buf, "abcdefgh", 3), ERR_OK);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(CMUtlSafeStrNCpy(buf, sizeof buf, "abcdefgh", 7), ERR_BUFFERSIZE);
    EXPECT_STREQ(buf, "abcde");
    CMUtlSafeStrCpy(buf, sizeof buf, "ab");
    EXPECT_EQ(CMUtlSafeStrCat(buf, sizeof buf, "cd"), ERR_OK);
    // "abcdef" would need 7 bytes, so one character of "ef" is still appended before the error.
    EXPECT_EQ(CMUtlSafeStrCat(buf, sizeof buf, "ef"), ERR_BUFFERSIZE);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(CMUtlSafeStrCpy(nullptr, 4, "x"), ERR_PARAMETER);
    EXPECT_EQ(CMUtlStrICmp("Upgrade", "uPGRADE"), 0);
    EXPECT_NE(CMUtlStrICmp("Upgrade", "Upgrades"), 0);
    // Compares 11 characters, which is just "GET /Korvel"; the rest of the first string does not
    // matter.
    EXPECT_EQ(CMUtlStrNICmp("GET /KorvelWS", "get /korvel", 11), 0);
    const char* hay = "Host: x\r\nUpgrade: WebSocket\r\n";
    EXPECT_EQ(CMUtlStrIStr(hay, "upgrade:"), hay + 9);
    EXPECT_EQ(CMUtlStrIStr(hay, "origin"), nullptr);
    const RTS_WCHAR w1[] = {'a', 'b', 'c', 0}, w2[] = {'a', 'b', 'd', 0};
    RTS_WCHAR wb[3];
    EXPECT_EQ(CMUtlwstrlen(w1), 3u);
    EXPECT_EQ(CMUtlwstrcpy(wb, 3, w1), ERR_BUFFERSIZE);
    // The failed copy left "ab" in wb, so the first difference is its terminator against 'c', and
    // the result is that difference.
    EXPECT_EQ(CMUtlwstrcmp(wb, w1), 0 - 'c');
    EXPECT_EQ(CMUtlwstrncmp(w1, w2, 2), 0);
    EXPECT_LT(CMUtlwstrcmp(w1, w2), 0);
}

// Builds a locale "comma" whose decimal point is ',' and selects it for LC_NUMERIC.
bool SelectCommaLocale(const std::string& dir) {
    std::ofstream(dir + "/comma.src") << "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"<U002E>\"\n"
                                         "grouping 3;3\nEND LC_NUMERIC\n";
    std::string cmd = "localedef -c -i '" + dir + "/comma.src' '" + dir + "/comma' >/dev/null 2>&1";
    // Catches only a shell that could not be started. Whether localedef produced a usable locale
    // shows in setlocale and the test print below.
    if (std::system(cmd.c_str()) < 0) return false;
    // Must precede setlocale, which looks for the compiled locale in this folder.
    setenv("LOCPATH", dir.c_str(), 1);
    if (!std::setlocale(LC_NUMERIC, "comma")) return false;
    char probe[8];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    return std::string(probe) == "1,5";
}

TEST(CoreStr, StusprintfIsLocaleFree) {
    // Used for its temporary folder, which takes the locale files and is deleted with them at the
    // end.
    coretest::TempSettings tmp("");
    ASSERT_TRUE(SelectCommaLocale(tmp.dir())) << "no locale with a decimal comma";
    // Accepted formats hold one %g conversion with a precision and may have plain text around it.
    // With size 5, 1.234568e+08 is cut to "1.23" plus the terminator and reported as
    // ERR_BUFFERSIZE.
    struct Case {
        const char* fmt;
        RTS_UI32 cls;
        double value;
        RTS_UI32 size;
        RTS_UI16 result;
        const char* out;
    } cases[] = {
        {"%.7g", TYPE3_REAL, 1.5, 40, 0, "1.5"},
        {"%.7g}}", TYPE3_REAL, 0.1, 40, 0, "0.1}}"},
        {"%.16g}}", TYPE3_LREAL, 2.25, 40, 0, "2.25}}"},
        {"[%.7g, ", TYPE3_REAL, -3.5, 40, 0, "[-3.5, "},
        {"%.7g", TYPE3_LREAL, 123456789.0, 5, ERR_BUFFERSIZE, "1.23"},
        {"%d", TYPE3_REAL, 1, 40, ERR_PARAMETER, ""},
        {"%.7g %g", TYPE3_REAL, 1, 40, ERR_PARAMETER, ""},
        {"%s", TYPE3_LREAL, 1, 40, ERR_PARAMETER, ""},
        {"%.7g", TYPE3_INT, 1, 40, ERR_PARAMETER, nullptr},
    };
    for (const Case& c : cases) {
        float f = (float)c.value;
        double d = c.value;
        char out[40] = {0};
        // The class decides how the value pointer is read, so TYPE3_REAL must be given the float
        // and TYPE3_LREAL the double.
        stusprintf_struct p{c.fmt, c.cls == TYPE3_REAL ? (void*)&f : (void*)&d, c.cls, out, c.size, 0};
        stusprintf(&p);
        EXPECT_EQ(p.stusprintf, c.result) << c.fmt;
        if (c.out) {
            EXPECT_STREQ(out, c.out) << c.fmt;
        }
    }
    // the same on another thread
    std::string threadOut;
    std::thread([&] {
        double d = 0.5;
        char out[16];
        stusprintf_struct p{"%.16g", &d, TYPE3_LREAL, out, sizeof out, 0};
        stusprintf(&p);
        threadOut = out;
    }).join();
    EXPECT_EQ(threadOut, "0.5");
    // The locale belongs to the process; left at "comma", it would change the number output of
    // later tests.
    std::setlocale(LC_NUMERIC, "C");
    unsetenv("LOCPATH");
}

// Compares the first 16 characters alone, so those must already differ among the 50 identifiers.
TEST(CoreUtil, UuidFirst16Differ) {
    std::set<std::string> prefixes;
    for (int i = 0; i < 50; ++i) {
        char buf[40];
        RTS_UI32 size = sizeof buf;
        ASSERT_EQ(SysUtilCreateUUID(buf, &size), ERR_OK);
        ASSERT_GE(std::strlen(buf), 16u);
        prefixes.insert(std::string(buf, 16));
    }
    EXPECT_EQ(prefixes.size(), 50u);
    // The switch stays on until it is turned off again below; otherwise later identifier requests
    // would fail too.
    host::UtilFailUUID(true);
    char buf[40];
    RTS_UI32 size = sizeof buf;
    EXPECT_NE(SysUtilCreateUUID(buf, &size), ERR_OK);
    host::UtilFailUUID(false);
}

// Accepts exactly four decimal parts up to 255 with nothing after them, so a trailing space or the
// four-digit "0001" is refused.
TEST(CoreSock, Helpers) {
    struct Case {
        const char* text;
        bool ok;
        RTS_UI32 hostOrder;
    } cases[] = {
        {"127.0.0.1", true, 0x7F000001},  {"255.255.255.255", true, 0xFFFFFFFF}, {"10.1.2.3", true, 0x0A010203},
        {"256.1.1.1", false, 0},          {"1.2.3", false, 0},                   {"1.2.3.4.5", false, 0},
        {"1.2.3.4 ", false, 0},           {"a.b.c.d", false, 0},                 {"", false, 0},
        {"0001.2.3.4", false, 0},
    };
    for (const Case& c : cases) {
        RTS_UI32 a = 0;
        EXPECT_EQ(SysSockInetAddr(c.text, &a) == ERR_OK, c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(ntohl(a), c.hostOrder) << c.text;
        char back[16];
        EXPECT_EQ(SysSockInetNtoa(&a, back, sizeof back), ERR_OK);
        EXPECT_STREQ(back, c.text);
        // A capacity equal to the text length leaves no room for the terminator and must fail.
        EXPECT_NE(SysSockInetNtoa(&a, back, (RTS_I32)std::strlen(c.text)), ERR_OK);
    }
    EXPECT_EQ(SysSockHtons(0x1234), htons(0x1234));
    EXPECT_EQ(SysSockNtohs(SysSockHtons(8081)), 8081);
    SOCKET_FD_SET set;
    set.fd_count = 5;
    EXPECT_EQ(SysSockFdZero(&set), ERR_OK);
    EXPECT_EQ(set.fd_count, 0u);
}

// The settings replace the real host name and address list. An empty list is still a success with
// count 0, while the two Fail keys turn the calls into ERR_FAILED.
TEST(CoreSock, ConfiguredHostNameAndAddresses) {
    struct Case {
        const char* ini;
        RTS_RESULT nameResult;
        RTS_RESULT byNameResult;
        RTS_UI32 count;
    } cases[] = {
        {"[SysSock]\nHostName=plc1\nHostAddresses=192.168.1.5, 10.0.0.2\n", ERR_OK, ERR_OK, 2},
        {"[SysSock]\nHostName=plc1\nHostAddresses=\n", ERR_OK, ERR_OK, 0},
        {"[SysSock]\nHostName=plc1\nFailGetHostName=1\nFailGetHostByName=1\n", ERR_FAILED, ERR_FAILED, 0},
    };
    for (const Case& c : cases) {
        coretest::TempSettings s(c.ini);
        char name[128] = {0};
        EXPECT_EQ(SysSockGetHostName(name, sizeof name), c.nameResult);
        if (c.nameResult == ERR_OK) {
            EXPECT_STREQ(name, "plc1");
        }
        SOCK_HOSTENT he;
        // The filling makes a count that was not written differ from the expected 0 or 2.
        std::memset(&he, 0xAA, sizeof he);
        EXPECT_EQ(SysSockGetHostByName("plc1", &he), c.byNameResult);
        if (c.byNameResult != ERR_OK) continue;
        EXPECT_EQ(he.count, c.count);
        if (c.count == 2) {
            EXPECT_EQ(ntohl(he.addr[0]), 0xC0A80105u);
            EXPECT_EQ(ntohl(he.addr[1]), 0x0A000002u);
        }
    }
}

}  // namespace
