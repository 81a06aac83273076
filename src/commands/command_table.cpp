#include "commands/registry.hpp"
#include "commands/sso_commands.hpp"
#include "commands/netprobe_commands.hpp"
#include "commands/updater_commands.hpp"
#include "commands/transfer_commands.hpp"
#include "commands/window_commands.hpp"

namespace harbelle {

// Each module adds its own commands here as it arrives.
CommandRegistry build_command_registry() {
    CommandRegistry registry;
    register_core_commands(registry);
    register_sso_commands(registry);
    register_updater_commands(registry);
    register_transfer_commands(registry);
    register_netprobe_commands(registry);
    register_window_commands(registry);
    return registry;
}

}  // namespace harbelle
