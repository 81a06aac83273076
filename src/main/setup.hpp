#pragma once
#include "main/app_context.hpp"
#include "main/app_state.hpp"
#include "shell/app_handle.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace harbelle {

// Builds AppState: data folder, database, device identifier, HTTP client and
// the sign-in cancel signal. The error text carries the underlying failure.
std::expected<std::unique_ptr<AppState>, std::string> build_app_state(const std::filesystem::path& data_dir);

// Runs the setup step against the shell and keeps the state for the commands;
// then prepares the main window (minimum size, display watcher), the tray and
// the deep-link listener. `windows` are the context's window definitions.
std::expected<void, std::string> setup_app(AppHandle& app, std::unique_ptr<AppState>& state,
                                           const std::vector<WindowDefinition>& windows);

// A new random version-4 UUID, 36 lower-case characters.
std::string new_uuid_v4();

}  // namespace harbelle
