#pragma once
// Entry into the desktop shell: builds the window and web view from the
// application context, serves the embedded pages and the command bridge, and
// runs the GTK main loop until the program quits.
#include "commands/registry.hpp"
#include "main/app_context.hpp"
#include "shell/app_handle.hpp"

#include <expected>
#include <functional>
#include <string>

namespace harbelle {

struct ShellConfig {
    ApplicationContext context;
    bool automation = false;  // developer builds: let WebKitWebDriver drive the window
    // Runs once on the main thread when the loop is ready; an error is fatal.
    std::function<std::expected<void, std::string>(AppHandle&)> setup;
    // Dispatches one program command; false when the name is unknown.
    std::function<bool(CommandCall, Responder)> dispatch;
    // Runs on the main thread when the program is started again while running.
    std::function<void(AppHandle&)> second_instance;
};

// Returns the process exit code. Building or running the shell failing is fatal.
int run_shell(int argc, char** argv, ShellConfig config);

}  // namespace harbelle
