// Loading the application description: what it refuses, simulation entries of values, TCallback
// values, unsigned subranges, member paths and enum arrays that outlive their application.
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "host.h"
#include "host_iec_test_app.h"
#include "iec_app.h"
#include "plc_registry.h"

namespace {

// Hands application descriptions as JSON text to the loader and checks what came of them: the
// return value and error text, JSON reads by path, the raw memory of a node, and the IecVarAcc
// calls. The loaded application is shared by the whole process, so each test that gets one loaded
// unloads it at its end. Refusals go through Loads, which gives the error back to the test, while
// the other tests load with iectest::Load. Only the simulation test also runs the PLC task, and it
// stops that task before unloading.
bool Loads(const std::string& text, std::string* err) { return host::iec::LoadApplicationText(text, err); }

// A failed read is recorded with its path and error but does not end the test, so the caller's
// comparison still runs on whatever v holds.
std::string Read(const std::string& path) {
    std::string v, err;
    EXPECT_TRUE(host::IecReadJson(path, &v, &err)) << path << ": " << err;
    return v;
}

TEST(IecLoader, RefusesWhatItCannotRead) {
    std::string deepArray, deepPointer = "POINTER TO " + std::string(40000, 'X');
    std::string nested40;
    // 2000 prefixes of 15 characters make a type text of about 30000 characters. The 40-level text
    // below is short, so its refusal depends on the nesting and not on the length.
    for (int i = 0; i < 2000; ++i) deepArray += "ARRAY[0..0] OF ";
    for (int i = 0; i < 40; ++i) nested40 += "ARRAY[0..0] OF ";
    deepArray += "INT";
    nested40 += "INT";
    std::string deepNamed = R"({"types": {)";
    // Each alias names the next one, T0 to T1 and so on up to T300, which is INT. The chain has no
    // cycle and a proper end, so it can only be refused for its depth.
    for (int i = 0; i < 300; ++i) deepNamed += "\"T" + std::to_string(i) + "\": {\"alias\": \"T" + std::to_string(i + 1) + "\"},";
    deepNamed += R"("T300": {"alias": "INT"}}, "variables": [{"name": "x", "type": "T0"}]})";
    const std::string cases[] = {
        R"({"variables": [{"name": "x", "type": ")" + deepPointer + R"("}]})",
        R"({"variables": [{"name": "x", "type": ")" + deepArray + R"("}]})",
        R"({"variables": [{"name": "x", "type": ")" + nested40 + R"("}]})",
        deepNamed,
        R"({"variables": [{"name": "Prg.x", "type": "INT"}], "simulation": [{"name": "Prg"}]})",
        R"({"variables": [{"name": "Prg.x", "type": "INT"}], "simulation": [{"name": "Prg.x", "period_ms": 1.5}]})",
        R"({"variables": [{"name": "Prg.x", "type": "INT"}], "simulation": [{"name": "Prg.x", "period_ms": 1e30}]})",
        R"({"variables": [{"name": "Prg.x", "type": "INT"}], "simulation": [{"name": "Prg.x", "min": "a", "max": 2}]})",
        R"({"variables": [{"name": "Prg.x", "type": "INT"}], "simulation": [{"name": "Prg.x", "values": []}]})",
        R"({"variables": [{"name": "Prg.x", "type": "INT"}], "simulation": [{"name": "Prg.x", "values": [1, 70000]}]})",
        R"({"plc": {"task_interval_ms": 2.5}})",
        R"({"plc": {"task_interval_ms": 1e30}})",
        R"({"plc": {"start_delay_ms": -1}})",
        R"({"plc": {"login": {"refuse_result": 1e12}}})",
        R"({"parameterserver": {"namespaces": [{"name": "N", "parameters": [{"name": "p", "type": "INT", "class": 2.5}]}]}})",
        R"({"parameterserver": {"namespaces": [{"name": "N", "parameters": [{"name": "p", "type": "INT", "min": 1e300}]}]}})",
        R"({"parameterserver": {"namespaces": [{"name": "N", "services": [{"name": "s", "numValues": 70000}]}]}})",
        R"({"variables": [{"name": "x", "type": "TCallback", "value": {"function": "NoSuch"}}]})",
        R"({"variables": [{"name": "x", "type": "TCallback", "value": {"function": "Login", "instance": true}}]})",
        R"({"variables": [{"name": "x", "type": "TCallback", "value": {"function": "Login", "cell": 5}}]})",
    };
    for (const std::string& text : cases) {
        std::string err;
        // The deepest texts run to tens of thousands of characters, so a failure prints just the
        // first 160.
        EXPECT_FALSE(Loads(text, &err)) << text.substr(0, 160);
        EXPECT_FALSE(err.empty());
    }
    // Within the bounds a declaration still loads.
    std::string err;
    std::string nested;
    // Twenty levels load where forty are refused. With two elements per level the variable has
    // 2^20 = 1048576 BOOL elements, so an accepted nesting can still be large.
    for (int i = 0; i < 20; ++i) nested += "ARRAY[0..1] OF ";
    EXPECT_TRUE(Loads(R"({"variables": [{"name": "x", "type": ")" + nested + R"(BOOL"}]})", &err)) << err;
    // 5.0 is written with a fraction but is a whole number and loads, while 2.5 above is refused.
    EXPECT_TRUE(Loads(R"({"plc": {"task_interval_ms": 5.0}, "variables": []})", &err)) << err;
    host::IecUnloadApplication();
}

// The PLC task writes the values of an entry in turn: infinities and NaN, whole arrays.
TEST(IecLoader, SimulationWritesValuesInTurn) {
    iectest::Load(R"({"variables": [{"name": "Prg.a", "type": "ARRAY[1..2] OF INT"}, {"name": "Prg.r", "type": "REAL"}],
                      "simulation": [{"name": "Prg.a", "values": [[1, 2], [3, 4]], "period_ms": 1},
                                     {"name": "Prg.r", "values": ["nan", "-inf"], "period_ms": 1}],
                      "plc": {"task_interval_ms": 1, "start_delay_ms": 0}})");
    host::PlcStart();
    // Sampling can miss a value or see it twice, so the samples go into a set and their order is
    // not checked.
    std::set<std::string> seen;
    auto all = [&] {
        // The quotes belong to the expected text: JSON has no number for NaN or infinity, so these
        // values read back as strings.
        for (const char* want : {"[1,2]", "[3,4]", "\"nan\"", "\"-inf\""})
            if (!seen.count(want)) return false;
        return true;
    };
    // The task writes while this thread reads. The loop ends once all four texts were seen, or
    // after 5000 rounds of at least 1 ms each, about five seconds.
    for (int i = 0; i < 5000 && !all(); ++i) {
        for (const char* p : {"Prg.a", "Prg.r"}) seen.insert(Read(p));
        usleep(1000);
    }
    // The task writes into the application's variables, so it has to stop before they are
    // unloaded.
    host::PlcStop();
    for (const char* want : {"[1,2]", "[3,4]", "\"nan\"", "\"-inf\""}) EXPECT_EQ(seen.count(want), 1u) << want;
    host::IecUnloadApplication();
}

