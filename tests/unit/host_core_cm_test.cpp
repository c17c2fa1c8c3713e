// Component manager: load order, export before import, refused components, hidden names, hooks.
#include <gtest/gtest.h>

#include <regex>

#include "host_core_test_util.h"

namespace {

using coretest::LogTexts;
using coretest::TempSettings;
using coretest::WaitLog;

// Log texts of the test components' hook lines, in order.
std::vector<std::string> HookLines() {
    std::vector<std::string> out;
    // The pattern is anchored at both ends, so lines with an addition such as "hook 6 B=43" do not
    // count as plain hook lines.
    std::regex r("^TestCmp\\w+ hook \\d+$");
    for (const std::string& t : LogTexts())
        if (std::regex_match(t, r)) out.push_back(t);
    return out;
}

// The third component cannot be loaded on purpose: the start must still succeed with the other
// two, and the failure only shows in the log.
TEST(CoreCm, ExportBeforeImportAndHookOrder) {
    TempSettings s(
        "[ComponentManager]\nComponent.1=TestCmpA\nComponent.2=TestCmpB\nComponent.3=NoSuchComponent\n"
        "CommCycleMs=2\n");
    // The checks below search the capture, so lines of an earlier start would satisfy them
    // wrongly.
    host::LogClearCapture();
    std::string err;
    ASSERT_TRUE(host::CmStart(&err)) << err;
    // Started means cycling: a communication cycle ran before the start returned.
    EXPECT_TRUE(WaitLog("^TestCmpB hook 20$", 0));
    EXPECT_EQ(host::CmComponents(), (std::vector<std::string>{"TestCmpA", "TestCmpB"}));
    EXPECT_TRUE(WaitLog("Component NoSuchComponent not loaded"));
    // A imported B's function although B was loaded after it.
    EXPECT_TRUE(WaitLog("^TestCmpA hook 6 B=43$"));
    EXPECT_TRUE(WaitLog("^TestCmpB unused slots 1 1 1 1$", 0));
    ASSERT_TRUE(WaitLog("^TestCmpB hook 20$"));
    host::CmStop();
    std::vector<std::string> expected;
    // Each hook reaches all components in load order before the next hook begins, which makes 6 *
    // 2 = 12 lines. Hook 20 is expected once per component however many cycles ran.
    for (int hook : {2, 3, 4, 6, 20, 12})
        for (const char* c : {"TestCmpA", "TestCmpB"}) expected.push_back(std::string(c) + " hook " + std::to_string(hook));
    // Compared only after the stop, because the lines of hook 12 appear during it.
    EXPECT_EQ(HookLines(), expected);
    // Hook 12 reached A while B was still loaded; hook 20 only between 6 and 12, never overlapping.
    EXPECT_TRUE(WaitLog("^TestCmpA hook 12 B=43$", 0));
    EXPECT_TRUE(WaitLog("^TestCmpA summary cycles>0=1 early=0 overlap=0$", 0));
    EXPECT_TRUE(WaitLog("^TestCmpB summary cycles>0=1 early=0 overlap=0$", 0));
    EXPECT_EQ(host::CmComponents().size(), 0u);
}

// The first import exists and the second does not, so the component is refused although it was
// loaded. The start itself still succeeds, with an empty component list.
TEST(CoreCm, FailedImportRefusesAndUnloads) {
    TempSettings s(
        "[ComponentManager]\nComponent.1=TestCmpImp\n[TestCmpImp]\nImports=SysTimeGetMs,NoSuchFunction\n");
    host::LogClearCapture();
    std::string err;
    ASSERT_TRUE(host::CmStart(&err)) << err;
    EXPECT_TRUE(host::CmComponents().empty());
    EXPECT_TRUE(WaitLog("Component TestCmpImp refused: ImportFunctions returned 16", 0));
    EXPECT_EQ(host::CmFindApi("TestImp_Value", false), nullptr);  // its exports are gone
    host::CmStop();
    for (const std::string& t : HookLines()) ADD_FAILURE() << "hook of a refused component: " << t;
}

// The imports are asked for in the configured order. The hidden second name fails like a missing
// one but its request is still counted, and the third is never asked for, hence the differences 1,
// 1 and 0.
TEST(CoreCm, HiddenNameStopsTheImports) {
    TempSettings s(
        "[ComponentManager]\nComponent.1=TestCmpImp\nHide.1=SettgRemoveKey\n"
        "[TestCmpImp]\nImports=SettgGetIntValue,SettgRemoveKey,SysTimeGetMs\n");
    const char* names[] = {"SettgGetIntValue", "SettgRemoveKey", "SysTimeGetMs"};
    uint64_t before[3];
    // The counters run on across tests, so only the difference to these values says something
    // about this start.
    for (int i = 0; i < 3; ++i) before[i] = host::CmGetApiCalls(names[i]);
    std::string err;
    ASSERT_TRUE(host::CmStart(&err)) << err;
    EXPECT_TRUE(host::CmComponents().empty());
    EXPECT_EQ(host::CmGetApiCalls(names[0]) - before[0], 1u);
    EXPECT_EQ(host::CmGetApiCalls(names[1]) - before[1], 1u);
    EXPECT_EQ(host::CmGetApiCalls(names[2]) - before[2], 0u);  // nothing after the failed one
    host::CmStop();
    // Hiding is undone so that later tests in the same process can find SettgRemoveKey again.
    host::CmUnhideAll();
}

// IEC functions are found only with the IEC flag and all others only without it, so the wrong flag
// fails even for an existing name. Names are case-sensitive: "SysTimeGetMs" is found,
// "systimegetms" is not.
TEST(CoreCm, GetApiNameSpaces) {
    TempSettings s("[ComponentManager]\nComponent.1=TestCmpA\nComponent.2=TestCmpB\n");
    host::LogClearCapture();
    std::string err;
    ASSERT_TRUE(host::CmStart(&err)) << err;
    struct Case {
        const char* name;
        RTS_UI32 flags;
        bool found;
    } cases[] = {
        {"testa_iec", CM_IMPORT_IEC_FUNCTION, true},   {"testa_iec", CM_IMPORT_REQUIRED, false},
        {"TestA_Value", CM_IMPORT_REQUIRED, true},     {"TestA_Value", CM_IMPORT_IEC_FUNCTION, false},
        {"stusprintf", CM_IMPORT_IEC_FUNCTION, true},  {"stusprintf", CM_IMPORT_REQUIRED, false},
        {"SysTimeGetMs", CM_IMPORT_OPTIONAL, true},    {"systimegetms", CM_IMPORT_OPTIONAL, false},
        {"TestB_Value", CM_IMPORT_OPTIONAL, true},     {"", CM_IMPORT_OPTIONAL, false},
    };
    for (const Case& c : cases) {
        // Reset for each case, so a pointer from the previous lookup cannot pass for a result.
        void* p = nullptr;
        RTS_RESULT r = CMGetAPI2(c.name, &p, c.flags, 0, 0);
        EXPECT_EQ(r == ERR_OK, c.found) << c.name << " flags " << c.flags;
        EXPECT_EQ(p != nullptr, c.found) << c.name;
    }
    auto iec = reinterpret_cast<void (*)(void*)>(host::CmFindApi("testa_iec", true));
    ASSERT_NE(iec, nullptr);
    RTS_I32 block = 0;
    // The function takes one pointer to its parameter block and leaves its result there; the 7
    // proves that the right function was found.
    iec(&block);
    EXPECT_EQ(block, 7);
    host::CmStop();
}

// The third component keeps hook 20 from returning, so no cycle can complete. The start waits at
// most the configured 300 ms, then reports success all the same and logs which component and task
// hold it up.
TEST(CoreCm, StartEndsWithinItsBoundWhenTheFirstCycleDoesNotReturn) {
    TempSettings s("[ComponentManager]\nComponent.1=TestCmpA\nComponent.2=TestCmpB\nComponent.3=TestCmpHang\n"
                   "StartWaitMs=300\n");
    host::LogClearCapture();
    std::string err;
    ASSERT_TRUE(host::CmStart(&err)) << err;
    EXPECT_TRUE(host::CmRunning());
    EXPECT_TRUE(WaitLog("^TestCmpHang holds hook 20$", 0));
    EXPECT_TRUE(WaitLog("^Component manager: no communication cycle within 300 ms: component TestCmpHang has not "
                        "returned from hook 20 \\(task \"CommCycle\"\\)$",
                        0));
    std::string task, component;
    uint32_t hook = 0;
    // The same facts as in the log line, asked for while the hook is still held.
    ASSERT_TRUE(host::CmHookRunning(&task, &component, &hook));
    EXPECT_EQ(task + " " + component + " " + std::to_string(hook), "CommCycle TestCmpHang 20");
    // Released, it cycles on and the stop is an ordinary one.
    auto release = reinterpret_cast<void (*)(void)>(host::CmFindApi("TestHang_Release", false));
    ASSERT_NE(release, nullptr);
    release();
    EXPECT_TRUE(WaitLog("^TestCmpHang released$"));
    host::CmStop();
    // After the stop no hook may be reported as running any more.
    EXPECT_FALSE(host::CmHookRunning(&task, &component, &hook));
    EXPECT_TRUE(WaitLog("^TestCmpHang summary cycles>0=1 early=0 overlap=0$", 0));
}

}  // namespace
