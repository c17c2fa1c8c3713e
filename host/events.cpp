// Application events: one handle per event id; callbacks run on the thread that raises the event.
#include <map>
#include <mutex>
#include <vector>

#include "host.h"
#include "rts.h"

namespace {

// Keeps a process-wide table of events and calls their callbacks when an id is raised. EventOpen
// hands out the handle that registering and unregistering need, while EventRaise searches by id.
// g_mutex guards the table and the handle counter but is not held during callbacks, so a callback
// may itself open, register or raise.
struct Event {
    RTS_UI32 id;
    std::vector<PF_EVENTCALLBACK> callbacks;
};

std::mutex g_mutex;
// Allocated and never freed, so the table stays usable while other static objects are destroyed at
// exit.
std::map<RTS_HANDLE, Event>& g_events = *new std::map<RTS_HANDLE, Event>();
RTS_HANDLE g_next = 0x45560001;

}  // namespace

namespace host {

void EventRaise(uint32_t eventId, void* pParameter) {
    std::vector<PF_EVENTCALLBACK> cbs;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Works on a copy: a registration changed during a raise counts from the next one. An id
        // nobody opened leaves the list empty.
        for (auto& kv : g_events)
            if (kv.second.id == eventId) cbs = kv.second.callbacks;
    }
    for (PF_EVENTCALLBACK cb : cbs) {
        // Each callback gets a fresh EventParam, but pParameter points to the same data for the
        // whole list.
        EventParam p{eventId, pParameter};
        cb(&p);
    }
}

}  // namespace host

extern "C" {

RTS_HANDLE EventOpen(RTS_UI32 eventId, RTS_UI32 /*cmpIdProvider*/, RTS_RESULT* pResult) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Opening an id again returns its existing handle, so separate users share one callback list.
    for (auto& kv : g_events)
        if (kv.second.id == eventId) {
            if (pResult) *pResult = ERR_OK;
            return kv.first;
        }
    RTS_HANDLE h = g_next++;
    g_events[h] = Event{eventId, {}};
    if (pResult) *pResult = ERR_OK;
    return h;
}

RTS_RESULT EventRegisterCallbackFunction(RTS_HANDLE hEvent, PF_EVENTCALLBACK pfCallback, RTS_UI32 /*bIec*/) {
    if (!pfCallback) return ERR_PARAMETER;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_events.find(hEvent);
    if (it == g_events.end()) return ERR_PARAMETER;
    // A repeated registration succeeds without a second entry, so one unregister removes the
    // callback.
    for (PF_EVENTCALLBACK cb : it->second.callbacks)
        if (cb == pfCallback) return ERR_OK;
    it->second.callbacks.push_back(pfCallback);
    return ERR_OK;
}

RTS_RESULT EventUnregisterCallbackFunction(RTS_HANDLE hEvent, PF_EVENTCALLBACK pfCallback) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_events.find(hEvent);
    if (it == g_events.end()) return ERR_PARAMETER;
    auto& v = it->second.callbacks;
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] == pfCallback) {
            v.erase(v.begin() + (long)i);
            return ERR_OK;
        }
    // The handle is known but the callback is not registered; an unknown handle gives
    // ERR_PARAMETER instead.
    return ERR_NO_OBJECT;
}

}  // extern "C"
