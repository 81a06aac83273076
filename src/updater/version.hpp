#pragma once
// Version texts as the updater compares them.
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace harbelle {

// Splits at "." and keeps the pieces that are plain unsigned decimals ("+"
// allowed in front); every other piece is left out: "1.2.3-beta" gives 1, 2.
std::vector<uint64_t> parse_version_parts(std::string_view text);
// Element by element; a prefix is the smaller: 1.2 < 1.2.0 < 1.10.
std::strong_ordering compare_version_parts(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);
bool is_newer_version_text(std::string_view candidate, std::string_view running);

// Semantic-version order (core numbers, then pre-release) used by the update
// check to decide whether an offered version is newer; none when either text
// is not a semantic version.
std::optional<std::strong_ordering> compare_semver(std::string_view a, std::string_view b);

// An unsigned decimal with at most one leading "+"; none on anything else or overflow.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max);

}  // namespace harbelle
