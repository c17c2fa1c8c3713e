// Contract of the IEC variable access over the simulated application.
#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "host.h"
#include "host_iec_test_app.h"
#include "iec_app.h"

namespace {

using iectest::Load;

// Bundles what a path lookup yields, the starting point of most tests: Node turns a path into an
// interface handle, a node handle and a VarInfo, which the tests pass on together to the size,
// class, type and value calls. Desc then expands a type handle into its description. All of these
// belong to the application loaded at the time and fail once it is replaced or unloaded. The
// fixture loads the shared application before each test and unloads it afterwards, so nothing may
// be carried from one test to another.
struct Resolved {
    RTS_HANDLE hIf = RTS_INVALID_HANDLE;
    RTS_IEC_HANDLE h = IECVARACC_INVALID;
    VarInfo vi{};
    // The defaults are all failure marks, so a lookup that writes nothing can't pass for a
    // success.
    RTS_RESULT res = -1;
};

// Doesn't judge the result, because tests of unknown paths use it as well; the caller checks res
// and h.
Resolved Node(const char* path) {
    Resolved r;
    r.hIf = IecVarAccGetFirstInterface(0);
    RTS_HANDLE hIf = r.hIf;
    r.h = IecVarAccGetNode3(path, &hIf, &r.vi, &r.res);
    // The lookup takes the interface by address. It gets a copy, and the copy must come back
    // unchanged.
    EXPECT_EQ(hIf, r.hIf);
    return r;
}

// The list and its room go in through the same structure that carries the answer out. With no list
// and n = 0 a structure type only reports its member count; a second call with a list of that
// length fetches the handles.
TypeDesc Desc(RTS_HANDLE hIf, RTS_IEC_HANDLE hType, RTS_IEC_HANDLE* list = nullptr, RTS_I32 n = 0) {
    TypeDesc d;
    std::memset(&d, 0, sizeof(d));
    d._union._struct._iComponents = n;
    d._union._struct._Components = list;
    // Only an EXPECT can stand here, since the ASSERT macros return without a value and the
    // function has to return d.
    EXPECT_EQ(IecVarAccGetTypeDesc(hIf, hType, &d), 0);
    return d;
}

class IecVarAcc : public ::testing::Test {
protected:
    void SetUp() override { Load(); }
    void TearDown() override { host::IecUnloadApplication(); }
};

TEST(IecLoad, RefusesBrokenDescriptions) {
    // The rows break one rule each, among them bounds in the wrong order, a fourth dimension, a
    // STRING without room, a structure that contains itself, 128 for a SINT that ends at 127, and
    // a name used twice. "a" next to "a.b" fails because a would be a variable and a folder at
    // once. Simulation needs a number, so a STRING is refused there.
    const char* cases[] = {
        "not json",
        R"j({"variables": [{"name": "a", "type": "FOO"}]})j",
        R"j({"variables": [{"name": "a", "type": "ARRAY[3..1] OF INT"}]})j",
        R"j({"variables": [{"name": "a", "type": "ARRAY[1..2,1..2,1..2,1..2] OF INT"}]})j",
        R"j({"variables": [{"name": "a", "type": "STRING(0)"}]})j",
        R"j({"types": {"T": {"struct": [["x", "T"]]}}, "variables": []})j",
        R"j({"variables": [{"name": "a", "type": "SINT", "value": 128}]})j",
        R"j({"variables": [{"name": "a", "type": "INT", "access": "x"}]})j",
        R"j({"variables": [{"name": "a", "type": "INT"}, {"name": "a", "type": "INT"}]})j",
        R"j({"variables": [{"name": "a", "type": "INT"}, {"name": "a.b", "type": "INT"}]})j",
        R"j({"variables": [{"name": "a[1]", "type": "INT"}]})j",
        R"j({"variables": [{"name": "a", "type": "ARRAY[1..2] OF INT", "value": [1, 2, 3]}]})j",
        R"j({"variables": [{"name": "a", "type": "STRING"}], "simulation": [{"name": "a"}]})j",
        R"j({"variables": [{"name": "a", "type": "INT"}], "simulation": [{"name": "a", "increment": "x"}]})j",
        R"j({"variables": [], "plc": {"login": {"refuse_result": "x"}}})j",
        R"j({"variables": [], "plc": {"login": {"users": [{"name": "u"}]}}})j",
        R"j({"parameterserver": {"namespaces": [{"name": "N", "parameters": [{"name": "p", "type": "INT", "min": "x"}]}]}})j",
        R"j({"parameterserver": {"namespaces": [{"name": "N", "parameters": [{"name": "p", "type": "NOPE"}]}]}})j",
        R"j({"types": {"E": {"enum": {"A": "x"}}}, "variables": []})j",
    };
    for (const char* text : cases) {
        std::string err;
        EXPECT_FALSE(host::iec::LoadApplicationText(text, &err)) << text;
        EXPECT_FALSE(err.empty()) << text;
    }
    // This test has no fixture, so no application is loaded beforehand, and a refused text must
    // not leave a partly loaded one behind.
    EXPECT_EQ(IecVarAccGetFirstInterface(0), RTS_INVALID_HANDLE);
}

TEST_F(IecVarAcc, PathsResolveWithSizesAndClasses) {
    struct Case {
        const char* path;
        RTS_UI32 size;
        // The class that the node itself reports. For an enum and an alias it is TYPE3_USERDEF.
        RTS_I32 rawClass;
        // The class in the type description, which looks through the name: TYPE3_ENUM for Color,
        // and for the alias MyInt the class of its base, TYPE3_INT.
        RTS_I16 descClass;
    };
    // String sizes count the terminator: STRING(10) takes 11 bytes, a STRING without a length 81,
    // and WSTRING(10) (10 + 1) * 2 = 22. Mixed ends at byte 42 and is padded to 48, a multiple of
    // the 8 bytes its LREAL is aligned to. Some paths are written in another case or with blanks
    // inside the brackets and must resolve all the same.
    const Case cases[] = {
        {"Prg.xBool", 1, TYPE3_BOOL, TYPE3_BOOL},   {"PRG.XBOOL", 1, TYPE3_BOOL, TYPE3_BOOL},
        {"Prg.by", 1, TYPE3_BYTE, TYPE3_BYTE},      {"Prg.w", 2, TYPE3_WORD, TYPE3_WORD},
        {"Prg.dw", 4, TYPE3_DWORD, TYPE3_DWORD},    {"Prg.lw", 8, TYPE3_LWORD, TYPE3_LWORD},
        {"Prg.si", 1, TYPE3_SINT, TYPE3_SINT},      {"Prg.i", 2, TYPE3_INT, TYPE3_INT},
        {"Prg.di", 4, TYPE3_DINT, TYPE3_DINT},      {"Prg.li", 8, TYPE3_LINT, TYPE3_LINT},
        {"Prg.usi", 1, TYPE3_USINT, TYPE3_USINT},   {"Prg.ui", 2, TYPE3_UINT, TYPE3_UINT},
        {"Prg.udi", 4, TYPE3_UDINT, TYPE3_UDINT},   {"Prg.uli", 8, TYPE3_ULINT, TYPE3_ULINT},
        {"Prg.r", 4, TYPE3_REAL, TYPE3_REAL},       {"Prg.lr", 8, TYPE3_LREAL, TYPE3_LREAL},
        {"Prg.t", 4, TYPE3_TIME, TYPE3_TIME},       {"Prg.d", 4, TYPE3_DATE, TYPE3_DATE},
        {"Prg.dt", 4, TYPE3_DATEANDTIME, TYPE3_DATEANDTIME},
        {"Prg.tod", 4, TYPE3_TIMEOFDAY, TYPE3_TIMEOFDAY},
        {"Prg.ptr", sizeof(void*), TYPE3_POINTER, TYPE3_POINTER},
        {"Prg.sub", 2, TYPE3_SUBRANGE, TYPE3_SUBRANGE},
        {"Prg.s", 11, TYPE3_STRING, TYPE3_STRING},  {"Prg.sDef", 81, TYPE3_STRING, TYPE3_STRING},
        {"Prg.ws", 22, TYPE3_WSTRING, TYPE3_WSTRING},
        {"Prg.arr", 6, TYPE3_ARRAY, TYPE3_ARRAY},   {"Prg.arr[2]", 2, TYPE3_INT, TYPE3_INT},
        {"Prg.neg[-3]", 4, TYPE3_DINT, TYPE3_DINT}, {"Prg.m[2,5]", 2, TYPE3_INT, TYPE3_INT},
        {"Prg.m3[1,0,1]", 1, TYPE3_BOOL, TYPE3_BOOL}, {"prg.ARR[ 2 ]", 2, TYPE3_INT, TYPE3_INT},
        {"Prg.mix", 48, TYPE3_USERDEF, TYPE3_USERDEF}, {"Prg.mix.inner.d", 2, TYPE3_INT, TYPE3_INT},
        {"Prg.mix.bit", 1, TYPE3_BIT, TYPE3_BIT},   {"Prg.mix.arr[1]", 2, TYPE3_INT, TYPE3_INT},
        {"Prg.arrSt[2].e", 1, TYPE3_BOOL, TYPE3_BOOL}, {"Prg.arrSt[1]", 4, TYPE3_USERDEF, TYPE3_USERDEF},
        {"Prg.e", 2, TYPE3_USERDEF, TYPE3_ENUM},    {"Prg.al", 2, TYPE3_USERDEF, TYPE3_INT},
        {"Prg.empty", 0, TYPE3_USERDEF, TYPE3_USERDEF}, {"top", 2, TYPE3_INT, TYPE3_INT},
        {"Other.Sub.v", 2, TYPE3_INT, TYPE3_INT},
    };
    for (const Case& c : cases) {
        Resolved r = Node(c.path);
        ASSERT_EQ(r.res, 0) << c.path;
        ASSERT_NE(r.h, 0u);
        ASSERT_NE(r.h, IECVARACC_INVALID);
        RTS_RESULT res = -1;
        EXPECT_EQ(IecVarAccGetSize3(r.hIf, r.h, &r.vi, &res), c.size) << c.path;
        EXPECT_EQ(IecVarAccGetTypeClass3(r.hIf, r.h, &r.vi, &res), c.rawClass) << c.path;
        // The older call without a VarInfo must agree with the newer one for a node handle.
        EXPECT_EQ(IecVarAccGetTypeClass(r.hIf, r.h, &res), c.rawClass) << c.path;
        RTS_IEC_HANDLE hType = IecVarAccGetTypeNode3(r.hIf, r.h, &r.vi, &res);
        // Both calls must give the same type handle, not just an equal description.
        EXPECT_EQ(IecVarAccGetTypeNode(r.hIf, r.h, &res), hType);
        TypeDesc d = Desc(r.hIf, hType);
        EXPECT_EQ(d.typeClass, c.descClass) << c.path;
        EXPECT_EQ(d.size, c.size) << c.path;
    }
}

TEST_F(IecVarAcc, UnknownPathsFail) {
    // Covers indexes just outside the bounds, too few or too many of them, a missing bracket, an
    // index on a structure, a member of a scalar or an array, and a trailing dot. Prg.m[1,2] fails
    // because the second dimension runs from 5 to 6.
    const char* cases[] = {"",           "Prg.nope",     "Prg.arr[0]",  "Prg.arr[4]", "Prg.arr[2",   "Prg.m[1]",
                           "Prg.m[1,2]", "Prg.m[1,5,1]", "Prg.arr[a]",  "Prg.xBool.x", "Prg.mix.zz", "Prg.arr.x",
                           "Prg.mix[1]", "Prg.neg[0]",   "Prg.neg[-4]", "Prg.",        "nothing"};
    for (const char* path : cases) {
        Resolved r = Node(path);
        EXPECT_EQ(r.h, IECVARACC_INVALID) << path;
        EXPECT_NE(r.res, 0) << path;
    }
    // Starts at 0, so the call has to write an error even when each of its other pointers is null.
    RTS_RESULT res = 0;
    EXPECT_EQ(IecVarAccGetNode3(nullptr, nullptr, nullptr, &res), IECVARACC_INVALID);
    EXPECT_NE(res, 0);
}

// A lookup ignores case, but an exact match goes first. Without that order both paths would end at
// the same variable, and one of the two could not be reached.
TEST_F(IecVarAcc, NamesDifferingInCaseKeepTheirExactMatch) {
    Resolved upper = Node("Prg.Case"), lower = Node("Prg.case");
    ASSERT_EQ(upper.res, 0);
    ASSERT_EQ(lower.res, 0);
    EXPECT_NE(upper.h, lower.h);
    int16_t a = 0, b = 0;
    RTS_RESULT res;
    IecVarAccGetValue3(upper.hIf, upper.h, &upper.vi, &a, 2, &res);
    IecVarAccGetValue3(lower.hIf, lower.h, &lower.vi, &b, 2, &res);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
}

TEST_F(IecVarAcc, ElementNodesAreStable) {
    // Asking twice for one element gives one handle, however the path is spelled. Name and full
    // path come back in the declared case and without the blank.
    Resolved a = Node("Prg.m[2,6]"), b = Node("prg.M[2, 6]");
    EXPECT_EQ(a.h, b.h);
    RTS_RESULT res;
    EXPECT_STREQ(IecVarAccGetNodeName(a.hIf, a.h, &res), "m[2,6]");
    char path[256];
    EXPECT_GT(IecVarAccGetNodeFullPath(a.hIf, a.h, path, sizeof(path), &res), 0);
    EXPECT_STREQ(path, "Prg.m[2,6]");
    Resolved m = Node("Prg.mix.inner.d");
    EXPECT_STREQ(IecVarAccGetNodeName(m.hIf, m.h, &res), "d");
}

// Element images agree with the bytes of the whole array, member images with the client offsets.
TEST_F(IecVarAcc, LayoutAgreesWithTheBytes) {
    Resolved m = Node("Prg.m");
    RTS_RESULT res;
    int16_t whole[4];
    // Four INTs in one block of 8 bytes. The last index runs fastest, so [[1,2],[3,4]] lies in
    // memory as 1, 2, 3, 4.
    ASSERT_EQ(IecVarAccGetValue3(m.hIf, m.h, &m.vi, whole, sizeof(whole), &res), 8u);
    EXPECT_EQ(whole[0], 1);
    EXPECT_EQ(whole[3], 4);
    TypeDesc d = Desc(m.hIf, IecVarAccGetTypeNode3(m.hIf, m.h, &m.vi, &res));
    EXPECT_EQ(d._union._array.nDims, 2);
    EXPECT_EQ(d._union._array.bounds[1].lo, 5);
    EXPECT_EQ(d._union._array.bounds[1].hi, 6);
    // Dimensions the array doesn't have report 0 for both bounds.
    EXPECT_EQ(d._union._array.bounds[2].lo, 0);
    EXPECT_EQ(d._union._array.bounds[2].hi, 0);
    EXPECT_EQ(Desc(m.hIf, d._union._array.elemTypeNode).size, d.size / 4);
    // Element [2,5] lies at (2 - 1) * 2 + (5 - 5) = 2, so it must match whole[2], the value 3.
    Resolved e = Node("Prg.m[2,5]");
    int16_t v = 0;
    IecVarAccGetValue3(e.hIf, e.h, &e.vi, &v, 2, &res);
    EXPECT_EQ(v, whole[2]);

    Resolved n = Node("Prg.neg");
    TypeDesc nd = Desc(n.hIf, IecVarAccGetTypeNode3(n.hIf, n.h, &n.vi, &res));
    EXPECT_EQ(nd._union._array.bounds[0].lo, -3);
    EXPECT_EQ(nd._union._array.bounds[0].hi, -1);

    Resolved s = Node("Prg.mix");
    std::vector<uint8_t> img(IecVarAccGetSize3(s.hIf, s.h, &s.vi, &res));
    ASSERT_EQ(IecVarAccGetValue3(s.hIf, s.h, &s.vi, img.data(), static_cast<RTS_UI32>(img.size()), &res), img.size());
    RTS_IEC_HANDLE hType = IecVarAccGetTypeNode3(s.hIf, s.h, &s.vi, &res);
    TypeDesc sd = Desc(s.hIf, hType);
    // The first description gives only the count. It sizes this list, and the second call fills
    // it.
    std::vector<RTS_IEC_HANDLE> members(static_cast<size_t>(sd._union._struct._iComponents));
    ASSERT_EQ(members.size(), 8u);
    sd = Desc(s.hIf, hType, members.data(), sd._union._struct._iComponents);
    struct Want {
        const char* name;
        RTS_UI32 offset;
        RTS_UI32 size;
    };
    // Each offset is rounded up to the alignment of its member. l moves from 1 to 8; s covers 18
    // to 23, so w can start at 24; bit takes byte 32, and inner, aligned to 2 by its INT, starts
    // at 34. A changed member order in Mixed changes this table.
    const Want want[] = {{"b", 0, 1},      {"l", 8, 8},      {"i", 16, 2},     {"s", 18, 6},
                         {"w", 24, 8},     {"bit", 32, 1},   {"inner", 34, 4}, {"arr", 38, 4}};
    for (size_t k = 0; k < members.size(); ++k) {
        EXPECT_STREQ(IecVarAccGetNodeName(s.hIf, members[k], &res), want[k].name);
        // The member handle belongs to the type, and its offset counts from the start of the
        // structure, so no instance is needed.
        EXPECT_EQ(IecVarAccGetClientOffset(s.hIf, members[k], &res), want[k].offset) << want[k].name;
        EXPECT_EQ(res, 0);
        EXPECT_EQ(IecVarAccGetSize(s.hIf, members[k], &res), want[k].size) << want[k].name;
    }
    double l;
    // Copied out rather than read through a cast pointer, as the image is only a run of bytes.
    std::memcpy(&l, img.data() + 8, 8);
    EXPECT_EQ(l, 2.5);
    int16_t i;
    std::memcpy(&i, img.data() + 16, 2);
    EXPECT_EQ(i, -7);
    EXPECT_STREQ(reinterpret_cast<const char*>(img.data() + 18), "hey");
    EXPECT_EQ(IecVarAccGetTypeClass(s.hIf, members[6], &res), TYPE3_USERDEF);
}

TEST_F(IecVarAcc, StructureDescriptionIsTwoPassAndHandlesAreDisjoint) {
    Resolved s = Node("Prg.mix"), o = Node("Prg.oth"), in = Node("Prg.arrSt[1]");
    RTS_RESULT res;
    RTS_IEC_HANDLE tMix = IecVarAccGetTypeNode3(s.hIf, s.h, &s.vi, &res);
    RTS_IEC_HANDLE tOth = IecVarAccGetTypeNode3(o.hIf, o.h, &o.vi, &res);
    TypeDesc first = Desc(s.hIf, tMix);
    EXPECT_EQ(first._union._struct._Components, nullptr);
    // One entry more than Mixed has members, filled with a mark that a write past the end would
    // destroy.
    std::vector<RTS_IEC_HANDLE> a(9, 0xABCDu), b(2);
    TypeDesc second = Desc(s.hIf, tMix, a.data(), first._union._struct._iComponents);
    EXPECT_EQ(second._union._struct._Components, a.data());
    EXPECT_EQ(a[8], 0xABCDu);  // exactly _iComponents handles written
    Desc(o.hIf, tOth, b.data(), 2);
    std::set<RTS_IEC_HANDLE> all(a.begin(), a.begin() + 8);
    all.insert(b.begin(), b.end());
    all.insert({s.h, o.h, in.h, tMix, tOth});
    // 8 members of Mixed, 2 of Other, 3 nodes and 2 types. A smaller set would mean that two of
    // them share a handle and a call couldn't tell which one is meant.
    EXPECT_EQ(all.size(), 15u);
    for (RTS_IEC_HANDLE h : all) {
        EXPECT_NE(h, 0u);
        EXPECT_NE(h, IECVARACC_INVALID);
    }
    // A caller's shorter list is never overrun.
    std::vector<RTS_IEC_HANDLE> shortList(3, 0);
    // The fourth entry is a guard behind the three that the call is told about.
    shortList.push_back(0x5555u);
    TypeDesc cut = Desc(s.hIf, tMix, shortList.data(), 3);
    // The count stays the full 8 when the list is shorter, so the caller can tell that handles are
    // missing.
    EXPECT_EQ(cut._union._struct._iComponents, 8);
    EXPECT_EQ(shortList[3], 0x5555u);
    EXPECT_STREQ(IecVarAccGetTypeName(s.hIf, tMix, &res), "Mixed");
    Resolved i = Node("Prg.i");
    // A built-in type has no name of its own and gives null, so the caller has to check before
    // using the text.
    EXPECT_EQ(IecVarAccGetTypeName(i.hIf, IecVarAccGetTypeNode3(i.hIf, i.h, &i.vi, &res), &res), nullptr);
}

TEST_F(IecVarAcc, VarInfoRules) {
    Resolved m = Node("Prg.mix.inner");
    Resolved s = Node("Prg.mix");
    RTS_RESULT res;
    RTS_IEC_HANDLE tMix = IecVarAccGetTypeNode3(s.hIf, s.h, &s.vi, &res);
    std::vector<RTS_IEC_HANDLE> members(8);
    Desc(s.hIf, tMix, members.data(), 8);
    // A member handle names a place inside the type Mixed and not one variable. Only the VarInfo
    // of a matching instance tells which memory is meant.
    const RTS_IEC_HANDLE hInner = members[6];
    // A member handle with the VarInfo of its instance works like the node.
    EXPECT_EQ(IecVarAccGetSize3(m.hIf, hInner, &m.vi, &res), 4u);
    EXPECT_EQ(res, 0);
    // ... with another node's VarInfo, alone, or with the unresolved mark it fails.
    IecVarAccGetSize3(m.hIf, hInner, &s.vi, &res);
    EXPECT_NE(res, 0);
    // A zeroed VarInfo names no instance, so a member handle can't be resolved with it.
    VarInfo zero{};
    IecVarAccGetSize3(m.hIf, hInner, &zero, &res);
    EXPECT_NE(res, 0);
    VarInfo invalid = m.vi;
    // The mark alone is enough: the node handle and the other fields still fit together, and the
    // call must fail nevertheless.
    invalid.wInvalid = 1;
    IecVarAccGetSize3(m.hIf, m.h, &invalid, &res);
    EXPECT_NE(res, 0);
    // A zeroed VarInfo with a node handle is fine; Init zeroes, Exit does nothing.
    EXPECT_EQ(IecVarAccInitVarInfo(&zero), 0);
    EXPECT_EQ(IecVarAccGetSize3(m.hIf, m.h, &zero, &res), 4u);
    EXPECT_EQ(res, 0);
    // A node handle already stands for one variable, so a null VarInfo works as well as a zeroed
    // one.
    EXPECT_EQ(IecVarAccGetSize3(m.hIf, m.h, nullptr, &res), 4u);
    EXPECT_EQ(IecVarAccExitVarInfo(&zero), 0);
    // Handles 0 and -1 fail everywhere.
    for (RTS_IEC_HANDLE h : {0u, IECVARACC_INVALID}) {
        // The returned rights can't signal the failure, since 0 is also the proper answer for a
        // variable with access "none". Only res tells the two apart.
        IecVarAccGetAccessRights(m.hIf, h, &res);
        EXPECT_NE(res, 0);
        EXPECT_EQ(IecVarAccGetNodeName(m.hIf, h, &res), nullptr);
        uint8_t buf[4];
        EXPECT_EQ(IecVarAccGetValue3(m.hIf, h, nullptr, buf, 4, &res), 0u);
        EXPECT_NE(res, 0);
    }
}

TEST_F(IecVarAcc, ValuesReadAndWrite) {
    Resolved s = Node("Prg.s");
    RTS_RESULT res;
    char buf[11];
    EXPECT_EQ(IecVarAccGetValue3(s.hIf, s.h, &s.vi, buf, sizeof(buf), &res), 11u);
    EXPECT_STREQ(buf, "a\"b\\\xfc");  // Latin-1 in memory
    // A buffer shorter than the variable gets the first bytes and no terminator, so it must not be
    // used as a C string. The call counts as a success and returns 2.
    char two[2];
    EXPECT_EQ(IecVarAccGetValue3(s.hIf, s.h, &s.vi, two, 2, &res), 2u);  // short read
    EXPECT_EQ(res, 0);
    // Writing fewer bytes than the 11 of the image is allowed; the terminator in the fourth byte
    // ends the text.
    EXPECT_EQ(IecVarAccSetValue3(s.hIf, s.h, &s.vi, "xyz", 4, &res), 4u);
    std::string json, err;
    ASSERT_TRUE(host::IecReadJson("Prg.s", &json, &err));
    EXPECT_EQ(json, "\"xyz\"");
    struct Case {
        const char* path;
        const char* json;
    };
    // The 64-bit values must keep every digit, which a detour over a double would lose. JSON has
    // no infinity or NaN, so these are written as strings, and an enum value is written by its
    // name.
    const Case cases[] = {
        {"Prg.dw", "4000000000"}, {"Prg.lw", "18446744073709551615"}, {"Prg.li", "-9223372036854775807"},
        {"Prg.r", "\"inf\""},      {"Prg.lr", "\"nan\""},            {"Prg.ws", "\"\u20ac\U0001F600\""},
        {"Prg.neg", "[-3,-2,-1]"}, {"Prg.m", "[[1,2],[3,4]]"},       {"Prg.e", "\"Blue\""},
        {"Prg.m3[1,0,0]", "true"}, {"Prg.arrSt[2]", "{\"d\":8,\"e\":true}"}, {"Prg.si", "-128"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(host::IecReadJson(c.path, &json, &err)) << c.path << err;
        EXPECT_EQ(json, c.json) << c.path;
    }
    ASSERT_TRUE(host::IecWriteJson("Prg.m", "[[9],[8,7]]", &err)) << err;
    ASSERT_TRUE(host::IecReadJson("Prg.m", &json, &err));
    // The missing second element of the first row keeps its 2; only the given elements are
    // written.
    EXPECT_EQ(json, "[[9,2],[8,7]]");
    // a text cut to the length never ends in half a surrogate pair
    ASSERT_TRUE(host::IecWriteJson("Prg.ws", "\"123456789\\ud83d\\ude00\"", &err)) << err;
    // Nine characters and a surrogate pair need 11 units, one more than WSTRING(10) holds. The
    // pair is dropped as a whole, not cut in the middle.
    ASSERT_TRUE(host::IecReadJson("Prg.ws", &json, &err));
    EXPECT_EQ(json, "\"123456789\"");
    // With eight characters the pair takes units 9 and 10 and just fits.
    ASSERT_TRUE(host::IecWriteJson("Prg.ws", "\"12345678\\ud83d\\ude00\"", &err)) << err;
    ASSERT_TRUE(host::IecReadJson("Prg.ws", &json, &err));
    EXPECT_EQ(json, "\"12345678\U0001F600\"");
    EXPECT_FALSE(host::IecWriteJson("Prg.m", "[[1,2,3]]", &err));
    // The subrange INT(0..100) limits the value, although 101 would fit the INT below it.
    EXPECT_FALSE(host::IecWriteJson("Prg.sub", "101", &err));
    EXPECT_FALSE(host::IecWriteJson("Prg.nope", "1", &err));
    ASSERT_TRUE(host::IecReadJson("Prg.m", &json, &err));
    EXPECT_EQ(json, "[[9,2],[8,7]]");  // a refused write changes nothing
}

TEST_F(IecVarAcc, RightsAreInherited) {
    struct Case {
        const char* path;
        RTS_UI16 rights;
    };
    // Bit 1 stands for reading and 2 for writing, so 3 is both, which is also what a variable
    // without an access entry gets. An element or member has the rights of its variable.
    const Case cases[] = {{"Prg.i", 3}, {"Prg.ro", 1}, {"Prg.wo", 2}, {"Prg.wo[2]", 2}, {"Prg.no", 0}, {"Prg.no.d", 0}};
    for (const Case& c : cases) {
        Resolved r = Node(c.path);
        RTS_RESULT res = -1;
        EXPECT_EQ(IecVarAccGetAccessRights(r.hIf, r.h, &res), c.rights) << c.path;
        // No rights is a valid answer and not an error.
        EXPECT_EQ(res, 0);
    }
}

TEST_F(IecVarAcc, BrowseTree) {
    RTS_HANDLE hIf = IecVarAccGetFirstInterface(0);
    RTS_RESULT res = -1;
    RTS_IEC_HANDLE root = IecVarAccBrowseGetRoot(hIf, &res);
    ASSERT_EQ(res, 0);
    std::vector<std::string> top;
    // Down leads to the first child, and Next walks through its siblings until the invalid handle
    // ends the loop.
    for (RTS_IEC_HANDLE h = IecVarAccBrowseDown(hIf, root, &res); h != IECVARACC_INVALID;
         h = IecVarAccBrowseGetNext(hIf, h, &res))
        top.push_back(IecVarAccGetNodeName(hIf, h, &res));
    // Folders come from the dotted names, once each and in the order of first appearance; top has
    // no dot and hangs directly below the root.
    EXPECT_EQ(top, (std::vector<std::string>{"Prg", "Other", "top"}));
    Resolved prg = Node("Prg");
    ASSERT_EQ(prg.res, 0);
    EXPECT_EQ(IecVarAccGetNodeType(hIf, prg.h, &res), IECVARACC_NODE_FOLDER);
    RTS_IEC_HANDLE first = IecVarAccBrowseDown(hIf, prg.h, &res);
    EXPECT_EQ(res, 0);
    EXPECT_EQ(IecVarAccGetNodeType(hIf, first, &res), IECVARACC_NODE_VARIABLE);
    int count = 0;
    for (RTS_IEC_HANDLE h = first; h != IECVARACC_INVALID; h = IecVarAccBrowseGetNext(hIf, h, &res)) {
        char path[256];
        ASSERT_GT(IecVarAccGetNodeFullPath(hIf, h, path, sizeof(path), &res), 0);
        // The full path has to lead back to the same node. That includes Prg.Case and Prg.case,
        // which a lookup that ignores case could mix up.
        EXPECT_EQ(Node(path).h, h) << path;
        IecVarAccBrowseDown(hIf, h, &res);
        // This holds for arrays and structures too: their elements and members are reached by path
        // or through the type description.
        EXPECT_EQ(res, 1) << path;  // variables have no children in the tree
        ++count;
    }
    // The number of Prg entries in the shared application; it has to follow when one is added or
    // removed.
    EXPECT_EQ(count, 39);
    Resolved sub = Node("Other.Sub");
    EXPECT_EQ(IecVarAccGetNodeType(hIf, sub.h, &res), IECVARACC_NODE_FOLDER);
    // Too small for "Other.Sub", which needs 10 bytes with its terminator. The call must report an
    // error instead of handing out a cut path.
    char tiny[4];
    EXPECT_LE(IecVarAccGetNodeFullPath(hIf, sub.h, tiny, sizeof(tiny), &res), 0);
    EXPECT_NE(res, 0);
}

TEST_F(IecVarAcc, TypeTableAndEnumValues) {
    Resolved e = Node("Prg.e");
    RTS_RESULT res;
    RTS_IEC_HANDLE t = IecVarAccGetTypeNode3(e.hIf, e.h, &e.vi, &res);
    RTS_UI16 count = 0;
    IecEnumValue* values = IecVarAccGetEnumValues(e.hIf, t, &count, &res);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(values[2].pszName, "Blue");
    EXPECT_EQ(values[2].value, 2);
    // Asked through the type handle, the enum answers with the class of its base INT.
    EXPECT_EQ(IecVarAccGetTypeClassFromType(e.hIf, t, 4, &res), TYPE3_INT);
    RTS_UI32 n = IecVarAccGetNumOfTypes(e.hIf, &res);
    bool found = false;
    for (RTS_UI32 i = 0; i < n; ++i) found = found || IecVarAccGetTypeNodeByIndex(e.hIf, i, &res) == t;
    EXPECT_TRUE(found);
    // Valid indexes run from 0 to n - 1, so n itself is the first that must fail.
    IecVarAccGetTypeNodeByIndex(e.hIf, n, &res);
    EXPECT_NE(res, 0);
}

TEST_F(IecVarAcc, NewGenerationMakesOldHandlesFail) {
    Resolved old = Node("Prg.arr[1]");
    RTS_RESULT res;
    RTS_IEC_HANDLE oldType = IecVarAccGetTypeNode3(old.hIf, old.h, &old.vi, &res);
    // Loads the very same text again. The handles must change all the same, or a caller that
    // missed the reload would go on unnoticed.
    Load();
    Resolved now = Node("Prg.arr[1]");
    EXPECT_NE(now.hIf, old.hIf);
    EXPECT_NE(now.h, old.h);
    int16_t v;
    // The three calls from here on mix old and new: first handle and VarInfo are old, then only
    // the VarInfo, then only the interface. One stale part is enough to make the call fail.
    IecVarAccGetValue3(now.hIf, old.h, &old.vi, &v, 2, &res);
    EXPECT_NE(res, 0);
    IecVarAccGetValue3(now.hIf, now.h, &old.vi, &v, 2, &res);
    EXPECT_NE(res, 0);
    IecVarAccGetValue3(old.hIf, now.h, &now.vi, &v, 2, &res);
    EXPECT_NE(res, 0);
    TypeDesc d{};
    EXPECT_NE(IecVarAccGetTypeDesc(now.hIf, oldType, &d), 0);
    // With all three parts from the current generation the read works again.
    EXPECT_EQ(IecVarAccGetValue3(now.hIf, now.h, &now.vi, &v, 2, &res), 2u);
    EXPECT_EQ(v, 1);
    host::IecUnloadApplication();
    EXPECT_EQ(IecVarAccGetFirstInterface(0), RTS_INVALID_HANDLE);
    EXPECT_EQ(host::IecApplicationInfo(), nullptr);
    // After the unload even the newest handles are refused, as no application stands behind them.
    IecVarAccGetValue3(now.hIf, now.h, &now.vi, &v, 2, &res);
    EXPECT_NE(res, 0);
}

TEST_F(IecVarAcc, InterfaceSwitchAndInjection) {
    RTS_HANDLE valid = IecVarAccGetFirstInterface(0);
    EXPECT_TRUE(RTS_HANDLE_VALID(valid));
    host::iec::SetInterfaceMode(1);
    // Mode 1 answers 0 and mode 2 the invalid handle, so that callers can be tested against both.
    EXPECT_EQ(IecVarAccGetFirstInterface(0), 0);
    host::iec::SetInterfaceMode(2);
    EXPECT_EQ(IecVarAccGetFirstInterface(0), RTS_INVALID_HANDLE);
    host::iec::SetInterfaceMode(0);
    // Back in mode 0 the same handle returns: the switch only hides the interface and doesn't
    // start a new generation, so earlier handles stay usable.
    EXPECT_EQ(IecVarAccGetFirstInterface(0), valid);

    // The path of an injection ignores case too: "prg.I" hits Prg.i, while Prg.di goes on working.
    host::iec::InjectFailure("IecVarAccGetValue3", "prg.I", 77);
    Resolved i = Node("Prg.i"), d = Node("Prg.di");
    RTS_RESULT res;
    // Four bytes wide, so it can take the INT as well as the DINT.
    int32_t v;
    EXPECT_EQ(IecVarAccGetValue3(i.hIf, i.h, &i.vi, &v, 2, &res), 0u);
    EXPECT_EQ(res, 77);
    EXPECT_EQ(IecVarAccGetValue3(d.hIf, d.h, &d.vi, &v, 4, &res), 4u);
    host::iec::InjectFailure("IecVarAccGetValue3", "prg.I", 0);
    // The counter includes earlier calls, so only its growth over one call is compared.
    uint64_t before = host::iec::CallCount("IecVarAccGetValue3");
    EXPECT_EQ(IecVarAccGetValue3(i.hIf, i.h, &i.vi, &v, 2, &res), 2u);
    EXPECT_EQ(host::iec::CallCount("IecVarAccGetValue3"), before + 1);
}

TEST_F(IecVarAcc, TextControls) {
    std::string reply;
    ASSERT_TRUE(host::IecControl("interface -1", &reply));
    EXPECT_EQ(IecVarAccGetFirstInterface(0), RTS_INVALID_HANDLE);
    ASSERT_TRUE(host::IecControl("interface normal", &reply));
    EXPECT_TRUE(RTS_HANDLE_VALID(IecVarAccGetFirstInterface(0)));
    // The star stands for every path. The fixture only unloads the application at the end, so the
    // test takes the injection back itself with result 0.
    ASSERT_TRUE(host::IecControl("inject IecVarAccGetNode3 * 5", &reply));
    EXPECT_EQ(Node("Prg.i").res, 5);
    ASSERT_TRUE(host::IecControl("inject IecVarAccGetNode3 * 0", &reply));
    EXPECT_EQ(Node("Prg.i").res, 0);
    ASSERT_TRUE(host::IecControl("count IecVarAccGetNode3", &reply));
    // The reply is the bare number, without the "OK" that the console puts in front.
    EXPECT_GT(std::stoul(reply), 1u);
    // An empty command, an unknown mode, a missing result and a result that isn't a number. Each
    // must also leave a reason in the reply.
    for (const char* bad : {"", "interface 7", "inject IecVarAccGetNode3 *", "psinject ParameterServerGet x"}) {
        EXPECT_FALSE(host::IecControl(bad, &reply)) << bad;
        EXPECT_FALSE(reply.empty());
    }
}

}  // namespace
