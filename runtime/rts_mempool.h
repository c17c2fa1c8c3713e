// Static memory pools. Blocks are handed out as data addresses; each has a header in front.
// The used list is walkable under MemPoolLock (recursive for the same thread); every
// pool function takes the pool lock itself.
#ifndef RTS_MEMPOOL_H
#define RTS_MEMPOOL_H

#include "rts_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RTS_MEMPOOL_HDR RTS_MEMPOOL_HDR;

typedef struct RTS_MEMPOOL_BLOCK {
    struct RTS_MEMPOOL_BLOCK* pNext;  // next block of the list the block is in
    RTS_MEMPOOL_HDR* pPool;
    RTS_UI32 flags;                   // MEMPOOL_BLOCK_* below
    RTS_UI32 reserved;
    void* pLock;                      // runtime-private block lock
} RTS_MEMPOOL_BLOCK;

#define MEMPOOL_BLOCK_USED 0x1
#define MEMPOOL_BLOCK_HEAP 0x2  // grown beyond the static memory

struct RTS_MEMPOOL_HDR {
    RTS_UI32 magic;
    RTS_UI32 blockSize;
    RTS_UI32 numStaticBlocks;
    RTS_UI32 numUsed;
    RTS_MEMPOOL_BLOCK* pFirstFree;
    RTS_MEMPOOL_BLOCK* pFirstUsed;
    void* pLock;                      // runtime-private pool lock
    void* pReserved;
};

#define MEMPOOL_ALIGN(n) ((((RTS_UINTPTR)(n)) + 15u) & ~(RTS_UINTPTR)15u)
#define MEMPOOL_BLOCK_HDR_SIZE MEMPOOL_ALIGN(sizeof(RTS_MEMPOOL_BLOCK))
#define MEMPOOL_POOL_HDR_SIZE MEMPOOL_ALIGN(sizeof(RTS_MEMPOOL_HDR))
// Bytes of static memory for n blocks of blockSize bytes.
#define MEMPOOL_STATIC_SIZE(n, blockSize) \
    (MEMPOOL_POOL_HDR_SIZE + (RTS_UINTPTR)(n) * (MEMPOOL_BLOCK_HDR_SIZE + MEMPOOL_ALIGN(blockSize)))
// Data address of a block header and back.
#define MEMPOOL_BLOCK_DATA(pBlock) ((void*)((char*)(pBlock) + MEMPOOL_BLOCK_HDR_SIZE))
#define MEMPOOL_DATA_BLOCK(pData) ((RTS_MEMPOOL_BLOCK*)(void*)((char*)(pData)-MEMPOOL_BLOCK_HDR_SIZE))

// Walking the used list (hold MemPoolLock): first and next used data address, NULL at the end.
static inline void* MemPoolFirstUsed(RTS_HANDLE hPool) {
    RTS_MEMPOOL_HDR* p = (RTS_MEMPOOL_HDR*)hPool;
    return (p && p->pFirstUsed) ? MEMPOOL_BLOCK_DATA(p->pFirstUsed) : (void*)0;
}
static inline void* MemPoolNextUsed(void* pData) {
    RTS_MEMPOOL_BLOCK* b = MEMPOOL_DATA_BLOCK(pData);
    return b->pNext ? MEMPOOL_BLOCK_DATA(b->pNext) : (void*)0;
}

// The static memory must be aligned to 16 bytes and at least MEMPOOL_STATIC_SIZE(n, blockSize).
RTS_HANDLE MemPoolCreateStatic(RTS_UI32 blockSize, RTS_UINTPTR memSize, void* pMemory, RTS_RESULT* pResult);
RTS_RESULT MemPoolDelete(RTS_HANDLE hPool, const char* pszComponentName);
// A free block (static, else grown from the heap when bGrow and growth is allowed) or NULL.
void* MemPoolGetBlock2(RTS_HANDLE hPool, RTS_UI32 bGrow, const char* pszComponentName, RTS_RESULT* pResult);
RTS_RESULT MemPoolAddUsedBlockToPool(RTS_HANDLE hPool, void* pBlock);
RTS_RESULT MemPoolRemoveUsedBlockFromPool(RTS_HANDLE hPool, void* pBlock);
// Back to the free list (a grown block goes back to the heap).
RTS_RESULT MemPoolPutBlock(void* pBlock);
RTS_RESULT MemPoolLock(RTS_HANDLE hPool);
RTS_RESULT MemPoolUnlock(RTS_HANDLE hPool);
RTS_RESULT MemPoolLockBlock(void* pBlock);
RTS_RESULT MemPoolUnlockBlock(void* pBlock);

#ifdef __cplusplus
}
#endif

#endif
