// The console's wake, also one that comes before the console runs (the stop's guard may take a signal during
// the start): the console looks at its stop condition again.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core_control.h"

namespace {

std::atomic<int> g_checks{0};
std::atomic<int> g_stopAfter{0};  // the check from which on the console stops; 0: never

bool StopRequested() {
    int n = ++g_checks;
    int after = g_stopAfter.load();
    return after > 0 && n >= after;
}

// Standard input that stays open with nothing to read for the test's life, restored after it.
class IdleStdin {
public:
    IdleStdin() {
        saved_ = dup(0);
        if (pipe(pipe_) == 0) dup2(pipe_[0], 0);
    }
    ~IdleStdin() {
        dup2(saved_, 0);
        close(saved_);
        close(pipe_[0]);
        close(pipe_[1]);
    }

private:
    int saved_ = -1;
    int pipe_[2] = {-1, -1};
};

TEST(CoreConsole, AWakeBeforeTheConsoleRunsIsKept) {
    IdleStdin idleStdin;
    g_stopAfter = 2;  // the run's first look does not stop it; the wake makes it look again
    host::ConsoleWake();
    // A wake lost would leave the console waiting: the watchdog's own wake ends it after 10 s, too late.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> late{false};
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) return;
        late = true;
        g_stopAfter = 1;
        host::ConsoleWake();
    });
    host::ConsoleRun(StopRequested);
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    watchdog.join();
    EXPECT_FALSE(late.load());
    EXPECT_EQ(g_checks.load(), 2);
}

}  // namespace
