// Component manager: loads the components of [ComponentManager] (Component.N=Name, library
// lib<Name>.so beside the program or Component.N.Path), runs every ExportFunctions before any
// ImportFunctions, refuses a component whose ImportFunctions fails, calls the start-up hooks,
// runs the communication cycle (hook 20) on a thread of its own (returning once its first cycle ran,
// or after StartWaitMs= with a line naming the component whose hook has not returned) and shuts down
// with hook 12. Hooks never overlap. [ComponentManager] CommCycleMs= sets the cycle (default 10 ms)
// and Hide.N=Name hides a name from CMGetAPI2.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core_control.h"
#include "host.h"
#include "rts.h"

namespace {

// Loads component libraries, lets them publish and look up functions by name, and drives their
// hooks until shutdown. CmStart fills g_components through LoadOne; the components call back into
// CMRegisterAPI, which fills the two API tables, and CMGetAPI2, which searches them. CycleLoop
// then repeats the cycle hook until CmStop sets g_cycleStop and joins its thread. g_mutex guards
// the tables, g_hookMutex admits one round of hooks at a time, and g_cycleMutex guards the stop
// flag and the first-cycle count.
struct Component {
    std::string name;
    std::string path;
    void* lib = nullptr;
    INIT_STRUCT init{};
    bool accepted = false;
};

// owner lets DropApis remove the functions of a component that is unloaded; it is null for a
// registration made while no ExportFunctions runs.
struct Api {
    void* fn;
    Component* owner;
};

std::mutex g_mutex;  // guards the tables below (not held while calling a component)
std::vector<std::unique_ptr<Component>> g_components;
std::map<std::string, Api> g_iecApis;
std::map<std::string, Api> g_cApis;
std::set<std::string> g_hidden;
std::map<std::string, uint64_t> g_callsByName;
std::atomic<uint64_t> g_calls{0};
Component* g_exporting = nullptr;  // the component whose ExportFunctions runs

std::mutex g_hookMutex;  // serialises hooks
// The hook being called now (for the lines of the start's and the stop's bounds).
std::mutex g_nowMutex;
// These values have a mutex of their own so that CmHookRunning can still answer while a hook that
// does not return holds g_hookMutex.
const char* g_nowTask = nullptr;  // null: no hook is running
std::string g_nowComponent;
RTS_UI32 g_nowHook = 0;
const char* const kCycleTask = "CommCycle";
const int kStartWaitMs = 10000;
std::thread g_cycleThread;
std::mutex g_cycleMutex;
std::condition_variable g_cycleCv;
bool g_cycleStop = false;
int g_cyclesRun = 0;  // communication cycles completed since the start (counted up to 1)
std::atomic<bool> g_running{false};

RTS_RESULT Unused1() { return ERR_FAILED; }
RTS_RESULT CmGetApiUnused(const char*, void**, RTS_UI32) { return ERR_FAILED; }
RTS_RESULT CmCallHookUnused(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR, int) { return ERR_FAILED; }
RTS_RESULT CmRegisterClassUnused(RTS_UI32, RTS_UI32) { return ERR_FAILED; }
RTS_RESULT CmRegisterApi2Unused(const char*, void*, RTS_UI32, RTS_UI32, RTS_UI32) { return ERR_FAILED; }
RTS_UI32 GetVersionUnused() { return 0; }
void* CreateInstanceUnused(RTS_UI32, RTS_RESULT* pRes) {
    if (pRes) *pRes = ERR_NO_CLASSES;
    return nullptr;
}
RTS_RESULT DeleteInstanceUnused(void*) { return ERR_NO_CLASSES; }
RTS_RESULT HookUnused(RTS_UI32, RTS_UINTPTR, RTS_UINTPTR) { return ERR_OK; }

// readlink writes no terminating zero, so the length comes from its result. A program at
// /opt/app/run gives /opt/app; an unreadable link gives the current directory.
std::string ProgramDir() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, (size_t)n);
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

// Hands the component the functions it may call. The rest of the structure is reset first, which
// is how CompleteInit later recognises entry points the component did not write.
void FillInit(INIT_STRUCT* init) {
    *init = INIT_STRUCT{};
    init->pfCMRegisterAPI = CMRegisterAPI;
    init->pfCMGetAPI = CmGetApiUnused;
    init->pfCMCallHook = CmCallHookUnused;
    init->pfCMRegisterClass = CmRegisterClassUnused;
    init->pfCMCreateInstance = CMCreateInstance;
    init->pfCMRegisterAPI2 = CmRegisterApi2Unused;
    init->pfCMGetAPI2 = CMGetAPI2;
    init->pfCMDeleteInstance2 = CMDeleteInstance2;
}

