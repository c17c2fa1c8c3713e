// Number and text helpers: strtod_p, sprintf_s and the REAL/LREAL formatters over the
// runtime's stusprintf, also with a process locale whose decimal separator is a comma.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "CmpBrisaImports.h"
#include "linux-util.h"

namespace {

// Switches LC_NUMERIC to a comma locale (built into a temporary folder when the system has none).
class CommaLocale {
public:
    // Leaves the locale unchanged when no comma locale can be had, so a test that depends on it
    // must ask Active() first.
    CommaLocale() {
        const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE"};
        for (const char* n : names)
            if (std::setlocale(LC_NUMERIC, n) != nullptr) return;
        // Built in a folder of this process and renamed into place, as the tests run side by side: another
        // process sees no locale or a whole one.
        std::string dir = ::testing::TempDir() + "brisa-locale";
        std::string own = dir + "." + std::to_string(getpid());
        // If the folder exists, the part in parentheses is skipped. Otherwise its exit status is
        // that of the last test -d: a process whose mv fails because another one was faster
        // removes its own copy and still succeeds.
        std::string cmd = "test -d " + dir + "/de_DE.UTF-8 || (mkdir -p " + dir + " " + own +
                          " && localedef -i de_DE -f UTF-8 " + own + "/de_DE.UTF-8 >/dev/null 2>&1; mv -T " + own +
                          "/de_DE.UTF-8 " + dir + "/de_DE.UTF-8 2>/dev/null; rm -rf " + own + "; test -d " + dir +
                          "/de_DE.UTF-8)";
        if (std::system(cmd.c_str()) != 0) return;
        // The C library looks up LOCPATH inside setlocale, so it has to be set before the next
        // line.
        setenv("LOCPATH", dir.c_str(), 1);
        std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    }
    ~CommaLocale() { std::setlocale(LC_NUMERIC, "C"); }
    // Asks for the separator in force instead of remembering a setlocale result, so it covers each
    // way through the constructor.
    bool Active() const { return std::localeconv()->decimal_point[0] == ','; }
};

struct StrtodCase {
    std::string text;
    double value;
    int end;  // characters used; -1: the whole text
    int err;  // errno after the call (cleared before)
};

std::string Repeat(char c, int n) { return std::string(static_cast<size_t>(n), c); }

// Rows worth knowing: an exponent without digits is given back, so "1e 5" uses 1 character.
// Leading blanks are skipped but a tab is not. 4.9406564584124654e-324 gives 0 with ERANGE in
// decimal, while the same value as 0x1p-1074 is kept. 9007199254740993 is 2^53+1, halfway between
// two doubles, and goes to the even 9007199254740992; a 1 after a thousand zeros behind the point
// lifts it to 9007199254740994.
std::vector<StrtodCase> StrtodCases() {
    return {
        {"  -12.5e2", -1250.0, -1, 0},
        {"1.5e", 1.5, 3, 0},
        {"1e 5", 1.0, 1, 0},
        {"0x1.8p1", 3.0, -1, 0},
        {"0x10", 16.0, -1, 0},
        {"0x", 0.0, 1, 0},
        {"0x.8p1", 1.0, -1, 0},
        {"0x1.fffffffffffffp1023", DBL_MAX, -1, 0},
        {"0x1p1024", HUGE_VAL, -1, ERANGE},
        {"0x1p-1074", 4.9406564584124654e-324, -1, 0},
        {"0x1p-1080", 0.0, -1, ERANGE},
        {"0X1P-2", 0.25, -1, 0},
        {"0x10p", 16.0, 4, 0},
        {"Infinity", HUGE_VAL, -1, 0},
        {"-inf", -HUGE_VAL, -1, 0},
        {"abc", 0.0, 0, EINVAL},
        {"-", 0.0, 0, EINVAL},
        {" .", 0.0, 0, EINVAL},
        {"\t1", 0.0, 0, EINVAL},
        {"1e400", HUGE_VAL, -1, ERANGE},
        {"-1e400", -HUGE_VAL, -1, ERANGE},
        {"1e-400", 0.0, -1, ERANGE},
        {"0e999", 0.0, -1, 0},
        {"1e99999999999999999999", HUGE_VAL, -1, ERANGE},
        {"1e-99999999999999999999", 0.0, -1, ERANGE},
        {"12,5", 12.0, 2, 0},
        {"+7", 7.0, -1, 0},
        {".5", 0.5, -1, 0},
        {"1.2.3", 1.2, 3, 0},
        {"5e+3x", 5000.0, 4, 0},
        // Normal doubles that naive scaling gets wrong.
        {"1000000000e-310", 1e-301, -1, 0},
        {"2.2250738585072014e-308", DBL_MIN, -1, 0},
        {"1.7976931348623157e308", DBL_MAX, -1, 0},
        {"0.1", 0.1, -1, 0},
        {"123456789012345678901234567890", 123456789012345678901234567890.0, -1, 0},
        {"8.988465674311579e307", 8.988465674311579e307, -1, 0},
        {"0.000000000000000000000000000001e-280", 0.0, -1, ERANGE},
        {"0.000000000000000000000000000001e-270", 1e-300, -1, 0},
        {"4.9406564584124654e-324", 0.0, -1, ERANGE},
        {"9007199254740993", 9007199254740992.0, -1, 0},
        // A digit far behind the point still decides the rounding.
        {"9007199254740993." + Repeat('0', 1000) + "1", 9007199254740994.0, -1, 0},
        {"0." + Repeat('0', 900) + "15e901", 1.5, -1, 0},
        {"1" + Repeat('0', 1000) + "e-1000", 1.0, -1, 0},
    };
}

void CheckStrtod(const StrtodCase& c) {
    errno = 0;
    char* end = nullptr;
    double v = strtod_p(c.text.c_str(), &end);
    // Read at once, because the test macros below may allocate or print and so change errno.
    int err = errno;
    // Cut to 60 characters, as some rows are about a thousand characters long.
    SCOPED_TRACE(c.text.substr(0, 60));
    if (std::isinf(c.value))
        EXPECT_EQ(v, c.value);
    else
        EXPECT_EQ(v, c.value) << std::hexfloat << v << " vs " << c.value;
    // EXPECT_EQ takes 0.0 and -0.0 as equal, so the sign needs its own check.
    EXPECT_EQ(std::signbit(v), std::signbit(c.value));
    size_t used = c.end < 0 ? c.text.size() : static_cast<size_t>(c.end);
    EXPECT_EQ(static_cast<size_t>(end - c.text.c_str()), used);
    EXPECT_EQ(err, c.err);
}

TEST(FrameStrtod, Table) {
    for (const StrtodCase& c : StrtodCases()) CheckStrtod(c);
}

TEST(FrameStrtod, SameResultsUnderACommaLocale) {
    CommaLocale locale;
    if (!locale.Active()) GTEST_SKIP() << "no comma locale available";
    // The expected values stay the same: "12,5" must still end at the comma after 2 characters,
    // although the comma is now the locale's decimal separator.
    for (const StrtodCase& c : StrtodCases()) CheckStrtod(c);
}

// Every normal double printed in its shortest round-trip forms reads back exactly.
TEST(FrameStrtod, RoundTripOfNormalDoubles) {
    // A fixed seed gives the same numbers in each run, so a failure can be repeated.
    std::mt19937_64 rng(20261216);
    for (int i = 0; i < 20000; ++i) {
        uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof(d));
        // Random bits also form infinities, NaNs, zeros and subnormals. NaN would fail the
        // equality check, and the table above expects a decimal subnormal to read as 0.
        if (!std::isnormal(d)) continue;
        // 17 significant digits identify a double: %.17g gives them directly, %.16e as one digit
        // plus 16. %a is exact, and %.25g adds digits that must not disturb the rounding.
        for (const char* format : {"%.17g", "%.16e", "%a", "%.25g"}) {
            char text[64];
            std::snprintf(text, sizeof(text), format, d);
            errno = 0;
            char* end = nullptr;
            double v = strtod_p(text, &end);
            ASSERT_EQ(v, d) << text;
            ASSERT_EQ(*end, '\0') << text;
            ASSERT_EQ(errno, 0) << text;
        }
    }
}

