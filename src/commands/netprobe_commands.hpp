#pragma once
#include "commands/registry.hpp"

namespace harbelle {

// netprobe_rtt, netprobe_download and netprobe_upload: asynchronous, no shared
// application state; every outcome but a bad argument is an answer record.
void register_netprobe_commands(CommandRegistry& registry);

}  // namespace harbelle
