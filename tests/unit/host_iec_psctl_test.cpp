// Test controls of the ParameterServer stand-in: injection by namespace and name, the listing
// failing at an index, what Set refuses, the capture of the last Set, console reads and writes,
// and GetInfo of services and structure members.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core_control.h"
#include "host.h"
#include "iec_app.h"
#include "iec_parameterserver.h"

namespace {

// Feeds the tests that drive one parameter store along two paths, the ParameterServer calls and
// the console text commands, so that a write on one path is checked on the other. SetUp loads this
// application before each test, and the helpers below fix the owner "_VISU_" and the namespace
// Motors where a test doesn't care about them. Names starts with one element of three and Pair
// with only its member a set, which lets the tests see partial values. The expected replies repeat
// these numbers and texts, so a change here has to be made there as well.
const char* kApp = R"json({
  "types": {"Pair": {"struct": [["a", "INT"], ["b", "BOOL"], ["s", "STRING(4)"]]}},
  "parameterserver": {"namespaces": [
    {"name": "Motors", "parameters": [
      {"name": "Speed", "type": "DINT", "value": 1000},
      {"name": "Label", "type": "STRING(10)", "value": "motor"},
      {"name": "Wide", "type": "WSTRING(4)", "value": "ab"},
      {"name": "Names", "type": "ARRAY[1..3] OF STRING(5)", "value": ["a"]},
      {"name": "Pair", "type": "Pair", "value": {"a": 3}}
    ], "services": [{"name": "Reset", "values": {"ok": 1}}, {"name": "Echo", "echo": true},
                    {"name": "Hidden", "owners": ["admin"]}]},
    {"name": "Net", "parameters": [{"name": "Port", "type": "UINT", "value": 8080}]}
  ]}
})json";

class PsControl : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // the application.
        std::string err;
        ASSERT_TRUE(host::iec::LoadApplicationText(kApp, &err)) << err;
    }
    void TearDown() override {
        // Result 0 takes an injection back. Without this loop a failure injected by one test could
        // reach the next one, as the tests share the process.
        for (const char* f : {"ParameterServerGet", "ParameterServerSet", "ParameterServerGetInfo",
                              "ParameterServerCall", "ParameterServerGetNamespace"})
            host::ps::InjectResult(f, 0);
        host::IecUnloadApplication();
        std::string err;
        // Loading an empty object after the unload replaces the parameter store with one that has
        // no namespaces.
        ASSERT_TRUE(host::ps::Load(nlohmann::json::object(), &err));
    }
};

// The reply is compared as text: "OK", for a read followed by a blank and the compact JSON value,
// or "ERR " and a reason.
std::string Console(const std::string& line) { return host::ConsoleExecute(line, nullptr); }

// The record keeps the pointer and not the bytes, so the buffer must outlive it. Set reads through
// that pointer and Get writes through it; the const_cast is there for both, and a buffer handed to
// Get must really be writable. Fields not set here, typeClass among them, stay 0.
ParameterRecord Record(const char* name, const void* value, RTS_UI32 size) {
    ParameterRecord r;
    std::memset(&r, 0, sizeof(r));
    std::strncpy(r.name, name, 80);
    r.value = const_cast<void*>(value);
    r.size = size;
    return r;
}

// A null name asks about the namespace itself. Outputs that a test doesn't want are passed on as
// null.
RTS_RESULT Info(const char* ns, const char* name, RTS_UI32* size = nullptr, RTS_I16* cls = nullptr,
                RTS_UI32* length = nullptr) {
    return ParameterServerGetInfo("_VISU_", ns, name, nullptr, cls, size, length, nullptr, nullptr);
}

// Leaves typeClass at 0, so the store has to judge the bytes by the declared type and the size
// alone.
RTS_RESULT Set(const char* name, const void* bytes, RTS_UI32 size) {
    ParameterRecord r = Record(name, bytes, size);
    return ParameterServerSet("_VISU_", "Motors", &r, 1, 0);
}

