// Stopping long work early. Whoever runs the work owns a flag and sets it,
// from any thread; the work looks at it between pieces of a millisecond or
// so and throws Stopped, which unwinds it and frees what it built.
//
// The owner may also lend a StopPoller: the work then calls it on the thread
// that started the work, about every 20 ms, so that thread can look for a
// reason to stop (a pending Ctrl-C) without a thread of its own watching.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace wq {

struct Stopped {};

class StopPoller {
public:
    StopPoller() : owner_(std::this_thread::get_id()) {}
    virtual ~StopPoller() = default;
    // Calls poll() when on the owner's thread and 20 ms have passed since the last call.
    void maybe_poll() {
        if (std::this_thread::get_id() != owner_) return;
        auto now = std::chrono::steady_clock::now();
        if (now < next_) return;
        next_ = now + std::chrono::milliseconds(20);
        poll();
    }

protected:
    // Sets the flag of the work when it should stop.
    virtual void poll() = 0;

private:
    std::thread::id owner_;
    std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
};

class StopToken {
public:
    StopToken() = default;  // never stops
    explicit StopToken(const std::atomic<bool>& flag, StopPoller* poller = nullptr) : flag_(&flag), poller_(poller) {}

    bool requested() const { return flag_ && flag_->load(std::memory_order_relaxed); }
    void check() const {
        if (poller_) poller_->maybe_poll();
        if (requested()) [[unlikely]]
            throw Stopped{};
    }

private:
    const std::atomic<bool>* flag_ = nullptr;
    StopPoller* poller_ = nullptr;
};

}  // namespace wq
