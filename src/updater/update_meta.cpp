/*
 * Reads and writes the updater's entries in app_meta through meta_get and meta_set. The failure
 * counter holds one version with its count, so storing a count for a new version replaces the old
 * entry.
 */
#include "updater/update_meta.hpp"

#include "updater/version.hpp"

namespace harbelle {

std::optional<std::string> read_skip_version(Storage& store) {
    auto value = meta_get(store, kSkipVersionKey);
    if (!value || !*value || (*value)->empty()) return std::nullopt;
    return **value;
}

// "1.4.0:3" gives 3 for "1.4.0" and 0 for "1.4.1". A count that does not parse, or that exceeds
// UINT32_MAX, also gives 0.
uint32_t failure_count_from(std::string_view stored, std::string_view version) {
    const auto colon = stored.find(':');
    if (colon == std::string_view::npos || stored.substr(0, colon) != version) return 0;
    return static_cast<uint32_t>(parse_unsigned(stored.substr(colon + 1), UINT32_MAX).value_or(0));
}

uint32_t read_failure_count(Storage& store, std::string_view version) {
    auto value = meta_get(store, kFailuresKey);
    const std::string stored = value && *value ? **value : std::string();
    return failure_count_from(stored, version);
}

void store_failure_count(Storage& store, std::string_view version, uint32_t count) {
    (void)meta_set(store, kFailuresKey, std::string(version) + ":" + std::to_string(count));
}

void reset_failure_count(Storage& store, std::string_view version) {
    // Skips the write when the count is already zero or belongs to another version.
    if (read_failure_count(store, version) != 0) store_failure_count(store, version, 0);
}

}  // namespace harbelle
