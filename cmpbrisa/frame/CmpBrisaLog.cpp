// Own log "BrisaLog" and the memory pools of the two registries.
#include <cstring>

#include "CmpBrisa.h"
#include "CmpBrisaExternals.h"
#include "CmpBrisaImports.h"
#include "ParamService.h"

// Opens and closes the component's log and the two static pools, with an invalid handle meaning
// "not there". CreateResources keeps a pool that already exists, and DeleteResources and
// DisableLogger reset the handles, so each can be called again. Emptying a pool first frees what
// its blocks own and then returns the blocks, and the pool itself goes last.
RTS_HANDLE s_hLog = RTS_INVALID_HANDLE;
RTS_HANDLE s_hListOfServicesPool = RTS_INVALID_HANDLE;
RTS_HANDLE s_hRPCsPool = RTS_INVALID_HANDLE;

namespace {

const char* const kSection = "CmpBrisa";
// Static memory of each pool: 20 blocks under the runtime's pool rule.
static_assert(sizeof(ParameterService) <= BRISA_REGISTRY_BLOCK_SIZE, "a cached namespace fits a pool block");
// Both pools have this size; the static arrays below are the storage itself, so creating the pools
// takes no block memory from the heap.
const RTS_UINTPTR kPoolMemSize = MEMPOOL_STATIC_SIZE(20, BRISA_REGISTRY_BLOCK_SIZE);
alignas(16) RTS_UI8 s_StaticListOfServices[kPoolMemSize];
alignas(16) RTS_UI8 s_StaticRPCs[kPoolMemSize];

void MemTrace(const char* pszFormat, const void* p) {
    if (pfLogAdd) pfLogAdd(s_hLog, CMPID_CmpBrisa, LOG_MEMORY_TRACE, 0, 0, pszFormat, p);
}

// A cached namespace owns its parameter array and the parameters' value buffers.
void ReleaseParameterService(void* pBlock) {
    ParameterService* s = static_cast<ParameterService*>(pBlock);
    if (s->parameters == nullptr) return;
    // The value buffers go before the array, because the pointers to them are stored in it.
    for (RTS_UI32 i = 0; i < s->count; ++i) {
        ParameterRecord& rec = s->parameters[i];
        if (rec.value == nullptr) continue;
        MemTrace("DP_Mem_1: to deallocate %p.", rec.value);
        pfSysMemFreeData(CMPBRISA_TAG, rec.value);
        rec.value = nullptr;
        rec.size = 0;
    }
    MemTrace("DP_Mem_2: to deallocate %p.", s->parameters);
    pfSysMemFreeData(CMPBRISA_TAG, s->parameters);
    // With the pointer and count cleared, a second release of the same block returns at once and
    // frees nothing twice.
    s->parameters = nullptr;
    s->count = 0;
}

void CreatePool(RTS_HANDLE* ph, RTS_UI8* pMemory) {
    // Creating a pool again over the same static memory would overwrite blocks still in use.
    if (*ph != RTS_INVALID_HANDLE) return;
    RTS_RESULT r = ERR_OK;
    *ph = pfMemPoolCreateStatic(BRISA_REGISTRY_BLOCK_SIZE, kPoolMemSize, pMemory, &r);
}

// Gives every used block back to the pool; release frees what a block owns.
void EmptyPool(RTS_HANDLE hPool, void (*release)(void*), const char* pszBlockTrace) {
    // Asks for the first used block on every pass, since the one just handled has left the list
    // and its links can no longer be followed.
    for (void* pBlock = MemPoolFirstUsed(hPool); pBlock != nullptr; pBlock = MemPoolFirstUsed(hPool)) {
        if (release != nullptr) release(pBlock);
        if (pszBlockTrace != nullptr) MemTrace(pszBlockTrace, pBlock);
        // If the block cannot be taken off the used list, the next pass would find it again, so
        // the loop stops here.
        if (pfMemPoolRemoveUsedBlockFromPool(hPool, pBlock) != ERR_OK) break;
        pfMemPoolPutBlock(pBlock);
    }
}

void DeletePool(RTS_HANDLE* ph, void (*release)(void*), const char* pszBlockTrace, const char* pszPoolTrace) {
    // A handle of 0 also counts as no pool and is normalised to the invalid handle, which
    // CreatePool tests for.
    if (*ph == RTS_INVALID_HANDLE || *ph == 0) {
        *ph = RTS_INVALID_HANDLE;
        return;
    }
    // The lock covers the emptying only; it is given back before the delete, while the pool still
    // exists.
    pfMemPoolLock(*ph);
    EmptyPool(*ph, release, pszBlockTrace);
    pfMemPoolUnlock(*ph);
    MemTrace(pszPoolTrace, reinterpret_cast<void*>(*ph));
    pfMemPoolDelete(*ph, CMPBRISA_TAG);
    *ph = RTS_INVALID_HANDLE;
}

}  // namespace

