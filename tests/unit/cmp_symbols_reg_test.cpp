// Registrations: change detection over memory images, delta texts and the tree builder's refusals.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "Brisa.h"
#include "RegTree.h"
#include "cmp_symbols_util.h"

namespace {

// Eight bytes hold the widest value used here, an LREAL. The zeros behind a shorter value matter,
// because the delta test compares all eight bytes.
struct Image {
    unsigned char b[8] = {0};
};

// Copies the value in the machine's own byte order, as it would lie in IEC memory. T must not be
// larger than the eight bytes of the image.
template <typename T>
Image Of(T v) {
    Image i;
    std::memcpy(i.b, &v, sizeof(T));
    return i;
}

// One row of the change table. The old value comes first here, while ValueChanged takes the new
// value first.
struct ChangeCase {
    const char* what;
    RTS_I32 cls;
    Image oldV, newV, delta;
    bool pushed;
};

// NaN differs from itself in a plain comparison, so an unguarded test would push a NaN that stays
// NaN in every cycle. The rows ask for a push when a value becomes NaN or stops being NaN, with or
// without a delta, and for none when it was NaN before.
const float kNanF = std::numeric_limits<float>::quiet_NaN();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// A value is pushed when its distance from the old one reaches the delta: BYTE 10 to 15 with delta
// 5 is pushed, 10 to 14 is not. With a zero or negative delta, any difference counts. The distance
// may exceed the class: INT -32768 to 32767 is 65535. BYTE 200 to 0 counts as 200, not as the 56
// of a wrapped byte, but UDINT 0 to 4294967295 counts as a step of one and stays below delta 10.
const ChangeCase kChanges[] = {
    {"BOOL 1 to 2", TYPE3_BOOL, Of<uint8_t>(1), Of<uint8_t>(2), Of<uint8_t>(0), true},
    {"BOOL same", TYPE3_BOOL, Of<uint8_t>(1), Of<uint8_t>(1), Of<uint8_t>(0), false},
    {"BYTE below delta", TYPE3_BYTE, Of<uint8_t>(10), Of<uint8_t>(14), Of<uint8_t>(5), false},
    {"BYTE at delta", TYPE3_BYTE, Of<uint8_t>(10), Of<uint8_t>(15), Of<uint8_t>(5), true},
    {"BYTE down beyond delta", TYPE3_BYTE, Of<uint8_t>(200), Of<uint8_t>(0), Of<uint8_t>(100), true},
    {"INT +3 delta 5", TYPE3_INT, Of<int16_t>(0), Of<int16_t>(3), Of<int16_t>(5), false},
    {"INT +6 delta 5", TYPE3_INT, Of<int16_t>(0), Of<int16_t>(6), Of<int16_t>(5), true},
    {"INT full swing", TYPE3_INT, Of<int16_t>(-32768), Of<int16_t>(32767), Of<int16_t>(30000), true},
    {"SINT negative delta pushes", TYPE3_SINT, Of<int8_t>(1), Of<int8_t>(2), Of<int8_t>(-5), true},
    {"INT delta -1 pushes", TYPE3_INT, Of<int16_t>(1), Of<int16_t>(2), Of<int16_t>(-1), true},
    {"DINT min to 0 is 2^31", TYPE3_DINT, Of<int32_t>(INT32_MIN), Of<int32_t>(0), Of<int32_t>(INT32_MAX), true},
    {"DINT min to max", TYPE3_DINT, Of<int32_t>(INT32_MIN), Of<int32_t>(INT32_MAX), Of<int32_t>(1000), true},
    {"DINT small step", TYPE3_DINT, Of<int32_t>(-5), Of<int32_t>(-3), Of<int32_t>(3), false},
    {"UDINT wraps by one", TYPE3_UDINT, Of<uint32_t>(0), Of<uint32_t>(4294967295u), Of<uint32_t>(10), false},
    {"UDINT big step", TYPE3_UDINT, Of<uint32_t>(0), Of<uint32_t>(100), Of<uint32_t>(10), true},
    {"TIME no delta", TYPE3_TIME, Of<uint32_t>(7), Of<uint32_t>(8), Of<uint32_t>(0), true},
    {"WORD same", TYPE3_WORD, Of<uint16_t>(65535), Of<uint16_t>(65535), Of<uint16_t>(0), false},
    {"REAL to NaN, no delta", TYPE3_REAL, Of<float>(1.0f), Of<float>(kNanF), Of<float>(0), true},
    {"REAL to NaN, delta 0.5", TYPE3_REAL, Of<float>(1.0f), Of<float>(kNanF), Of<float>(0.5f), true},
    {"REAL NaN to number, delta 0.5", TYPE3_REAL, Of<float>(kNanF), Of<float>(1.0f), Of<float>(0.5f), true},
    {"REAL NaN twice", TYPE3_REAL, Of<float>(kNanF), Of<float>(kNanF), Of<float>(0), false},
    {"REAL below delta", TYPE3_REAL, Of<float>(1.0f), Of<float>(1.25f), Of<float>(0.5f), false},
    {"REAL to infinity", TYPE3_REAL, Of<float>(1.0f), Of<float>(INFINITY), Of<float>(100.0f), true},
    {"LREAL at delta", TYPE3_LREAL, Of<double>(0.0), Of<double>(-0.5), Of<double>(0.5), true},
    {"LREAL NaN twice", TYPE3_LREAL, Of<double>(kNan), Of<double>(kNan), Of<double>(1.0), false},
};

class ChangeTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangeTest, PushOnlyBeyondDelta) {
    const ChangeCase& c = GetParam();
    EXPECT_EQ(ValueChanged(c.cls, c.newV.b, c.oldV.b, c.delta.b), c.pushed) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Classes, ChangeTest, ::testing::ValuesIn(kChanges));

