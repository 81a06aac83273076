#include "shell/runtime.hpp"

#include <deque>
#include <thread>
#include <vector>

namespace harbelle {

void WatchedFlag::set(bool value) {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(mutex_);
        value_ = value;
        ++version_;
        for (auto& [id, cb] : subscribers_) callbacks.push_back(cb);
    }
    changed_.notify_all();
    for (auto& cb : callbacks) cb();
}

bool WatchedFlag::get() const {
    std::lock_guard lock(mutex_);
    return value_;
}

uint64_t WatchedFlag::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

bool WatchedFlag::wait_true_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return value_; });
    return value_;
}

int WatchedFlag::subscribe(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    const int id = ++next_id_;
    subscribers_[id] = std::move(callback);
    return id;
}

void WatchedFlag::unsubscribe(int id) {
    std::lock_guard lock(mutex_);
    subscribers_.erase(id);
}

namespace rt {
namespace {

// A pool that grows when all workers are busy and lets idle workers go after a while.
class ElasticPool {
public:
    void submit(std::function<void()> task) {
        std::unique_lock lock(mutex_);
        queue_.push_back(std::move(task));
        // Hand the task to an idle worker only when every queued task has one;
        // otherwise a task could wait behind one that never ends.
        if (idle_ >= static_cast<int>(queue_.size())) {
            lock.unlock();
            ready_.notify_one();
            return;
        }
        ++threads_;
        lock.unlock();
        std::thread([this] { work(); }).detach();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                ++idle_;
                const bool got = ready_.wait_for(lock, std::chrono::seconds(20), [&] { return !queue_.empty(); });
                --idle_;
                if (!got) {
                    --threads_;
                    return;
                }
            }
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    int idle_ = 0;
    int threads_ = 0;
};

// Leaked on purpose: detached workers may outlive static destruction at exit.
ElasticPool& async_pool() {
    static auto* pool = new ElasticPool;
    return *pool;
}
ElasticPool& blocking_pool() {
    static auto* pool = new ElasticPool;
    return *pool;
}
}  // namespace

void spawn(std::function<void()> task) { async_pool().submit(std::move(task)); }
void spawn_blocking(std::function<void()> task) { blocking_pool().submit(std::move(task)); }

bool sleep_for(std::chrono::milliseconds duration, const WatchedFlag* interrupt) {
    if (!interrupt) {
        std::this_thread::sleep_for(duration);
        return false;
    }
    return interrupt->wait_true_for(duration);
}

}  // namespace rt
}  // namespace harbelle