// Entry points the component did not write get harmless ones.
void CompleteInit(INIT_STRUCT* init) {
    // Unused1 returns ERR_FAILED, which CmStart only logs after ExportFunctions but takes as a
    // refusal after ImportFunctions.
    if (!init->pfExportFunctions) init->pfExportFunctions = Unused1;
    if (!init->pfImportFunctions) init->pfImportFunctions = Unused1;
    if (!init->pfGetVersion) init->pfGetVersion = GetVersionUnused;
    if (!init->pfCreateInstance) init->pfCreateInstance = CreateInstanceUnused;
    if (!init->pfDeleteInstance) init->pfDeleteInstance = DeleteInstanceUnused;
    if (!init->pfHookFunction) init->pfHookFunction = HookUnused;
}

void DropApis(Component* c) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto* table : {&g_iecApis, &g_cApis})
        for (auto it = table->begin(); it != table->end();)
            it = it->second.owner == c ? table->erase(it) : std::next(it);
}

// The table entries go before dlclose, so that no later lookup returns a pointer into an unmapped
// library. The Component itself stays in g_components, and Accepted leaves it out from then on.
void Unload(Component* c) {
    DropApis(c);
    if (c->lib) dlclose(c->lib);
    c->lib = nullptr;
    c->accepted = false;
}

// Returns a copy so that callers can run component code without holding g_mutex. The pointers stay
// valid when g_components grows, because each Component is allocated on its own; CmStop ends their
// life.
std::vector<Component*> Accepted() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<Component*> out;
    for (auto& c : g_components)
        if (c->accepted) out.push_back(c.get());
    return out;
}

void SetNow(const char* task, const Component* c, RTS_UI32 hook) {
    std::lock_guard<std::mutex> lock(g_nowMutex);
    g_nowTask = task;
    g_nowComponent = c ? c->name : std::string();
    g_nowHook = hook;
}

// task: the thread that calls, as the lines name it.
void CallHook(RTS_UI32 hook, const char* task = "main") {
    // The components are called in load order and the hooks' results are ignored. The lock is held
    // for the whole round, so a hook that does not return also blocks each later round.
    std::lock_guard<std::mutex> lock(g_hookMutex);
    for (Component* c : Accepted()) {
        SetNow(task, c, hook);
        c->init.pfHookFunction(hook, 0, 0);
    }
    SetNow(nullptr, nullptr, 0);
}

// periodMs is the pause between cycles and not their rate: hooks taking 4 ms with a 10 ms period
// start about every 14 ms. The mutex is released while the hooks run so that CmStart and CmStop
// can take it meanwhile.
void CycleLoop(int periodMs) {
    pthread_setname_np(pthread_self(), kCycleTask);
    std::unique_lock<std::mutex> l(g_cycleMutex);
    while (!g_cycleStop) {
        l.unlock();
        CallHook(CH_COMM_CYCLE, kCycleTask);
        l.lock();
        if (g_cyclesRun == 0) {
            g_cyclesRun = 1;
            g_cycleCv.notify_all();
        }
        g_cycleCv.wait_for(l, std::chrono::milliseconds(periodMs), [] { return g_cycleStop; });
    }
}

// Returns false for a component that cannot be loaded; CmStart goes on with the next one. The
// component joins g_components only after its entry function has succeeded.
bool LoadOne(int n, const std::string& name) {
    auto c = std::make_unique<Component>();
    c->name = name;
    std::string key = "Component." + std::to_string(n) + ".Path";
    c->path = host::SettingsPath("ComponentManager", key);
    if (c->path.empty()) c->path = ProgramDir() + "/lib" + name + ".so";
    // RTLD_NOW makes an unresolved function fail here and not in the middle of a later call;
    // RTLD_LOCAL keeps one component's symbols from satisfying another's.
    c->lib = dlopen(c->path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!c->lib) {
        const char* e = dlerror();
        host::LogHost(LOG_ERROR, "Component %s not loaded: %s", name.c_str(), e ? e : c->path.c_str());
        return false;
    }
    auto entry = reinterpret_cast<PF_COMPONENTENTRY>(dlsym(c->lib, COMPONENT_ENTRY_NAME));
    if (!entry) {
        host::LogHost(LOG_ERROR, "Component %s: no %s in %s", name.c_str(), COMPONENT_ENTRY_NAME, c->path.c_str());
        dlclose(c->lib);
        return false;
    }
    FillInit(&c->init);
    RTS_RESULT r = entry(&c->init);
    if (r != ERR_OK) {
        host::LogHost(LOG_ERROR, "Component %s refused: ComponentEntry returned %d", name.c_str(), (int)r);
        dlclose(c->lib);
        return false;
    }
    CompleteInit(&c->init);
    c->accepted = true;
    host::LogHost(LOG_INFO, "Component %s loaded (id 0x%08X, %s)", name.c_str(), c->init.cmpId, c->path.c_str());
    std::lock_guard<std::mutex> lock(g_mutex);
    g_components.push_back(std::move(c));
    return true;
}

