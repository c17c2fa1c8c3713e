// Static memory pools carved from the caller's memory, with growth from the heap. Every pool
// function takes the pool's lock, which is recursive, so a caller may hold MemPoolLock while it
// walks the used list and calls the other functions. The block locks come after the pool lock:
// MemPoolLockBlock and MemPoolUnlockBlock never take it, so that a task holding a block lock can
// give it back while another holds the pool lock and waits for that block.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <map>
#include <memory>
#include <set>

#include "core_reclock.h"

#include "core_control.h"
#include "host.h"
#include "rts.h"

namespace {

using host::RecGuard;
using host::RecLock;

const RTS_UI32 kMagic = 0x4D504F4C;
const RTS_UI32 kInFreeList = 0x80000000u;

struct PoolPriv {
    RecLock lock;
};

// Lock order: a pool lock may be held while g_mutex is taken, never the reverse.
std::mutex g_mutex;  // guards g_pools and g_grown
std::atomic<RTS_RESULT> g_failLock{0};       // MemPoolLock answers it (test control)
std::atomic<RTS_RESULT> g_failLockBlock{0};  // MemPoolLockBlock answers it
std::atomic<uint64_t> g_lockOrderFaults{0};
std::set<RTS_MEMPOOL_HDR*>& g_pools = *new std::set<RTS_MEMPOOL_HDR*>();
std::map<RTS_MEMPOOL_BLOCK*, RTS_MEMPOOL_HDR*>& g_grown = *new std::map<RTS_MEMPOOL_BLOCK*, RTS_MEMPOOL_HDR*>();
std::atomic<bool> g_growthSet{false};
std::atomic<bool> g_growth{true};

bool GrowthAllowed() {
    if (g_growthSet) return g_growth;
    return host::SettingsGetInt("MemPool", "Grow", 1) != 0;
}

PoolPriv* Priv(RTS_MEMPOOL_HDR* p) { return static_cast<PoolPriv*>(p->pLock); }

// The pool when the handle names a live pool, else NULL.
RTS_MEMPOOL_HDR* Pool(RTS_HANDLE h) {
    if (!RTS_HANDLE_VALID(h)) return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto* p = reinterpret_cast<RTS_MEMPOOL_HDR*>(h);
    return g_pools.count(p) ? p : nullptr;
}

RTS_UINTPTR Stride(const RTS_MEMPOOL_HDR* p) { return MEMPOOL_BLOCK_HDR_SIZE + MEMPOOL_ALIGN(p->blockSize); }

// Static block i: the pool's memory and every stride are aligned to 16 bytes.
RTS_MEMPOOL_BLOCK* StaticBlock(RTS_MEMPOOL_HDR* p, RTS_UI32 i) {
    return static_cast<RTS_MEMPOOL_BLOCK*>(static_cast<void*>((char*)p + MEMPOOL_POOL_HDR_SIZE + Stride(p) * i));
}

// The pool of a block header (static or grown), NULL when it is no pool's block. Caller holds g_mutex.
RTS_MEMPOOL_HDR* OwnerOf(RTS_MEMPOOL_BLOCK* b) {
    auto g = g_grown.find(b);
    if (g != g_grown.end()) return g->second;
    char* c = (char*)b;
    for (RTS_MEMPOOL_HDR* p : g_pools) {
        char* first = (char*)p + MEMPOOL_POOL_HDR_SIZE;
        char* end = first + Stride(p) * p->numStaticBlocks;
        if (c >= first && c < end) return (RTS_UINTPTR)(c - first) % Stride(p) == 0 ? p : nullptr;
    }
    return nullptr;
}

// Block of a data address, with its pool locked by *guard; NULL when it is no block (of hPool).
RTS_MEMPOOL_BLOCK* LockedBlock(void* pData, RTS_HANDLE hPool, std::unique_ptr<RecGuard>* guard) {
    if (!pData || ((RTS_UINTPTR)pData & 15u)) return nullptr;
    RTS_MEMPOOL_BLOCK* b = MEMPOOL_DATA_BLOCK(pData);
    RTS_MEMPOOL_HDR* p = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        p = OwnerOf(b);
    }
    if (!p || (hPool && (RTS_HANDLE)p != hPool)) return nullptr;
    guard->reset(new RecGuard(&Priv(p)->lock));
    return b;
}

// The lock of a block (used or free, static or grown), found without its pool's lock; NULL when
// the address is no pool's block. *pool (optional) gets the block's pool.
RecLock* BlockLock(void* pData, RTS_MEMPOOL_HDR** pool = nullptr) {
    if (!pData || ((RTS_UINTPTR)pData & 15u)) return nullptr;
    RTS_MEMPOOL_BLOCK* b = MEMPOOL_DATA_BLOCK(pData);
    std::lock_guard<std::mutex> lock(g_mutex);
    RTS_MEMPOOL_HDR* p = OwnerOf(b);
    if (pool) *pool = p;
    return p ? static_cast<RecLock*>(b->pLock) : nullptr;
}

