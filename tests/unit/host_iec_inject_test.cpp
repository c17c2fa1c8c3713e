// Failure injection of the IEC variable access: every function, per path, in every form; the type
// description override and the node type of the description.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "host.h"
#include "host_iec_test_app.h"
#include "iec_app.h"

namespace {

// Injects failures into the variable access functions by console command and checks that they
// strike the chosen function and path while a neighbouring path keeps working. A probe resolves
// its path anew, calls one function and returns result and value in a Call, so it stays usable
// when the application is loaded again. Results start at -1, so a 0 must come from the function
// itself. Injections and type overrides outlast a reload, which is why the fixture clears them
// after a test. The last test loads its own descriptions and checks the node type key.
struct Call {
    RTS_RESULT res = -1;
    long long value = 0;
};

RTS_HANDLE If() { return IecVarAccGetFirstInterface(0); }

// The node of a path with its VarInfo.
RTS_IEC_HANDLE NodeOf(const std::string& path, VarInfo* vi) {
    // The function takes the address of the interface handle, so it needs a variable of its own.
    RTS_HANDLE hIf = If();
    RTS_RESULT res = -1;
    std::memset(vi, 0, sizeof(*vi));
    return IecVarAccGetNode3(path.c_str(), &hIf, vi, &res);
}

// Passes through IecVarAccGetNode3 and IecVarAccGetTypeNode, so an injection into one of these for
// the same path also changes what this helper returns.
RTS_IEC_HANDLE TypeOf(const std::string& path) {
    VarInfo vi;
    RTS_IEC_HANDLE h = NodeOf(path, &vi);
    RTS_RESULT res;
    return IecVarAccGetTypeNode(If(), h, &res);
}

// The member handle behind a member path ("Prg.mix.i").
RTS_IEC_HANDLE MemberOf(const std::string& path) {
    // Reads the application's tree directly, under its lock, instead of calling the access
    // functions, so injections do not affect the lookup. An unknown path gives 0.
    std::lock_guard<std::recursive_mutex> g(host::iec::Lock());
    host::iec::Node* n = host::iec::Current()->resolve(path);
    return n ? n->memberHandle : 0;
}

// Folds success flag and reply into one string, so a test can compare both at once: "OK", "OK"
// with the reply behind it, or "ERR" with the reason.
std::string Console(const std::string& line) {
    std::string reply;
    bool ok = host::IecControl(line, &reply);
    return ok ? "OK" + (reply.empty() ? "" : " " + reply) : "ERR " + reply;
}

int16_t g_buf[8];

using Probe = std::function<Call(const std::string& path)>;

// Builds a probe around one expression, which can use the names p, vi, h and c. The expression
// must pass &c.res to the function, or the result stays -1 and the check fails. The lambda
// captures nothing, so locals of the test are out of reach. The cast to void covers expressions
// that look up their own handle and leave h unused.
#define NODE_PROBE(unused, expr)                             \
    [](const std::string& p) {                            \
        Call c;                                           \
        VarInfo vi;                                       \
        RTS_IEC_HANDLE h = NodeOf(p, &vi);                \
        (void)h;                                          \
        c.value = static_cast<long long>(expr);           \
        return c;                                         \
    }

// hit and miss are resolved by the same probe. The pair must suit the function: a member for the
// calls that take member handles, an array or structure for the type queries.
struct Case {
    const char* function;
    Probe probe;
    const char* hit;   // the injected path
    const char* miss;  // a path the injection leaves alone ("" when none fits)
};

class IecInject : public ::testing::Test {
protected:
    void SetUp() override { iectest::Load(); }
    void TearDown() override {
        // Loading an application does not remove injections, so without this the next test would
        // start with them.
        host::iec::ClearInjections();
        host::iec::ClearTypeDescOverrides();
        host::IecUnloadApplication();
    }
};

// Each function fails with the injected result for its path, and only there.
TEST_F(IecInject, EveryFunctionFailsPerPath) {
    const Case cases[] = {
        {"IecVarAccGetNode3",
         [](const std::string& p) {
             // Written out because NODE_PROBE resolves the path through NodeOf, which drops the
             // result that this case has to check.
             Call c;
             RTS_HANDLE hIf = If();
             VarInfo vi{};
             c.value = IecVarAccGetNode3(p.c_str(), &hIf, &vi, &c.res);
             return c;
         },
         "Prg.i", "Prg.di"},
        {"IecVarAccGetTypeClass3", NODE_PROBE(x, IecVarAccGetTypeClass3(If(), h, &vi, &c.res)), "Prg.i", "Prg.di"},
        {"IecVarAccGetTypeNode3", NODE_PROBE(x, IecVarAccGetTypeNode3(If(), h, &vi, &c.res)), "Prg.arr[2]", "Prg.arr[1]"},
        {"IecVarAccGetSize3", NODE_PROBE(x, IecVarAccGetSize3(If(), h, &vi, &c.res)), "Prg.mix.i", "Prg.mix.l"},
        {"IecVarAccGetValue3", NODE_PROBE(x, IecVarAccGetValue3(If(), h, &vi, g_buf, 2, &c.res)), "Prg.i", "Prg.di"},
        {"IecVarAccSetValue3", NODE_PROBE(x, IecVarAccSetValue3(If(), h, &vi, g_buf, 2, &c.res)), "Prg.i", "Prg.ui"},
        {"IecVarAccGetAccessRights", NODE_PROBE(x, IecVarAccGetAccessRights(If(), h, &c.res)), "Prg.ro", "Prg.i"},
        {"IecVarAccGetTypeDesc",
         [](const std::string& p) {
             Call c;
             TypeDesc d{};
             // This function returns its result directly instead of through a pointer, so
             // NODE_PROBE does not fit.
             c.res = IecVarAccGetTypeDesc(If(), TypeOf(p), &d);
             return c;
         },
         "Prg.arr", "Prg.m"},
        {"IecVarAccGetNodeName", NODE_PROBE(x, IecVarAccGetNodeName(If(), MemberOf(p), &c.res) != nullptr), "Prg.mix.i",
         "Prg.mix.b"},
        {"IecVarAccGetTypeNode", NODE_PROBE(x, IecVarAccGetTypeNode(If(), MemberOf(p), &c.res)), "Prg.mix.i",
         "Prg.mix.b"},
        {"IecVarAccGetSize", NODE_PROBE(x, IecVarAccGetSize(If(), MemberOf(p), &c.res)), "Prg.mix.l", "Prg.mix.b"},
        {"IecVarAccGetTypeClass", NODE_PROBE(x, IecVarAccGetTypeClass(If(), h, &c.res)), "Prg.i", "Prg.di"},
        {"IecVarAccGetClientOffset", NODE_PROBE(x, IecVarAccGetClientOffset(If(), MemberOf(p), &c.res)), "Prg.mix.i",
         "Prg.mix.l"},
        {"IecVarAccBrowseDown", NODE_PROBE(x, IecVarAccBrowseDown(If(), h, &c.res)), "Prg", "Other"},
        {"IecVarAccBrowseGetNext", NODE_PROBE(x, IecVarAccBrowseGetNext(If(), h, &c.res)), "Prg.by", "Prg.w"},
        {"IecVarAccGetNodeType", NODE_PROBE(x, IecVarAccGetNodeType(If(), h, &c.res)), "Prg.i", "Prg"},
        {"IecVarAccGetNodeFullPath",
         [](const std::string& p) {
             Call c;
             VarInfo vi;
             char text[256];
             c.value = IecVarAccGetNodeFullPath(If(), NodeOf(p, &vi), text, sizeof(text), &c.res);
             return c;
         },
         "Prg.arr[3]", "Prg.arr[1]"},
        {"IecVarAccGetTypeName", NODE_PROBE(x, IecVarAccGetTypeName(If(), TypeOf(p), &c.res) != nullptr), "Prg.mix",
         "Prg.oth"},
        {"IecVarAccGetEnumValues",
         [](const std::string& p) {
             Call c;
             RTS_UI16 n = 0;
             c.value = IecVarAccGetEnumValues(If(), TypeOf(p), &n, &c.res) != nullptr;
             return c;
         },
         "Prg.e", ""},
        {"IecVarAccGetTypeClassFromType", NODE_PROBE(x, IecVarAccGetTypeClassFromType(If(), TypeOf(p), 0, &c.res)),
         "Prg.e", "Prg.al"},
        {"IecVarAccGetTypeNodeByIndex",
         [](const std::string& p) {
             Call c;
             const RTS_IEC_HANDLE want = TypeOf(p);
             RTS_UI32 index = 0;
             {
                 // The function takes an index, so the type's position is searched in the list,
                 // which is read under the application's lock. If the type is absent, index ends
                 // up as the size of the list.
                 std::lock_guard<std::recursive_mutex> g(host::iec::Lock());
                 const auto& all = host::iec::Current()->types().all();
                 while (index < all.size() && all[index]->handle != want) ++index;
             }
             c.value = IecVarAccGetTypeNodeByIndex(If(), index, &c.res);
             return c;
         },
         "Prg.mix", "Prg.oth"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        // Proves that the call works before the injection; otherwise a later failure would say
        // nothing about the injection.
        ASSERT_EQ(c.probe(c.hit).res, 0);
        // Paths match in any letter case and survive a download.
        const std::string path = host::iec::Lower(c.hit);
        ASSERT_EQ(Console(std::string("inject ") + c.function + " " + path + " 9"), "OK");
        EXPECT_EQ(c.probe(c.hit).res, 9);
        if (*c.miss) {
            EXPECT_EQ(c.probe(c.miss).res, 0);
        }
        // The reload replaces the application, yet the injection must still strike because it is
        // tied to the path.
        iectest::Load();
        EXPECT_EQ(c.probe(c.hit).res, 9);
        // Result 0 takes the injection back, and the call works again.
        ASSERT_EQ(Console(std::string("inject ") + c.function + " " + path + " 0"), "OK");
        EXPECT_EQ(c.probe(c.hit).res, 0);
    }
    // The functions without a node take "*".
    struct Global {
        const char* function;
        std::function<RTS_RESULT()> call;
    };
    // These calls have no path to match, so the injection names "*". InitVarInfo and ExitVarInfo
    // return their result directly, whereas the other two deliver it through a pointer.
    const Global globals[] = {
        {"IecVarAccBrowseGetRoot",
         [] {
             RTS_RESULT r = -1;
             IecVarAccBrowseGetRoot(If(), &r);
             return r;
         }},
        {"IecVarAccGetNumOfTypes",
         [] {
             RTS_RESULT r = -1;
             IecVarAccGetNumOfTypes(If(), &r);
             return r;
         }},
        {"IecVarAccInitVarInfo",
         [] {
             VarInfo vi;
             return IecVarAccInitVarInfo(&vi);
         }},
        {"IecVarAccExitVarInfo",
         [] {
             VarInfo vi{};
             return IecVarAccExitVarInfo(&vi);
         }},
    };
    for (const Global& g : globals) {
        SCOPED_TRACE(g.function);
        EXPECT_EQ(g.call(), 0);
        ASSERT_EQ(Console(std::string("inject ") + g.function + " * 4"), "OK");
        EXPECT_EQ(g.call(), 4);
        // Removes all injections at once instead of naming function and path with result 0.
        ASSERT_EQ(Console("inject clear"), "OK");
        EXPECT_EQ(g.call(), 0);
    }
}

TEST_F(IecInject, FormsOtherThanAResult) {
    // These forms report success and put the fault into the value, the case that a caller checking
    // only the result would miss.
    VarInfo vi;
    RTS_RESULT res = -1;
    // Handle -1 with result 0.
    ASSERT_EQ(Console("inject IecVarAccGetTypeNode3 Prg.arr invalid"), "OK");
    RTS_IEC_HANDLE h = NodeOf("Prg.arr", &vi);
    EXPECT_EQ(IecVarAccGetTypeNode3(If(), h, &vi, &res), IECVARACC_INVALID);
    EXPECT_EQ(res, 0);
    ASSERT_EQ(Console("inject IecVarAccGetNode3 Prg.i invalid"), "OK");
    EXPECT_EQ(NodeOf("Prg.i", &vi), IECVARACC_INVALID);
    // No name with result 0.
    ASSERT_EQ(Console("inject IecVarAccGetNodeName Prg.mix.d noname"), "ERR unknown path 'Prg.mix.d'");
    ASSERT_EQ(Console("inject IecVarAccGetNodeName Prg.mix.inner.d noname"), "OK");
    res = -1;
    EXPECT_EQ(IecVarAccGetNodeName(If(), MemberOf("Prg.mix.inner.d"), &res), nullptr);
    EXPECT_EQ(res, 0);
    EXPECT_STREQ(IecVarAccGetNodeName(If(), MemberOf("Prg.mix.inner.e"), &res), "e");
    // Short counts on reads and writes.
    ASSERT_EQ(Console("inject IecVarAccGetValue3 Prg.w short 1"), "OK");
    h = NodeOf("Prg.w", &vi);
    // Starts at 0 so that the byte not copied reads as 0: with one of two bytes delivered, 0x00FF
    // remains.
    uint16_t v = 0;
    EXPECT_EQ(IecVarAccGetValue3(If(), h, &vi, &v, 2, &res), 1u);
    EXPECT_EQ(res, 0);
    EXPECT_EQ(v, 0x00FF);
    ASSERT_EQ(Console("inject IecVarAccSetValue3 Prg.udi short 2"), "OK");
    h = NodeOf("Prg.udi", &vi);
    const uint32_t ones = 0xFFFFFFFFu;
    // Two of four bytes are written. The old value 3000000000 is 0xB2D05E00; with its low half set
    // to ones it becomes 0xB2D0FFFF, and the high half stays.
    EXPECT_EQ(IecVarAccSetValue3(If(), h, &vi, &ones, 4, &res), 2u);
    std::string read;
    std::string err;
    ASSERT_TRUE(host::IecReadJson("Prg.udi", &read, &err));
    EXPECT_EQ(read, std::to_string((3000000000u & 0xFFFF0000u) | 0xFFFFu));
    // Another value stored than given.
    ASSERT_EQ(Console("inject IecVarAccSetValue3 Prg.ui other"), "OK");
    h = NodeOf("Prg.ui", &vi);
    const int16_t seven = 7;
    // Count and result look like a complete write, but 6 is stored for the given 7, which shows
    // only when the value is read back.
    EXPECT_EQ(IecVarAccSetValue3(If(), h, &vi, &seven, 2, &res), 2u);
    EXPECT_EQ(res, 0);
    ASSERT_TRUE(host::IecReadJson("Prg.ui", &read, &err));
    EXPECT_EQ(read, "6");
}

// "after n": the first n calls pass, so the second query of a pair fails alone.
TEST_F(IecInject, FailAfterCalls) {
    ASSERT_EQ(Console("inject IecVarAccGetTypeDesc Prg.mix 5 after 1"), "OK");
    RTS_IEC_HANDLE t = TypeOf("Prg.mix");
    TypeDesc d{};
    // The one call that "after 1" lets through. From the second on the query keeps failing; it
    // does not recover after a single failure.
    EXPECT_EQ(IecVarAccGetTypeDesc(If(), t, &d), 0);
    EXPECT_EQ(d._union._struct._iComponents, 8);
    EXPECT_EQ(IecVarAccGetTypeDesc(If(), t, &d), 5);
    EXPECT_EQ(IecVarAccGetTypeDesc(If(), t, &d), 5);
    EXPECT_EQ(IecVarAccGetTypeDesc(If(), TypeOf("Prg.oth"), &d), 0);
    // With "*" the injection is not bound to a path, and the first two calls pass before result 3
    // appears.
    ASSERT_EQ(Console("inject IecVarAccGetValue3 * 3 after 2"), "OK");
    VarInfo vi;
    RTS_IEC_HANDLE h = NodeOf("Prg.i", &vi);
    int16_t v;
    RTS_RESULT results[3];
    for (RTS_RESULT& r : results) IecVarAccGetValue3(If(), h, &vi, &v, 2, &r);
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(results[2], 3);
}

TEST_F(IecInject, RefusesWhatItDoesNotKnow) {
    // Covers unknown functions and paths, an index outside the array, forms that do not fit the
    // function, incomplete or misspelled arguments, a path where "*" is needed, and result 0 where
    // no injection exists to take back.
    const char* bad[] = {
        "inject NoSuchFunction * 5",
        "inject IecVarAccGetFirstInterface * 5",
        "inject IecVarAccGetValue3 Prg.nope 5",
        "inject IecVarAccGetValue3 Prg.arr[9] 5",
        "inject IecVarAccGetSize3 Prg.i invalid",
        "inject IecVarAccGetValue3 Prg.i noname",
        "inject IecVarAccGetNodeName Prg.i short 2",
        "inject IecVarAccGetValue3 Prg.i other",
        "inject IecVarAccGetValue3 Prg.i short x",
        "inject IecVarAccGetValue3 Prg.i bogus",
        "inject IecVarAccGetValue3 Prg.i 5 after",
        "inject IecVarAccGetValue3 Prg.i 5 before 2",
        "inject IecVarAccGetNumOfTypes Prg.i 5",
        "inject IecVarAccGetTypeDesc Prg 5",
        "inject IecVarAccGetValue3 Prg.di 0",
        "typedesc Prg.nope ndims=0",
        "typedesc Prg.arr dims=0",
        "typedesc Prg.arr ndims=-1",
        "typedesc Prg.arr",
    };
    // rfind with position 0 looks only at the start of the reply, so this checks for the "ERR "
    // prefix.
    for (const char* line : bad) EXPECT_EQ(Console(line).rfind("ERR ", 0), 0u) << line;
    // Paths are checked against the loaded application, so without one even a command that is
    // otherwise correct is refused.
    host::IecUnloadApplication();
    EXPECT_EQ(Console("inject IecVarAccGetValue3 Prg.i 5"), "ERR no application");
}

TEST_F(IecInject, TypeDescOverride) {
    RTS_IEC_HANDLE arr = TypeOf("Prg.arr");
    // The override changes the reported dimension count and nothing else: the upper bound 3 of the
    // first dimension is still delivered.
    ASSERT_EQ(Console("typedesc Prg.arr ndims=0"), "OK");
    TypeDesc d{};
    ASSERT_EQ(IecVarAccGetTypeDesc(If(), arr, &d), 0);
    EXPECT_EQ(d._union._array.nDims, 0);
    EXPECT_EQ(d._union._array.bounds[0].hi, 3);
    // Several fields can be set in one command. The count 4 is reported although the array has one
    // dimension, which lets a test present a description that contradicts the type.
    ASSERT_EQ(Console("typedesc Prg.arr ndims=4 class=9 size=99"), "OK");
    // Cleared before the next query, so the values checked afterwards cannot stem from the
    // previous one.
    d = TypeDesc{};
    ASSERT_EQ(IecVarAccGetTypeDesc(If(), arr, &d), 0);
    EXPECT_EQ(d._union._array.nDims, 4);
    EXPECT_EQ(d.typeClass, 9);
    EXPECT_EQ(d.size, 99u);
    d = TypeDesc{};
    // Another array type must keep its own 2 dimensions while the override for Prg.arr is active.
    ASSERT_EQ(IecVarAccGetTypeDesc(If(), TypeOf("Prg.m"), &d), 0);
    EXPECT_EQ(d._union._array.nDims, 2);
    ASSERT_EQ(Console("typedesc Prg.arr clear"), "OK");
    d = TypeDesc{};
    ASSERT_EQ(IecVarAccGetTypeDesc(If(), arr, &d), 0);
    EXPECT_EQ(d._union._array.nDims, 1);

    // The first query of a structure finds a list already filled in.
    ASSERT_EQ(Console("typedesc Prg.oth filled"), "OK");
    d = TypeDesc{};
    ASSERT_EQ(IecVarAccGetTypeDesc(If(), TypeOf("Prg.oth"), &d), 0);
    ASSERT_NE(d._union._struct._Components, nullptr);
    ASSERT_EQ(d._union._struct._iComponents, 2);
    RTS_RESULT res;
    EXPECT_STREQ(IecVarAccGetNodeName(If(), d._union._struct._Components[1], &res), "b");
    // Replaces the filled form: the list pointer is null again, and the count is 1 although the
    // structure has two members.
    ASSERT_EQ(Console("typedesc Prg.oth members=1"), "OK");
    d = TypeDesc{};
    ASSERT_EQ(IecVarAccGetTypeDesc(If(), TypeOf("Prg.oth"), &d), 0);
    EXPECT_EQ(d._union._struct._Components, nullptr);
    EXPECT_EQ(d._union._struct._iComponents, 1);
}

// Uses no fixture because it needs its own description, and therefore unloads the application
// itself at the end.
TEST(IecNodeType, DescriptionKey) {
    iectest::Load(R"j({"variables": [{"name": "Prg.x", "type": "INT", "nodetype": 1234},
                                      {"name": "Prg.z", "type": "INT", "nodetype": 0},
                                      {"name": "Prg.y", "type": "INT"}]})j");
    struct Want {
        const char* path;
        RTS_UI16 type;
    };
    // An explicit 0 must be kept and not be taken for a missing key, which gives the variable
    // type. Prg has no entry of its own and is reported as a folder.
    for (const Want& w : {Want{"Prg.x", 1234}, Want{"Prg.z", 0}, Want{"Prg.y", IECVARACC_NODE_VARIABLE},
                          Want{"Prg", IECVARACC_NODE_FOLDER}}) {
        VarInfo vi;
        RTS_RESULT res = -1;
        EXPECT_EQ(IecVarAccGetNodeType(If(), NodeOf(w.path, &vi), &res), w.type) << w.path;
        EXPECT_EQ(res, 0);
    }
    // The node type has to be a number that fits 16 unsigned bits: -1 and 70000 lie outside 0 to
    // 65535, and "1" is a string. Loading fails as a whole instead of cutting the value.
    for (const char* bad : {R"j({"variables": [{"name": "x", "type": "INT", "nodetype": -1}]})j",
                            R"j({"variables": [{"name": "x", "type": "INT", "nodetype": 70000}]})j",
                            R"j({"variables": [{"name": "x", "type": "INT", "nodetype": "1"}]})j"}) {
        std::string err;
        EXPECT_FALSE(host::iec::LoadApplicationText(bad, &err)) << bad;
    }
    host::IecUnloadApplication();
}

}  // namespace
