#pragma once
#include "commands/registry.hpp"

namespace harbelle {

// close_preference, set_close_preference, hide_to_tray and exit_application.
void register_window_commands(CommandRegistry& registry);

}  // namespace harbelle
