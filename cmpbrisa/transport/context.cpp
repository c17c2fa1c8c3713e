// Transport context, connection record pool and socket table.
#include <string.h>

#include "CmpBrisaImports.h"
#include "kws_internal.h"

// Keeps the connection records of the transport: they come from a static block pool and are found
// through two tables of the context. pollFds is a dense array for polling, while the hash buckets
// lead from a socket handle to its record, whose pollPos leads back to the poll entry. kWS_create
// takes a record, kws_add_socket enters it in both tables, and kws_remove_socket must take it out
// of them before the block returns to the pool. kWS_context_create builds the tables, and
// kWS_context_destroy closes the sessions before it frees them.
alignas(16) static RTS_UI8 s_WSSocketPool[MEMPOOL_STATIC_SIZE(kWS_POOL_RECORDS, sizeof(kWS_SOCKET))];
static RTS_HANDLE s_pWSSocketPool = 0;
kWS_CONTEXT* s_kwsContext = nullptr;

static bool kws_pool_exists(void) { return s_pWSSocketPool != 0 && s_pWSSocketPool != RTS_INVALID_HANDLE; }

// Sets freed pointers to null, so it copes with a half-built context and with a second call.
static void kws_free_arrays(kWS_CONTEXT* context, const char* bucketTrace) {
    for (int i = 0; i < kWS_HASH_BUCKETS; i++) {
        if (context->hashBuckets[i].records) {
            kws_log(LOG_MEMORY_TRACE, bucketTrace, (void*)context->hashBuckets[i].records);
            kws_free(context->hashBuckets[i].records);
            context->hashBuckets[i].records = nullptr;
        }
    }
    if (context->pollFds) {
        kws_log(LOG_MEMORY_TRACE, "==>D7:Speicher to deallocate %p.", (void*)context->pollFds);
        kws_free(context->pollFds);
        context->pollFds = nullptr;
    }
}

static int kws_alloc_arrays(kWS_CONTEXT* context) {
    RTS_RESULT r = ERR_OK;
    RTS_UI32 size = (RTS_UI32)(sizeof(kWS_POLLFD) * kWS_MAX_SOCKETS);
    context->pollFds = (kWS_POLLFD*)kws_alloc(size, &r);
    if (!context->pollFds) {
        kws_log(LOG_ERROR, "Unable to allocate sockets array for %d connections.(%ld)", kWS_MAX_SOCKETS, (long)r);
        return 1;
    }
    memset(context->pollFds, 0, size);
    kws_log(LOG_MEMORY_TRACE, "==>C2: Speicher allocated %ld to %p.", (long)size, (void*)context->pollFds);
    size = (RTS_UI32)(sizeof(kWS_SOCKET*) * kWS_BUCKET_SIZE);
    for (int i = 0; i < kWS_HASH_BUCKETS; i++) {
        // If bucket 3 fails, say, kws_free_arrays releases buckets 0 to 2 and pollFds; the later
        // buckets are still null because the caller zeroed the context.
        context->hashBuckets[i].records = (kWS_SOCKET**)kws_alloc(size, &r);
        if (!context->hashBuckets[i].records) {
            kws_free_arrays(context, "==>D2:Speicher to deallocate %p.");
            kws_log(LOG_ERROR, "Unable to allocate sockets array for %d connections.(%ld)", kWS_MAX_SOCKETS,
                    (long)r);
            return 1;
        }
        memset(context->hashBuckets[i].records, 0, size);
        context->hashBuckets[i].count = 0;
        kws_log(LOG_MEMORY_TRACE, "==>C3: Speicher allocated %ld to %p.", (long)size,
                (void*)context->hashBuckets[i].records);
    }
    return 0;
}

