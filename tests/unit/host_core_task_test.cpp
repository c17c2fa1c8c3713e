// Tasks, semaphores, the millisecond clock and application events.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "host_core_test_util.h"

namespace {

// Runs real threads through the task, semaphore and event functions and checks the clock and the
// application events. Probe is the state a test shares with its task: the task counts its starts
// and loops in atomics, and the test polls these to know how far the task has come before it acts.
// A task uses its Probe by pointer, so the test must end the task with SysTaskExit before the
// Probe goes out of scope. Waits are bounded by polling or time-outs where a result may fail to
// appear.
struct Probe {
    std::atomic<int> runs{0};
    std::atomic<int> loops{0};
    bool ignoreExit = false;
    std::atomic<bool> release{false};
    uint32_t sleepMs = 1;
};

void Loop(SYS_TASK_PARAM* p) {
    auto* probe = static_cast<Probe*>(p->pParam);
    probe->runs++;
    SysTaskEnter(p->hTask);
    // With ignoreExit the task disregards the exit request and runs until release is set, which
    // lets a test force SysTaskExit into its time-out.
    while (probe->ignoreExit ? !probe->release.load() : !SysTaskExitRequested(p)) {
        // Counted before the sleep, so a count of 1 means that the first sleep has begun or is
        // about to.
        probe->loops++;
        SysTaskWaitSleep(p->hTask, probe->sleepMs);
    }
    SysTaskLeave(p->hTask);
    SysTaskEnd(p->hTask, 0);
}

// Returns without SysTaskLeave or SysTaskEnd; the runtime must still mark such a task as ended.
void ReturnAtOnce(SYS_TASK_PARAM* p) { static_cast<Probe*>(p->pParam)->runs++; }

// Null stands for a handle without a task, which is how the tests see that a task is gone.
SYS_TASK_INFO* Info(RTS_HANDLE h) {
    SYS_TASK_INFO* i = nullptr;
    return SysTaskGetInfo(h, &i) == ERR_OK ? i : nullptr;
}

// True as soon as one of the given bits is set. With 5000 rounds of at least 1 ms, it gives up
// after no less than 5 seconds.
bool WaitStatus(RTS_HANDLE h, RTS_UI32 bits) {
    for (int i = 0; i < 5000; ++i) {
        SYS_TASK_INFO* inf = Info(h);
        if (inf && (SysTaskStatus(inf) & bits)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(CoreTask, SuspendedUntilResumedAndExit) {
    Probe probe;
    RTS_RESULT r = -1;
    RTS_HANDLE h = SysTaskCreate("BrisaTask", Loop, &probe, 80, 10000, 0x20000, nullptr, &r);
    ASSERT_EQ(r, ERR_OK);
    ASSERT_TRUE(RTS_HANDLE_VALID(h));
    // Gives a task that wrongly started at creation time to show itself in runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(probe.runs.load(), 0);
    ASSERT_NE(Info(h), nullptr);
    EXPECT_STREQ(Info(h)->pszName, "BrisaTask");
    EXPECT_TRUE(SysTaskStatus(Info(h)) & TASK_STATUS_SUSPENDED);
    EXPECT_EQ(SysTaskResume(h), ERR_OK);
    while (probe.loops.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(SysTaskExit(h, 10000), ERR_OK);  // sets the exit flag itself
    EXPECT_EQ(probe.runs.load(), 1);
    EXPECT_EQ(Info(h), nullptr);  // handle gone
}

TEST(CoreTask, ExitTimesOutWhenTheTaskDoesNotEnd) {
    Probe probe;
    probe.ignoreExit = true;
    RTS_RESULT r;
    RTS_HANDLE h = SysTaskCreate("Stubborn", Loop, &probe, 80, 0, 0, nullptr, &r);
    SysTaskResume(h);
    // Result 1 reports the time-out. The handle stays valid, so the exit can be repeated once the
    // task is released.
    EXPECT_EQ(SysTaskExit(h, 30), 1);
    ASSERT_NE(Info(h), nullptr);
    probe.release = true;
    EXPECT_EQ(SysTaskExit(h, 5000), ERR_OK);
}

TEST(CoreTask, EndedTaskShowsStatus) {
    Probe probe;
    RTS_RESULT r;
    RTS_HANDLE h = SysTaskCreate("Short", ReturnAtOnce, &probe, 80, 0, 0, nullptr, &r);
    SysTaskResume(h);
    // An ended task keeps its handle and status until SysTaskExit removes it.
    EXPECT_TRUE(WaitStatus(h, TASK_STATUS_ENDED));
    EXPECT_EQ(SysTaskExit(h, 10000), ERR_OK);
}

std::atomic<RTS_UI32> g_excCode{0};
std::string g_excTask;
RTS_RESULT OnException(SYS_TASK_INFO* info, RTS_UI32 code, RTS_REG_CONTEXT ctx) {
    // The name is written before the atomic code. The test loads the code first, so it then sees
    // the finished name.
    g_excTask = info->pszName;
    EXPECT_NE(ctx.SP, 0u);
    g_excCode = code;
    return ERR_OK;
}

// Also a task that sleeps 0 ms (no timed wait) sees its exception and its exit.
TEST(CoreTask, InjectedExceptionCallsTheHandlerAndEndsTheTask) {
    for (uint32_t sleepMs : {1u, 0u}) {
        SCOPED_TRACE(sleepMs);
        Probe probe;
        probe.sleepMs = sleepMs;
        RTS_RESULT r;
        RTS_HANDLE h = SysTaskCreate("Faulty", Loop, &probe, 80, 0, 0, OnException, &r);
        SysTaskResume(h);
        while (probe.loops.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The codes differ per round, 0x1D for 1 ms and 0x1C for 0 ms, so the second round cannot
        // pass on the value left by the first.
        EXPECT_EQ(host::TaskInjectException(h, 0x1C + sleepMs), ERR_OK);
        EXPECT_TRUE(WaitStatus(h, TASK_STATUS_EXCEPTION));
        EXPECT_EQ(g_excCode.load(), 0x1Cu + sleepMs);
        EXPECT_EQ(g_excTask, "Faulty");
        EXPECT_EQ(SysTaskExit(h, 10000), ERR_OK);
    }
    Probe spinning;
    spinning.sleepMs = 0;
    RTS_RESULT r;
    RTS_HANDLE h = SysTaskCreate("Spinning", Loop, &spinning, 80, 0, 0, nullptr, &r);
    SysTaskResume(h);
    while (spinning.loops.load() < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(SysTaskExit(h, 5000), ERR_OK);
}

// A task asleep for a long time goes on at once when it is woken for work.
TEST(CoreTask, WakeEndsTheSleep) {
    Probe probe;
    // Ten minutes is far longer than the polling below, so a second loop can come only from the
    // wake.
    probe.sleepMs = 600000;
    RTS_RESULT r;
    RTS_HANDLE h = SysTaskCreate("Sleeper", Loop, &probe, 80, 0, 0, nullptr, &r);
    SysTaskResume(h);
    while (probe.loops.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop count rises before the sleep starts, so the wake may arrive first and must still
    // count.
    host::TaskWake(h);
    for (int i = 0; i < 5000 && probe.loops.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Exactly 2: one wake ends one sleep, and the task then sleeps again until SysTaskExit ends
    // that too.
    EXPECT_EQ(probe.loops.load(), 2);
    EXPECT_EQ(SysTaskExit(h, 5000), ERR_OK);
}

// Threads not made by SysTaskCreate get a handle as well, and the same one on a second call. Four
// threads plus the test's own give 5 handles, so the handle of a finished thread must not be given
// out again.
TEST(CoreTask, GetCurrentIsDistinctPerThread) {
    std::set<RTS_HANDLE> seen;
    std::mutex m;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            RTS_HANDLE a = RTS_INVALID_HANDLE, b = RTS_INVALID_HANDLE;
            SysTaskGetCurrent(&a);
            SysTaskGetCurrent(&b);
            EXPECT_EQ(a, b);
            std::lock_guard<std::mutex> l(m);
            seen.insert(a);
        });
    for (auto& t : threads) t.join();
    RTS_HANDLE mine;
    ASSERT_EQ(SysTaskGetCurrent(&mine), ERR_OK);
    seen.insert(mine);
    EXPECT_EQ(seen.size(), 5u);
    for (RTS_HANDLE h : seen) EXPECT_TRUE(RTS_HANDLE_VALID(h));
    for (RTS_HANDLE bad : {(RTS_HANDLE)0, RTS_INVALID_HANDLE}) {
        EXPECT_NE(SysTaskResume(bad), ERR_OK);
        EXPECT_NE(SysTaskExit(bad, 0), ERR_OK);
    }
}

TEST(CoreSem, ReentrantOwnedAndDeleted) {
    RTS_RESULT r = -1;
    RTS_HANDLE s = SysSemCreate(&r);
    ASSERT_EQ(r, ERR_OK);
    ASSERT_TRUE(RTS_HANDLE_VALID(s));
    EXPECT_EQ(SysSemEnter(s), ERR_OK);
    EXPECT_EQ(SysSemEnter(s), ERR_OK);  // same thread again
    std::atomic<int> state{0};
    RTS_RESULT foreignLeave = ERR_OK;
    std::thread other([&] {
        // This comes before the blocking enter, while the test thread holds the semaphore twice,
        // so a leave by a thread that is not the owner must be refused.
        foreignLeave = SysSemLeave(s);
        state = SysSemEnter(s) == ERR_OK ? 1 : 2;
        SysSemLeave(s);
    });
    // Leaves the other thread time to reach SysSemEnter; state 0 then means that it is blocked
    // there.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(state.load(), 0);
    // Two enters need two leaves: after the first one the count is still 1 and the other thread
    // keeps waiting.
    EXPECT_EQ(SysSemLeave(s), ERR_OK);
    EXPECT_EQ(state.load(), 0);  // still held once
    EXPECT_EQ(SysSemLeave(s), ERR_OK);
    other.join();
    EXPECT_NE(foreignLeave, ERR_OK);
    EXPECT_EQ(state.load(), 1);
    EXPECT_NE(SysSemLeave(s), ERR_OK);  // not held

    // a waiter wakes with an error when the semaphore is deleted
    ASSERT_EQ(SysSemEnter(s), ERR_OK);
    RTS_RESULT waiter = ERR_OK;
    std::thread late([&] { waiter = SysSemEnter(s); });
    // Should the thread reach SysSemEnter only after the deletion, it gets an error as well, so
    // the join returns in both orders.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(SysSemDelete(s), ERR_OK);
    late.join();
    EXPECT_NE(waiter, ERR_OK);
    EXPECT_NE(SysSemEnter(s), ERR_OK);
    EXPECT_NE(SysSemLeave(s), ERR_OK);
    EXPECT_NE(SysSemDelete(s), ERR_OK);
}

// A setting ends one wait, made before the wait or during it; a deleted event ends its waits.
TEST(CoreEvent, SetEndsOneWaitTimeOutAndDelete) {
    RTS_RESULT r = -1;
    RTS_HANDLE e = SysEventCreate("Probe", &r);
    ASSERT_EQ(r, ERR_OK);
    ASSERT_TRUE(RTS_HANDLE_VALID(e));
    EXPECT_EQ(SysEventWait(e, 0), ERR_TIMEOUT);  // created not set
    EXPECT_EQ(SysEventSet(e), ERR_OK);
    EXPECT_EQ(SysEventSet(e), ERR_OK);           // still one setting
    EXPECT_EQ(SysEventWait(e, 0), ERR_OK);
    EXPECT_EQ(SysEventWait(e, 1), ERR_TIMEOUT);  // the wait took it

    // A waiter blocked without a time-out goes on when another thread sets the event.
    std::atomic<int> woken{0};
    // No sleep is needed before the set: a setting made before the wait is kept for it, so both
    // orders wake the thread.
    std::thread waiter([&] {
        if (SysEventWait(e, RTS_TIMEOUT_INFINITE) == ERR_OK) woken = 1;
    });
    EXPECT_EQ(SysEventSet(e), ERR_OK);
    waiter.join();
    EXPECT_EQ(woken.load(), 1);

    // Deleted while waited on: the wait ends with an error, the handle is gone.
    RTS_RESULT last = ERR_OK;
    std::atomic<bool> started{false};
    std::thread late([&] {
        started = true;
        last = SysEventWait(e, RTS_TIMEOUT_INFINITE);
    });
    while (!started.load()) std::this_thread::yield();
    EXPECT_EQ(SysEventDelete(e), ERR_OK);
    late.join();
    EXPECT_NE(last, ERR_OK);
    EXPECT_NE(SysEventSet(e), ERR_OK);
    EXPECT_NE(SysEventWait(e, 0), ERR_OK);
    EXPECT_NE(SysEventDelete(e), ERR_OK);
    for (RTS_HANDLE bad : {(RTS_HANDLE)0, RTS_INVALID_HANDLE}) {
        EXPECT_NE(SysEventSet(bad), ERR_OK);
        EXPECT_NE(SysEventWait(bad, 0), ERR_OK);
    }
}

TEST(CoreTime, WrapsAt32Bits) {
    // Starts the clock 16 ms before the 32-bit wrap. If the first reading after it is 0, then 0 -
    // 0xFFFFFFF0 gives 16 elapsed ms.
    host::TimeSetStartMs(0xFFFFFFF0u);
    RTS_UI32 start = SysTimeGetMs();
    EXPECT_GE(start, 0xFFFFFFF0u);
    RTS_UI32 now;
    do {
        now = SysTimeGetMs();
    } while (now >= 0xFFFFFFF0u);
    EXPECT_LT(now, 0x1000u);
    EXPECT_GE((RTS_UI32)(now - start), 1u);  // modulo arithmetic gives the elapsed time
    EXPECT_LT((RTS_UI32)(now - start), 1000u);
    // The start value applies to the whole process, so it is put back for the tests that follow.
    host::TimeSetStartMs(0);
}

// The wrap-safe comparisons of clock readings: (since or deadline, now, span, elapsed, passed, reached).
TEST(CoreTime, ComparisonsAcrossTheWrap) {
    // Differences are taken modulo 2^32: 0x2C - 0xFFFFFF00 is 0x12C, or 300. A deadline counts as
    // reached while that difference is below 0x80000000, so a distance of exactly half the range
    // is still to come.
    struct Case {
        RTS_UI32 since, now, span, elapsed;
        bool passed, reached;
    } cases[] = {
        {100, 400, 300, 300, true, true},
        {100, 399, 300, 299, false, true},
        {0xFFFFFF00u, 0x2Cu, 300, 300, true, true},     // across the wrap
        {0xFFFFFF00u, 0x2Bu, 300, 299, false, true},
        {0xFFFFFF00u, 0xFFFFFF00u, 0, 0, true, true},
        {500, 400, 300, 0xFFFFFF9Cu, true, false},      // a stored time later than now counts as elapsed
        {0x10u, 0xFFFFFFF0u, 300, 0xFFFFFFE0u, true, false},  // a deadline just past the wrap is to come
        {0, 0x80000000u, 0xFFFFFFFFu, 0x80000000u, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.since);
        EXPECT_EQ(MsElapsed(c.since, c.now), c.elapsed);
        EXPECT_EQ(MsPassed(c.since, c.now, c.span) != 0, c.passed);
        EXPECT_EQ(MsReached(c.since, c.now) != 0, c.reached);
    }
}

// Has no lock: the raising thread appends to it, and the test reads it after joining that thread.
std::vector<std::pair<RTS_UI32, std::thread::id>> g_events;
void OnEvent(EventParam* p) { g_events.push_back({p->eventId, std::this_thread::get_id()}); }

TEST(CoreEvents, OneHandlePerIdCallbacksOnTheRaisingThread) {
    RTS_HANDLE a = EventOpen(EVT_PrepareDownload, 2, nullptr);
    RTS_HANDLE b = EventOpen(EVT_PrepareDownload, 2, nullptr);
    RTS_HANDLE c = EventOpen(EVT_PrepareDelete, 2, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_TRUE(RTS_HANDLE_VALID(a) && RTS_HANDLE_VALID(c));
    EXPECT_EQ(EventRegisterCallbackFunction(a, OnEvent, 0), ERR_OK);
    EXPECT_EQ(EventRegisterCallbackFunction(c, OnEvent, 0), ERR_OK);
    std::thread raiser([] {
        host::EventRaise(EVT_PrepareDelete, nullptr);
        // No callback is registered for this event, so it must add no entry.
        host::EventRaise(EVT_DownloadDone, nullptr);
    });
    // Must be read before the join, after which get_id no longer names the thread.
    std::thread::id raiserId = raiser.get_id();
    raiser.join();
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].first, (RTS_UI32)EVT_PrepareDelete);
    EXPECT_EQ(g_events[0].second, raiserId);
    EXPECT_EQ(EventUnregisterCallbackFunction(c, OnEvent), ERR_OK);
    host::EventRaise(EVT_PrepareDelete, nullptr);
    EXPECT_EQ(g_events.size(), 1u);
    EXPECT_NE(EventRegisterCallbackFunction(RTS_INVALID_HANDLE, OnEvent, 0), ERR_OK);
    // Callbacks outlast the test unless removed, and a later raise would append to g_events again.
    EventUnregisterCallbackFunction(a, OnEvent);
}

}  // namespace
