#pragma once
// Commands of downloads, remote reads and preview sources.
#include "commands/registry.hpp"

namespace harbelle {

void register_download_commands(CommandRegistry& registry);

}  // namespace harbelle
