// Contract of the ParameterServer stand-in, the password check and the calls of PLC code.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_control.h"
#include "host.h"
#include "iec_app.h"
#include "iec_parameterserver.h"
#include "iec_password.h"
#include "plc_program.h"

namespace {

// Loads a description with two namespaces and calls the ParameterServer functions as different
// owners, checking result codes, counts and the bytes written into the caller's buffers. Owners
// decide what is visible, so the same call gives different answers for "_VISU_" and "admin".
// Further tests cover password hashes, the user list from the settings, and calls of PLC functions
// through SysCpuCallIecFuncWithParams. Parameters, settings, injected results and the refusal
// switch are shared by the process, so the tests that change them put them back.
const char* kPsApp = R"json({
  "name": "PsApp",
  "types": {"Pair": {"struct": [["a", "INT"], ["b", "BOOL"]]}},
  "variables": [],
  "parameterserver": {
    "namespaces": [
      {"name": "Motors", "parameters": [
        {"name": "Speed", "type": "INT", "value": 1500, "min": 0, "max": 3000},
        {"name": "Ratio", "type": "REAL", "value": 0.5, "min": 5, "max": 10},
        {"name": "Label", "type": "STRING(10)", "value": "motor", "access": "rw"},
        {"name": "Serial", "type": "DINT", "value": 77, "access": "r"},
        {"name": "Names", "type": "ARRAY[1..4] OF STRING(10)", "value": ["a", "bc"]},
        {"name": "Secret", "type": "LINT", "owners": ["admin"]},
        {"name": "Pair", "type": "Pair", "value": {"a": 3}}
      ], "services": [
        {"name": "Echo", "echo": true, "numValues": 2},
        {"name": "Status", "values": {"state": "ok", "n": 3}},
        {"name": "Reset", "owners": ["admin"]}
      ]},
      {"name": "Net", "owners": ["_VISU_"], "parameters": [{"name": "Port", "type": "UINT", "value": 8080}]}
    ]
  }
})json";

class ParameterServer : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(host::iec::LoadApplicationText(kPsApp, &err)) << err;
    }
    // Unloading the application is followed by loading an empty description into the parameter
    // server, so that later tests start without these namespaces.
    void TearDown() override {
        host::IecUnloadApplication();
        std::string err;
        ASSERT_TRUE(host::ps::Load(nlohmann::json::object(), &err));
    }
};

// The record points to the caller's buffer: a get writes into it and a set reads from it, so the
// buffer must live as long as the record is in use. size is how many bytes the buffer offers.
ParameterRecord Record(const char* name, void* value, RTS_UI32 size) {
    ParameterRecord r;
    std::memset(&r, 0, sizeof(r));
    std::strncpy(r.name, name, 80);
    r.value = value;
    r.size = size;
    return r;
}