// Numbering must have no gaps: with Hide.1 and Hide.3 set, only Hide.1 is read.
void ReadHidden() {
    for (int i = 1; i < 1000; ++i) {
        std::string n = host::SettingsGet("ComponentManager", "Hide." + std::to_string(i), "");
        if (n.empty()) break;
        host::CmHide(n);
    }
}

}  // namespace

namespace host {

void CmHide(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hidden.insert(name);
}

void CmUnhideAll() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hidden.clear();
}

uint64_t CmGetApiCalls() { return g_calls; }

// Counts requests and not successes: a hidden or unknown name is counted as well.
uint64_t CmGetApiCalls(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_callsByName.find(name);
    return it == g_callsByName.end() ? 0 : it->second;
}

std::vector<std::string> CmComponents() {
    std::vector<std::string> out;
    for (Component* c : Accepted()) out.push_back(c->name);
    return out;
}

bool CmRunning() { return g_running; }

// Returns false and leaves the outputs as they are when no hook runs. The three values are copied
// under one lock, so they belong to the same call.
bool CmHookRunning(std::string* task, std::string* component, uint32_t* hook) {
    std::lock_guard<std::mutex> lock(g_nowMutex);
    if (!g_nowTask) return false;
    *task = g_nowTask;
    *component = g_nowComponent;
    *hook = g_nowHook;
    return true;
}

// The runtime's own functions first: a name registered again by a component does not replace them.
void* CmFindApi(const char* name, bool iec) {
    if (!name) return nullptr;
    // g_hidden plays no part here; that check is made in CMGetAPI2. A runtime function is found
    // only when its iec mark matches the request.
    for (const ApiEntry* e = g_runtimeApi; e->name; ++e)
        if (e->function && e->iec == iec && std::strcmp(e->name, name) == 0) return e->function;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto& table = iec ? g_iecApis : g_cApis;
    auto it = table.find(name);
    return it == table.end() ? nullptr : it->second.fn;
}

// Fails only when already running; components that cannot be loaded or that refuse are logged and
// left out. Since the exports are complete before the first import, components may import from
// each other whatever their load order.
bool CmStart(std::string* error) {
    if (g_running) {
        if (error) *error = "component manager already running";
        return false;
    }
    ReadHidden();
    for (int n = 1; n < 1000; ++n) {
        std::string name = SettingsGet("ComponentManager", "Component." + std::to_string(n), "");
        if (name.empty()) break;
        LoadOne(n, name);
    }
    for (Component* c : Accepted()) {
        {
            // g_mutex is held just to set the pointer: ExportFunctions may call back into
            // CMRegisterAPI, which takes the same non-recursive mutex.
            std::lock_guard<std::mutex> lock(g_mutex);
            g_exporting = c;
        }
        RTS_RESULT r = c->init.pfExportFunctions();
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_exporting = nullptr;
        }
        if (r != ERR_OK) LogHost(LOG_WARNING, "Component %s: ExportFunctions returned %d", c->name.c_str(), (int)r);
    }
    // Test switch: a window in which the exports are found but no import is bound yet.
    int importDelay = SettingsGetInt("ComponentManager", "ImportDelayMs", 0);
    if (importDelay > 0) {
        LogHost(LOG_INFO, "Component manager: imports bound in %d ms", importDelay);
        std::this_thread::sleep_for(std::chrono::milliseconds(importDelay));
    }
    for (Component* c : Accepted()) {
        RTS_RESULT r = c->init.pfImportFunctions();
        if (r != ERR_OK) {
            LogHost(LOG_ERROR, "Component %s refused: ImportFunctions returned %d", c->name.c_str(), (int)r);
            Unload(c);
        }
    }
    for (RTS_UI32 hook : {CH_INIT2, CH_INIT3, CH_INIT_TASKS, CH_INIT_COMM}) CallHook(hook);
    int period = SettingsGetInt("ComponentManager", "CommCycleMs", 10);
    if (period < 1) period = 1;
    {
        // Reset before the thread starts, as a former CmStop leaves g_cycleStop set, which would
        // end the new loop at once.
        std::lock_guard<std::mutex> l(g_cycleMutex);
        g_cycleStop = false;
        g_cyclesRun = 0;
    }
    int startWait = SettingsGetInt("ComponentManager", "StartWaitMs", kStartWaitMs);
    if (startWait < 1) startWait = kStartWaitMs;
    g_cycleThread = std::thread(CycleLoop, period);
    // Started means cycling: events raised from now on find a communication cycle run. A component
    // whose first cycle does not return does not hold the start for longer than startWait.
    bool cycled;
    {
        std::unique_lock<std::mutex> l(g_cycleMutex);
        cycled = g_cycleCv.wait_for(l, std::chrono::milliseconds(startWait), [] { return g_cyclesRun > 0; });
    }
    if (!cycled) {
        std::string task, component;
        uint32_t hook = 0;
        if (CmHookRunning(&task, &component, &hook))
            LogHost(LOG_ERROR,
                    "Component manager: no communication cycle within %d ms: component %s has not returned from hook "
                    "%u (task \"%s\")",
                    startWait, component.c_str(), hook, task.c_str());
        else
            LogHost(LOG_ERROR, "Component manager: no communication cycle within %d ms", startWait);
    }
    // Set even when the wait above ran out, so that CmStop still joins the thread.
    g_running = true;
    return true;
}