TEST(IecLoader, CallbackValuesHoldCellsOfTheNewApplication) {
    // The value of a TCallback is an instance word and the address of a cell, and the cell holds
    // the code address. "instance": true takes the instance of the named function, a number is
    // stored as given, and without it the word is 0. "cell": 0 still makes a cell, but one that
    // holds 0.
    const std::string app = R"({"variables": [
        {"name": "Prg.fb_CBS", "type": "TCallback", "value": {"function": "LoginFb", "instance": true}},
        {"name": "Prg.plain_CBS", "type": "TCallback", "value": {"function": "Login"}},
        {"name": "Prg.zero_CBS", "type": "TCallback", "value": {"function": "Login", "cell": 0}},
        {"name": "Prg.none_CBS", "type": "TCallback", "value": {"instance": 5, "cell": 0, "function": null}},
        {"name": "Prg.raw_CBS", "type": "TCallback", "value": {"function": ""}}]})";
    iectest::Load(app);
    // Laid over the variable's bytes, so the order of the two words matters. The size check in the
    // lambda below catches a type that no longer matches.
    struct Words {
        RTS_UINTPTR instance, cell;
    };
    // Looks the path up in the current application on every call and returns a copy. After a
    // reload, a new call sees the new cells while an earlier result keeps the old addresses.
    auto words = [](const char* path) {
        host::iec::Node* n = host::iec::Current()->resolve(path);
        Words w{};
        EXPECT_EQ(n->type->size, sizeof(Words)) << path;
        std::memcpy(&w, host::iec::Current()->data(n), sizeof(w));
        return w;
    };
    const host::plc::PlcFunction* loginFb = host::plc::FindByName("LoginFb");
    const host::plc::PlcFunction* login = host::plc::FindByName("Login");
    Words fb = words("Prg.fb_CBS"), plain = words("Prg.plain_CBS"), zero = words("Prg.zero_CBS");
    EXPECT_EQ(fb.instance, host::plc::InstanceOf(*loginFb));
    // Fatal, because the next line reads through this address.
    ASSERT_NE(fb.cell, 0u);
    EXPECT_EQ(*reinterpret_cast<RTS_UINTPTR*>(fb.cell), reinterpret_cast<RTS_UINTPTR>(loginFb->code));
    EXPECT_EQ(plain.instance, 0u);
    EXPECT_EQ(*reinterpret_cast<RTS_UINTPTR*>(plain.cell), reinterpret_cast<RTS_UINTPTR>(login->code));
    ASSERT_NE(zero.cell, 0u);
    EXPECT_EQ(*reinterpret_cast<RTS_UINTPTR*>(zero.cell), 0u);
    EXPECT_EQ(words("Prg.none_CBS").instance, 5u);
    EXPECT_EQ(*reinterpret_cast<RTS_UINTPTR*>(words("Prg.none_CBS").cell), 0u);
    EXPECT_EQ(words("Prg.raw_CBS").cell, 0u);  // the second word 0
    EXPECT_EQ(Read("Prg.raw_CBS"), "{\"code\":0,\"instance\":0}");
    // A new application: the old cells hold 0, the new ones the code.
    iectest::Load(app);
    // fb was copied before the reload, so this reads a cell whose application is gone. Its memory
    // has to stay readable, and a late call through it finds 0 instead of code.
    EXPECT_EQ(*reinterpret_cast<RTS_UINTPTR*>(fb.cell), 0u);
    EXPECT_EQ(*reinterpret_cast<RTS_UINTPTR*>(words("Prg.fb_CBS").cell), reinterpret_cast<RTS_UINTPTR>(loginFb->code));
    // The console's write makes a cell of the running application.
    std::string err;
    ASSERT_TRUE(host::IecWriteJson("Prg.raw_CBS", R"({"function": "Login"})", &err)) << err;
    // The address has to be fetched again, since the write replaced the cell word, which was 0
    // until then.
    EXPECT_EQ(*reinterpret_cast<RTS_UINTPTR*>(words("Prg.raw_CBS").cell), reinterpret_cast<RTS_UINTPTR>(login->code));
    host::IecUnloadApplication();
}