// Digits in closed parentheses belong to the number, so "nan(123)" uses 8 characters. Without the
// closing parenthesis, or with "a_b" inside, the parse falls back to the 3 characters of "nan".
TEST(FrameStrtod, NanAndNull) {
    const struct {
        const char* text;
        int end;
        bool negative;
    } cases[] = {{"nan(123)", 8, false}, {"nan(12", 3, false}, {"-NaN", 4, true}, {"nan(a_b)", 3, false}};
    for (const auto& c : cases) {
        errno = 0;
        char* end = nullptr;
        double v = strtod_p(c.text, &end);
        // NaN is unequal to itself, so the result cannot be compared with EXPECT_EQ.
        EXPECT_TRUE(std::isnan(v)) << c.text;
        EXPECT_EQ(std::signbit(v), c.negative) << c.text;
        EXPECT_EQ(end - c.text, c.end) << c.text;
        EXPECT_EQ(errno, 0) << c.text;
    }
    errno = 0;
    EXPECT_EQ(strtod_p(nullptr, nullptr), 0.0);
    EXPECT_EQ(errno, EINVAL);
}

TEST(FrameStrtod, LeavesErrnoAloneOnSuccess) {
    // Any value other than 0 would do: it shows that a success does not clear errno either.
    errno = 1234;
    EXPECT_EQ(strtod_p("42", nullptr), 42.0);
    EXPECT_EQ(errno, 1234);
}