// The image in "stored" is compared only where nr is ERR_NONE; for refused texts it is just a
// filler.
struct DeltaCase {
    const char* text;
    RTS_I32 cls;
    int nr;
    Image stored;
};

// The delta must fit the class of its variable: 4294967295 is the last UDINT, and 4294967296 is
// refused rather than wrapped to 0. A fraction is refused for INT, and 1e39 is beyond the largest
// REAL, about 3.4e38. STRING and BOOL take no numeric delta, so even "x" is accepted for BOOL and
// the image stays zero.
const DeltaCase kDeltas[] = {
    {"44", TYPE3_SINT, ERR_NONE, Of<int8_t>(44)},
    {"300", TYPE3_SINT, ERR_VALUE_RANGE, Image{}},
    {"-128", TYPE3_SINT, ERR_NONE, Of<int8_t>(-128)},
    {"256", TYPE3_BYTE, ERR_VALUE_RANGE, Image{}},
    {"-1", TYPE3_UINT, ERR_VALUE_RANGE, Image{}},
    {"70000", TYPE3_DINT, ERR_NONE, Of<int32_t>(70000)},
    {"-5", TYPE3_DINT, ERR_NONE, Of<int32_t>(-5)},
    {"4294967295", TYPE3_UDINT, ERR_NONE, Of<uint32_t>(4294967295u)},
    {"4294967296", TYPE3_UDINT, ERR_VALUE_RANGE, Image{}},
    {"1.5", TYPE3_INT, ERR_VALUE_RANGE, Image{}},
    {"0.25", TYPE3_REAL, ERR_NONE, Of<float>(0.25f)},
    {"1e39", TYPE3_REAL, ERR_VALUE_RANGE, Image{}},
    {"nan", TYPE3_LREAL, ERR_VALUE_RANGE, Image{}},
    {"x", TYPE3_LREAL, ERR_VALUE_RANGE, Image{}},
    {"12", TYPE3_STRING, ERR_NONE, Image{}},
    {"x", TYPE3_BOOL, ERR_NONE, Image{}},
};

class DeltaTest : public ::testing::TestWithParam<DeltaCase> {};

TEST_P(DeltaTest, RangeOfTheClass) {
    const DeltaCase& c = GetParam();
    unsigned char out[8];
    // The pattern shows whether ParseDelta clears the bytes behind a short value: 44 as SINT must
    // give one byte 44 and seven zeros.
    std::memset(out, 0xAA, sizeof(out));
    ASSERT_EQ(ParseDelta(c.text, c.cls, out), c.nr) << c.text;
    if (c.nr == ERR_NONE) {
        EXPECT_EQ(std::memcmp(out, c.stored.b, 8), 0) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, DeltaTest, ::testing::ValuesIn(kDeltas));

// The tree builder over a loaded application.
class TreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable's own path has 242 characters and is still resolved. With the dot and the
        // 40 characters of its member it reaches 283, which is over the limit.
        std::string longName(240, 'n');
        std::string app = R"({"name": "TreeApp", "types": {
            "Inner": {"struct": [["d", "INT"], ["e", "LWORD"]]},
            "S": {"struct": [["a", "INT"], ["c", "Inner"], ["w", "LWORD"]]},
            "Far": {"struct": [["aVeryLongMemberNameThatDoesNotFitAnyMore", "INT"]]}},
          "variables": [
            {"name": "P.lw", "type": "LWORD"},
            {"name": "P.i", "type": "INT", "value": 3},
            {"name": "P.s", "type": "S"},
            {"name": "P.bits", "type": "ARRAY[0..3] OF BIT"},
            {"name": "P.)" + longName + R"(", "type": "Far"}]})";
        symtest::LoadApp(app);
        // LoadApp does not bind the clock, so it is bound here before values are read.
        pfSysTimeGetMs = &SysTimeGetMs;
        longPath = "P." + longName;
    }

    // An entry whose root is resolved as "reg" resolves it.
    RegEntry* Entry(const std::string& path) {
        // Overwriting the entry drops its pointers to the old child nodes, so a tree built before
        // must be freed first. The path points into "text" and is valid until the next call of
        // Entry.
        entry = RegEntry{};
        text = path;
        entry.path = &text[0];
        entry.root.name = entry.path;
        RTS_RESULT r = ERR_OK;
        entry.root.hNode = IecVarAccGetNode3(entry.path, &s_hInterface, &entry.root.varInfo, &r);
        entry.root.typeClass = MyIecVarAccGetTypeClass3(s_hInterface, entry.root.hNode, &entry.root.varInfo, &r);
        entry.root.size = IecVarAccGetSize3(s_hInterface, entry.root.hNode, &entry.root.varInfo, &r);
        return &entry;
    }

    // The root may have been freed by the test already, as in Refusals, so FreeValueTree must
    // accept a root that no longer has a tree.
    void TearDown() override { FreeValueTree(&entry.root); }

    RegEntry entry{};
    std::string text, longPath;
};