// 200 and 3000000000 lie above the signed range of their widths; read back as signed they would
// give -56 and -1294967296. Variable c takes its subrange through an alias.
TEST(IecLoader, UnsignedSubrangesReadBackAsWritten) {
    iectest::Load(R"j({"types": {"Small": {"alias": "USINT(0..200)"}}, "variables": [
        {"name": "a", "type": "USINT(0..200)", "value": 200}, {"name": "b", "type": "UDINT(0..4000000000)", "value": 3000000000},
        {"name": "c", "type": "Small", "value": 199}, {"name": "d", "type": "INT(-5..5)", "value": -5}]})j");
    EXPECT_EQ(Read("a"), "200");
    EXPECT_EQ(Read("b"), "3000000000");
    EXPECT_EQ(Read("c"), "199");
    EXPECT_EQ(Read("d"), "-5");
    std::string err;
    // 201 fits a USINT but not 0..200, so a write is checked against the subrange and not just the
    // base type.
    EXPECT_FALSE(host::IecWriteJson("a", "201", &err));
    host::IecUnloadApplication();
}

TEST(IecLoader, MemberPathsResolve) {
    iectest::Load();
    RTS_HANDLE hIf = IecVarAccGetFirstInterface(0);
    RTS_RESULT res = -1;
    for (const char* member : {"Prg.mix.inner.d", "Prg.mix.l", "Prg.arrSt[2].e"}) {
        RTS_IEC_HANDLE h;
        {
            // The lock covers the walk through the application's nodes, and only the handle is
            // taken out of the scope.
            std::lock_guard<std::recursive_mutex> g(host::iec::Lock());
            h = host::iec::Current()->resolve(member)->memberHandle;
        }
        char path[256];
        ASSERT_GT(IecVarAccGetNodeFullPath(hIf, h, path, sizeof(path), &res), 0) << member;
        VarInfo vi{};
        // The lookup takes the interface handle by address, so it gets a copy and hIf stays as it
        // was for the name calls and the next member.
        RTS_HANDLE hIf2 = hIf;
        RTS_IEC_HANDLE node = IecVarAccGetNode3(path, &hIf2, &vi, &res);
        EXPECT_EQ(res, 0) << path;
        EXPECT_NE(node, IECVARACC_INVALID) << path;
        // The path made from the first handle has to lead back to a node of the same name, for
        // nested members and for a member of an array element alike.
        EXPECT_STREQ(IecVarAccGetNodeName(hIf, node, &res), IecVarAccGetNodeName(hIf, h, &res)) << path;
    }
    host::IecUnloadApplication();
}

