// The typed function table of the simulated PLC program and the runtime's call of PLC code.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "host.h"
#include "plc_program.h"
#include "plc_registry.h"

namespace {

using host::plc::BlockKind;

// Writes its result and reads every byte of its block (the heap copy is exactly the block).
void Probe(void* block) {
    auto* p = static_cast<LoginCallParams*>(block);
    // Volatile keeps the compiler from dropping the reads, so a memory checker can notice a copy
    // that is too short.
    volatile unsigned char sum = 0;
    for (size_t i = 0; i < sizeof(*p); ++i) sum += static_cast<unsigned char>(reinterpret_cast<char*>(p)[i]);
    (void)sum;
    p->result = 42;
    host::plc::Record("TestProbe", {{"seen", true}});
}
// The last argument is false for a plain function and true for a function block, whose block
// starts with an instance word.
PLC_FUNCTION(kProbe, "TestProbe", &Probe, BlockKind::Login, false);

void ProbeFb(void* block) {
    auto* p = static_cast<IecInstanceBlock<LoginCallParams>*>(block);
    // Reports through the result whether the instance is its own: 1 if so, 2 if not.
    p->params.result = host::plc::IsInstanceOf("TestProbeFb", p->instance) ? 1 : 2;
}
PLC_FUNCTION(kProbeFb, "TestProbeFb", &ProbeFb, BlockKind::Login, true);

TEST(PlcRegistry, CallsOnAnExactCopyAndRefusesOtherSizes) {
    PF_IEC_FUNCTION f = host::plc::FindFunction("TestProbe");
    ASSERT_NE(f, nullptr);
    LoginCallParams b{};
    // Calls are counted across tests, so the checks compare with this starting value.
    unsigned before = host::plc::Calls("TestProbe");
    ASSERT_EQ(SysCpuCallIecFuncWithParams(f, &b, sizeof(b)), ERR_OK);
    EXPECT_EQ(b.result, 42);  // copied back
    EXPECT_EQ(host::plc::Calls("TestProbe"), before + 1);
    nlohmann::json last;
    ASSERT_TRUE(host::plc::LastCall("TestProbe", &last));
    EXPECT_EQ(last["seen"], true);

    // A block of another size (a word short, with an instance word in front) is never run.
    b.result = 0;
    const size_t withInstance = sizeof(IecInstanceBlock<LoginCallParams>);
    for (size_t size : {size_t{0}, sizeof(b) - sizeof(RTS_UINTPTR), withInstance}) {
        // Large enough for the biggest size tried, so a call that ran by mistake would still stay
        // inside the buffer.
        auto big = std::make_unique<unsigned char[]>(withInstance);
        EXPECT_EQ(SysCpuCallIecFuncWithParams(f, big.get(), static_cast<RTS_UI32>(size)), ERR_PARAMETER) << size;
    }
    // Still one more than at the start, so none of the three refused calls reached Probe.
    EXPECT_EQ(host::plc::Calls("TestProbe"), before + 1);
}

TEST(PlcRegistry, FunctionBlocksHaveTheirOwnInstance) {
    const host::plc::PlcFunction* fb = host::plc::FindByName("TestProbeFb");
    ASSERT_NE(fb, nullptr);
    IecInstanceBlock<LoginCallParams> b{};
    b.instance = host::plc::InstanceOf(*fb);
    ASSERT_EQ(SysCpuCallIecFuncWithParams(fb->code, &b, sizeof(b)), ERR_OK);
    EXPECT_EQ(b.params.result, 1);
    // Another block's instance does not stop the call; it returns ERR_OK, and only the check
    // inside ProbeFb tells the difference.
    b.instance = host::plc::InstanceOf(*host::plc::FindByName("LoginFb"));
    ASSERT_EQ(SysCpuCallIecFuncWithParams(fb->code, &b, sizeof(b)), ERR_OK);
    EXPECT_EQ(b.params.result, 2);
    // A plain function has no instance, which shows as 0.
    EXPECT_EQ(host::plc::InstanceOf(*host::plc::FindByName("TestProbe")), 0u);
}

TEST(PlcRegistry, CodeCellsOfAnOldGenerationHoldNoCode) {
    // The cell holds the function's address as an integer. Retiring sets it to 0 but leaves the
    // cell readable, and cells made afterwards hold code again.
    RTS_UINTPTR* cell = host::plc::NewCodeCell(host::plc::FindFunction("TestProbe"));
    EXPECT_EQ(*cell, reinterpret_cast<RTS_UINTPTR>(host::plc::FindFunction("TestProbe")));
    host::plc::RetireCodeCells();
    EXPECT_EQ(*cell, 0u);
    RTS_UINTPTR* next = host::plc::NewCodeCell(host::plc::FindFunction("TestProbe"));
    EXPECT_NE(*next, 0u);
}

TEST(PlcRegistry, ConsoleAnswersRecordsAndRefusesUnknownNames) {
    std::string reply;
    // True means the command was recognised, even if the reply is an error; only an unknown
    // command gives false. rfind with position 0 tests the start of the reply.
    ASSERT_TRUE(host::plc::RunConsoleCommand("plc", "last NoSuchFunction", &reply));
    EXPECT_EQ(reply.rfind("ERR", 0), 0u) << reply;
    ASSERT_TRUE(host::plc::RunConsoleCommand("plc", "calls TestProbe", &reply));
    EXPECT_EQ(reply.rfind("OK ", 0), 0u) << reply;
    EXPECT_FALSE(host::plc::RunConsoleCommand("plc", "nosuchcommand x", &reply));
}

}  // namespace
