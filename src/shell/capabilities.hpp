#pragma once
// The capability set: which of the shell's own commands ("plugin:<p>|<c>") a
// page may call. Fixed at build time; checked before every platform command.
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace harbelle {

struct Grant {
    bool local_only = true;
    std::vector<std::string> windows;  // window label patterns
};

struct CapabilitySet {
    std::map<std::string, std::vector<Grant>> allowed;
    std::vector<std::string> fs_allow;
    std::vector<std::string> fs_deny;
};

CapabilitySet parse_capabilities(const nlohmann::json& doc);

struct CallerInfo {
    std::string window_label;
    bool local = false;  // the application's own page
};

bool capability_allows(const CapabilitySet& set, const std::string& command_key, const CallerInfo& caller);

// Glob of the scope entries: "*" within one path segment, "**" across segments.
bool scope_pattern_matches(const std::string& pattern, const std::string& path);
// A resolved path is readable when it matches an allow entry and no deny entry.
bool fs_scope_allows(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                     const std::string& resolved_path);

}  // namespace harbelle
