/*
 * Sets up one command environment per harness and runs commands through the registry's dispatch.
 * The constructor fills the registry and opens the client and storage that every call shares;
 * start turns dispatch's callback into a future, and call waits on it.
 */
#include "command_harness.hpp"

#include <stdexcept>

namespace harbelle::testing {

// dir_ is declared before app_, so the folder already exists when the app takes its path.
CommandHarness::CommandHarness(void (*register_commands)(CommandRegistry&)) : app_(dir_.path()) {
    if (register_commands) register_commands(registry_);
    else registry_ = build_command_registry();
    auto client = HttpClient::create();
    auto store = open_storage_raw(dir_ / "harbelle.db");
    if (!client || !store) throw std::runtime_error("command harness: setup failed");
    state_.client = *client;
    state_.store = *store;
    state_.device_id = "test-device";
}

std::future<std::expected<Answer, std::string>> CommandHarness::start(CommandCall call) {
    // Shared because dispatch keeps its own copy of the callback, which may run after start has
    // returned.
    auto promise = std::make_shared<std::promise<std::expected<Answer, std::string>>>();
    auto future = promise->get_future();
    const std::string name = call.name;
    // When dispatch declines the name no callback comes, so the future is completed here with the
    // not-found text.
    if (!registry_.dispatch(&state_, &app_, std::move(call),
                            [promise](std::expected<Answer, std::string> r) { promise->set_value(std::move(r)); }))
        promise->set_value(std::unexpected(command_not_found_text(name)));
    return future;
}

std::future<std::expected<Answer, std::string>> CommandHarness::start(const std::string& name, nlohmann::json args) {
    CommandCall call;
    call.name = name;
    call.args = std::move(args);
    return start(std::move(call));
}

std::expected<Answer, std::string> CommandHarness::call(const std::string& name, nlohmann::json args) {
    return start(name, std::move(args)).get();
}

}  // namespace harbelle::testing
