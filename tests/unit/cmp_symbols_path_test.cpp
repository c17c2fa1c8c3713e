// Path split, $name$ expansion and the data-point cache over a loaded application.
#include <cstring>
#include <string>

#include "cmp_symbols_util.h"

namespace {

// The variables fall into groups: integers whose value can stand in a path, a REAL and a BOOL that
// have no such text, a write-only variable, and STRINGs that refer to themselves directly, in
// pairs or with growing text. P.arr needs at least DP_CACHE_SLOTS elements, because the full-cache
// test resolves one element per slot. P.long is so long that ten characters in front of it already
// exceed the limit of 255.
const char* kApp = R"APP({
  "name": "PathApp",
  "variables": [
    {"name": "P.i", "type": "INT", "value": -3},
    {"name": "P.j", "type": "INT", "value": 4},
    {"name": "P.by", "type": "BYTE", "value": 200},
    {"name": "P.dw", "type": "DWORD", "value": 3000000000},
    {"name": "P.udi", "type": "UDINT", "value": 2147483648},
    {"name": "P.k", "type": "STRING", "value": "X"},
    {"name": "P.r", "type": "REAL", "value": 1.5},
    {"name": "P.b", "type": "BOOL", "value": true},
    {"name": "P.hidden", "type": "INT", "access": "w"},
    {"name": "P.self", "type": "STRING", "value": "$P.self$"},
    {"name": "P.ping", "type": "STRING", "value": "$P.pong$"},
    {"name": "P.pong", "type": "STRING", "value": "$P.ping$"},
    {"name": "P.grow", "type": "STRING", "value": "a$P.grow$"},
    {"name": "P.idx", "type": "STRING", "value": "$P.j$"},
    {"name": "P.long", "type": "STRING(250)",
     "value": "llllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllll"},
    {"name": "P.arr", "type": "ARRAY[0..1099] OF INT"}
  ]
})APP";

class SymPaths : public ::testing::Test {
protected:
    void SetUp() override { symtest::LoadApp(kApp); }

    // Runs EvalPath and checks two rules on the way, for refused paths as well: the source text
    // stays as it was, and the output holds a terminator within DP_NAME_SIZE.
    std::string Expand(const std::string& src, int* result) {
        char dst[DP_NAME_SIZE];
        // The filler is not zero, so a terminator found afterwards must have been written by
        // EvalPath.
        memset(dst, 'Z', sizeof(dst));
        std::string copy = src;
        *result = EvalPath(copy.c_str(), dst, sizeof(dst));
        EXPECT_EQ(copy, src);
        EXPECT_NE(memchr(dst, 0, sizeof(dst)), nullptr) << src;
        return dst;
    }
};

TEST(SymPathSplit, PrefixesAndNames) {
    struct C {
        const char* text;
        bool iec;
        const char* prefix;
        const char* name;
    };
    // An empty prefix, "dp" and "D" mark an IEC path, but "DPX" does not, so the prefix is
    // compared as a whole. The first colon splits: "Net:a:b" gives the name "a:b".
    const C cases[] = {
        {"PLC_PRG.x", true, "", "PLC_PRG.x"},
        {":PLC_PRG.x", true, "", "PLC_PRG.x"},
        {"dp:PLC_PRG.x", true, "dp", "PLC_PRG.x"},
        {"D:PLC_PRG.x", true, "D", "PLC_PRG.x"},
        {"DPX:PLC_PRG.x", false, "DPX", "PLC_PRG.x"},
        {"Motors:Speed", false, "Motors", "Speed"},
        {"Motor:", false, "Motor", ""},
        {"Net:a:b", false, "Net", "a:b"},
    };
    for (const C& c : cases) {
        PathSplit ps;
        SplitPath(c.text, (int)strlen(c.text), &ps);
        EXPECT_EQ(ps.isIec, c.iec) << c.text;
        // Prefix and name are taken by length, because both may be slices of the source text with
        // no terminator of their own.
        EXPECT_EQ(std::string(ps.prefix, (size_t)ps.prefixLen), c.prefix) << c.text;
        EXPECT_EQ(std::string(ps.name, (size_t)ps.nameLen), c.name) << c.text;
    }
}

