/*
 * Keeps the process-wide set of absolute paths the asset scheme may serve, guarded by one mutex.
 */
#include "transfer/asset_scope.hpp"

#include <mutex>
#include <set>

namespace harbelle {

namespace {
struct Scope {
    std::mutex mutex;
    std::set<std::string> paths;
};
Scope& scope() {
    static auto* s = new Scope;  // lives as long as the process
    return *s;
}
}  // namespace

std::expected<void, std::string> allow_asset_path(const std::string& path) {
    if (path.empty()) return std::unexpected(std::string("path is empty"));
    if (path.find('\0') != std::string::npos) return std::unexpected(std::string("path holds a NUL byte"));
    if (path.front() != '/') return std::unexpected("path is not absolute: " + path);
    auto& s = scope();
    std::lock_guard lock(s.mutex);
    // Paths match only as exact strings: allowing /a/b allows neither /a/b/c nor /a/./b, and
    // adding one twice is harmless.
    s.paths.insert(path);
    return {};
}

bool asset_path_allowed(const std::string& path) {
    auto& s = scope();
    std::lock_guard lock(s.mutex);
    return s.paths.contains(path);
}

}  // namespace harbelle
