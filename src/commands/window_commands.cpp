/*
 * Registers the window commands, all Sync so each runs in place on the main thread: reading and
 * storing the close preference, hiding the main window to the tray, and quitting.
 */
#include "commands/window_commands.hpp"

#include "window_behavior/close_action.hpp"
#include "window_behavior/main_window.hpp"
#include "window_behavior/quit.hpp"

namespace harbelle {

void register_window_commands(CommandRegistry& registry) {
    registry.add("close_preference", CommandKind::Sync, [](const CommandContext& ctx) -> Result<Answer> {
        const auto choice = TRY(read_close_preference(*ctx.state().store));
        // With no stored choice the page gets null; otherwise it gets the stored value as JSON.
        return choice ? Answer::json(*choice) : Answer::null();
    });
    registry.add("set_close_preference", CommandKind::Sync, [](const CommandContext& ctx) -> Result<Answer> {
        const auto action = TRY(ctx.text("action"));
        TRY_VOID(store_close_preference(*ctx.state().store, action));
        return Answer::null();
    });
    registry.add("hide_to_tray", CommandKind::Sync, [](const CommandContext& ctx) -> Result<Answer> {
        TRY_VOID(hide_main_window(ctx.app()));
        return Answer::null();
    });
    registry.add("exit_application", CommandKind::Sync, [](const CommandContext& ctx) -> Result<Answer> {
        quit_application(&ctx.state(), ctx.app());
        return Answer::null();
    });
}

}  // namespace harbelle
