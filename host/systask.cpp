// Tasks on threads. A task is created suspended and starts with SysTaskResume; SysTaskExit sets
// its exit flag and waits for its function to return. Every other thread gets a task handle of
// its own on its first SysTaskGetCurrent.
#include <pthread.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core_control.h"
#include "host.h"
#include "rts.h"

namespace {

// Runs each created task on a pthread of its own and keeps a table from handle to shared record. A
// record's mutex guards its flags, and its one condition variable announces resume, exit request,
// injected exception, wake-up and finish. The new thread parks in ThreadMain until it is resumed
// or told to exit, runs the task function and marks itself finished; SysTaskExit waits for that
// mark, joins the thread and drops the record. An injected exception is only noted by the caller
// and is raised later by the task's own thread. Foreign records exist for identification, and the
// calls that control a task do not act on them.
struct Task {
    std::string name;
    SYS_TASK_INFO info{};
    SYS_TASK_PARAM param{};
    SYS_TASK_FUNCTION fn = nullptr;
    SYS_TASK_EXCEPTION_HANDLER handler = nullptr;
    size_t stack = 0;
    bool foreign = false;

    std::mutex m;
    std::condition_variable cv;
    bool resumed = false;
    bool started = false;   // pthread created
    bool finished = false;  // the thread left the task function
    bool joined = false;
    bool excPending = false;
    bool woken = false;  // TaskWake: the next or current sleep ends at once
    uint32_t excCode = 0;
    pthread_t thread{};
};

std::mutex g_mutex;
// The map is never destroyed, so threads that still run while the process exits can go on using
// it.
std::map<RTS_HANDLE, std::shared_ptr<Task>>& g_tasks = *new std::map<RTS_HANDLE, std::shared_ptr<Task>>();
// Handles count upwards and are not given back on removal, so a stale handle finds nothing instead
// of a newer task.
RTS_HANDLE g_next = 0x54530001;
// Zero until the thread has a handle, which comes from ThreadMain or from its first
// SysTaskGetCurrent.
thread_local RTS_HANDLE t_current = 0;

// The returned shared_ptr keeps the record alive after g_mutex is released, even if another thread
// unregisters the task meanwhile.
std::shared_ptr<Task> Find(RTS_HANDLE h) {
    if (!RTS_HANDLE_VALID(h)) return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_tasks.find(h);
    return it == g_tasks.end() ? nullptr : it->second;
}

RTS_HANDLE Register(const std::shared_ptr<Task>& t) {
    std::lock_guard<std::mutex> lock(g_mutex);
    RTS_HANDLE h = g_next++;
    g_tasks[h] = t;
    t->info.hTask = h;
    t->param.hTask = h;
    return h;
}

void Unregister(RTS_HANDLE h) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_tasks.erase(h);
}

// A thread not created by SysTaskCreate drops its handle when it ends.
struct ForeignThread {
    RTS_HANDLE h = 0;
    ~ForeignThread() {
        if (h) Unregister(h);
    }
};
thread_local ForeignThread t_foreign;

// The status is read without the task's mutex (SysTaskGetInfo hands out the record).
void SetStatus(Task* t, uint32_t status) { __atomic_store_n(&t->info.status, status, __ATOMIC_RELEASE); }

// Status and flag change under the mutex, so whoever sees finished also sees the final status.
void Finish(Task* t, uint32_t status) {
    std::lock_guard<std::mutex> l(t->m);
    SetStatus(t, status);
    t->finished = true;
    t->cv.notify_all();
}

void* ThreadMain(void* arg) {
    // The thread holds no reference of its own. The table's entry keeps the record alive, which is
    // why SysTaskExit removes it only after the join.
    Task* t = static_cast<Task*>(arg);
    t_current = t->info.hTask;
    // The task's name as the thread's (15 characters at most), for profilers and /proc.
    pthread_setname_np(pthread_self(), t->name.substr(0, 15).c_str());
    // Timed sleeps end on time: the default slack of 50 us would lengthen every cycle of a task.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    {
        std::unique_lock<std::mutex> l(t->m);
        // The predicate also covers a resume or exit request that came before this thread reached
        // the wait. A task told to exit before it was resumed never runs its function; if both
        // happened, the function runs and finds its exit flag set.
        t->cv.wait(l, [&] { return t->resumed || SysTaskExitRequested(&t->param); });
        if (!t->resumed) {
            SetStatus(t, 0);
            t->finished = true;
            t->cv.notify_all();
            return nullptr;
        }
        SetStatus(t, TASK_STATUS_RUNNING);
    }
    // pthread_exit unwinds this frame without returning from fn. The destructor then still marks
    // the task finished; without it SysTaskExit would wait until its timeout.
    struct Guard {
        Task* t;
        bool normal = false;
        ~Guard() {
            if (normal) return;
            Finish(t, TASK_STATUS_EXCEPTION);
        }
    } guard{t};
    t->fn(&t->param);
    guard.normal = true;
    // Status 0 stands for an end that was asked for, TASK_STATUS_ENDED for a function that
    // returned by itself.
    Finish(t, SysTaskExitRequested(&t->param) ? 0 : TASK_STATUS_ENDED);
    return nullptr;
}