// A block lock asked for under its pool's lock.
void NoteLockOrderFault(RTS_MEMPOOL_HDR* p) {
    if (g_lockOrderFaults.fetch_add(1) == 0)
        host::LogHost(LOG_WARNING, "MemPool: a block of pool %p was locked by a task holding the pool's lock",
                      static_cast<void*>(p));
}

void Unlink(RTS_MEMPOOL_BLOCK** head, RTS_MEMPOOL_BLOCK* b) {
    for (RTS_MEMPOOL_BLOCK** pp = head; *pp; pp = &(*pp)->pNext)
        if (*pp == b) {
            *pp = b->pNext;
            b->pNext = nullptr;
            return;
        }
}

void InitBlock(RTS_MEMPOOL_HDR* p, RTS_MEMPOOL_BLOCK* b, RTS_UI32 flags) {
    b->pNext = nullptr;
    b->pPool = p;
    b->flags = flags;
    b->reserved = 0;
    b->pLock = new RecLock();
}

void FreeBlockLock(RTS_MEMPOOL_BLOCK* b) { delete static_cast<RecLock*>(b->pLock); }

}  // namespace

namespace host {

void MemPoolFailLock(bool block, RTS_RESULT result) { (block ? g_failLockBlock : g_failLock) = result; }

uint64_t MemPoolLockOrderFaults() { return g_lockOrderFaults; }

void MemPoolSetGrowth(bool allowed) {
    g_growth = allowed;
    g_growthSet = true;
}

}  // namespace host

extern "C" {

RTS_HANDLE MemPoolCreateStatic(RTS_UI32 blockSize, RTS_UINTPTR memSize, void* pMemory, RTS_RESULT* pResult) {
    auto fail = [&](RTS_RESULT r) {
        if (pResult) *pResult = r;
        return RTS_INVALID_HANDLE;
    };
    if (!pMemory || blockSize == 0 || ((RTS_UINTPTR)pMemory & 15u)) return fail(ERR_PARAMETER);
    if (memSize < MEMPOOL_STATIC_SIZE(1, blockSize)) return fail(ERR_BUFFERSIZE);
    auto* p = static_cast<RTS_MEMPOOL_HDR*>(pMemory);
    std::memset(p, 0, sizeof *p);
    p->magic = kMagic;
    p->blockSize = blockSize;
    p->pLock = new PoolPriv();
    p->numStaticBlocks = (RTS_UI32)((memSize - MEMPOOL_POOL_HDR_SIZE) / Stride(p));
    RTS_MEMPOOL_BLOCK** tail = &p->pFirstFree;
    for (RTS_UI32 i = 0; i < p->numStaticBlocks; ++i) {
        RTS_MEMPOOL_BLOCK* b = StaticBlock(p, i);
        InitBlock(p, b, kInFreeList);
        *tail = b;
        tail = &b->pNext;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_pools.insert(p);
    }
    if (pResult) *pResult = ERR_OK;
    return (RTS_HANDLE)p;
}

RTS_RESULT MemPoolDelete(RTS_HANDLE hPool, const char* /*pszComponentName*/) {
    RTS_MEMPOOL_HDR* p = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto* cand = reinterpret_cast<RTS_MEMPOOL_HDR*>(hPool);
        if (!RTS_HANDLE_VALID(hPool) || !g_pools.count(cand)) return ERR_PARAMETER;
        g_pools.erase(cand);
        p = cand;
    }
    PoolPriv* priv = Priv(p);
    {
        RecGuard lock(&priv->lock);
        for (RTS_UI32 i = 0; i < p->numStaticBlocks; ++i) FreeBlockLock(StaticBlock(p, i));
        std::lock_guard<std::mutex> g(g_mutex);
        for (auto it = g_grown.begin(); it != g_grown.end();) {
            if (it->second != p) {
                ++it;
                continue;
            }
            FreeBlockLock(it->first);
            std::free(it->first);
            it = g_grown.erase(it);
        }
        p->magic = 0;
        p->pFirstFree = p->pFirstUsed = nullptr;
        p->pLock = nullptr;
    }
    delete priv;
    return ERR_OK;
}