TEST(FrameSprintf, Truncation) {
    char buf[10];
    // Ten bytes hold 9 characters and the NUL. A cut text is reported as -1, not as the full
    // length of 12 that snprintf would return.
    EXPECT_EQ(sprintf_s(buf, sizeof(buf), "%s", "123456789012"), -1);
    EXPECT_STREQ(buf, "123456789");
    EXPECT_EQ(sprintf_s(buf, sizeof(buf), "%s", "123456789"), 9);
    EXPECT_STREQ(buf, "123456789");
    EXPECT_EQ(sprintf_s(buf, sizeof(buf), "%d-%s", 7, "ab"), 4);
    EXPECT_STREQ(buf, "7-ab");
    EXPECT_EQ(sprintf_s(buf, 0, "%s", "x"), -1);
}

TEST(FrameCharTests, Ascii) {
    EXPECT_FALSE(c_isxdigit('g'));
    EXPECT_TRUE(c_isxdigit('F'));
    // '@' and '[' are the neighbours of 'A' and 'Z', so a range that is off by one shows here.
    EXPECT_FALSE(c_isalnum('@'));
    EXPECT_FALSE(c_isalnum('['));
    EXPECT_TRUE(c_isalnum('z'));
    EXPECT_EQ(c_tolower('Z'), 'z');
    EXPECT_EQ(c_tolower('1'), '1');
    EXPECT_FALSE(c_isdigit(0xB2));
}

class FrameRealFormat : public ::testing::Test {
protected:
    // The formatters work through this pointer; TearDown clears it so that no later test relies on
    // it.
    void SetUp() override { pfstusprintf = &stusprintf; }
    void TearDown() override { pfstusprintf = nullptr; }
};

TEST_F(FrameRealFormat, ThroughStusprintf) {
    // Not skipped without a comma locale: the checks hold either way, and with one they show that
    // the output keeps its point.
    CommaLocale locale;
    char out[64];
    // Text behind the number is copied and counted: "1.5" and two braces make 5.
    EXPECT_EQ(sprintf_s_f(out, sizeof(out), "%.7g}}", 1.5f), 5);
    EXPECT_STREQ(out, "1.5}}");
    EXPECT_EQ(sprintf_s_fd(out, sizeof(out), "%.16g}}", 0.1), 5);
    EXPECT_STREQ(out, "0.1}}");
    EXPECT_EQ(sprintf_s_fd(out, sizeof(out), "%.16g", -2.5e-300), 9);
    EXPECT_STREQ(out, "-2.5e-300");
    EXPECT_EQ(sprintf_s_f(out, sizeof(out), "%.7g", 3.4028235e38f), 12);
    EXPECT_STREQ(out, "3.402823e+38");
}

TEST_F(FrameRealFormat, Failures) {
    char out[4];
    // "12345" and its NUL need 6 bytes, but out has 4.
    EXPECT_EQ(sprintf_s_fd(out, sizeof(out), "%.16g", 12345.0), -1);
    char big[64];
    std::string longFormat = "%.3g" + Repeat('x', 40);
    // The output of 41 characters would fit into big, so the refusal comes from the 44 characters
    // of the format.
    EXPECT_EQ(sprintf_s_f(big, sizeof(big), longFormat.c_str(), 1.0f), -1);
    // With no function bound the formatter returns -1 instead of calling through the null pointer.
    pfstusprintf = nullptr;
    EXPECT_EQ(sprintf_s_f(big, sizeof(big), "%.7g", 1.0f), -1);
}

}  // namespace