// The rows run in order on one store. For each parameter the refused rows come first and expect
// the start value, and the accepted rows follow; moving an accepted row up would change what the
// later rows read back.
TEST_F(PsControl, SetRefusesWhatAStoreRefuses) {
    const int64_t dint = 0x12345678;  // room for the 8-byte case
    // Five characters without their terminator take 10 bytes, exactly the image of a WSTRING(4)
    // with (4 + 1) * 2 bytes. The size fits, but the last character sits in the place of the
    // terminator, so the Set is refused.
    const char16_t wide5[] = u"abcde";
    const char16_t wide4[] = u"wxyz";
    struct Case {
        const char* name;
        const void* bytes;
        RTS_UI32 size;
        RTS_RESULT result;
        const char* after;  // the stored value read back
    };
    // A STRING(10) has an image of 11 bytes: 12 bytes fail even when the surplus is zeros, while 3
    // bytes without a terminator pass because they are shorter than the image. An array of strings
    // arrives as texts packed one after the other, each with its terminator. "toolong" has 7
    // characters for a STRING(5), four texts are too many for [1..3], and two texts give a list of
    // two.
    const Case cases[] = {
        {"Speed", &dint, 2, ERR_PARAMETER, "1000"},
        {"Speed", &dint, 8, ERR_PARAMETER, "1000"},
        {"Speed", &dint, 4, 0, "305419896"},
        {"Label", "0123456789ABCDEF", 17, ERR_PARAMETER, "\"motor\""},
        {"Label", "0123456789A", 11, ERR_PARAMETER, "\"motor\""},  // eleven characters, no terminator
        {"Label", "0123456789\0\0", 12, ERR_PARAMETER, "\"motor\""},  // more bytes than the image
        {"Label", "0123456789", 11, 0, "\"0123456789\""},
        {"Label", "abc", 3, 0, "\"abc\""},
        {"Wide", wide5, sizeof(wide5) - 2, ERR_PARAMETER, "\"ab\""},
        {"Wide", wide4, sizeof(wide4), 0, "\"wxyz\""},
        {"Names", "toolong\0b\0", 10, ERR_PARAMETER, "[\"a\"]"},
        {"Names", "x\0y\0z\0w\0", 8, ERR_PARAMETER, "[\"a\"]"},
        {"Names", "x\0yy\0", 5, 0, "[\"x\",\"yy\"]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size));
        EXPECT_EQ(Set(c.name, c.bytes, c.size), c.result);
        // Reading back after refused rows too shows that a refused Set leaves the old value whole.
        EXPECT_EQ(Console(std::string("ps read Motors:") + c.name), std::string("OK ") + c.after);
    }
}

TEST_F(PsControl, CapturesTheLastSet) {
    const char bytes[] = {'h', 'i', 0};
    ParameterRecord r = Record("Label", bytes, 3);
    r.typeClass = TYPE3_STRING;
    ASSERT_EQ(ParameterServerSet("admin", "Motors", &r, 1, 0), 0);
    std::string reply = Console("ps last ParameterServerSet");
    ASSERT_EQ(reply.rfind("OK ", 0), 0u) << reply;
    // The first three characters are "OK "; the JSON text starts behind them.
    nlohmann::json j = nlohmann::json::parse(reply.substr(3));
    EXPECT_EQ(j["owner"], "admin");
    EXPECT_EQ(j["namespace"], "Motors");
    ASSERT_EQ(j["records"].size(), 1u);
    EXPECT_EQ(j["records"][0]["name"], "Label");
    EXPECT_EQ(j["records"][0]["size"], 3);
    EXPECT_EQ(j["records"][0]["typeClass"], TYPE3_STRING);
    // Two hex digits for each byte in memory order: 'h' is 68, 'i' is 69 and the terminator 00.
    EXPECT_EQ(j["records"][0]["bytes"], "686900");
    // A refused Set is captured too.
    const int16_t two = 2;
    EXPECT_EQ(Set("Speed", &two, 2), ERR_PARAMETER);
    j = nlohmann::json::parse(Console("ps last ParameterServerSet").substr(3));
    // The two bytes the caller passed, low byte first, and not the four bytes of the DINT.
    EXPECT_EQ(j["records"][0]["bytes"], "0200");
    // The Sets captured so far must not be given out as the last Get.
    EXPECT_EQ(Console("ps last ParameterServerGet").rfind("ERR", 0), 0u);
}

// The steps build on each other: an injection stays until it is replaced or set to 0. "Motors:"
// with nothing behind the colon hits only the query without a name, "Net" without a colon also
// hits the parameters inside, and no target at all means every query. So the third step clears
// Speed while the 7 for the namespace query remains, and the fifth clears everything.
TEST_F(PsControl, InjectionByNamespaceAndName) {
    struct Step {
        const char* command;  // "" = none
        RTS_RESULT nsQuery, speed, label, port;
    };
    // GetInfo: the namespace query (no name), two parameters of Motors, one of Net.
    const Step steps[] = {
        {"iec psinject ParameterServerGetInfo 24 Motors:Speed", 0, 24, 0, 0},
        {"iec psinject ParameterServerGetInfo 7 Motors:", 7, 24, 0, 0},
        {"iec psinject ParameterServerGetInfo 0 Motors:Speed", 7, 0, 0, 0},
        {"iec psinject ParameterServerGetInfo 2 Net", 7, 0, 0, 2},
        {"iec psinject ParameterServerGetInfo 0", 0, 0, 0, 0},
        {"iec psinject ParameterServerGetInfo 5", 5, 5, 5, 5},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.command);
        ASSERT_EQ(Console(s.command), "OK");
        EXPECT_EQ(Info("Motors", nullptr), s.nsQuery);
        EXPECT_EQ(Info("Motors", "Speed"), s.speed);
        // Lower and upper case are swapped on purpose, as names are matched without regard to
        // case.
        EXPECT_EQ(Info("motors", "LABEL"), s.label);
        EXPECT_EQ(Info("Net", "Port"), s.port);
    }
    // A Set and a Get naming one parameter.
    ASSERT_EQ(Console("iec psinject ParameterServerSet 30 Motors:Label"), "OK");
    // The result 5 for GetInfo is still injected here. Set and Get are not touched by it, since
    // injections are kept for each function.
    const int32_t v = 5;
    EXPECT_EQ(Set("Speed", &v, 4), 0);
    EXPECT_EQ(Set("Label", "x", 2), 30);
    ASSERT_EQ(Console("iec psinject ParameterServerGet 30 Net"), "OK");
    RTS_UI32 count = 0;
    EXPECT_EQ(ParameterServerGet("_VISU_", "Motors", nullptr, &count), 0);
    EXPECT_EQ(ParameterServerGet("_VISU_", "Net", nullptr, &count), 30);

    // The namespace listing fails at one index.
    ASSERT_EQ(Console("iec psinject ParameterServerGetNamespace 9 at 1"), "OK");
    char name[81];
    RTS_UI32 cap = sizeof(name);
    EXPECT_EQ(ParameterServerGetNamespace(0, name, &cap), 0);
    EXPECT_STREQ(name, "Motors");
    // Only index 1 fails. Index 0 still answers, and index 2 lies behind the two namespaces and
    // gives the normal end of the listing.
    EXPECT_EQ(ParameterServerGetNamespace(1, name, &cap), 9);
    EXPECT_EQ(ParameterServerGetNamespace(2, name, &cap), ERR_NO_OBJECT);

    // Refused are an unknown function, namespace or parameter, "at" with a function other than the
    // listing, a name with the listing, and a result or index that isn't a number.
    for (const char* bad : {"iec psinject NoSuch 5", "iec psinject ParameterServerGet 5 Nope",
                            "iec psinject ParameterServerGet 5 Motors:Nope", "iec psinject ParameterServerGet 5 at 1",
                            "iec psinject ParameterServerGetNamespace 5 Motors", "iec psinject ParameterServerGet x",
                            "iec psinject ParameterServerGetNamespace 5 at x"})
        EXPECT_EQ(Console(bad).rfind("ERR ", 0), 0u) << bad;
}