void* MemPoolGetBlock2(RTS_HANDLE hPool, RTS_UI32 bGrow, const char* /*pszComponentName*/, RTS_RESULT* pResult) {
    RTS_MEMPOOL_HDR* p = Pool(hPool);
    if (!p) {
        if (pResult) *pResult = ERR_PARAMETER;
        return nullptr;
    }
    RecGuard lock(&Priv(p)->lock);
    RTS_MEMPOOL_BLOCK* b = p->pFirstFree;
    if (b) {
        p->pFirstFree = b->pNext;
        b->pNext = nullptr;
        b->flags &= ~kInFreeList;
    } else if (bGrow && GrowthAllowed()) {
        b = static_cast<RTS_MEMPOOL_BLOCK*>(std::aligned_alloc(16, Stride(p)));
        if (b) {
            InitBlock(p, b, MEMPOOL_BLOCK_HEAP);
            std::lock_guard<std::mutex> g(g_mutex);
            g_grown[b] = p;
        }
    }
    if (!b) {
        if (pResult) *pResult = ERR_NOMEMORY;
        return nullptr;
    }
    std::memset(MEMPOOL_BLOCK_DATA(b), 0, p->blockSize);
    if (pResult) *pResult = ERR_OK;
    return MEMPOOL_BLOCK_DATA(b);
}

RTS_RESULT MemPoolAddUsedBlockToPool(RTS_HANDLE hPool, void* pBlock) {
    RTS_MEMPOOL_HDR* p = Pool(hPool);
    if (!p) return ERR_PARAMETER;
    std::unique_ptr<RecGuard> guard;
    RTS_MEMPOOL_BLOCK* b = LockedBlock(pBlock, hPool, &guard);
    if (!b || (b->flags & (MEMPOOL_BLOCK_USED | kInFreeList))) return ERR_PARAMETER;
    b->flags |= MEMPOOL_BLOCK_USED;
    RTS_MEMPOOL_BLOCK** tail = &p->pFirstUsed;
    while (*tail) tail = &(*tail)->pNext;
    *tail = b;
    b->pNext = nullptr;
    p->numUsed++;
    return ERR_OK;
}

RTS_RESULT MemPoolRemoveUsedBlockFromPool(RTS_HANDLE hPool, void* pBlock) {
    RTS_MEMPOOL_HDR* p = Pool(hPool);
    if (!p) return ERR_PARAMETER;
    std::unique_ptr<RecGuard> guard;
    RTS_MEMPOOL_BLOCK* b = LockedBlock(pBlock, hPool, &guard);
    if (!b || !(b->flags & MEMPOOL_BLOCK_USED)) return ERR_PARAMETER;
    Unlink(&p->pFirstUsed, b);
    b->flags &= ~MEMPOOL_BLOCK_USED;
    p->numUsed--;
    return ERR_OK;
}

RTS_RESULT MemPoolPutBlock(void* pBlock) {
    std::unique_ptr<RecGuard> guard;
    RTS_MEMPOOL_BLOCK* b = LockedBlock(pBlock, 0, &guard);
    if (!b || (b->flags & kInFreeList)) return ERR_PARAMETER;
    RTS_MEMPOOL_HDR* p = b->pPool;
    if (b->flags & MEMPOOL_BLOCK_USED) {
        Unlink(&p->pFirstUsed, b);
        p->numUsed--;
    }
    if (b->flags & MEMPOOL_BLOCK_HEAP) {
        {
            std::lock_guard<std::mutex> g(g_mutex);
            g_grown.erase(b);
        }
        FreeBlockLock(b);
        std::free(b);
        return ERR_OK;
    }
    b->flags = kInFreeList;
    b->pNext = p->pFirstFree;
    p->pFirstFree = b;
    return ERR_OK;
}

RTS_RESULT MemPoolLock(RTS_HANDLE hPool) {
    RTS_MEMPOOL_HDR* p = Pool(hPool);
    if (!p) return ERR_PARAMETER;
    if (RTS_RESULT r = g_failLock.load()) return r;
    return Priv(p)->lock.Lock() ? ERR_OK : ERR_FAILED;
}

RTS_RESULT MemPoolUnlock(RTS_HANDLE hPool) {
    RTS_MEMPOOL_HDR* p = Pool(hPool);
    if (!p) return ERR_PARAMETER;
    return Priv(p)->lock.Unlock() ? ERR_OK : ERR_FAILED;
}

RTS_RESULT MemPoolLockBlock(void* pBlock) {
    RTS_MEMPOOL_HDR* p = nullptr;
    RecLock* m = BlockLock(pBlock, &p);
    if (!m) return ERR_PARAMETER;
    if (Priv(p)->lock.HeldByMe()) NoteLockOrderFault(p);
    if (RTS_RESULT r = g_failLockBlock.load()) return r;
    return m->Lock() ? ERR_OK : ERR_FAILED;
}

RTS_RESULT MemPoolUnlockBlock(void* pBlock) {
    RecLock* m = BlockLock(pBlock);
    if (!m) return ERR_PARAMETER;
    return m->Unlock() ? ERR_OK : ERR_FAILED;
}

}  // extern "C"