TEST_F(ParameterServer, NamespacesDependOnTheOwner) {
    struct Case {
        const char* owner;
        const char* ns;
        RTS_RESULT result;
        RTS_UI32 count;
    };
    // Motors describes seven parameters, but Secret belongs to admin, so "_VISU_" counts six. Net
    // belongs to "_VISU_" alone, and for admin it gives the same result as a namespace that does
    // not exist. "motors" shows that letter case does not matter.
    const Case cases[] = {{"_VISU_", "Motors", 0, 6}, {"admin", "motors", 0, 7}, {"_VISU_", "Net", 0, 1},
                          {"admin", "Net", ERR_NO_OBJECT, 0}, {"_VISU_", "Nope", ERR_NO_OBJECT, 0}};
    for (const Case& c : cases) {
        // Without records and count the call only tells whether the owner can see the namespace;
        // with a count it also gives the number of visible parameters.
        EXPECT_EQ(ParameterServerGet(c.owner, c.ns, nullptr, nullptr), c.result) << c.owner << c.ns;
        RTS_UI32 count = 0;
        EXPECT_EQ(ParameterServerGet(c.owner, c.ns, nullptr, &count), c.result);
        EXPECT_EQ(count, c.count) << c.owner << c.ns;
    }
    EXPECT_EQ(ParameterServerGet(nullptr, "Motors", nullptr, nullptr), ERR_PARAMETER);
    char name[81];
    std::vector<std::string> names;
    for (RTS_UI16 i = 0;; ++i) {
        // The capacity is passed by address, so it is set again for each call. The buffer has one
        // byte more for the terminator.
        RTS_UI32 cap = 80;
        RTS_RESULT r = ParameterServerGetNamespace(i, name, &cap);
        // The index past the last namespace ends the list. No owner is passed here, so Net is
        // listed along with Motors.
        if (r == ERR_NO_OBJECT) break;
        ASSERT_EQ(r, 0);
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Motors", "Net"}));
    RTS_UI32 n = 0;
    EXPECT_EQ(ParameterServerGetCountOfNamespaces(&n), 0);
    EXPECT_EQ(n, 2u);
}

TEST_F(ParameterServer, ListAndValueReads) {
    // On entry count is the room in the array, on return the number of records filled.
    RTS_UI32 count = 6;
    std::vector<ParameterRecord> recs(6);
    // Zeroed records carry no name, which asks for the list; a record with a name, as further
    // down, asks for that one parameter. Their value pointers are null, so just the descriptions
    // are filled in.
    std::memset(recs.data(), 0, recs.size() * sizeof(ParameterRecord));
    ASSERT_EQ(ParameterServerGet("_VISU_", "Motors", recs.data(), &count), 0);
    ASSERT_EQ(count, 6u);
    EXPECT_STREQ(recs[0].name, "Speed");
    EXPECT_EQ(recs[0].size, 2u);
    EXPECT_EQ(recs[0].typeClass, TYPE3_INT);
    // STRING(10) takes 11 bytes, ten characters and the terminator.
    EXPECT_EQ(recs[2].size, 11u);
    EXPECT_EQ(recs[4].typeClass, TYPE3_ARRAY);
    EXPECT_EQ(recs[4].size, 22u);  // two elements of STRING(10)
    // Secret is left out for this owner, so Pair moves up to index 5.
    EXPECT_EQ(recs[5].typeClass, TYPE3_USERDEF);

    int16_t speed = 0;
    ParameterRecord one = Record("speed", &speed, 2);
    count = 1;
    ASSERT_EQ(ParameterServerGet("_VISU_", "Motors", &one, &count), 0);
    EXPECT_EQ(speed, 1500);
    // Never more than the record's size, and a cut text stays terminated.
    char label[4] = {'x', 'x', 'x', 'x'};
    char guard = 'G';
    ParameterRecord cut = Record("Label", label, 3);
    ASSERT_EQ(ParameterServerGet("_VISU_", "Motors", &cut, &count), 0);
    EXPECT_STREQ(label, "mo");
    EXPECT_EQ(label[3], 'x');
    EXPECT_EQ(guard, 'G');
    // A parameter of another owner looks just like one that does not exist.
    ParameterRecord hidden = Record("Secret", &speed, 2);
    EXPECT_EQ(ParameterServerGet("_VISU_", "Motors", &hidden, &count), ERR_NO_OBJECT);
}

TEST_F(ParameterServer, GetInfo) {
    struct Case {
        const char* name;
        RTS_UI16 access;
        RTS_I16 cls;
        RTS_UI32 size, length;
        RTS_I32 min, max;
    };
    // For an array, length is the current number of elements, and min and max carry the element's
    // class and the greatest number of elements: Names holds 2 of at most 4, so its size is 2 * 11
    // = 22. For a string, length is the number of characters without the terminator. Ratio starts
    // at 0.5, outside its 5..10, and is still accepted by the loader.
    const Case cases[] = {{"Speed", 3, TYPE3_INT, 2, 0, 0, 3000},
                          {"Ratio", 3, TYPE3_REAL, 4, 0, 5, 10},
                          {"Label", 3, TYPE3_STRING, 11, 10, 0, 0},
                          // Described without bounds: its class's range.
                          {"Serial", 1, TYPE3_DINT, 4, 0, INT32_MIN, INT32_MAX},
                          {"Names", 3, TYPE3_ARRAY, 22, 2, TYPE3_STRING, 4}};
    for (const Case& c : cases) {
        // The starting values differ from what each case expects, so an output the call does not
        // write shows up as a failure.
        RTS_UI16 access = 9;
        RTS_I16 cls = -5;
        RTS_UI32 size = 0, length = 99;
        RTS_I32 min = -1, max = -1;
        ASSERT_EQ(ParameterServerGetInfo("_VISU_", "Motors", c.name, &access, &cls, &size, &length, &min, &max), 0);
        EXPECT_EQ(access, c.access) << c.name;
        EXPECT_EQ(cls, c.cls) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
        EXPECT_EQ(length, c.length) << c.name;
        EXPECT_EQ(min, c.min) << c.name;
        EXPECT_EQ(max, c.max) << c.name;
    }
    ParameterRecord rec = Record("Speed", nullptr, 0);
    RTS_UI32 size = 0;
    // Each output may be null on its own; the others are still written.
    EXPECT_EQ(ParameterServerGetInfo("_VISU_", "Motors", rec.name, nullptr, nullptr, &size, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(size, 2u);
    // Without a parameter name the call asks about the namespace itself, whereas a missing
    // namespace is a parameter error.
    EXPECT_EQ(ParameterServerGetInfo("_VISU_", "Motors", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ParameterServerGetInfo("_VISU_", "Motors", "Nope", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              ERR_NO_OBJECT);
    EXPECT_EQ(ParameterServerGetInfo("_VISU_", nullptr, "Speed", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              ERR_PARAMETER);
}

TEST_F(ParameterServer, SetCopiesAndChecks) {
    int16_t speed = 2000;
    ParameterRecord rec = Record("Speed", &speed, 2);
    ASSERT_EQ(ParameterServerSet("_VISU_", "Motors", &rec, 1, 0), 0);
    speed = 0;  // the value was copied
    RTS_UI32 count = 1;
    ASSERT_EQ(ParameterServerGet("_VISU_", "Motors", &rec, &count), 0);
    EXPECT_EQ(speed, 2000);
    int32_t serial = 1;
    // Serial is described with "access": "r", so it can be read but a set is refused.
    ParameterRecord ro = Record("Serial", &serial, 4);
    EXPECT_EQ(ParameterServerSet("_VISU_", "Motors", &ro, 1, 0), ERR_NO_ACCESS_RIGHTS);
    ParameterRecord unknown = Record("Nope", &serial, 4);
    EXPECT_EQ(ParameterServerSet("_VISU_", "Motors", &unknown, 1, 0), ERR_NO_OBJECT);
    // A record without a value is refused rather than taken as a request to clear the parameter.
    ParameterRecord empty = Record("Speed", nullptr, 0);
    EXPECT_EQ(ParameterServerSet("_VISU_", "Motors", &empty, 1, 0), ERR_PARAMETER);

    // A string list grows and shrinks with the packed strings it is given.
    const char packed[] = "x\0yy\0zzz\0";
    // The strings lie one after another, each with its terminator: 2 + 3 + 4 = 9 bytes. The
    // literal adds one more zero byte, which is not part of the list, hence the - 1.
    ParameterRecord list = Record("Names", const_cast<char*>(packed), sizeof(packed) - 1);
    ASSERT_EQ(ParameterServerSet("_VISU_", "Motors", &list, 1, 0), 0);
    RTS_UI32 size = 0, length = 0;
    ParameterServerGetInfo("_VISU_", "Motors", "Names", nullptr, nullptr, &size, &length, nullptr, nullptr);
    EXPECT_EQ(length, 3u);
    // Three elements of 11 bytes. What is read back has a fixed step per element, unlike the
    // packed form that was written.
    EXPECT_EQ(size, 33u);
    std::vector<char> img(size);
    ParameterRecord read = Record("Names", img.data(), size);
    ASSERT_EQ(ParameterServerGet("_VISU_", "Motors", &read, &count), 0);
    // The third element starts at 2 * 11 = 22.
    EXPECT_STREQ(img.data() + 22, "zzz");
    const char five[] = "a\0b\0c\0d\0e\0";
    ParameterRecord tooMany = Record("Names", const_cast<char*>(five), sizeof(five) - 1);
    // Names is declared as ARRAY[1..4], so five strings are refused.
    EXPECT_EQ(ParameterServerSet("_VISU_", "Motors", &tooMany, 1, 0), ERR_PARAMETER);
}

TEST_F(ParameterServer, CallServices) {
    RpcNameValue params[2];
    std::memset(params, 0, sizeof(params));
    std::strcpy(params[0].name, "x");
    std::strcpy(params[0].value, "abc");
    std::strcpy(params[1].name, "y");
    std::strcpy(params[1].value, "12");
    RTS_UI16 count = 0xFFFF;
    // Without an array for the values the call only reports how many there are, here the 2 from
    // "numValues".
    EXPECT_EQ(ParameterServerCall("_VISU_", 1, "Motors", "Echo", 0, nullptr, &count, nullptr), 0);
    EXPECT_EQ(count, 2);
    RpcNameValue values[4];
    count = 4;
    ASSERT_EQ(ParameterServerCall("_VISU_", 1, "Motors", "echo", 2, params, &count, values), 0);
    ASSERT_EQ(count, 2);
    // Values come back as JSON text: abc is not JSON and gets quotes, while 12 is a number and
    // stays as it is.
    EXPECT_STREQ(values[0].value, "\"abc\"");
    EXPECT_STREQ(values[1].value, "12");
    // Status has two values but there is room for one. The call still succeeds and returns one.
    count = 1;
    ASSERT_EQ(ParameterServerCall("_VISU_", 1, "Motors", "Status", 0, nullptr, &count, values), 0);
    EXPECT_EQ(count, 1);
    // A service of another owner is reported as a lack of rights, not as unknown, which differs
    // from how parameters and namespaces are hidden.
    EXPECT_EQ(ParameterServerCall("_VISU_", 1, "Motors", "Reset", 0, nullptr, &count, values), ERR_NO_ACCESS_RIGHTS);
    EXPECT_EQ(ParameterServerCall("admin", 1, "Motors", "Reset", 0, nullptr, &count, values), 0);
    EXPECT_EQ(host::ps::LastOwner("ParameterServerCall"), "admin");
    EXPECT_EQ(ParameterServerCall("_VISU_", 1, "Motors", "Nope", 0, nullptr, &count, values), ERR_NO_OBJECT);
    // Two parameters are announced but no array is given.
    EXPECT_EQ(ParameterServerCall("_VISU_", 1, "Motors", "Echo", 2, nullptr, &count, values), ERR_PARAMETER);
    host::ps::InjectResult("ParameterServerCall", 24);
    EXPECT_EQ(ParameterServerCall("_VISU_", 1, "Motors", "Echo", 0, nullptr, &count, nullptr), 24);
    // The injected result stays in force until it is set to 0, so without this line later calls
    // would fail too.
    host::ps::InjectResult("ParameterServerCall", 0);
}

TEST_F(ParameterServer, OfferedOnlyWhenConfigured) {
    EXPECT_TRUE(host::ApiOffered("ParameterServerGet"));
    EXPECT_TRUE(host::ApiOffered("ParameterServerGetCountOfNamespaces"));
    // The setting turns the functions off although the description is still loaded.
    host::SettingsSet("ParameterServer", "Enabled", "0");
    EXPECT_FALSE(host::ApiOffered("ParameterServerGetInfo"));
    host::SettingsClear();
    std::string err;
    // An application without a parameterserver section replaces the earlier one and takes its
    // namespaces along, while the IecVarAcc functions stay offered.
    ASSERT_TRUE(host::iec::LoadApplicationText(R"({"variables": []})", &err));
    EXPECT_FALSE(host::ApiOffered("ParameterServerGet"));
    EXPECT_FALSE(host::ApiOffered("ParameterServerCall"));
    EXPECT_TRUE(host::ApiOffered("IecVarAccGetNode3"));
    RTS_UI32 n = 5;
    // The function can still be called when it is not offered. It succeeds and overwrites the 5
    // with 0.
    EXPECT_EQ(ParameterServerGetCountOfNamespaces(&n), 0);
    EXPECT_EQ(n, 0u);
}

// Only a string can be cut to its pair's 80 characters and stay of its type: other values that
// long refuse the description.
TEST(ParameterServerDescription, LongValuesOtherThanStrings) {
    std::string array = "[";
    for (int i = 0; i < 40; ++i) array += "1,";
    array += "1]";  // 83 characters
    const std::string service =
        R"({"parameterserver": {"namespaces": [{"name": "N", "services": [{"name": "S", "values": {"v": )";
    // A callable's value is a string that holds JSON text, so the array is put in quotes here,
    // while a service's value is given as JSON directly. The long run of x is not JSON and
    // therefore counts as a string in both.
    const std::string callable =
        R"({"plc": {"callables": [{"name": "C", "function": "InfoAllow", "values": [{"name": "v", "value": )";
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {service + array + "}}]}]}}", false},
        {service + "\"" + std::string(100, 'x') + "\"}}]}]}}", true},
        {callable + "\"" + array + "\"}]}]}}", false},
        {callable + "\"" + std::string(100, 'x') + "\"}]}]}}", true},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(host::iec::LoadApplicationText(c.text, &err), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_NE(err.find("more than 80 characters of JSON text"), std::string::npos) << err;
        }
        // Runs after a refused load as well, so each case starts without an application.
        host::IecUnloadApplication();
    }
    std::string err;
    ASSERT_TRUE(host::ps::Load(nlohmann::json::object(), &err));
}

TEST(Password, SaltedHashes) {
    std::string a = host::PasswordHash("s3cret", 1000), b = host::PasswordHash("s3cret", 1000);
    EXPECT_NE(a, b);  // salted
    EXPECT_EQ(a.find("s3cret"), std::string::npos);
    EXPECT_TRUE(host::PasswordMatches("s3cret", a));
    EXPECT_TRUE(host::PasswordMatches("s3cret", b));
    EXPECT_FALSE(host::PasswordMatches("s3cret ", a));
    EXPECT_FALSE(host::PasswordMatches("", a));
    // Damaged hashes must simply not match: among them are a round count of 0, a salt that is not
    // hexadecimal, a missing last part and another scheme.
    const char* broken[] = {"", "s3cret", "pbkdf2-sha256$0$00$00", "pbkdf2-sha256$10$zz$00112233445566778899aabbccddeeff",
                            "pbkdf2-sha256$10$00", "md5$10$00$00112233445566778899aabbccddeeff"};
    for (const char* h : broken) EXPECT_FALSE(host::PasswordMatches("s3cret", h)) << h;
    // A hash as scripts/brisa-passwd prints it (password "demo").
    EXPECT_TRUE(host::PasswordMatches(
        "demo", "pbkdf2-sha256$1000$000102030405060708090a0b0c0d0e0f$"
                "eb4130ad7b66b5b25d4d5f1b7cc046d69fbc110d680e791603f4a475ad498556"));
}

TEST(Password, RuntimeUserList) {
    // Has to be an array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char dir[] = "/tmp/brisa-iec-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string ini = std::string(dir) + "/brisa.ini";
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before SettingsLoad reads it.
    std::ofstream(ini) << "[Users]\nUser.1=alice:" << host::PasswordHash("wonder", 1000)
                       << "\nUser.2=bob:" << host::PasswordHash("builder", 1000) << "\n";
    std::string err;
    ASSERT_TRUE(host::SettingsLoad(ini, &err)) << err;
    struct Case {
        const char* user;
        const char* password;
        bool ok;
    };
    // Names match in any letter case, and a password counts only for its own user: alice is
    // refused with bob's.
    const Case cases[] = {{"alice", "wonder", true}, {"ALICE", "wonder", true}, {"bob", "builder", true},
                          {"alice", "builder", false}, {"carol", "wonder", false}, {"alice", "", false}};
    for (const Case& c : cases)
        EXPECT_EQ(SysParameterSettings_VerifyPassword(c.user, c.password) == 0, c.ok) << c.user << "/" << c.password;
    EXPECT_NE(SysParameterSettings_VerifyPassword(nullptr, "x"), 0);
    // The loaded users apply to the whole process and would otherwise stay for later tests.
    host::SettingsClear();
    std::string cmd = std::string("rm -rf '") + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

int g_foreignCalls = 0;
// Has the signature of a PLC function but is not registered as one; the counter tells whether it
// was run anyway.
void Foreign(void*) { ++g_foreignCalls; }

TEST(SysCpu, CallsOnlyPlcFunctions) {
    RpcNameValue in{}, out[1];
    std::memset(out, 0, sizeof(out));
    std::strcpy(in.name, "v");
    std::strcpy(in.value, "5");
    RTS_UI16 n = 1;
    RpcCallParams p{};
    p.numParams = 1;
    p.params = &in;
    p.values = out;
    // Passed by address: n gives the room in out before the call and can take the number of values
    // after it.
    p.numValues = &n;
    p.result = 99;
    PF_IEC_FUNCTION echo = host::plc::FindFunction("Echo");
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(SysCpuCallIecFuncWithParams(echo, &p, sizeof(p)), 0);
    EXPECT_EQ(p.result, 0);  // ran synchronously, writes visible on return
    EXPECT_STREQ(out[0].value, "5");
    // The address is checked before it is called, so the call fails and the counter stays at 0.
    EXPECT_NE(SysCpuCallIecFuncWithParams(&Foreign, &p, sizeof(p)), 0);
    EXPECT_EQ(g_foreignCalls, 0);
    EXPECT_NE(SysCpuCallIecFuncWithParams(nullptr, &p, sizeof(p)), 0);
    EXPECT_NE(SysCpuCallIecFuncWithParams(host::plc::FindFunction("Throw"), &p, sizeof(p)), 0);
    // While calls are refused, even a known function does not run: the 99 set below is still there
    // afterwards. The switch is global and has to be turned back at the end.
    host::plc::SetCallsRefused(true);
    p.result = 99;
    EXPECT_NE(SysCpuCallIecFuncWithParams(echo, &p, sizeof(p)), 0);
    EXPECT_EQ(p.result, 99);
    host::plc::SetCallsRefused(false);
}

}  // namespace
