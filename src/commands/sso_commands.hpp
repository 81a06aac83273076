#pragma once
// The desktop sign-in's commands: `sso_login` (asynchronous) and `sso_cancel`.
#include "commands/registry.hpp"
#include "sso/sign_in.hpp"

namespace harbelle {

// One sign-in at a time, cancellable through the state's cancel flag; the
// main window comes forward when it ends, whatever the result.
Result<nlohmann::ordered_json> sso_login(AppState& state, AppHandle& app, const SignInArgs& args,
                                         const SignInLimits& limits = {});
// Cancels the running sign-in (or one received and not yet started); never fails.
void sso_cancel(AppState& state);

void register_sso_commands(CommandRegistry& registry);

}  // namespace harbelle
