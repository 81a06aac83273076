#pragma once
// The desktop sign-in's commands: `sso_login` (asynchronous) and `sso_cancel`.
#include "commands/registry.hpp"
#include "sso/sign_in.hpp"

#include <cstdint>
#include <optional>

namespace harbelle {

// When a sign-in call arrived, as the cancel flag's version then: a cancel
// sent after it counts for this sign-in unless another one was running.
struct SignInArrival {
    uint64_t cancel_version = 0;
};
SignInArrival sign_in_arrival(AppState& state);

// One sign-in at a time, cancellable through the state's cancel flag; the
// main window comes forward when it ends, whatever the result. Without an
// arrival the call counts as arriving now.
Result<nlohmann::ordered_json> sso_login(AppState& state, AppHandle& app, const SignInArgs& args,
                                         const SignInLimits& limits = {},
                                         std::optional<SignInArrival> arrival = std::nullopt);
// Cancels the running sign-in (or one received and not yet started); never fails.
void sso_cancel(AppState& state);

void register_sso_commands(CommandRegistry& registry);

}  // namespace harbelle