// The injected exception: handler, then the thread ends (its frames unwound by pthread_exit).
void RaiseException(Task* t, uint32_t code) {
    // The handler runs on the task's own thread. Both callers release the task's mutex first, so
    // the handler may call functions that lock it, such as SysTaskSetExit.
    if (t->handler) {
        RTS_REG_CONTEXT ctx{};
        ctx.IP = (RTS_UINTPTR)__builtin_return_address(0);
        ctx.BP = (RTS_UINTPTR)__builtin_frame_address(0);
        ctx.SP = (RTS_UINTPTR)&ctx;
        t->handler(&t->info, code, ctx);
    }
    host::LogHost(LOG_EXCEPTION, "Task \"%s\": exception 0x%X, task ended", t->name.c_str(), code);
    pthread_exit(nullptr);
}

// Raises small requests to a floor: 0 or 100000 becomes 262144 bytes, while 1 MiB stays. Under
// AddressSanitizer, whose frames are larger, the request is multiplied by four and the floor is 4
// MiB, so 1 MiB becomes 4 MiB.
size_t StackSize(RTS_UI32 requested) {
    size_t s = requested;
    size_t minimum = 256 * 1024;
#if defined(__SANITIZE_ADDRESS__)
    minimum = 4 * 1024 * 1024;
    s *= 4;
#endif
    if (s < minimum) s = minimum;
    if (s < (size_t)PTHREAD_STACK_MIN) s = PTHREAD_STACK_MIN;
    return s;
}

}  // namespace

namespace host {

std::vector<TaskSummary> TaskList() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<TaskSummary> out;
    for (auto& kv : g_tasks) out.push_back({kv.first, kv.second->name, SysTaskStatus(&kv.second->info), kv.second->foreign});
    return out;
}

// The map is ordered by handle, so among tasks of the same name the one with the lowest handle is
// returned.
RTS_HANDLE TaskFind(const std::string& name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& kv : g_tasks)
        if (!kv.second->foreign && kv.second->name == name) return kv.first;
    return RTS_INVALID_HANDLE;
}

// Only records the code; the task raises it at its next SysTaskWaitSleep on its own handle or
// TaskRaisePendingException. A second injection before that replaces the first code.
RTS_RESULT TaskInjectException(RTS_HANDLE hTask, uint32_t exceptionCode) {
    std::shared_ptr<Task> t = Find(hTask);
    if (!t || t->foreign) return ERR_PARAMETER;
    std::lock_guard<std::mutex> l(t->m);
    if (t->finished) return ERR_FAILED;
    t->excPending = true;
    t->excCode = exceptionCode;
    t->cv.notify_all();
    return ERR_OK;
}

void TaskRaisePendingException() {
    std::shared_ptr<Task> t = Find(t_current);
    if (!t || t->foreign) return;
    std::unique_lock<std::mutex> l(t->m);
    if (!t->excPending) return;
    // Cleared before raising, so a handler that sleeps or polls does not raise the same exception
    // again.
    t->excPending = false;
    uint32_t code = t->excCode;
    l.unlock();
    RaiseException(t.get(), code);
}

void TaskWake(RTS_HANDLE hTask) {
    std::shared_ptr<Task> t = Find(hTask);
    if (!t || t->foreign) return;
    std::lock_guard<std::mutex> l(t->m);
    t->woken = true;
    t->cv.notify_all();
}

}  // namespace host

extern "C" {

RTS_HANDLE SysTaskCreate(const char* pszTaskName, SYS_TASK_FUNCTION pFunction, void* pParam, RTS_UI32 priority,
                         RTS_UI32 intervalUs, RTS_UI32 stackSize, SYS_TASK_EXCEPTION_HANDLER pExceptionHandler,
                         RTS_RESULT* pResult) {
    if (!pFunction) {
        if (pResult) *pResult = ERR_PARAMETER;
        return RTS_INVALID_HANDLE;
    }
    auto t = std::make_shared<Task>();
    t->name = pszTaskName ? pszTaskName : "";
    // The record points into the name's own buffer, so the name must not change once this is set.
    t->info.pszName = t->name.c_str();
    t->info.status = TASK_STATUS_SUSPENDED;
    t->info.priority = priority;
    t->info.interval = intervalUs;
    t->param.interval = intervalUs;
    t->param.pParam = pParam;
    t->fn = pFunction;
    t->handler = pExceptionHandler;
    t->stack = StackSize(stackSize);
    // Registration comes before pthread_create because ThreadMain reads its handle from the record
    // at once. A failed creation takes the entry out again.
    RTS_HANDLE h = Register(t);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, t->stack);
    int rc = pthread_create(&t->thread, &attr, ThreadMain, t.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        Unregister(h);
        if (pResult) *pResult = ERR_FAILED;
        return RTS_INVALID_HANDLE;
    }
    t->started = true;
    if (pResult) *pResult = ERR_OK;
    return h;
}

