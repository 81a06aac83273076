#pragma once
// The shell's own commands ("plugin:<plugin>|<command>") that the pages use.
// The capability check runs before these.
#include "commands/registry.hpp"
#include "main/app_context.hpp"
#include "shell/app_handle.hpp"

#include <expected>
#include <functional>
#include <string>

namespace harbelle {

struct PlatformContext {
    Window* window;  // the calling window ("main"), or null
    const ApplicationContext* context;
    AppHandle* app;
    std::function<void()> request_close;  // the window's own close request
};

std::expected<Answer, std::string> run_platform_command(const PlatformContext& pc, const std::string& key,
                                                        const nlohmann::json& args);

// The opener's address rule: only mailto:, tel: and http(s) addresses.
bool opener_accepts(const std::string& address);
// Opens an address with the system's default handler after the opener's check.
std::expected<void, std::string> open_external_address(const std::string& address);

}  // namespace harbelle