TEST_F(TreeTest, Refusals) {
    EXPECT_EQ(Type3S2JS(nullptr, nullptr, "", nullptr, "_VISU_"), ERR_INTERNAL);
    // An LWORD as the root refuses the registration, whereas an LWORD inside a structure is kept
    // and written as null.
    EXPECT_EQ(Type3S2JS(Entry("P.lw"), &entry.root, "", nullptr, "_VISU_"), ERR_TYPE_NOT_SUPPORTED);
    FreeValueTree(&entry.root);
    // A member path of 256 characters or more refuses the whole tree.
    EXPECT_EQ(Type3S2JS(Entry(longPath), &entry.root, "", nullptr, "_VISU_"), ERR_PATH_TOO_LONG);
    FreeValueTree(&entry.root);
    // These two nodes come without an entry. The first is refused for its type class, the second
    // because its handle belongs to no node, so no type information can be had.
    ValueNode param{};
    param.isParam = 1;
    param.typeClass = TYPE3_POINTER;
    EXPECT_EQ(Type3S2JS(nullptr, &param, "", nullptr, "_VISU_"), ERR_TYPE_NOT_SUPPORTED);
    ValueNode gone{};
    gone.hNode = 0x7FFFFFF0u;
    EXPECT_EQ(Type3S2JS(nullptr, &gone, "", nullptr, "_VISU_"), ERR_TYPE_INFO);
}

TEST_F(TreeTest, MembersWithoutTextAreNullInPlace) {
    ASSERT_EQ(Type3S2JS(Entry("P.s"), &entry.root, "", nullptr, "_VISU_"), ERR_NONE);
    // The LWORD member "w" counts as a child too. Leaving it out would shift the members behind it
    // for a client that reads them by position.
    ASSERT_EQ(entry.root.nChildren, 3u);
    EXPECT_EQ(std::string(entry.root.children[1].name), "c");
    char out[256];
    int n = Value3S2JS(&entry, &entry.root, "", 256, 0, 0, 0, 0, out, sizeof(out), "_VISU_");
    ASSERT_GT(n, 0);
    // The text is built from the returned length, so no terminator is assumed. It has 46
    // characters, which is why an output of 20 bytes is too small below.
    EXPECT_EQ(std::string(out, (size_t)n), R"(,"value":{"a":0,"c":{"d":0,"e":null},"w":null})");
    // A value that does not fit gives -1, never a cut text.
    EXPECT_EQ(Value3S2JS(&entry, &entry.root, "", 256, 0, 0, 0, 0, out, 20, "_VISU_"), -1);
}

TEST_F(TreeTest, ChangeIsKeptUntilCommitted) {
    ASSERT_EQ(Type3S2JS(Entry("P.i"), &entry.root, "", nullptr, "_VISU_"), ERR_NONE);
    char out[64];
    ASSERT_GT(Value3S2JS(&entry, &entry.root, "", 256, 0, 0, 0, 0, out, sizeof(out), "_VISU_"), 0);
    // The commit makes the 3 just written the value that later calls compare with.
    CommitValues(&entry.root);
    // With 1 as fifth argument the call gives the bare value, without the "value" key, and 0 when
    // nothing has changed since the commit.
    EXPECT_EQ(Value3S2JS(&entry, &entry.root, "", 256, 1, 0, 0, 0, out, sizeof(out), "_VISU_"), 0);
    std::string err;
    ASSERT_TRUE(host::IecWriteJson("P.i", "9", &err)) << err;
    // The length is 1 for the single character 9. Writing the text does not yet move the reference
    // value, which is still 3.
    ASSERT_EQ(Value3S2JS(&entry, &entry.root, "", 256, 1, 0, 0, 0, out, sizeof(out), "_VISU_"), 1);
    EXPECT_EQ(out[0], '9');
    // Not sent: the same change is offered again.
    DiscardValues(&entry.root);
    EXPECT_EQ(Value3S2JS(&entry, &entry.root, "", 256, 1, 0, 0, 0, out, sizeof(out), "_VISU_"), 1);
    // Now 9 becomes the reference, so the same value is no longer reported.
    CommitValues(&entry.root);
    EXPECT_EQ(Value3S2JS(&entry, &entry.root, "", 256, 1, 0, 0, 0, out, sizeof(out), "_VISU_"), 0);
}

}  // namespace
