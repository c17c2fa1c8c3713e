// The callable registry over the runtime's memory pools.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "BrisaMessages.h"
#include "CmpBrisa.h"
#include "CmpBrisaImports.h"
#include "core_control.h"

namespace {

// The runtime's pool functions bound as the import binds them, and the component's two pools.
struct Pools {
    Pools() {
        pfMemPoolCreateStatic = &MemPoolCreateStatic;
        pfMemPoolDelete = &MemPoolDelete;
        pfMemPoolLock = &MemPoolLock;
        pfMemPoolUnlock = &MemPoolUnlock;
        pfMemPoolLockBlock = &MemPoolLockBlock;
        pfMemPoolUnlockBlock = &MemPoolUnlockBlock;
        pfMemPoolGetBlock2 = &MemPoolGetBlock2;
        pfMemPoolAddUsedBlockToPool = &MemPoolAddUsedBlockToPool;
        pfMemPoolRemoveUsedBlockFromPool = &MemPoolRemoveUsedBlockFromPool;
        pfMemPoolPutBlock = &MemPoolPutBlock;
        pfCMUtlStrICmp = &CMUtlStrICmp;
        CreateResources();
    }
    ~Pools() { DeleteResources(); }
};

RTS_UI32 Register(const char* name, RTS_UINTPTR code) {
    RTS_UINTPTR cell = code;
    fc_registerrp_struct p;
    memset(&p, 0, sizeof(p));
    strcpy(p.name, name);
    p.numValues = 3;
    p.pCodeCell = &cell;
    fc_registerrp(&p);
    return p.result;
}

// A PLC task holding a record's lock may need the pool's lock to give it back (the runtime's
// pool rules allow it): the registry never waits for a record's lock under the pool's lock.
TEST(ProtocolCallables, RecordLocksAreNeverAwaitedUnderThePoolLock) {
    Pools pools;
    ASSERT_TRUE(RTS_HANDLE_VALID(s_hRPCsPool));
    const uint64_t before = host::MemPoolLockOrderFaults();
    ASSERT_EQ(Register("Echo1", 0x1000), 0u);
    ASSERT_EQ(Register("Echo1Info", 0x2000), 0u);
    RTS_UI16 room = 0;
    EXPECT_EQ(FindInfoCallable("echo1", &room), 2);
    EXPECT_EQ(room, 3u);
    // The IEC call's size query looks the record up too.
    RTS_UI16 n = 0;
    call_struct c;
    memset(&c, 0, sizeof(c));
    strcpy(c.name, "ECHO1");
    c.numValues = &n;
    call(&c);
    EXPECT_EQ(c.result, 0u);
    EXPECT_EQ(n, 3u);
    ClearCallables();
    EXPECT_EQ(FindInfoCallable("Echo1", &room), 1);  // the Info callable lost its code
    EXPECT_EQ(host::MemPoolLockOrderFaults(), before);
}

int CountCalls() {
    int n = 0;
    for (void* p = MemPoolFirstUsed(s_hRPCsPool); p; p = MemPoolNextUsed(p)) n++;
    return n;
}

// PLC tasks registering one new name at once (in other letter case) make one record.
TEST(ProtocolCallables, OneNameRegisteredByTasksAtOnceMakesOneRecord) {
    Pools pools;
    ASSERT_TRUE(RTS_HANDLE_VALID(s_hRPCsPool));
    const uint64_t before = host::MemPoolLockOrderFaults();
    const int names = 200, tasks = 4;
    const int start = CountCalls();
    std::atomic<int> go{0};
    auto task = [&](int me) {
        char name[32];
        for (int i = 0; i < names; i++) {
            snprintf(name, sizeof(name), "%s%d", me % 2 ? "CALL" : "call", i);
            go.fetch_add(1);
            while (go.load() < tasks * (i + 1)) std::this_thread::yield();
            Register(name, 0x1000 + static_cast<RTS_UINTPTR>(i));
        }
    };
    std::vector<std::thread> threads;
    for (int k = 0; k < tasks; k++) threads.emplace_back(task, k);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(CountCalls() - start, names);
    RTS_UI16 room = 0;
    EXPECT_EQ(FindInfoCallable("Call7", &room), 1);
    EXPECT_EQ(host::MemPoolLockOrderFaults(), before);
}

}  // namespace