extern "C" kWS_CONTEXT* kWS_context_create(const kWS_SERVER_SETTINGS* settings) {
    if (!settings) return nullptr;
    if (kws_can_log()) {
        kws_log_rt(LOG_INFO, "      WebSockets Version : %u", 13u);
        kws_log_rt(LOG_INFO, "      Awaiting Timeout : %u", (unsigned)kWS_HANDSHAKE_TIMEOUT_S);
    }
    RTS_RESULT r = ERR_OK;
    kWS_CONTEXT* context = (kWS_CONTEXT*)kws_alloc((RTS_UI32)sizeof(kWS_CONTEXT), &r);
    if (!context) {
        kws_log(LOG_ERROR, "No memory for websocket context.(%ld)", (long)r);
        return nullptr;
    }
    memset(context, 0, sizeof(*context));
    kws_log(LOG_MEMORY_TRACE, "==>C1: Speicher allocated %ld to %p.", (long)sizeof(kWS_CONTEXT), (void*)context);
    // Copies the settings, but protocols still points to the caller's rows. They are written to
    // below, so the table has to be writable and outlive the context.
    context->settings = *settings;
    context->listenPort = settings->PortNr;
    context->iMaxSockets = kWS_MAX_SOCKETS;
    kws_log(LOG_DEBUG, "Memory allocation: %u + (%u x %u sockets) = %u bytes.", (unsigned)sizeof(kWS_CONTEXT), 12u,
            (unsigned)kWS_MAX_SOCKETS, (unsigned)(sizeof(kWS_CONTEXT) + 12 * kWS_MAX_SOCKETS));
    if (kws_alloc_arrays(context)) {
        kws_log(LOG_MEMORY_TRACE, "==>D1:Speicher to deallocate %p.", (void*)context);
        kws_free(context);
        return nullptr;
    }
    context->iCountOfSockets = 0;
    kws_log(LOG_DEBUG, "      Memory per connection : %u.", (unsigned)sizeof(kWS_SOCKET));
    if (kWS_context_init_server(settings, context)) {
        kWS_context_destroy(context);
        return nullptr;
    }
    RTS_UI32 n = 0;
    if (context->settings.protocols) {
        // A row without a callback ends the table. The context entered here is what
        // kWS_change_poll later reaches through a record's protocol.
        for (kWS_PROTOCOL* row = context->settings.protocols; row->callback; row++, n++) {
            row->context = context;
            row->index = n;
        }
    }
    context->settings.protocolCount = n;
    s_kwsContext = context;
    return context;
}

extern "C" void kWS_context_destroy(kWS_CONTEXT* context) {
    if (!context) return;
    if (context->pollFds) {
        int pos = 0;
        // Removing a session moves the last poll entry into its place, so pos stays where it is
        // after a successful close and the moved entry is looked at next. With 3 sockets, closing
        // position 0 three times empties the table.
        while (pos < context->iMaxSockets && pos < context->iCountOfSockets) {
            kWS_SOCKET* kws = kWS_fromHandle(context, context->pollFds[pos].fd);
            if (kws) {
                kWS_close_and_free_session(context, &kws, kWS_CLOSE_KILL);
                if (kws) pos++;  // a record that could not be freed: do not loop on it
            } else {
                pos++;
            }
        }
    }
    kWS_deinit_server();
    kws_free_arrays(context, "==>D8:Speicher to deallocate %p.");
    // Rows must not point to a freed context.
    if (context->settings.protocols) {
        for (kWS_PROTOCOL* row = context->settings.protocols; row->callback; row++) {
            if (row->context == context) row->context = nullptr;
        }
    }
    iConnection = 0;
    if (s_kwsContext == context) s_kwsContext = nullptr;
    kws_log(LOG_MEMORY_TRACE, "==>D9:Speicher to deallocate %p.", (void*)context);
    kws_free(context);
}

// The OPC UA user and password of a record do not outlive it.
static void kws_wipe_credentials(kWS_SOCKET* kws) {
    // Writing through volatile keeps the compiler from dropping the loop as stores nobody reads,
    // which it may do with a plain memset on a record about to be released.
    volatile char* p = kws->opcua.password;
    for (size_t i = 0; i < sizeof(kws->opcua.password); i++) p[i] = 0;
    p = kws->opcua.user;
    for (size_t i = 0; i < sizeof(kws->opcua.user); i++) p[i] = 0;
}

// Creates the pool on first use and again after kws_delete_pool, which sets the handle back to 0.
// Returns null when the pool cannot be created or locked or has no free block.
extern "C" kWS_SOCKET* MemAllocateWSSocket(void) {
    RTS_RESULT r = ERR_OK;
    if (!kws_pool_exists()) {
        if (!pfMemPoolCreateStatic) return nullptr;
        s_pWSSocketPool = pfMemPoolCreateStatic((RTS_UI32)sizeof(kWS_SOCKET), sizeof(s_WSSocketPool), s_WSSocketPool, &r);
        if (r != ERR_OK || !kws_pool_exists()) {
            s_pWSSocketPool = 0;
            kws_log_id(LOG_ERROR, r, "Could not create WSSocketPool");
            return nullptr;
        }
        kws_log(LOG_MEMORY_TRACE, "==>PA: Speicher pool allocated %p, BlockSize: %ld, MemSize: %ld.",
                (void*)s_pWSSocketPool, (long)sizeof(kWS_SOCKET), (long)sizeof(s_WSSocketPool));
    }
    if (pfMemPoolLock(s_pWSSocketPool) != ERR_OK) return nullptr;
    kWS_SOCKET* kws = (kWS_SOCKET*)pfMemPoolGetBlock2(s_pWSSocketPool, 1, kWS_TAG, &r);
    if (!kws) {
        kws_log(LOG_ERROR, "MemAllocateWSSocket: Could not allocate request.");
        pfMemPoolUnlock(s_pWSSocketPool);
        return nullptr;
    }
    // A block may still carry the values of its last use. Zero would be a valid poll position, so
    // pollPos needs -1 to say the record is in no table.
    memset(kws, 0, sizeof(*kws));
    kws->hSocket = RTS_INVALID_HANDLE;
    kws->pollPos = -1;
    kws_log(LOG_MEMORY_TRACE, "==>PAE: Speicher pool allocated %p.", (void*)kws);
    pfMemPoolAddUsedBlockToPool(s_pWSSocketPool, kws);
    pfMemPoolUnlock(s_pWSSocketPool);
    return kws;
}

