#pragma once
// Commands of uploads, downloads, local files and remote reads.
#include "commands/registry.hpp"

namespace harbelle {

void register_transfer_commands(CommandRegistry& registry);

}  // namespace harbelle
