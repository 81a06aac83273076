#pragma once
// The async runtime the back end runs on: elastic worker pools (a new thread
// when every worker is busy, so slow transfers never starve other commands),
// watched flags that wake waiting work at once, and interruptible sleeps.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace harbelle {

// A boolean with change notification. Waiters and subscribers are woken on
// every set, so a cancel reaches a running transfer immediately.
class WatchedFlag {
public:
    explicit WatchedFlag(bool initial = false) : value_(initial) {}

    void set(bool value);
    bool get() const;
    uint64_t version() const;
    // Waits until the flag is true or the time is up; answers the value.
    bool wait_true_for(std::chrono::milliseconds timeout) const;
    // Called (on the setter's thread) after every set. Keep callbacks tiny.
    int subscribe(std::function<void()> callback);
    void unsubscribe(int id);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool value_;
    uint64_t version_ = 0;
    int next_id_ = 0;
    std::map<int, std::function<void()>> subscribers_;
};

using Flag = std::shared_ptr<WatchedFlag>;
inline Flag make_flag(bool initial = false) { return std::make_shared<WatchedFlag>(initial); }

namespace rt {
// Runs `task` on a worker of the async pool (asynchronous commands, schedulers).
void spawn(std::function<void()> task);
// Runs `task` on the blocking pool (hashing, file reads, scans).
void spawn_blocking(std::function<void()> task);
// Sleeps up to `duration`; returns early (true) when `interrupt` becomes true.
bool sleep_for(std::chrono::milliseconds duration, const WatchedFlag* interrupt = nullptr);
}  // namespace rt

}  // namespace harbelle