TEST_F(SymPaths, ExpansionTexts) {
    struct C {
        const char* src;
        const char* dst;
    };
    // Two references may touch: "$P.i$$P.j$" gives "-3" and "4", so "-34". The DWORD and UDINT
    // values lie above 2147483647 and would come out negative if printed as signed.
    const C cases[] = {
        {"P.arr[$P.i$]", "P.arr[-3]"},
        {"P.arr[$P.by$]", "P.arr[200]"},
        {"s$P.k$t", "sXt"},
        {"$P.i$$P.j$", "-34"},
        {"a[$P.dw$]", "a[3000000000]"},
        {"a[$P.udi$]", "a[2147483648]"},
        {"$P.j$", "4"},
    };
    for (const C& c : cases) {
        int r = -1;
        EXPECT_EQ(Expand(c.src, &r), c.dst) << c.src;
        EXPECT_EQ(r, 0) << c.src;
    }
}

TEST_F(SymPaths, ExpansionFailures) {
    struct C {
        const char* src;
        int result;  // 0: any non-zero
    };
    // In order: a reference that is not closed, an empty name between two dollars, a REAL, a BOOL,
    // a write-only variable and a name that does not exist.
    const C cases[] = {
        {"P.arr[$P.i]", ERR_EVALPATH_DOLLAR}, {"x$$y", 0},         {"a[$P.r$]", ERR_EVALPATH_NO_TEXT},
        {"a[$P.b$]", ERR_EVALPATH_NO_TEXT},   {"a[$P.hidden$]", 0}, {"a[$P.none$]", 0},
    };
    for (const C& c : cases) {
        int r = 0;
        Expand(c.src, &r);
        if (c.result)
            EXPECT_EQ(r, c.result) << c.src;
        else
            EXPECT_NE(r, 0) << c.src;
    }
    int r = 0;
    EXPECT_EQ(EvalPath("no dollar", nullptr, 0) != 0, true);
    char dst[8] = "keep";
    // The result 2 stands for a text without any reference. The buffer is then left alone, so the
    // caller must not take a path from it.
    EXPECT_EQ(EvalPath("plain", dst, sizeof(dst)), 2);
    EXPECT_STREQ(dst, "keep");
    (void)r;
}