// Gives back the block alone: unsentBuf and ping_payload_buf are not freed here, unlike in
// ReleaseAllWSSockets, so they must be released beforehand. The credentials are wiped while the
// block still belongs to the record.
extern "C" void MemFreeWSSocket(kWS_SOCKET* kws) {
    if (!kws || !kws_pool_exists()) return;
    kws_log(LOG_MEMORY_TRACE, "==>P1: Speicher pool freed %p.", (void*)kws);
    kws_wipe_credentials(kws);
    pfMemPoolRemoveUsedBlockFromPool(s_pWSSocketPool, kws);
    pfMemPoolPutBlock(kws);
}

extern "C" void ReleaseAllWSSockets(void) {
    if (!kws_pool_exists()) return;
    pfMemPoolLock(s_pWSSocketPool);
    void* p;
    while ((p = MemPoolFirstUsed(s_pWSSocketPool)) != nullptr) {
        kWS_SOCKET* kws = (kWS_SOCKET*)p;
        kws_log(LOG_MEMORY_TRACE, "==>P2: Speicher pool freed %p.", p);
        kws_wipe_credentials(kws);
        kws_free(kws->unsentBuf);
        kws_free(kws->ping_payload_buf);
        kws->unsentBuf = nullptr;
        kws->ping_payload_buf = nullptr;
        pfMemPoolRemoveUsedBlockFromPool(s_pWSSocketPool, p);
        pfMemPoolPutBlock(p);
    }
    pfMemPoolUnlock(s_pWSSocketPool);
}

// Pool deletion at tear-down (kWS_deinit_server).
void kws_delete_pool(void) {
    if (!kws_pool_exists()) return;
    // The records go first, because their heap buffers are reachable only through the blocks and
    // would leak with the pool.
    ReleaseAllWSSockets();
    kws_log(LOG_MEMORY_TRACE, "MemPool2: to deallocate %p.", (void*)s_pWSSocketPool);
    pfMemPoolDelete(s_pWSSocketPool, kWS_TAG);
    s_pWSSocketPool = 0;
}

extern "C" kWS_SOCKET* kWS_create(kWS_CONTEXT* context) {
    kWS_SOCKET* kws = MemAllocateWSSocket();
    if (!kws) return nullptr;
    kws->hSocket = RTS_INVALID_HANDLE;
    kws->protocol = context ? context->settings.protocols : nullptr;
    kws->mode = kWS_MODE_HTTP;
    kws->state = WSI_STATE_NEW;
    return kws;
}

// Folds the upper bytes into the lowest one. Handle 0x00012345 gives 0x45 ^ 0x23 ^ 0x01 = 0x67 in
// the low byte before the mask. The mask reaches the whole range only for a bucket count that is a
// power of two.
static int kws_bucket(RTS_HANDLE h) {
    RTS_UI32 v = (RTS_UI32)(RTS_UINTPTR)h;
    return (int)((v ^ (v >> 8) ^ (v >> 16)) & (kWS_HASH_BUCKETS - 1));
}

extern "C" kWS_SOCKET* kWS_fromHandle(kWS_CONTEXT* context, RTS_HANDLE hSocket) {
    if (!context) return nullptr;
    kWS_HASH_BUCKET* b = &context->hashBuckets[kws_bucket(hSocket)];
    if (!b->records) return nullptr;
    for (int i = 0; i < b->count; i++) {
        if (b->records[i]->hSocket == hSocket) return b->records[i];
    }
    return nullptr;
}

// Files the record under its current hSocket, so the handle must not change while it is in the
// table. The last slot of a bucket stays unused.
extern "C" int insert_kws(kWS_CONTEXT* context, kWS_SOCKET* kws) {
    kWS_HASH_BUCKET* b = &context->hashBuckets[kws_bucket(kws->hSocket)];
    if (b->count >= kWS_BUCKET_SIZE - 1) {
        kws_log(LOG_ERROR, "Sockets hash table overflow.");
        return 1;
    }
    b->records[b->count++] = kws;
    return 0;
}