void EnableLogger(void) {
    RTS_I32 enable = 0;
    RTS_I32 filter = 0x7FFFFFFF;
    pfSettgGetIntValue(kSection, "EnableLogger", &enable, 0, 0);
    pfSettgGetIntValue(kSection, "LogFilter", &filter, 0x7FFFFFFF, 0);
    // Logging is off unless the settings turn it on, as the default of EnableLogger is 0.
    if (enable == 0) return;
    LogOptions options;
    std::memset(&options, 0, sizeof(options));
    RTS_RESULT r = pfCMUtlSafeStrCpy(options.szName, sizeof(options.szName), "BrisaLog");
    if (r != ERR_OK && pfLogAdd)
        pfLogAdd(s_hLog, CMPID_CmpBrisa, LOG_ERROR, r, 0, "enablelogger.CMUtlSafeStrCpy4 failed.(%ld)",
                 static_cast<long>(r));
    options.bEnable = 1;
    options.options = 0x421;
    options.filter = static_cast<RTS_UI32>(filter);
    options.maxEntries = 500;
    options.maxFileSize = 100000;
    options.maxFiles = 3;
    if (pfLogCreate == nullptr) return;
    s_hLog = pfLogCreate(&options, &r);
    if (pfLogRegisterBackend) {
        pfLogRegisterBackend(s_hLog, LOG_BACKEND_FILE);
        pfLogRegisterBackend(s_hLog, LOG_BACKEND_CONSOLE);
    }
    if (pfLogAdd)
        pfLogAdd(s_hLog, CMPID_CmpBrisa, LOG_INFO, 0, 0, "Log enabled. Filter: %0X", static_cast<unsigned>(filter));
    // The OPC UA client component gets the same handle, so its lines go to this log too.
    if (pfkUA_Log) pfkUA_Log(s_hLog);
}

void DisableLogger(void) {
    if (s_hLog == RTS_INVALID_HANDLE) return;
    if (pfLogUnregisterBackend) pfLogUnregisterBackend(s_hLog, LOG_BACKEND_FILE);
    if (pfLogDelete) pfLogDelete(s_hLog);
    // Forgetting the handle keeps later lines off the deleted log and lets a second call return at
    // once.
    s_hLog = RTS_INVALID_HANDLE;
    if (pfkUA_Log) pfkUA_Log(0);
}

int CreateResources(void) {
    CreatePool(&s_hListOfServicesPool, s_StaticListOfServices);
    CreatePool(&s_hRPCsPool, s_StaticRPCs);
    return 0;
}

int DeleteResources(void) {
    // Blocks of this pool own heap memory and need the release function; for the other pool only
    // the blocks themselves are returned.
    DeletePool(&s_hListOfServicesPool, ReleaseParameterService, nullptr, "MemPool1: to deallocate %p.");
    DeletePool(&s_hRPCsPool, nullptr, "MemPool4: to deallocate %p.", "MemPool3: to deallocate %p.");
    return 0;
}