TEST(IecLoader, EnumValuesOutliveTheirApplication) {
    iectest::Load();
    RTS_HANDLE hIf = IecVarAccGetFirstInterface(0);
    RTS_RESULT res = -1;
    VarInfo vi{};
    RTS_IEC_HANDLE h = IecVarAccGetNode3("Prg.e", &hIf, &vi, &res);
    RTS_UI16 n = 0;
    IecEnumValue* values = IecVarAccGetEnumValues(hIf, IecVarAccGetTypeNode(hIf, h, &res), &n, &res);
    ASSERT_EQ(n, 3);
    // values is still read after this. The load and unload that follow give freed memory a chance
    // to be reused, so a dangling array would hardly still show "Blue".
    host::IecUnloadApplication();
    iectest::Load();
    host::IecUnloadApplication();
    EXPECT_STREQ(values[2].pszName, "Blue");
    EXPECT_EQ(values[2].value, 2);
}

// Long paths fail cleanly; lookups go segment by segment in any letter case.
TEST(IecLoader, LongAndFoldedPaths) {
    iectest::Load();
    std::string longPath = "Prg";
    for (int i = 0; i < 8000; ++i) longPath += ".x[1]";
    // Three ways to be too long: 8000 indexed segments (40003 characters), nothing but separators,
    // and one single name of 32768 letters.
    for (const std::string& p : {longPath, std::string(32768, '.'), "Prg." + std::string(32768, 'a')}) {
        std::string v, err;
        EXPECT_FALSE(host::IecReadJson(p, &v, &err));
    }
    EXPECT_EQ(Read("OTHER.sub.V"), "0");
    EXPECT_EQ(Read("prg.MIX.Inner.D"), "11");
    host::IecUnloadApplication();
}

}  // namespace
