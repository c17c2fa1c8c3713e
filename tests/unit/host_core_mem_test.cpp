// Heap accounting and failure injection; memory pools: capacity, growth, used list, locks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "host_core_test_util.h"

namespace {

// A tag missing from the statistics reads as 0, the same as a tag that holds no blocks, so the
// final check in a test works whether or not the heap drops empty tags.
uint64_t TagBlocks(const std::string& tag) {
    for (const host::MemTagStats& s : host::MemStats())
        if (s.tag == tag) return s.blocks;
    return 0;
}

TEST(CoreHeap, AccountingBadFreesAndInjectedFailure) {
    RTS_RESULT r = -1;
    void* a = SysMemAllocData("T1", 100, &r);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(r, ERR_OK);
    void* b = SysMemReallocData("T1", nullptr, 10, &r);  // NULL acts as alloc
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(TagBlocks("T1"), 2u);

    // The count starts here and includes reallocations: the allocation of c is call 1 and
    // succeeds, the growth of b is call 2 and fails. An extra heap call in between would move the
    // failure elsewhere.
    host::MemFailNth(2);
    void* c = SysMemAllocData("T1", 8, &r);
    ASSERT_NE(c, nullptr);
    void* grown = SysMemReallocData("T1", b, 1000, &r);  // second call fails, b stays valid
    EXPECT_EQ(grown, nullptr);
    EXPECT_EQ(r, ERR_NOMEMORY);
    // Index 9 is the last byte of the original 10, so the write needs the whole old block to have
    // survived the failed growth.
    static_cast<char*>(b)[9] = 1;
    void* d = SysMemAllocData("T1", 8, &r);  // later calls work again
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(r, ERR_OK);

    // The counter is compared with a starting value, so bad frees counted earlier do not matter.
    // The second free of a and the free of a stack address add one each.
    uint64_t bad = host::MemBadFrees();
    int local = 0;
    EXPECT_EQ(SysMemFreeData("T1", a), ERR_OK);
    EXPECT_NE(SysMemFreeData("T1", a), ERR_OK);       // double free
    EXPECT_NE(SysMemFreeData("T1", &local), ERR_OK);  // not from this heap
    EXPECT_EQ(host::MemBadFrees(), bad + 2);
    EXPECT_EQ(SysMemFreeData("T1", b), ERR_OK);
    EXPECT_EQ(SysMemFreeData("T1", c), ERR_OK);
    EXPECT_EQ(TagBlocks("T1"), 1u);
    EXPECT_EQ(SysMemFreeData("T1", d), ERR_OK);
    EXPECT_EQ(TagBlocks("T1"), 0u);
}

// Room for 20 blocks of 92 bytes, aligned to 16 because a bare byte array guarantees no such
// alignment.
struct alignas(16) PoolMemory {
    unsigned char bytes[MEMPOOL_STATIC_SIZE(20, 92)];
};

// The report at exit names every tag that still holds memory, and only those.
TEST(CoreHeap, ReportNamesWhatEachTagHolds) {
    void* a = SysMemAllocData("LeakA", 10, nullptr);
    void* b = SysMemAllocData("LeakA", 20, nullptr);
    void* c = SysMemAllocData("LeakB", 7, nullptr);
    ASSERT_TRUE(a && b && c);
    // Drops lines captured earlier, so a match can only come from the report that follows.
    host::LogClearCapture();
    host::MemReport();
    std::vector<std::string> texts = coretest::LogTexts();
    auto has = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) != texts.end(); };
    EXPECT_TRUE(has("Heap: tag \"LeakA\" still holds 2 blocks, 30 bytes"));
    EXPECT_TRUE(has("Heap: tag \"LeakB\" still holds 1 blocks, 7 bytes"));
    SysMemFreeData("LeakA", a);
    SysMemFreeData("LeakA", b);
    SysMemFreeData("LeakB", c);
    host::LogClearCapture();
    host::MemReport();
    // Other tags may still hold memory and be reported, so only texts with a quoted name starting
    // with Leak count as failures.
    for (const std::string& t : coretest::LogTexts()) EXPECT_EQ(t.find("\"Leak"), std::string::npos) << t;
}