extern "C" int kws_delete_socket(kWS_CONTEXT* context, RTS_HANDLE hSocket) {
    kWS_HASH_BUCKET* b = &context->hashBuckets[kws_bucket(hSocket)];
    for (int i = 0; i < b->count; i++) {
        if (b->records[i]->hSocket == hSocket) {
            // Closes the gap, as kWS_fromHandle reads the slots from 0 to count - 1 without
            // testing for null.
            for (int j = i + 1; j < b->count; j++) b->records[j - 1] = b->records[j];
            b->count--;
            return 0;
        }
    }
    kws_log(LOG_ERROR, "Failed to find socket handle %08X requested for delete in hashtable.", kws_hx(hSocket));
    return 1;
}

extern "C" int kws_add_socket(kWS_CONTEXT* context, kWS_SOCKET* kws) {
    if (context->iCountOfSockets >= context->iMaxSockets) {
        kws_log(LOG_ERROR, "Too many sockets (%d).", kWS_MAX_SOCKETS);
        return 1;
    }
    kws_log(LOG_DEBUG, "kws_add_socket: kws=%p, sock=%08X, sockets pos=%d.", (void*)kws, kws_hx(kws->hSocket),
            context->iCountOfSockets);
    if (insert_kws(context, kws)) return 1;  // not findable: keep it out of the poll array too
    kws->pollPos = context->iCountOfSockets;
    kWS_POLLFD* e = &context->pollFds[context->iCountOfSockets];
    e->fd = kws->hSocket;
    e->events = POLLIN;
    e->revents = 0;
    context->iCountOfSockets++;
    return 0;
}

extern "C" int kws_remove_socket(kWS_CONTEXT* context, kWS_SOCKET* kws) {
    if (kws->pollPos < 0 || kws->pollPos >= context->iCountOfSockets) {
        kws_log(LOG_WARNING, "%s: iCountOfSockets=%d, pos in table: %d.", "kws_remove_socket", context->iCountOfSockets,
                kws->pollPos);
        // A record outside the poll table counts as already removed, so a second call changes
        // nothing.
        return 0;
    }
    context->iCountOfSockets--;
    kws_log(LOG_DEBUG, "%s: kws=%p, sock=%08X, sockets pos=%d, count=%d.", "kws_remove_socket", (void*)kws,
            kws_hx(kws->hSocket), kws->pollPos, context->iCountOfSockets);
    int pos = kws->pollPos;
    // The last entry fills the hole, so the array stays dense. With 5 sockets and pos 1, entry 4
    // is copied to 1 and its record gets pollPos 1. If the record is itself the last one, it is
    // found here as moved, which is why pollPos becomes -1 only afterwards.
    context->pollFds[pos] = context->pollFds[context->iCountOfSockets];
    kWS_SOCKET* moved = kWS_fromHandle(context, context->pollFds[pos].fd);
    if (moved) moved->pollPos = pos;
    kws_delete_socket(context, kws->hSocket);
    kws->pollPos = -1;
    return 0;
}

// Needs a record that is in the poll table and whose protocol row is bound to a context; otherwise
// it returns 1 and changes nothing. Bits in both clearBits and setBits end up set.
extern "C" int kWS_change_poll(kWS_SOCKET* kws, int clearBits, int setBits) {
    if (!kws || !kws->protocol || !kws->protocol->context || kws->pollPos < 0) return 1;
    kWS_CONTEXT* context = kws->protocol->context;
    if (kws->pollPos >= context->iCountOfSockets) return 1;
    kWS_POLLFD* e = &context->pollFds[kws->pollPos];
    RTS_UI16 ev = (RTS_UI16)((e->events & ~clearBits) | setBits);
    if (ev != e->events) ev |= 0x1C;
    e->events = ev;
    return 0;
}

extern "C" int kWS_callback_on_writable(kWS_CONTEXT* context, kWS_SOCKET* kws) {
    (void)context;
    if (!kws) return -1;
    if (kws->pollPos < 0) {
        kws_log(LOG_ERROR, "Socket handle %08X is too high (%d).", kws_hx(kws->hSocket), kWS_MAX_SOCKETS);
        return -1;
    }
    return kWS_change_poll(kws, 0, POLLOUT) == 0 ? 1 : -1;
}

// Compares row pointers, so it reaches just the connections that selected this row. Failures for
// single sockets are not reported: the result is 0 in any case.
extern "C" int kWS_callback_on_writable_all_protocol(const kWS_PROTOCOL* protocol) {
    if (!protocol || !protocol->context) return 0;
    kWS_CONTEXT* context = protocol->context;
    for (int i = 0; i < context->iCountOfSockets; i++) {
        kWS_SOCKET* kws = kWS_fromHandle(context, context->pollFds[i].fd);
        if (kws && kws->protocol == protocol) kWS_callback_on_writable(context, kws);
    }
    return 0;
}
