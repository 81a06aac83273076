#pragma once
#include "commands/registry.hpp"

namespace harbelle {

// update_state, start_update_scheduler, check_update, cancel_check,
// skip_update and install_pending_update.
void register_updater_commands(CommandRegistry& registry);

}  // namespace harbelle
