// Semaphores: re-entrant for the owning thread; leave by another thread and any use of a
// deleted handle give an error result.
#include <map>
#include <memory>
#include <mutex>

#include "core_reclock.h"
#include "host.h"
#include "rts.h"

namespace {

// Maps numeric handles to shared re-entrant locks. Enter and leave hold g_mutex just for the
// lookup and then work on their own shared_ptr, so a thread waiting in Lock holds up no other
// handle and a delete can't free a lock still in use.
std::mutex g_mutex;
std::map<RTS_HANDLE, std::shared_ptr<host::RecLock>>& g_sems =
    *new std::map<RTS_HANDLE, std::shared_ptr<host::RecLock>>();
RTS_HANDLE g_next = 0x53450001;

std::shared_ptr<host::RecLock> Find(RTS_HANDLE h) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_sems.find(h);
    return it == g_sems.end() ? nullptr : it->second;
}

}  // namespace

extern "C" {

RTS_HANDLE SysSemCreate(RTS_RESULT* pResult) {
    std::lock_guard<std::mutex> lock(g_mutex);
    RTS_HANDLE h = g_next++;
    g_sems[h] = std::make_shared<host::RecLock>();
    if (pResult) *pResult = ERR_OK;
    return h;
}

RTS_RESULT SysSemDelete(RTS_HANDLE hSem) {
    std::shared_ptr<host::RecLock> s;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_sems.find(hSem);
        if (it == g_sems.end()) return ERR_PARAMETER;
        s = it->second;
        g_sems.erase(it);
    }
    // Kill runs after the erase and outside g_mutex: later calls no longer find the handle, and a
    // thread still inside Lock keeps the object alive through its own pointer.
    s->Kill();
    return ERR_OK;
}

RTS_RESULT SysSemEnter(RTS_HANDLE hSem) {
    std::shared_ptr<host::RecLock> s = Find(hSem);
    if (!s) return ERR_PARAMETER;
    return s->Lock() ? ERR_OK : ERR_FAILED;
}

RTS_RESULT SysSemLeave(RTS_HANDLE hSem) {
    std::shared_ptr<host::RecLock> s = Find(hSem);
    if (!s) return ERR_PARAMETER;
    return s->Unlock() ? ERR_OK : ERR_FAILED;
}

}  // extern "C"
