#include "commands/registry.hpp"

namespace harbelle {

// Each module adds its own commands here as it arrives.
CommandRegistry build_command_registry() {
    CommandRegistry registry;
    register_core_commands(registry);
    return registry;
}

}  // namespace harbelle
