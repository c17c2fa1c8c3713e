// Text conversions and string helpers at the exact edges of their buffers. Sources are heap
// copies of exactly the given length without terminator (the sanitizer sees any read past
// them); destinations are followed by guard units that must stay untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_core_test_util.h"

namespace {

// Neither guard value is zero or occurs in an expected text, so a stray terminator or character
// written past the end shows up.
const char kGuard = '#';
const RTS_WCHAR kWGuard = 0x7777;

// A source of exactly these bytes (no terminator).
std::vector<char> Src(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }

std::vector<RTS_WCHAR> WSrc(const std::u16string& s) { return std::vector<RTS_WCHAR>(s.begin(), s.end()); }

// The source's address; an empty one points at a non-terminator that must not be read.
const char* At(const std::vector<char>& v) {
    // data() of an empty vector may be null, which would test null handling instead of a length of
    // zero. With 'z' behind the pointer, a callee that reads despite the zero length would put a
    // visible character into the result.
    static const char z = 'z';
    return v.empty() ? &z : v.data();
}
const RTS_WCHAR* At(const std::vector<RTS_WCHAR>& v) {
    static const RTS_WCHAR z = 'z';
    return v.empty() ? &z : v.data();
}

// cap units for the callee, then four guard units.
template <typename T>
std::vector<T> Dst(size_t cap, T guard) {
    // The usable part is filled with the guard too, so a destination nobody wrote to can be
    // recognised by its first unit.
    return std::vector<T>(cap + 4, guard);
}

// Checks from the given index to the end. Callers pass the capacity, so exactly the four trailing
// units are compared.
template <typename T>
bool GuardsIntact(const std::vector<T>& d, size_t from, T guard) {
    for (size_t i = from; i < d.size(); ++i)
        if (d[i] != guard) return false;
    return true;
}

// The count includes the terminator, and a text that does not fit is refused whole, with count 0
// and an empty string. "\xE4" grows to two UTF-8 bytes, so it needs 3 with the terminator:
// capacity 3 succeeds and capacity 2 leaves nothing but the terminator.
TEST(CoreBounds, StringToUtf8) {
    struct Case {
        std::string src;
        RTS_I16 cap;
        RTS_RESULT result;
        RTS_I16 count;
        const char* out;  // nullptr: nothing written at all
    } cases[] = {
        {"abc", 4, ERR_OK, 4, "abc"},
        {"abc", 3, ERR_BUFFERSIZE, 0, ""},
        {"\xE4", 3, ERR_OK, 3, "\xC3\xA4"},
        {"\xE4", 2, ERR_BUFFERSIZE, 0, ""},
        {"a\xE4", 3, ERR_BUFFERSIZE, 0, ""},
        {"", 1, ERR_OK, 1, ""},
        {"ab", 1, ERR_BUFFERSIZE, 0, ""},
        {"ab", 0, ERR_BUFFERSIZE, 0, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<char> src = Src(c.src);
        std::vector<char> dst = Dst<char>((size_t)c.cap, kGuard);
        // No case expects 99, so a callee that forgets to set the count is caught.
        RTS_I16 count = 99;
        EXPECT_EQ(SysUtilConvStringToUTF83(At(src), (RTS_I16)src.size(), dst.data(), c.cap, &count), c.result)
            << c.src << " cap " << c.cap;
        EXPECT_EQ(count, c.count) << c.src << " cap " << c.cap;
        if (c.out) {
            // The length is searched only within the capacity; without a terminator a plain strlen
            // would run on through the guards and beyond.
            EXPECT_EQ(std::string(dst.data(), strnlen(dst.data(), (size_t)c.cap)), c.out) << c.src;
        } else {
            // Only the case with capacity 0 gets here, where dst[0] is already the first guard
            // unit.
            EXPECT_EQ(dst[0], kGuard) << c.src;
        }
        EXPECT_TRUE(GuardsIntact(dst, (size_t)c.cap, kGuard)) << c.src << " cap " << c.cap;
    }
}

TEST(CoreBounds, Utf8ToString) {
    struct Case {
        std::string src;
        RTS_I16 cap;  // -1: no destination (size query)
        RTS_I16 count;
        const char* out;
    } cases[] = {
        {"abc", 4, 4, "abc"},
        {"abc", 3, 3, "ab"},
        {"abc", 1, 1, ""},
        {"abc", -1, 4, nullptr},
        {"\xC3\xA4", 2, 2, "\xE4"},
        {"\xC3\xA4", -1, 2, nullptr},
        {"x\xC3", 3, 3, "x?"},       // sequence cut by the source length
        {"\xE2\x82", 4, 3, "??"},    // the same, three-byte form
        {"\xF0\x9F\x98", -1, 4, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<char> src = Src(c.src);
        size_t cap = c.cap < 0 ? 0 : (size_t)c.cap;
        std::vector<char> dst = Dst<char>(cap, kGuard);
        RTS_I16 count = 99;
        SysUtilConvUTF8ToString4(At(src), (RTS_I16)src.size(), c.cap < 0 ? nullptr : dst.data(), c.cap < 0 ? 0 : c.cap,
                                 &count);
        EXPECT_EQ(count, c.count) << c.src << " cap " << c.cap;
        if (c.out) {
            EXPECT_STREQ(dst.data(), c.out) << c.src;
        }
        // In a size query cap is 0, so this covers the whole vector.
        EXPECT_TRUE(GuardsIntact(dst, cap, kGuard)) << c.src << " cap " << c.cap;
    }
}

// The count is in bytes without the terminator and describes the whole text even when the output
// is truncated: "abc" reports 3 * 2 = 6 for each of the capacities 4, 3 and 1. The four-byte
// sequence becomes a surrogate pair, so it needs three units with the terminator; with two,
// neither half is written.
TEST(CoreBounds, Utf8ToWString) {
    struct Case {
        std::string src;
        RTS_I16 cap;  // wide characters including the terminator
        RTS_I16 count;
        std::u16string out;
    } cases[] = {
        {"abc", 4, 6, u"abc"},
        {"abc", 3, 6, u"ab"},
        {"abc", 1, 6, u""},
        {"\xF0\x9F\x98\x80", 3, 4, u"\U0001F600"},
        {"\xF0\x9F\x98\x80", 2, 4, u""},  // no half pair
        {"a\xF0\x9F\x98\x80", 3, 6, u"a"},
        {"\xF0\x9F\x98", 4, 0, u""},       // sequence cut by the source length
        {"\xC3\xA4", 2, 2, u"\u00E4"},
    };
    for (const Case& c : cases) {
        std::vector<char> src = Src(c.src);
        std::vector<RTS_WCHAR> dst = Dst<RTS_WCHAR>((size_t)c.cap, kWGuard);
        RTS_I16 count = 99;
        SysUtilConvUTF8ToWString(At(src), (RTS_I16)src.size(), dst.data(), c.cap, &count);
        EXPECT_EQ(count, c.count) << c.src << " cap " << c.cap;
        size_t n = 0;
        while (n < (size_t)c.cap && dst[n]) ++n;
        // Must hold before the string below is built from n, and ends the test otherwise.
        ASSERT_LT(n, (size_t)c.cap) << c.src << ": not terminated inside the capacity";
        EXPECT_EQ(std::u16string(dst.begin(), dst.begin() + (long)n), c.out) << c.src << " cap " << c.cap;
        EXPECT_TRUE(GuardsIntact(dst, (size_t)c.cap, kWGuard)) << c.src << " cap " << c.cap;
    }
}

// The count leaves the terminator out, and a missing terminator is no error: "abc" succeeds with
// capacity 3 and fills it completely. Only a text that itself does not fit is refused, with count
// 0 and an empty string. A lone surrogate becomes U+FFFD, three bytes in UTF-8.
TEST(CoreBounds, WStringToUtf8) {
    struct Case {
        std::u16string src;
        RTS_I16 cap;
        RTS_RESULT result;
        RTS_I16 count;
        std::string out;
        // False means that no terminator is looked for; the guards still show that none was
        // written past the capacity.
        bool terminated;
    } cases[] = {
        {u"abc", 4, ERR_OK, 3, "abc", true},
        {u"abc", 3, ERR_OK, 3, "abc", false},  // fits without terminator
        {u"abc", 2, ERR_BUFFERSIZE, 0, "", true},
        {u"\u00E4", 2, ERR_OK, 2, "\xC3\xA4", false},
        {u"\u00E4", 1, ERR_BUFFERSIZE, 0, "", true},
        {std::u16string(1, (char16_t)0xD83D), 3, ERR_OK, 3, "\xEF\xBF\xBD", false},  // pair cut by the length
        {u"", 0, ERR_OK, 0, "", false},
    };
    for (const Case& c : cases) {
        std::vector<RTS_WCHAR> src = WSrc(c.src);
        std::vector<char> dst = Dst<char>((size_t)c.cap, kGuard);
        RTS_I16 count = 99;
        EXPECT_EQ(SysUtilConvWStringToUTF8(At(src), (RTS_I16)src.size(), dst.data(), c.cap, &count), c.result)
            << c.out << " cap " << c.cap;
        EXPECT_EQ(count, c.count) << c.out << " cap " << c.cap;
        // Built with the expected count, not the returned one, so a wrong result cannot make the
        // test itself read outside the buffer.
        EXPECT_EQ(std::string(dst.data(), (size_t)c.count), c.out) << " cap " << c.cap;
        if (c.terminated) {
            EXPECT_EQ(dst[(size_t)c.count], '\0') << c.out << " cap " << c.cap;
        }
        EXPECT_TRUE(GuardsIntact(dst, (size_t)c.cap, kGuard)) << c.out << " cap " << c.cap;
    }
}

// Here a short destination yields ERR_BUFFERSIZE and still receives the part that fits,
// terminated: "ab" plus "cdef" in 6 bytes gives "abcde". An ncpy limit below the source length is
// no error, so "abc" with limit 2 gives "ab" and ERR_OK.
TEST(CoreBounds, CopyAndAppend) {
    struct Case {
        const char* op;  // "cpy", "ncpy", "cat"
        std::string dst;  // initial contents of a cat destination
        std::string src;
        RTS_UI32 n;      // ncpy limit, also the exact source length
        RTS_UI32 size;
        RTS_RESULT result;
        const char* out;
    } cases[] = {
        {"cpy", "", "abc", 0, 4, ERR_OK, "abc"},
        {"cpy", "", "abcd", 0, 4, ERR_BUFFERSIZE, "abc"},
        {"cpy", "", "abc", 0, 1, ERR_BUFFERSIZE, ""},
        {"ncpy", "", "abcde", 5, 4, ERR_BUFFERSIZE, "abc"},
        {"ncpy", "", "abcde", 5, 6, ERR_OK, "abcde"},
        {"ncpy", "", "abc", 3, 4, ERR_OK, "abc"},
        {"ncpy", "", "abc", 2, 4, ERR_OK, "ab"},
        {"ncpy", "", "abc", 0, 4, ERR_OK, ""},
        {"cat", "ab", "cde", 0, 6, ERR_OK, "abcde"},
        {"cat", "ab", "cdef", 0, 6, ERR_BUFFERSIZE, "abcde"},
        {"cat", "abcde", "f", 0, 6, ERR_BUFFERSIZE, "abcde"},
    };
    for (const Case& c : cases) {
        std::vector<char> dst = Dst<char>(c.size, kGuard);
        // For the copies the initial text is empty, so this writes just a terminator into dst[0].
        // It relies on each size being at least the initial text plus one.
        std::memcpy(dst.data(), c.dst.c_str(), c.dst.size() + 1);
        RTS_RESULT r;
        if (std::strcmp(c.op, "ncpy") == 0) {
            // Where n equals the source length, looking for a terminator after the n-th byte would
            // leave the heap block.
            std::vector<char> src = Src(c.src);  // not terminated
            r = CMUtlSafeStrNCpy(dst.data(), c.size, At(src), c.n);
        } else if (std::strcmp(c.op, "cpy") == 0) {
            r = CMUtlSafeStrCpy(dst.data(), c.size, c.src.c_str());
        } else {
            r = CMUtlSafeStrCat(dst.data(), c.size, c.src.c_str());
        }
        EXPECT_EQ(r, c.result) << c.op << " " << c.src << " size " << c.size;
        EXPECT_STREQ(dst.data(), c.out) << c.op << " " << c.src << " size " << c.size;
        EXPECT_TRUE(GuardsIntact(dst, c.size, kGuard)) << c.op << " " << c.src << " size " << c.size;
    }
    // a destination without terminator inside its size is refused untouched
    std::vector<char> full = {'a', 'b', 'c', kGuard};
    // Size 3 covers 'a', 'b' and 'c' only, so the search for the end has to stop there and must
    // not reach the guard behind it.
    EXPECT_NE(CMUtlSafeStrCat(full.data(), 3, "d"), ERR_OK);
    EXPECT_EQ(std::string(full.begin(), full.end()), std::string("abc") + kGuard);
}

TEST(CoreBounds, WideCopy) {
    struct Case {
        std::u16string src;
        RTS_UI32 size;
        RTS_RESULT result;
        std::u16string out;
    } cases[] = {
        {u"ab", 3, ERR_OK, u"ab"},
        {u"abc", 3, ERR_BUFFERSIZE, u"ab"},
        {u"abc", 1, ERR_BUFFERSIZE, u""},
    };
    for (const Case& c : cases) {
        std::vector<RTS_WCHAR> dst = Dst<RTS_WCHAR>(c.size, kWGuard);
        EXPECT_EQ(CMUtlwstrcpy(dst.data(), c.size, reinterpret_cast<const RTS_WCHAR*>(c.src.c_str())), c.result);
        // The measured length shows that the terminator sits directly after the expected text,
        // also after a truncation to size 1.
        EXPECT_EQ(CMUtlwstrlen(dst.data()), (RTS_UI32)c.out.size());
        EXPECT_EQ(std::u16string(dst.begin(), dst.begin() + (long)c.out.size()), c.out);
        EXPECT_TRUE(GuardsIntact(dst, c.size, kWGuard)) << c.size;
    }
}

// Comparisons read no further than n, also when neither text ends inside it.
TEST(CoreBounds, CompareWithinN) {
    struct Case {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"ABC", "abc", true},
        {"ABD", "abc", false},
        {"a", "a", true},
        {"[{", "[{", true},
    };
    for (const Case& c : cases) {
        // Both copies end exactly at n, so reading one character more in search of a terminator
        // leaves the heap block.
        std::vector<char> a = Src(c.a), b = Src(c.b);
        EXPECT_EQ(CMUtlStrNICmp(a.data(), b.data(), (RTS_UI32)a.size()) == 0, c.equal) << c.a << " " << c.b;
        std::u16string wa(c.a.begin(), c.a.end()), wb(c.b.begin(), c.b.end());
        std::vector<RTS_WCHAR> xa = WSrc(wa), xb = WSrc(wb);
        // The wide comparison respects case while the narrow one ignores it: "ABC" and "abc" are
        // equal above and different here.
        bool wideEqual = c.a == c.b;
        EXPECT_EQ(CMUtlwstrncmp(xa.data(), xb.data(), (RTS_UI32)xa.size()) == 0, wideEqual) << c.a << " " << c.b;
    }
    // The search ignores case, so "BC" is found in "abc" at 1. An empty needle matches at 0, and a
    // needle longer than the text must fail without reading past its terminator.
    struct Find {
        const char* hay;
        const char* needle;
        long at;  // -1: not found
    } finds[] = {
        {"abc", "abcd", -1}, {"abc", "BC", 1}, {"abc", "c", 2}, {"abc", "", 0}, {"", "a", -1}, {"ab\r\n", "\r\n", 2},
    };
    for (const Find& f : finds) {
        std::vector<char> hay(f.hay, f.hay + std::strlen(f.hay) + 1);  // exactly the text and its terminator
        const char* p = CMUtlStrIStr(hay.data(), f.needle);
        EXPECT_EQ(p ? p - hay.data() : -1, f.at) << f.hay << " / " << f.needle;
    }
}

// The output "-1.25}}" has 7 characters and needs 8 bytes. With 7 bytes it is cut to "-1.25}" plus
// terminator and reported as ERR_BUFFERSIZE; with 1 byte only the terminator remains.
TEST(CoreBounds, StusprintfOutput) {
    struct Case {
        RTS_UI32 size;
        RTS_UI16 result;
        const char* out;
    } cases[] = {
        {8, ERR_OK, "-1.25}}"},
        {7, ERR_BUFFERSIZE, "-1.25}"},
        {1, ERR_BUFFERSIZE, ""},
    };
    for (const Case& c : cases) {
        std::vector<char> out = Dst<char>(c.size, kGuard);
        double v = -1.25;
        // The value goes in by address together with its type, and the result comes back in the
        // struct's own stusprintf field.
        stusprintf_struct p{"%.16g}}", &v, TYPE3_LREAL, out.data(), c.size, 0};
        stusprintf(&p);
        EXPECT_EQ(p.stusprintf, c.result) << c.size;
        EXPECT_STREQ(out.data(), c.out) << c.size;
        EXPECT_TRUE(GuardsIntact(out, c.size, kGuard)) << c.size;
    }
}

TEST(CoreBounds, InetNtoa) {
    // All bits set give the longest dotted address, 15 characters plus terminator, and read the
    // same in either byte order.
    RTS_UI32 a = 0xFFFFFFFFu;
    std::vector<char> d16 = Dst<char>(16, kGuard);
    EXPECT_EQ(SysSockInetNtoa(&a, d16.data(), 16), ERR_OK);
    EXPECT_STREQ(d16.data(), "255.255.255.255");
    EXPECT_TRUE(GuardsIntact(d16, 16, kGuard));
    std::vector<char> d15 = Dst<char>(15, kGuard);
    // One byte too few has to be refused; what the buffer then holds is left open, only the guards
    // are checked.
    EXPECT_NE(SysSockInetNtoa(&a, d15.data(), 15), ERR_OK);
    EXPECT_TRUE(GuardsIntact(d15, 15, kGuard));
}

}  // namespace