TEST(CorePool, CapacityGrowthAndUsedList) {
    for (bool growth : {true, false}) {
        host::MemPoolSetGrowth(growth);
        // Being static, the same buffer serves both passes, so the second create also shows that
        // the memory can be used again after MemPoolDelete.
        static PoolMemory mem;
        RTS_RESULT r = -1;
        RTS_HANDLE h = MemPoolCreateStatic(92, sizeof mem.bytes, mem.bytes, &r);
        ASSERT_EQ(r, ERR_OK);
        ASSERT_TRUE(RTS_HANDLE_VALID(h));
        std::vector<void*> blocks;
        for (int i = 0; i < 20; ++i) {
            void* b = MemPoolGetBlock2(h, 1, "T", &r);
            ASSERT_NE(b, nullptr) << i;
            EXPECT_GE((char*)b, (char*)mem.bytes);
            EXPECT_LT((char*)b + 92, (char*)mem.bytes + sizeof mem.bytes);
            *static_cast<int*>(b) = i;
            EXPECT_EQ(MemPoolAddUsedBlockToPool(h, b), ERR_OK);
            blocks.push_back(b);
        }
        // The 20 static blocks are all taken, so this request for a 21st succeeds only with growth
        // on. The extra block leaves the used list again below, which keeps the walk at 20 entries
        // in both passes.
        void* extra = MemPoolGetBlock2(h, 1, "T", &r);
        EXPECT_EQ(extra != nullptr, growth);
        if (extra) {
            EXPECT_EQ(MemPoolAddUsedBlockToPool(h, extra), ERR_OK);
            EXPECT_EQ(MemPoolRemoveUsedBlockFromPool(h, extra), ERR_OK);
            EXPECT_EQ(MemPoolPutBlock(extra), ERR_OK);
        }
        // walk under the lock; Remove/Put take the (recursive) lock again
        EXPECT_EQ(MemPoolLock(h), ERR_OK);
        // Each block holds its loop index, so the walk must yield 0, 1, 2 up to 19: the used list
        // keeps the order of insertion. The final value of 20 also catches a list that ends early.
        int expect = 0;
        for (void* p = MemPoolFirstUsed(h); p; p = MemPoolNextUsed(p)) EXPECT_EQ(*static_cast<int*>(p), expect++);
        EXPECT_EQ(expect, 20);
        void* first = MemPoolFirstUsed(h);
        EXPECT_EQ(MemPoolRemoveUsedBlockFromPool(h, first), ERR_OK);
        EXPECT_EQ(MemPoolPutBlock(first), ERR_OK);
        EXPECT_EQ(MemPoolUnlock(h), ERR_OK);
        EXPECT_EQ(*static_cast<int*>(MemPoolFirstUsed(h)), 1);
        EXPECT_NE(MemPoolPutBlock(first), ERR_OK);  // already free
        int local = 0;
        EXPECT_NE(MemPoolPutBlock(&local), ERR_OK);
        EXPECT_NE(MemPoolAddUsedBlockToPool(h, blocks[1]), ERR_OK);  // already used
        // The other 19 blocks are still in use, so the block just returned is the one handed out,
        // with growth on or off.
        EXPECT_EQ(MemPoolGetBlock2(h, 0, "T", &r), first);            // the freed one comes back
        // Deletion succeeds although blocks are still on the used list, and the handle is rejected
        // from then on.
        EXPECT_EQ(MemPoolDelete(h, "T"), ERR_OK);
        EXPECT_NE(MemPoolLock(h), ERR_OK);
    }
    host::MemPoolSetGrowth(true);
}

TEST(CorePool, BadArguments) {
    // 64 bytes cannot hold even one block of 92, so creation has to fail and set the result.
    alignas(16) static unsigned char small[64];
    RTS_RESULT r = ERR_OK;
    EXPECT_EQ(MemPoolCreateStatic(92, sizeof small, small, &r), RTS_INVALID_HANDLE);
    EXPECT_NE(r, ERR_OK);
    // Zero, the invalid handle and the address of a local variable that is no pool must all be
    // refused.
    for (RTS_HANDLE h : {(RTS_HANDLE)0, RTS_INVALID_HANDLE, (RTS_HANDLE)&r}) {
        EXPECT_EQ(MemPoolGetBlock2(h, 1, "T", &r), nullptr);
        EXPECT_NE(MemPoolLock(h), ERR_OK);
        EXPECT_NE(MemPoolDelete(h, "T"), ERR_OK);
    }
}

