#pragma once
// The updater's settings in app_meta: the skipped version and the failure
// count of one version ("version:count"). Read errors count as absent.
#include "storage/storage.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace harbelle {

inline constexpr std::string_view kSkipVersionKey = "update_skip_version";
inline constexpr std::string_view kFailuresKey = "update_failures";
inline constexpr std::string_view kLastSeenVersionKey = "last_seen_version";

std::optional<std::string> read_skip_version(Storage& store);
uint32_t read_failure_count(Storage& store, std::string_view version);
// The count of `version` parsed from a stored value (exposed for tests).
uint32_t failure_count_from(std::string_view stored, std::string_view version);
void store_failure_count(Storage& store, std::string_view version, uint32_t count);
void reset_failure_count(Storage& store, std::string_view version);

}  // namespace harbelle
