/*
 * Compares version texts in two ways. parse_version_parts and is_newer_version_text read dotted
 * numbers loosely, keeping only the pieces that parse. compare_semver accepts only full semantic
 * versions and orders them by core numbers, then by pre-release identifiers, ignoring build
 * metadata. parse_unsigned is the shared digit reader with an overflow bound.
 */
#include "updater/version.hpp"

#include <regex>
#include <string>

namespace harbelle {

std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // The overflow test runs before multiplying. With max UINT32_MAX, 429496729 followed by 6
        // fails, since (4294967295-6)/10 is 429496728. Followed by 5 it passes and gives
        // 4294967295.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::vector<uint64_t> parse_version_parts(std::string_view text) {
    std::vector<uint64_t> parts;
    for (;;) {
        const auto dot = text.find('.');
        if (auto n = parse_unsigned(text.substr(0, dot), UINT64_MAX)) parts.push_back(*n);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts;
}

std::strong_ordering compare_version_parts(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
    return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

bool is_newer_version_text(std::string_view candidate, std::string_view running) {
    return compare_version_parts(parse_version_parts(candidate), parse_version_parts(running)) ==
           std::strong_ordering::greater;
}

namespace {

struct SemverParts {
    std::vector<uint64_t> core;
    std::vector<std::string> pre;
};

std::optional<SemverParts> split_semver(std::string_view text) {
    // Core numbers take no leading zeros and an optional "v" may lead. Text after "+" is matched
    // but not kept, so "1.2.3+a" and "1.2.3+b" compare equal.
    static const std::regex re(
        R"(^v?(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+[0-9A-Za-z.-]+)?$)");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(text.begin(), text.end(), m, re)) return std::nullopt;
    SemverParts out;
    for (int i = 1; i <= 3; ++i) {
        auto n = parse_unsigned(m[i].str(), UINT64_MAX);
        if (!n) return std::nullopt;
        out.core.push_back(*n);
    }
    std::string pre = m[4].str();
    size_t start = 0;
    while (!pre.empty()) {
        const auto dot = pre.find('.', start);
        out.pre.push_back(pre.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const auto na = parse_unsigned(a, UINT64_MAX);
    const auto nb = parse_unsigned(b, UINT64_MAX);
    // parse_unsigned would also take a '+'-led text, so such identifiers are compared as text
    // instead.
    const bool numeric_a = na && a.front() != '+';
    const bool numeric_b = nb && b.front() != '+';
    // Numeric identifiers compare by value and rank below text ones: "alpha.2" < "alpha.10", and
    // "9" < "alpha".
    if (numeric_a && numeric_b) return *na <=> *nb;
    if (numeric_a) return std::strong_ordering::less;
    if (numeric_b) return std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::optional<std::strong_ordering> compare_semver(std::string_view a, std::string_view b) {
    const auto x = split_semver(a);
    const auto y = split_semver(b);
    if (!x || !y) return std::nullopt;
    if (auto c = x->core <=> y->core; c != 0) return c;
    // A release ranks above its own pre-releases.
    if (x->pre.empty() && y->pre.empty()) return std::strong_ordering::equal;
    if (x->pre.empty()) return std::strong_ordering::greater;
    if (y->pre.empty()) return std::strong_ordering::less;
    // When all shared identifiers are equal, the shorter list is smaller: "1.0.0-alpha" <
    // "1.0.0-alpha.1".
    for (size_t i = 0; i < x->pre.size() && i < y->pre.size(); ++i)
        if (auto c = compare_identifier(x->pre[i], y->pre[i]); c != 0) return c;
    return x->pre.size() <=> y->pre.size();
}

}  // namespace harbelle
