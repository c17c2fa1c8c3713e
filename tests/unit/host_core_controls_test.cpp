// Console controls of the clock, the UUID source and the next connection's send cap; the log's
// capture bounded by bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "host_core_test_util.h"
#include "host_net_test_util.h"
#include "net_control.h"
#include "net_internal.h"

namespace {

// An accepted line answers "OK" and a refused one a text starting with "ERR", which the tests
// check with rfind at position 0.
std::string Console(const std::string& line) { return host::ConsoleExecute(line, nullptr); }

TEST(CoreControls, ClockSetAndAdvance) {
    // Six milliseconds before the 32-bit counter wraps to 0.
    ASSERT_EQ(Console("time set 4294967290"), "OK");
    const RTS_UI32 a = SysTimeGetMs();
    // Unsigned subtraction stays right across the wrap, so the second of tolerance holds even if
    // the counter passes 0 in between.
    EXPECT_LT(a - 4294967290u, 1000u);
    ASSERT_EQ(Console("time advance 100"), "OK");  // across the wrap
    EXPECT_LT(SysTimeGetMs() - (a + 100u), 1000u);
    // The difference above would also fit a counter that never wrapped; the small value, about 94,
    // shows that it did.
    EXPECT_LT(SysTimeGetMs(), 5000u);
    ASSERT_EQ(Console("time advance -200"), "OK");  // now earlier than before
    // 100 forward and 200 back leave the clock about 100 ms before a. As an unsigned difference
    // that is close to 2^32, so a value in the upper half means earlier.
    EXPECT_GT(SysTimeGetMs() - a, 0x80000000u);
    for (const char* bad : {"time set", "time set -1", "time set 4294967296", "time set 1.5", "time advance x",
                            "time rewind 5"})
        EXPECT_EQ(Console(bad).rfind("ERR", 0), 0u) << bad;
    // The clock belongs to the whole process, so the tests that follow get their ordinary start
    // back.
    host::TimeSetStartMs(0);
}

TEST(CoreControls, UuidSwitchAtRunTime) {
    char text[40];
    RTS_UI32 size = sizeof(text);
    ASSERT_EQ(SysUtilCreateUUID(text, &size), ERR_OK);
    ASSERT_EQ(Console("util uuid fail"), "OK");
    // The size is passed by address and may have been changed by the call before, so it is set
    // again each time.
    size = sizeof(text);
    EXPECT_NE(SysUtilCreateUUID(text, &size), ERR_OK);
    ASSERT_EQ(Console("util uuid ok"), "OK");
    size = sizeof(text);
    EXPECT_EQ(SysUtilCreateUUID(text, &size), ERR_OK);
    EXPECT_EQ(Console("util uuid maybe").rfind("ERR", 0), 0u);
}

TEST(CoreControls, SendCapOfTheNextConnection) {
    RTS_INSTANCE* inst = static_cast<RTS_INSTANCE*>(host::SockCreateInstance(CLASSID_CSysSocket2, nullptr));
    ASSERT_NE(inst, nullptr);
    inst->classId = CLASSID_CSysSocket2;
    ISysSocket2* itf = nettest::Itf(inst);
    // Bytes one send takes over from 64 KiB.
    auto sendOnce = [itf](RTS_HANDLE h) {
        static char block[65536];
        RTS_RESULT res = -1;
        return itf->send(h, block, sizeof(block), 0, &res);
    };
    int fds[4];
    // Nobody reads from the far ends, which stay open until the end so that the sends have a peer.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds + 2), 0);
    ASSERT_EQ(Console("net sendcap 7"), "OK");
    RTS_RESULT res = -1;
    // This adoption uses up the cap, so the order of the two matters: the second handle takes what
    // the socket accepts.
    RTS_HANDLE capped = host::net::SockAdoptFd(fds[0], &res);
    RTS_HANDLE free = host::net::SockAdoptFd(fds[2], &res);
    ASSERT_TRUE(RTS_HANDLE_VALID(capped) && RTS_HANDLE_VALID(free));
    EXPECT_EQ(sendOnce(capped), 7);
    EXPECT_GT(sendOnce(free), 7);  // only the next connection is capped
    for (const char* bad : {"net sendcap", "net sendcap -1", "net sendcap x"})
        EXPECT_EQ(Console(bad).rfind("ERR", 0), 0u) << bad;
    // The handles are closed while their instance still exists. Only the far ends are closed
    // directly below.
    itf->close(capped);
    itf->close(free);
    host::SockDeleteInstance(CLASSID_CSysSocket2, inst);
    ::close(fds[1]);
    ::close(fds[3]);
}

// An injected failure returns exactly the configured number and lasts until it is set to 0. The
// pool lock and the block lock are switched separately, so a failing MemPoolLock leaves
// MemPoolLockBlock working.
TEST(CoreControls, PoolLockFailures) {
    alignas(16) static unsigned char mem[4096];
    RTS_RESULT r = -1;
    RTS_HANDLE h = MemPoolCreateStatic(64, sizeof mem, mem, &r);
    ASSERT_EQ(r, ERR_OK);
    void* b = MemPoolGetBlock2(h, 0, "T", &r);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(Console("pool fail lock 0x55"), "OK");
    EXPECT_EQ(MemPoolLock(h), 0x55);
    EXPECT_EQ(MemPoolLockBlock(b), ERR_OK);
    EXPECT_EQ(MemPoolUnlockBlock(b), ERR_OK);
    ASSERT_EQ(Console("pool fail lockblock 7"), "OK");
    EXPECT_EQ(MemPoolLockBlock(b), 7);
    // Both switches outlive the test, so they are turned off before the pool is used normally and
    // deleted.
    ASSERT_EQ(Console("pool fail lock 0"), "OK");
    ASSERT_EQ(Console("pool fail lockblock 0"), "OK");
    EXPECT_EQ(MemPoolLock(h), ERR_OK);
    // Matches the one successful lock; the failed one above took nothing that had to be given
    // back.
    EXPECT_EQ(MemPoolUnlock(h), ERR_OK);
    for (const char* bad : {"pool fail", "pool fail lock", "pool fail unlock 5", "pool fail lock x"})
        EXPECT_EQ(Console(bad).rfind("ERR", 0), 0u) << bad;
    EXPECT_EQ(MemPoolPutBlock(b), ERR_OK);
    EXPECT_EQ(MemPoolDelete(h, "T"), ERR_OK);
}

// The capture keeps the newest lines within a byte bound; the console's lines are formatted on demand.
TEST(CoreControls, LogCaptureBoundedByBytes) {
    host::LogClearCapture();
    const std::string big(10000, 'x');
    RTS_HANDLE nowhere = RTS_INVALID_HANDLE;
    // About 20 MB in total, well over the 8 MiB checked below, so the oldest lines have to go.
    for (int i = 0; i < 2000; ++i) LogAdd(nowhere, 0x10182042, LOG_INFO, 0, 0, "%d %s", i, big.c_str());
    LogAdd(nowhere, 0x10182042, LOG_INFO, 0, 0, "last");
    std::vector<host::LogEntry> all = host::LogSnapshot();
    size_t bytes = 0;
    for (const auto& e : all) bytes += e.text.size();
    EXPECT_LT(bytes, 8u * 1024u * 1024u);
    EXPECT_GT(all.size(), 100u);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().text, "last");
    // The entry before "last" is the final one of the loop, so it is the old end that was dropped.
    EXPECT_EQ(all[all.size() - 2].text.rfind("1999 ", 0), 0u);
    std::vector<std::string> tail = host::LogTail(1);
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_NE(tail[0].find("[10182042] INFO"), std::string::npos) << tail[0];
    // A line sent to an invalid handle reaches no log, but the capture keeps it and marks it as
    // dropped.
    EXPECT_NE(tail[0].find("(dropped): last"), std::string::npos) << tail[0];
    host::LogClearCapture();
}

}  // namespace
