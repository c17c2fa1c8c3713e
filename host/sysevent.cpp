// Events: set-or-not flags a task blocks on. A wait takes the setting (auto-reset); a deleted
// event ends every wait on it with an error.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "core_control.h"
#include "host.h"
#include "rts.h"

namespace {

struct Event {
    std::mutex m;
    std::condition_variable cv;
    bool set = false;
    bool deleted = false;
};

std::mutex g_mutex;
std::map<RTS_HANDLE, std::shared_ptr<Event>>& g_events = *new std::map<RTS_HANDLE, std::shared_ptr<Event>>();
RTS_HANDLE g_next = 0x45560001;

std::shared_ptr<Event> Find(RTS_HANDLE h) {
    if (!RTS_HANDLE_VALID(h)) return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_events.find(h);
    return it == g_events.end() ? nullptr : it->second;
}

}  // namespace

extern "C" {

RTS_HANDLE SysEventCreate(const char* pszName, RTS_RESULT* pResult) {
    (void)pszName;
    std::lock_guard<std::mutex> lock(g_mutex);
    RTS_HANDLE h = g_next++;
    g_events[h] = std::make_shared<Event>();
    if (pResult) *pResult = ERR_OK;
    return h;
}

RTS_RESULT SysEventDelete(RTS_HANDLE hEvent) {
    std::shared_ptr<Event> e;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_events.find(hEvent);
        if (it == g_events.end()) return ERR_PARAMETER;
        e = it->second;
        g_events.erase(it);
    }
    {
        std::lock_guard<std::mutex> l(e->m);
        e->deleted = true;
    }
    e->cv.notify_all();
    return ERR_OK;
}

RTS_RESULT SysEventSet(RTS_HANDLE hEvent) {
    std::shared_ptr<Event> e = Find(hEvent);
    if (!e) return ERR_PARAMETER;
    {
        std::lock_guard<std::mutex> l(e->m);
        e->set = true;
    }
    // Outside the lock: the woken waiter does not block again on it.
    e->cv.notify_one();
    return ERR_OK;
}

RTS_RESULT SysEventWait(RTS_HANDLE hEvent, RTS_UI32 timeoutMs) {
    std::shared_ptr<Event> e = Find(hEvent);
    if (!e) return ERR_PARAMETER;
    // A blocking call of a task is where an exception injected into it is raised.
    host::TaskRaisePendingException();
    RTS_RESULT r = ERR_OK;
    {
        std::unique_lock<std::mutex> l(e->m);
        auto ready = [&] { return e->set || e->deleted; };
        if (timeoutMs == RTS_TIMEOUT_INFINITE)
            e->cv.wait(l, ready);
        else if (!e->cv.wait_for(l, std::chrono::milliseconds(timeoutMs), ready))
            r = ERR_TIMEOUT;
        if (e->deleted)
            r = ERR_FAILED;
        else if (r == ERR_OK)
            e->set = false;
    }
    host::TaskRaisePendingException();
    return r;
}

}  // extern "C"
