/*
 * Registers two commands: a synchronous one that answers the stored device id, and one that
 * validates a desktop scheme name and tries to register this executable as the handler for that
 * scheme.
 */
#include "commands/registry.hpp"
#include "error/log.hpp"
#include "main/app_context.hpp"
#include "shell/scheme_registration.hpp"
#include "sso/desktop_scheme.hpp"

namespace harbelle {

void register_core_commands(CommandRegistry& registry) {
    registry.add("device_id", CommandKind::Sync,
                 [](const CommandContext& ctx) -> Result<Answer> { return Answer::json(ctx.state().device_id); });

    registry.add("register_desktop_scheme", CommandKind::Sync, [](const CommandContext& ctx) -> Result<Answer> {
        const std::string scheme = TRY(ctx.text("scheme"));
        // An invalid name fails before any registration is tried.
        if (!is_valid_desktop_scheme(scheme)) return fail(AppError::other("DESKTOP_SCHEME_INVALID"));
        auto registered = register_scheme_handler({scheme, kBundleIdentifier, ctx.app().executable_path()});
        // A registration failure is only logged as a warning, and the command still answers null.
        if (!registered)
            log::warn("harbelle_desktop::commands", "深链 scheme 运行时登记失败（macOS 靠安装包注册，属预期）",
                      {{"error", registered.error()}, {"scheme", scheme}});
        return Answer::null();
    });
}

}  // namespace harbelle
