// The ParameterServer service cache over the runtime's ParameterServer stand-in and pools.
#include <cstring>

#include "ParamService.h"
#include "cmp_symbols_util.h"
#include "iec_parameterserver.h"

namespace {

// Asks GetServiceByName for namespaces of a small application and checks that each owner gets a
// record of its own, filled once and then found again whatever the case of the name. SetUp puts a
// private pool in place of s_hListOfServicesPool; TearDown frees what its records hold and puts
// the old handle back. Injecting a result into ParameterServerGet makes the server fail on demand,
// which tells a cached answer from a fresh one.
const char* kApp = R"APP({
  "name": "PsApp",
  "variables": [],
  "parameterserver": {"namespaces": [
    {"name": "Motors", "parameters": [{"name": "Speed", "type": "INT", "value": 5},
                                      {"name": "Name", "type": "STRING(12)", "value": "m"}]},
    {"name": "Empty", "parameters": []},
    {"name": "LongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongNamespace",
     "parameters": [{"name": "x", "type": "INT", "value": 1}]}
  ]}
})APP";

// Room for 20 records. The memory is static and shared by the tests, so SetUp clears it before
// building a pool on it.
alignas(16) unsigned char s_poolMemory[MEMPOOL_STATIC_SIZE(20, sizeof(ParameterService))];

class SymServiceCache : public ::testing::Test {
protected:
    void SetUp() override {
        symtest::LoadApp(kApp);
        pfParameterServerGet = &ParameterServerGet;
        pfParameterServerGetInfo = &ParameterServerGetInfo;
        pfMemPoolLock = &MemPoolLock;
        pfMemPoolUnlock = &MemPoolUnlock;
        pfMemPoolGetBlock2 = &MemPoolGetBlock2;
        pfMemPoolAddUsedBlockToPool = &MemPoolAddUsedBlockToPool;
        pfMemPoolRemoveUsedBlockFromPool = &MemPoolRemoveUsedBlockFromPool;
        pfMemPoolPutBlock = &MemPoolPutBlock;
        RTS_RESULT r = 0;
        // Must be saved before the handle is replaced below, since TearDown restores it from here.
        m_saved = s_hListOfServicesPool;
        memset(s_poolMemory, 0, sizeof(s_poolMemory));
        s_hListOfServicesPool =
            MemPoolCreateStatic(sizeof(ParameterService), sizeof(s_poolMemory), s_poolMemory, &r);
        ASSERT_EQ(r, 0);
    }
    void TearDown() override {
        // An injected result stays in force until replaced, so it is withdrawn for the tests that
        // follow.
        host::ps::InjectResult("ParameterServerGet", 0);
        MemPoolLock(s_hListOfServicesPool);
        // Each round takes the first used block off the list, so the loop ends once no record is
        // left.
        while (void* p = MemPoolFirstUsed(s_hListOfServicesPool)) {
            ParameterService* s = static_cast<ParameterService*>(p);
            // The values go first, then the array that points to them, then the block that holds
            // the array and its count; another order would read freed memory.
            for (RTS_UI32 i = 0; i < s->count; i++) SysMemFreeData("CmpBrisa", s->parameters[i].value);
            SysMemFreeData("CmpBrisa", s->parameters);
            MemPoolRemoveUsedBlockFromPool(s_hListOfServicesPool, p);
            MemPoolPutBlock(p);
        }
        MemPoolUnlock(s_hListOfServicesPool);
        MemPoolDelete(s_hListOfServicesPool, "CmpBrisa");
        s_hListOfServicesPool = m_saved;
    }
    RTS_HANDLE m_saved = RTS_INVALID_HANDLE;
};

TEST_F(SymServiceCache, FillsOnceAndFindsByNameInAnyCase) {
    int err = -1;
    ParameterService* s = GetServiceByName("_VISU_", "Motors", &err);
    ASSERT_NE(s, nullptr);
    // Success leaves err untouched, so callers must judge by the returned pointer and read err
    // only when it is null.
    EXPECT_EQ(err, -1);
    EXPECT_STREQ(s->name, "Motors");
    ASSERT_EQ(s->count, 2u);
    EXPECT_STREQ(s->parameters[0].name, "Speed");
    EXPECT_EQ(s->parameters[0].typeClass, TYPE3_INT);
    EXPECT_EQ(s->parameters[0].size, 2u);
    EXPECT_NE(s->parameters[0].value, nullptr);
    // STRING(12) takes 13 bytes, one of them for the terminator.
    EXPECT_EQ(s->parameters[1].size, 13u);
    // Another owner has a record of its own.
    ParameterService* other = GetServiceByName("other", "Motors", &err);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, s);
    EXPECT_STREQ(other->owner, "other");
    // Cached: the ParameterServer is not asked again, whatever it would answer now.
    host::ps::InjectResult("ParameterServerGet", 7);
    EXPECT_EQ(GetServiceByName("_VISU_", "mOTORS", &err), s);
    EXPECT_EQ(GetServiceByName("other", "motors", &err), other);
}

TEST_F(SymServiceCache, UnknownAndFailingNamespacesAreNotKept) {
    // The second round must get the same answer, so the first miss has left no record that would
    // be found.
    for (int round = 0; round < 2; round++) {
        int err = 0;
        EXPECT_EQ(GetServiceByName("_VISU_", "Nowhere", &err), nullptr);
        EXPECT_EQ(err, 29);
    }
    host::ps::InjectResult("ParameterServerGet", 7);
    int err = 0;
    EXPECT_EQ(GetServiceByName("_VISU_", "Motors", &err), nullptr);
    // A failing server passes its own code on, whereas an unknown namespace gives 29.
    EXPECT_EQ(err, 7);
    host::ps::InjectResult("ParameterServerGet", 0);
    // The same name works once the server answers again: the failure was not cached.
    EXPECT_NE(GetServiceByName("_VISU_", "Motors", &err), nullptr);
}

TEST_F(SymServiceCache, EmptyNamespaceAndOwners) {
    int err = 0;
    ParameterService* s = GetServiceByName("_VISU_", "Empty", &err);
    ASSERT_NE(s, nullptr);
    // A namespace without parameters is a valid record with a null array, so users have to go by
    // count. It is cached like the others.
    EXPECT_EQ(s->count, 0u);
    EXPECT_EQ(s->parameters, nullptr);
    EXPECT_EQ(GetServiceByName("_VISU_", "EMPTY", &err), s);
    // Only 1 selects the given user name; 0 and 2 fall back to the shared owner.
    EXPECT_STREQ(ParamOwner(1, "anna"), "anna");
    EXPECT_STREQ(ParamOwner(0, "anna"), "_VISU_");
    EXPECT_STREQ(ParamOwner(2, "anna"), "_VISU_");
}

TEST_F(SymServiceCache, OverlongNamespaceNameIsNotFoundAndTakesNoRecord) {
    const char* longName =
        "LongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongLongNamespace";
    // Makes sure that the name, with its terminator, really does not fit a record; otherwise the
    // test would prove nothing.
    ASSERT_GT(strlen(longName), (size_t)PARAMSERVICE_NAME_SIZE - 1);
    // Asked more often than the pool has blocks: never a record, never the namespace of its first 80.
    for (int k = 0; k < 25; k++) {
        int err = 0;
        EXPECT_EQ(GetServiceByName("_VISU_", longName, &err), nullptr) << k;
        EXPECT_EQ(err, 29);
    }
    int err = 0;
    // After 25 refusals against 20 blocks the pool can still give one, so no refusal kept a block.
    EXPECT_NE(GetServiceByName("_VISU_", "Motors", &err), nullptr);
}

}  // namespace