RTS_RESULT SysTaskResume(RTS_HANDLE hTask) {
    std::shared_ptr<Task> t = Find(hTask);
    if (!t || t->foreign) return ERR_PARAMETER;
    std::lock_guard<std::mutex> l(t->m);
    if (t->finished) return ERR_FAILED;
    t->resumed = true;
    t->cv.notify_all();
    return ERR_OK;
}

RTS_RESULT SysTaskEnter(RTS_HANDLE hTask) { return Find(hTask) ? ERR_OK : ERR_PARAMETER; }

RTS_RESULT SysTaskLeave(RTS_HANDLE hTask) { return Find(hTask) ? ERR_OK : ERR_PARAMETER; }

// For a foreign or unknown handle the calling thread still waits the full time, so a loop with a
// bad handle does not spin. For a task's handle the sleep can end early and still return ERR_OK;
// the caller has to look at the exit flag itself.
RTS_RESULT SysTaskWaitSleep(RTS_HANDLE hTask, RTS_UI32 ms) {
    std::shared_ptr<Task> t = Find(hTask);
    if (!t || t->foreign) {
        if (ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        else
            std::this_thread::yield();
        return t ? ERR_OK : ERR_PARAMETER;
    }
    // Only the task's own thread may raise its exception, since raising ends the calling thread.
    bool own = t_current == hTask;
    std::unique_lock<std::mutex> l(t->m);
    if (ms == 0) {
        // No timed wait: the kernel would end it only after its timer slack.
        l.unlock();
        std::this_thread::yield();
        l.lock();
    } else {
        t->cv.wait_for(l, std::chrono::milliseconds(ms),
                       [&] { return SysTaskExitRequested(&t->param) || (own && t->excPending) || t->woken; });
    }
    // One wake-up ends one sleep; a call with ms 0 uses up a pending one as well.
    t->woken = false;
    if (own && t->excPending) {
        t->excPending = false;
        uint32_t code = t->excCode;
        l.unlock();
        RaiseException(t.get(), code);
    }
    return ERR_OK;
}

RTS_RESULT SysTaskSetExit(RTS_HANDLE hTask) {
    std::shared_ptr<Task> t = Find(hTask);
    if (!t || t->foreign) return ERR_PARAMETER;
    std::lock_guard<std::mutex> l(t->m);
    // The store is atomic because the flag can be read without the mutex. Holding the mutex here
    // keeps a sleeper from missing the notification between its test and its wait.
    __atomic_store_n(&t->param.bExit, 1u, __ATOMIC_RELEASE);
    t->cv.notify_all();
    return ERR_OK;
}

// On a timeout the exit flag stays set and the handle stays valid, so the call can be repeated. A
// task that already ended by itself also needs this call to be joined and removed from the table.
RTS_RESULT SysTaskExit(RTS_HANDLE hTask, RTS_UI32 timeoutMs) {
    std::shared_ptr<Task> t = Find(hTask);
    if (!t || t->foreign) return ERR_PARAMETER;
    if (t_current == hTask) return ERR_FAILED;  // a task cannot wait for itself
    {
        std::unique_lock<std::mutex> l(t->m);
        __atomic_store_n(&t->param.bExit, 1u, __ATOMIC_RELEASE);
        t->cv.notify_all();
        if (!t->cv.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return t->finished; })) return ERR_FAILED;
        // Several callers may get past the wait, but a pthread may be joined only once; the first
        // one does it and the others report success.
        if (t->joined) return ERR_OK;
        t->joined = true;
    }
    pthread_join(t->thread, nullptr);
    Unregister(hTask);
    return ERR_OK;
}

RTS_RESULT SysTaskEnd(RTS_HANDLE hTask, RTS_RESULT /*exitCode*/) { return Find(hTask) ? ERR_OK : ERR_PARAMETER; }

// The caller gets a pointer into the record, not a copy. It does not keep the record alive and
// must not be used after the task is removed.
RTS_RESULT SysTaskGetInfo(RTS_HANDLE hTask, SYS_TASK_INFO** ppInfo) {
    if (!ppInfo) return ERR_PARAMETER;
    std::shared_ptr<Task> t = Find(hTask);
    if (!t) return ERR_NO_OBJECT;
    *ppInfo = &t->info;
    return ERR_OK;
}

RTS_RESULT SysTaskGetCurrent(RTS_HANDLE* phTask) {
    if (!phTask) return ERR_PARAMETER;
    if (!t_current) {
        auto t = std::make_shared<Task>();
        t->foreign = true;
        t->name = "Thread";
        t->info.pszName = t->name.c_str();
        t->info.status = TASK_STATUS_RUNNING;
        t_current = Register(t);
        // Arms the thread-local destructor that removes this handle when the thread ends. Tasks
        // from SysTaskCreate never get here, because ThreadMain has already set t_current.
        t_foreign.h = t_current;
    }
    *phTask = t_current;
    return ERR_OK;
}

}  // extern "C"
