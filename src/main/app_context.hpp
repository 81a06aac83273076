#pragma once
// The application context: what this program is and how its one window looks,
// fixed at build time (config/ is embedded into the executable).
#include "shell/capabilities.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <vector>

namespace harbelle {

struct SemVer {
    int major = 0, minor = 0, patch = 0;
    std::string pre;
};
std::expected<SemVer, std::string> parse_semver(const std::string& text);

struct WindowDefinition {
    std::string label;
    std::string url;
    std::string title;
    int width = 0, height = 0, min_width = 0, min_height = 0;
    bool create = true, center = true, decorations = false, resizable = true, visible = true;
    bool skip_taskbar = false, drag_drop = true, maximized = false, fullscreen = false;
};

struct ApplicationContext {
    std::string product_name;
    std::string version_text;
    SemVer version;
    std::string identifier;
    std::string description;
    std::vector<WindowDefinition> windows;
    std::string csp;
    nlohmann::json plugins;
    CapabilitySet capabilities;
};

// Builds the context from the embedded configuration. The error is a text.
std::expected<ApplicationContext, std::string> build_application_context();
// The same from given documents (tests).
std::expected<ApplicationContext, std::string> build_application_context_from(const std::string& app_json,
                                                                               const std::string& capabilities_json);

inline constexpr const char* kBundleIdentifier = "com.orbelane.harbelle.cn";
inline constexpr const char* kAppVersion = "0.4.0";

}  // namespace harbelle
