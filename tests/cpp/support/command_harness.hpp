#pragma once
// Runs program commands through the real registry against a real AppState
// (HTTP client, harbelle.db in a temporary folder) and a headless app.
#include "commands/registry.hpp"
#include "headless_app.hpp"
#include "temp_dir.hpp"

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <string>

namespace harbelle::testing {

class CommandHarness {
public:
    // `register_commands` fills the registry (default: the program's whole table).
    explicit CommandHarness(void (*register_commands)(CommandRegistry&) = nullptr);

    // Calls `name` as a page would and waits for its answer or error text.
    std::expected<Answer, std::string> call(const std::string& name, nlohmann::json args = nlohmann::json::object());
    // Starts a call and answers its pending result.
    std::future<std::expected<Answer, std::string>> start(const std::string& name,
                                                          nlohmann::json args = nlohmann::json::object());
    std::future<std::expected<Answer, std::string>> start(CommandCall call);

    AppState& state() { return state_; }
    HeadlessApp& app() { return app_; }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    AppState state_;
    HeadlessApp app_;
    CommandRegistry registry_;
};

}  // namespace harbelle::testing