TEST(CorePool, LocksAreRecursiveAndOwned) {
    alignas(16) static unsigned char mem[MEMPOOL_STATIC_SIZE(4, 32)];
    RTS_RESULT r;
    RTS_HANDLE h = MemPoolCreateStatic(32, sizeof mem, mem, &r);
    void* b = MemPoolGetBlock2(h, 1, "T", &r);
    ASSERT_EQ(MemPoolLock(h), ERR_OK);
    ASSERT_EQ(MemPoolLock(h), ERR_OK);
    ASSERT_EQ(MemPoolLockBlock(b), ERR_OK);
    ASSERT_EQ(MemPoolLockBlock(b), ERR_OK);
    // 0 means the thread has no answer yet, 1 that it got a block, 2 that it got null.
    std::atomic<int> got{0};
    RTS_RESULT foreignUnlock = ERR_OK;
    std::thread other([&] {
        // Runs while the main thread holds the pool lock twice. It must fail and leave both levels
        // in place, or the request after it would not wait.
        foreignUnlock = MemPoolUnlock(h);
        void* x = MemPoolGetBlock2(h, 1, "T", nullptr);  // waits for the pool lock
        got = x ? 1 : 2;
        MemPoolPutBlock(x);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(got.load(), 0);
    EXPECT_EQ(MemPoolUnlockBlock(b), ERR_OK);
    EXPECT_EQ(MemPoolUnlockBlock(b), ERR_OK);
    // The first unlock only drops the count from two to one; the second lets the waiting thread go
    // on.
    EXPECT_EQ(MemPoolUnlock(h), ERR_OK);
    EXPECT_EQ(MemPoolUnlock(h), ERR_OK);
    other.join();
    EXPECT_NE(foreignUnlock, ERR_OK);
    EXPECT_EQ(got.load(), 1);
    EXPECT_EQ(MemPoolDelete(h, "T"), ERR_OK);
}

// The server task holds the pool lock and waits for a record's block lock, which a PLC task
// holds and then gives back: the unlock must not need the pool lock.
TEST(CorePool, BlockUnlockWhileAnotherHoldsThePool) {
    alignas(16) static unsigned char mem[MEMPOOL_STATIC_SIZE(4, 32)];
    RTS_RESULT r;
    RTS_HANDLE h = MemPoolCreateStatic(32, sizeof mem, mem, &r);
    void* b = MemPoolGetBlock2(h, 1, "T", &r);
    ASSERT_EQ(MemPoolAddUsedBlockToPool(h, b), ERR_OK);
    // The promises force the order: plc locks the block, server locks the pool, and only then does
    // plc unlock the block.
    struct Replay {
        std::promise<void> blockHeld, poolHeld, plcDone, serverDone;
    };
    // Left behind with the threads when they deadlock.
    auto* s = new Replay;
    std::thread plc([s, b] {
        MemPoolLockBlock(b);
        s->blockHeld.set_value();
        s->poolHeld.get_future().wait();
        MemPoolUnlockBlock(b);
        s->plcDone.set_value();
    });
    std::thread server([s, h, b] {
        s->blockHeld.get_future().wait();
        MemPoolLock(h);
        s->poolHeld.set_value();
        // Waits for plc while holding the pool lock. If plc needed that lock to release the block,
        // neither thread could continue.
        MemPoolLockBlock(b);
        MemPoolUnlockBlock(b);
        MemPoolUnlock(h);
        s->serverDone.set_value();
    });
    // Applies to each wait separately, and the second is skipped when the first times out.
    const auto bound = std::chrono::seconds(10);
    bool ended = s->plcDone.get_future().wait_for(bound) == std::future_status::ready &&
                 s->serverDone.get_future().wait_for(bound) == std::future_status::ready;
    if (!ended) {
        // Destroying a std::thread that is still joinable ends the process, and joining would
        // hang, so the stuck threads are detached before FAIL returns.
        plc.detach();
        server.detach();
        FAIL() << "the two tasks deadlock";
    }
    // Both threads must have finished before s is deleted, since a ready future does not mean that
    // set_value has returned.
    plc.join();
    server.join();
    delete s;
    EXPECT_EQ(MemPoolDelete(h, "T"), ERR_OK);
}

}  // namespace