void CmStop() {
    if (!g_running.exchange(false)) return;
    host::PlcStop();
    {
        std::lock_guard<std::mutex> l(g_cycleMutex);
        g_cycleStop = true;
        g_cycleCv.notify_all();
    }
    // The cycle thread must have ended before the exit hook is called. The join has no time limit
    // and waits for a hook that is still running.
    if (g_cycleThread.joinable()) g_cycleThread.join();
    CallHook(CH_EXIT);
    std::vector<std::unique_ptr<Component>> all;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Emptying the tables under the lock first means that a lookup from here on finds no
        // component function whose library is about to be unmapped.
        all.swap(g_components);
        g_iecApis.clear();
        g_cApis.clear();
    }
    // A task that did not end may still run component code: keep the libraries mapped then.
    for (const TaskSummary& t : TaskList())
        if (!t.foreign && (t.status & TASK_STATUS_RUNNING)) {
            LogHost(LOG_WARNING, "Task \"%s\" still running: components stay loaded", t.name.c_str());
            // Destroying the Component objects on this return does not unmap anything, as only an
            // explicit dlclose does that.
            return;
        }
    for (auto& c : all)
        if (c->lib) dlclose(c->lib);
}

}  // namespace host

extern "C" {

RTS_RESULT CMRegisterAPI(const RTS_EXPORT_ROW* pTable, RTS_UINTPTR /*dummy*/, RTS_UI32 flag, RTS_UI32 /*cmpId*/) {
    if (!pTable) return ERR_PARAMETER;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto& table = flag == CM_EXPORT_IEC_FUNCTIONS ? g_iecApis : g_cApis;
    // The table ends at a row with neither function nor name; a row with just one of them is
    // skipped and the walk goes on.
    for (const RTS_EXPORT_ROW* r = pTable; r->pfFunction || (r->pszName && r->pszName[0]); ++r) {
        if (!r->pfFunction || !r->pszName || !r->pszName[0]) continue;
        // emplace keeps an existing entry, so the first registration of a name in a table wins.
        table.emplace(r->pszName, Api{r->pfFunction, g_exporting});
    }
    return ERR_OK;
}

// Checks the hidden names, then ApiOffered, then the tables; *ppfFunction is written only on
// success. The lock is limited to its own block because CmFindApi takes g_mutex again.
RTS_RESULT CMGetAPI2(const char* pszName, void** ppfFunction, RTS_UI32 flags, RTS_UI32 /*signatureId*/,
                     RTS_UI32 /*version*/) {
    g_calls++;
    if (!pszName || !ppfFunction) return ERR_PARAMETER;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_callsByName[pszName]++;
        if (g_hidden.count(pszName)) return ERR_NO_OBJECT;
    }
    if (!host::ApiOffered(pszName)) return ERR_NO_OBJECT;
    void* fn = host::CmFindApi(pszName, flags == CM_IMPORT_IEC_FUNCTION);
    if (!fn) return ERR_NO_OBJECT;
    *ppfFunction = fn;
    return ERR_OK;
}

void* CMCreateInstance(RTS_UI32 classId, RTS_RESULT* pResult) {
    return host::SockCreateInstance(classId, pResult);
    if (pResult) *pResult = ERR_NO_OBJECT;
    return nullptr;
}

RTS_RESULT CMDeleteInstance2(RTS_UI32 classId, void* pInstance) {
    return host::SockDeleteInstance(classId, pInstance);
    return ERR_NO_OBJECT;
}

}  // extern "C"
