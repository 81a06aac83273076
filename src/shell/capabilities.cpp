/*
 * Turns the capability document into a CapabilitySet and answers two questions from it: may a
 * caller run a given command key, and may a resolved path be read. Both checks share
 * scope_pattern_matches, a glob in which "*" stays within one path segment and "**" also crosses
 * "/"; window labels are matched with the same glob. A command is allowed only when some grant for
 * its key admits both the caller's locality and its window label.
 */
#include "shell/capabilities.hpp"

namespace harbelle {

CapabilitySet parse_capabilities(const nlohmann::json& doc) {
    CapabilitySet set;
    // A missing "allowedCommands", "globalScopes", "fs", "allow", "deny", "windows" or "path"
    // makes at() throw, so an incomplete document never yields a set.
    for (const auto& [key, grants] : doc.at("allowedCommands").items()) {
        auto& list = set.allowed[key];
        for (const auto& g : grants) {
            Grant grant;
            // A grant without "context" counts as local only; any value other than "local" opens
            // it to non-local callers.
            grant.local_only = g.value("context", "local") == "local";
            for (const auto& w : g.at("windows")) grant.windows.push_back(w.get<std::string>());
            list.push_back(std::move(grant));
        }
    }
    const auto& fs = doc.at("globalScopes").at("fs");
    for (const auto& e : fs.at("allow")) set.fs_allow.push_back(e.at("path").get<std::string>());
    for (const auto& e : fs.at("deny")) set.fs_deny.push_back(e.at("path").get<std::string>());
    return set;
}

bool scope_pattern_matches(const std::string& pattern, const std::string& path) {
    // Iterative glob with backtracking over the last star.
    size_t p = 0, s = 0, star_p = std::string::npos, star_s = 0;
    bool star_crosses = false;
    while (s < path.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star_crosses = p + 1 < pattern.size() && pattern[p + 1] == '*';
            p += star_crosses ? 2 : 1;
            star_p = p;
            star_s = s;
            continue;
        }
        if (p < pattern.size() && pattern[p] == path[s]) {
            ++p;
            ++s;
            continue;
        }
        if (star_p != std::string::npos && (star_crosses || path[star_s] != '/')) {
            ++star_s;
            s = star_s;
            p = star_p;
            continue;
        }
        return false;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool fs_scope_allows(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                     const std::string& resolved_path) {
    // Deny entries are checked first, so a deny wins over any allow; a path matching no allow
    // entry is refused.
    for (const auto& d : deny)
        if (scope_pattern_matches(d, resolved_path)) return false;
    for (const auto& a : allow)
        if (scope_pattern_matches(a, resolved_path)) return true;
    return false;
}

bool capability_allows(const CapabilitySet& set, const std::string& command_key, const CallerInfo& caller) {
    auto it = set.allowed.find(command_key);
    if (it == set.allowed.end()) return false;
    for (const auto& grant : it->second) {
        if (grant.local_only && !caller.local) continue;
        for (const auto& w : grant.windows)
            if (scope_pattern_matches(w, caller.window_label)) return true;
    }
    return false;
}

}  // namespace harbelle
