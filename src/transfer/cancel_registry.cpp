/*
 * Keeps one cancel flag per text key, so a worker sees a cancel whether it subscribes before or
 * after the canceller sets the flag. Each function holds the registry mutex only around the map
 * access.
 */
#include "transfer/cancel_registry.hpp"

namespace harbelle {

// With an empty attempt id this gives the prefix "upload-part:<task>:" that finish_upload_keys
// sweeps.
std::string part_attempt_key(std::string_view task_id, std::string_view attempt_id) {
    std::string key = "upload-part:";
    key.append(task_id).append(":").append(attempt_id);
    return key;
}

Flag subscribe_cancel(CancelRegistry& registry, const std::string& key) {
    std::lock_guard lock(registry.mutex);
    auto& flag = registry.flags[key];
    if (!flag) flag = make_flag(false);
    return flag;
}

void cancel_key(CancelRegistry& registry, const std::string& key) {
    Flag flag = subscribe_cancel(registry, key);
    // Set outside the registry lock: waking receivers runs their callbacks.
    flag->set(true);
}

void remove_key(CancelRegistry& registry, const std::string& key) {
    std::lock_guard lock(registry.mutex);
    registry.flags.erase(key);
}

void close_key(CancelRegistry& registry, const std::string& key) {
    Flag removed;
    {
        std::lock_guard lock(registry.mutex);
        auto it = registry.flags.find(key);
        if (it == registry.flags.end()) return;
        removed = std::move(it->second);
        registry.flags.erase(it);
    }
    removed->set(true);
}

void finish_upload_keys(CancelRegistry& registry, const std::string& task_id) {
    const std::string prefix = part_attempt_key(task_id, "");
    std::lock_guard lock(registry.mutex);
    // Keys sit in sorted order, so every key with the prefix follows lower_bound in one run; the
    // trailing colon keeps "upload-part:t10:…" out of a sweep for task "t1".
    for (auto it = registry.flags.lower_bound(prefix); it != registry.flags.end() && it->first.starts_with(prefix);)
        it = registry.flags.erase(it);
    registry.flags.erase(task_id);
}

}  // namespace harbelle
