// Heap with accounting per tag. Every live block is known, so a double or foreign free is
// detected (logged, refused) instead of corrupting the heap.
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core_control.h"
#include "host.h"
#include "rts.h"

namespace {

// Wraps malloc, realloc and free with a table of live blocks and running totals per tag.
// Allocation enters a block, realloc replaces its entry and free removes it; a pointer that is not
// in the table is counted and refused. g_mutex guards the table and the totals, which must change
// together, while the failure countdown and the bad-free counter are atomics.
struct Block {
    std::string tag;
    size_t size;
};
struct Totals {
    uint64_t blocks = 0;
    uint64_t bytes = 0;
};

std::mutex g_mutex;
std::unordered_map<void*, Block>* g_blocks = new std::unordered_map<void*, Block>();  // lives to the end
// Never destroyed, like g_blocks, so a free during the destruction of static objects still finds
// both maps.
std::map<std::string, Totals>& g_tags = *new std::map<std::string, Totals>();
std::atomic<uint32_t> g_failCountdown{0};
std::atomic<uint64_t> g_badFrees{0};

// True when this call is the one that must fail.
bool InjectedFailure() {
    uint32_t n = g_failCountdown.load();
    while (n != 0) {
        // A countdown of 3 goes to 2, 1 and 0, and the call that takes it from 1 to 0 fails. When
        // another thread was faster, the exchange reloads n and the loop tries again, so one call
        // alone fails.
        if (g_failCountdown.compare_exchange_weak(n, n - 1)) return n == 1;
    }
    return false;
}

std::string Tag(const char* t) { return t ? t : ""; }

// Caller holds g_mutex. A tag stays in the map when its totals reach 0.
void Account(const std::string& tag, size_t size, bool add) {
    Totals& t = g_tags[tag];
    if (add) {
        t.blocks++;
        t.bytes += size;
    } else {
        t.blocks--;
        t.bytes -= size;
    }
}

}  // namespace

namespace host {

std::vector<MemTagStats> MemStats() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<MemTagStats> out;
    for (auto& kv : g_tags) out.push_back({kv.first, kv.second.blocks, kv.second.bytes});
    return out;
}

void MemFailNth(uint32_t n) { g_failCountdown = n; }

uint64_t MemBadFrees() { return g_badFrees; }

void MemReport() {
    bool any = false;
    // MemStats returns a copy, so g_mutex is free again while the log is written.
    for (const MemTagStats& s : MemStats()) {
        if (s.blocks == 0) continue;
        any = true;
        LogHost(LOG_WARNING, "Heap: tag \"%s\" still holds %llu blocks, %llu bytes", s.tag.c_str(),
                (unsigned long long)s.blocks, (unsigned long long)s.bytes);
    }
    if (!any) LogHost(LOG_INFO, "Heap: no blocks left");
}

}  // namespace host

extern "C" {

void* SysMemAllocData(const char* pszComponentName, RTS_UI32 size, RTS_RESULT* pResult) {
    // Size 0 still asks for one byte, so success always gives a non-null pointer of its own; the
    // accounting keeps 0.
    void* p = InjectedFailure() ? nullptr : std::malloc(size ? size : 1);
    if (!p) {
        if (pResult) *pResult = ERR_NOMEMORY;
        return nullptr;
    }
    std::string tag = Tag(pszComponentName);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        (*g_blocks)[p] = Block{tag, size};
        Account(tag, size, true);
    }
    if (pResult) *pResult = ERR_OK;
    return p;
}

void* SysMemReallocData(const char* pszComponentName, void* pMemory, RTS_UI32 size, RTS_RESULT* pResult) {
    if (!pMemory) return SysMemAllocData(pszComponentName, size, pResult);
    // Held across realloc. Another thread may be given the old address at once, but cannot enter
    // it until the old entry is gone.
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_blocks->find(pMemory);
    if (it == g_blocks->end()) {
        g_badFrees++;
        host::LogHost(LOG_ERROR, "Heap: realloc of unknown block %p (tag \"%s\")", pMemory,
                      Tag(pszComponentName).c_str());
        if (pResult) *pResult = ERR_PARAMETER;
        return nullptr;
    }
    void* p = InjectedFailure() ? nullptr : std::realloc(pMemory, size ? size : 1);
    // On failure the old block stays valid and accounted.
    if (!p) {
        if (pResult) *pResult = ERR_NOMEMORY;
        return nullptr;
    }
    // Copied because the erase destroys the entry. The block keeps its first tag; growing from 10
    // to 25 bytes adds 15 to that tag and leaves its block count unchanged.
    Block b = it->second;
    g_blocks->erase(it);
    Account(b.tag, b.size, false);
    (*g_blocks)[p] = Block{b.tag, size};
    Account(b.tag, size, true);
    if (pResult) *pResult = ERR_OK;
    return p;
}

RTS_RESULT SysMemFreeData(const char* pszComponentName, void* pMemory) {
    if (!pMemory) return ERR_PARAMETER;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_blocks->find(pMemory);
    if (it == g_blocks->end()) {
        g_badFrees++;
        host::LogHost(LOG_ERROR, "Heap: free of unknown or already freed block %p (tag \"%s\")", pMemory,
                      Tag(pszComponentName).c_str());
        return ERR_PARAMETER;
    }
    Account(it->second.tag, it->second.size, false);
    // From here on a second free of this address is refused, until the heap hands it out again.
    g_blocks->erase(it);
    std::free(pMemory);
    return ERR_OK;
}

}  // extern "C"