TEST_F(PsControl, GetInfoOfServicesAndMembers) {
    struct Case {
        const char* name;
        RTS_RESULT result;
        RTS_UI32 size;
        RTS_I16 cls;
        RTS_UI32 length;
    };
    // "()" behind a name asks for a service, a dot for a structure member. Hidden is listed for
    // the owner admin only, so "_VISU_" gets the same answer as for a name that doesn't exist.
    // Pair.S is a STRING(4): length 4, size 5 with the terminator.
    const Case cases[] = {
        {"Reset()", 0, 0, TYPE3_NONE, 1}, {"reset()", 0, 0, TYPE3_NONE, 1}, {"Hidden()", ERR_NO_OBJECT, 0, 0, 0},
        {"Nope()", ERR_NO_OBJECT, 0, 0, 0}, {"Pair.a", 0, 2, TYPE3_INT, 0},     {"Pair.S", 0, 5, TYPE3_STRING, 4},
        {"Pair.zz", ERR_NO_OBJECT, 0, 0, 0}, {"Speed.x", ERR_NO_OBJECT, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // The start values differ from every expected one, so an output the call leaves unwritten
        // shows up.
        RTS_UI32 size = 99, length = 99;
        RTS_I16 cls = -1;
        EXPECT_EQ(Info("Motors", c.name, &size, &cls, &length), c.result) << c.name;
        if (c.result != 0) continue;
        EXPECT_EQ(size, c.size) << c.name;
        EXPECT_EQ(cls, c.cls) << c.name;
        EXPECT_EQ(length, c.length) << c.name;
    }
    // The namespace and the parameter query of "Pair.a" can fail apart.
    ASSERT_EQ(Console("iec psinject ParameterServerGetInfo 24 Motors:Pair.a"), "OK");
    EXPECT_EQ(Info("Motors", "Pair.a"), 24);
    // The injection holds for the full dotted name, so the sibling member still answers.
    EXPECT_EQ(Info("Motors", "Pair.b"), 0);
}

TEST_F(PsControl, EchoWithoutCountAnswersItsParameters) {
    RTS_UI16 count = 0xFFFF;
    // Asks for the count first, without parameters or a value array. The second call passes the
    // same variable on and gets the number of echoed values back in it.
    ASSERT_EQ(ParameterServerCall("_VISU_", 1, "Motors", "Echo", 0, nullptr, &count, nullptr), 0);
    ASSERT_GE(count, 2);
    RpcNameValue params[2] = {};
    std::strcpy(params[0].name, "a");
    std::strcpy(params[0].value, "1");
    std::strcpy(params[1].name, "b");
    std::strcpy(params[1].value, "x");
    RpcNameValue values[16] = {};
    ASSERT_EQ(ParameterServerCall("_VISU_", 1, "Motors", "Echo", 2, params, &count, values), 0);
    EXPECT_EQ(count, 2);
    // A text that isn't a number comes back as a JSON string, quotes included.
    EXPECT_STREQ(values[1].value, "\"x\"");
}

TEST_F(PsControl, ConsoleReadsAndWrites) {
    ASSERT_EQ(Console("ps write Motors:Speed -7"), "OK");
    int32_t v = 0;
    ParameterRecord r = Record("Speed", &v, 4);
    RTS_UI32 count = 1;
    ASSERT_EQ(ParameterServerGet("_VISU_", "Motors", &r, &count), 0);
    EXPECT_EQ(v, -7);
    ASSERT_EQ(Console("ps write motors:names [\"p\",\"q\",\"r\"]"), "OK");
    RTS_UI32 size = 0, length = 0;
    ASSERT_EQ(Info("Motors", "Names", &size, nullptr, &length), 0);
    EXPECT_EQ(length, 3u);
    // Three elements of STRING(5), each 5 + 1 bytes.
    EXPECT_EQ(size, 18u);
    ASSERT_EQ(Console("ps write Motors:Pair {\"b\":true}"), "OK");
    // Writing only b leaves a at 3 and s empty, so a structure write merges by member.
    EXPECT_EQ(Console("ps read Motors:Pair"), "OK {\"a\":3,\"b\":true,\"s\":\"\"}");
    // The write refusals cover a missing value, text that isn't JSON, 1e12 beyond the range of a
    // DINT, a fourth element and an element of 7 characters.
    for (const char* bad : {"ps read Motors", "ps read Motors:Nope", "ps read Nope:Speed", "ps write Motors:Speed",
                            "ps write Motors:Speed x", "ps write Motors:Speed 1e12",
                            "ps write Motors:Names [\"a\",\"b\",\"c\",\"d\"]", "ps write Motors:Names [\"toolong\"]"})
        EXPECT_EQ(Console(bad).rfind("ERR ", 0), 0u) << bad;
    EXPECT_EQ(Console("ps read Motors:Speed"), "OK -7");
}

}  // namespace