TEST_F(SymPaths, OverlongExpansionIsRefusedNotCut) {
    int r = 0;
    std::string prefix(10, 'p');
    // The reference itself resolves; it is the sum of prefix and value that does not fit.
    std::string got = Expand(prefix + "$P.long$", &r);
    EXPECT_EQ(r, ERR_EVALPATH_TOO_LONG);
    EXPECT_LT(got.size(), (size_t)DP_NAME_SIZE);
    // Here the plain characters alone are too many, before the reference is reached.
    Expand(std::string(300, 'q') + "$P.i$", &r);
    EXPECT_EQ(r, ERR_EVALPATH_TOO_LONG);
    // Exactly 255 characters still fit.
    got = Expand(std::string(254, 'q') + "$P.j$$P.j$", &r);
    EXPECT_NE(r, 0);
    // 254 characters and the one digit of P.j make 255. The call before had two digits, so 256,
    // and was refused.
    got = Expand(std::string(254, 'q') + "$P.j$", &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(got.size(), 255u);
    // Starting from 5 shows that the failing call itself sets the slot to -1.
    RTS_I32 slot = 5;
    EXPECT_EQ(GetDPNodeIndex((std::string(10, 'p') + "$P.long$").c_str(), &slot), ERR_EVALPATH_TOO_LONG);
    EXPECT_EQ(slot, -1);
}

TEST_F(SymPaths, ReferencesBackToThemselvesAreRefused) {
    // P.self returns to itself at once, P.ping by way of P.pong, and P.grow gets one "a" longer
    // with each expansion, so comparing the text with the previous one would not detect it.
    for (const char* name : {"P.arr[$P.self$]", "$P.self$", "$P.ping$", "x$P.grow$"}) {
        RTS_I32 slot = 5;
        int r = GetDPNodeIndex(name, &slot);
        EXPECT_NE(r, 0) << name;
        EXPECT_EQ(slot, -1) << name;
    }
    // A STRING that names another reference is expanded once more.
    RTS_I32 slot = -1;
    // The first expansion gives "P.arr[$P.j$]", the second "P.arr[4]". The cache stores the fully
    // expanded name.
    ASSERT_EQ(GetDPNodeIndex("P.arr[$P.idx$]", &slot), 0);
    EXPECT_STREQ(sArrayOfDPNames[slot], "P.arr[4]");
}

TEST_F(SymPaths, CacheHitsIgnoreLetterCaseAndKeepNoUnknownNames) {
    RTS_I32 a = -1, b = -1;
    ASSERT_EQ(GetDPNodeIndex("P.i", &a), 0);
    // The count is taken after the first lookup, so it stays equal only if "p.I" is answered from
    // the cache without asking the runtime.
    uint64_t calls = host::iec::CallCount("IecVarAccGetNode3");
    ASSERT_EQ(GetDPNodeIndex("p.I", &b), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(host::iec::CallCount("IecVarAccGetNode3"), calls);
    RTS_I32 u = 7;
    EXPECT_NE(GetDPNodeIndex("P.unknown", &u), 0);
    EXPECT_EQ(u, -1);
    // An unknown name takes no slot: it is looked up again, and the next name gets the free slot.
    calls = host::iec::CallCount("IecVarAccGetNode3");
    EXPECT_NE(GetDPNodeIndex("P.unknown", &u), 0);
    EXPECT_EQ(u, -1);
    EXPECT_EQ(host::iec::CallCount("IecVarAccGetNode3"), calls + 1);
    RTS_I32 next = -1;
    ASSERT_EQ(GetDPNodeIndex("P.j", &next), 0);
    // Two failed lookups lie between "P.i" and "P.j", yet the slots are neighbours.
    EXPECT_EQ(next, a + 1);
    // Slots are filled from 0 without gaps, so the first empty name ends the search.
    for (int k = 0; k < DP_CACHE_SLOTS && sArrayOfDPNames[k][0]; k++) EXPECT_STRNE(sArrayOfDPNames[k], "P.unknown");
    EXPECT_EQ(GetDPNodeIndex(nullptr, &u), ERR_NULL_ARGUMENT);
}

TEST_F(SymPaths, FullCacheReusesSlotZeroWholly) {
    RTS_I32 slot = -1;
    for (int k = 0; k < DP_CACHE_SLOTS; k++) {
        // Each index gives a different name, so no lookup hits the cache and slot k goes to
        // element k.
        std::string name = "P.arr[" + std::to_string(k) + "]";
        ASSERT_EQ(GetDPNodeIndex(name.c_str(), &slot), 0);
        ASSERT_EQ(slot, k);
    }
    RTS_IEC_HANDLE h0 = sArrayOfFPHandles[0];
    // No slot is free now. Name and handle of slot 0 must change together, or a later hit on the
    // name would return the handle of another variable.
    ASSERT_EQ(GetDPNodeIndex("P.j", &slot), 0);
    EXPECT_EQ(slot, 0);
    EXPECT_STREQ(sArrayOfDPNames[0], "P.j");
    EXPECT_NE(sArrayOfFPHandles[0], h0);
    // The name slot 0 held is resolved anew, and slot 0 is again its own.
    uint64_t calls = host::iec::CallCount("IecVarAccGetNode3");
    // This second overflow lands in slot 0 again; the place of replacement does not move on to
    // slot 1.
    ASSERT_EQ(GetDPNodeIndex("P.arr[0]", &slot), 0);
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(sArrayOfFPHandles[0], h0);
    EXPECT_EQ(host::iec::CallCount("IecVarAccGetNode3"), calls + 1);
    // A name too long to be kept does not take over any slot.
    std::string longName = "P." + std::string(300, 'x');
    RTS_I32 s = 0;
    EXPECT_NE(GetDPNodeIndex(longName.c_str(), &s), 0);
    EXPECT_STREQ(sArrayOfDPNames[0], "P.arr[0]");
    EXPECT_EQ(sArrayOfFPHandles[0], h0);
    // A reset clears the names and also sets the handles to IECVARACC_INVALID, checked here at
    // both ends of the table.
    ResetDataPointCache();
    EXPECT_EQ(sArrayOfDPNames[0][0], 0);
    EXPECT_EQ(sArrayOfFPHandles[0], IECVARACC_INVALID);
    EXPECT_EQ(sArrayOfFPHandles[DP_CACHE_SLOTS - 1], IECVARACC_INVALID);
}

}  // namespace
