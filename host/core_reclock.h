// A lock the owning thread may take again; unlock by another thread is refused, and a killed
// lock wakes its waiters with a failure.
#ifndef HOST_CORE_RECLOCK_H
#define HOST_CORE_RECLOCK_H

#include <condition_variable>
#include <mutex>
#include <thread>

namespace host {

class RecLock {
public:
    bool Lock() {
        std::unique_lock<std::mutex> l(m_);
        std::thread::id me = std::this_thread::get_id();
        if (count_ != 0 && owner_ == me) {
            ++count_;
            return true;
        }
        cv_.wait(l, [&] { return count_ == 0 || dead_; });
        if (dead_) return false;
        owner_ = me;
        count_ = 1;
        return true;
    }
    bool Unlock() {
        std::lock_guard<std::mutex> l(m_);
        if (dead_ || count_ == 0 || owner_ != std::this_thread::get_id()) return false;
        if (--count_ == 0) {
            owner_ = std::thread::id();
            cv_.notify_one();
        }
        return true;
    }
    bool HeldByMe() {
        std::lock_guard<std::mutex> l(m_);
        return count_ != 0 && owner_ == std::this_thread::get_id();
    }
    void Kill() {
        std::lock_guard<std::mutex> l(m_);
        dead_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::thread::id owner_;
    unsigned count_ = 0;
    bool dead_ = false;
};

// Scoped Lock/Unlock of a RecLock.
class RecGuard {
public:
    explicit RecGuard(RecLock* l) : l_(l) { l_->Lock(); }
    ~RecGuard() { l_->Unlock(); }
    RecGuard(const RecGuard&) = delete;
    RecGuard& operator=(const RecGuard&) = delete;

private:
    RecLock* l_;
};

}  // namespace host

#endif
