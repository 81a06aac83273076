#include "commands/sso_commands.hpp"

#include "sso/desktop_scheme.hpp"

#include <future>
#include <memory>

namespace harbelle {

namespace {

// Window calls belong to the main thread; the sign-in waits for them so the
// window is forward before the page hears the answer.
void bring_main_window_forward(AppHandle& app) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    app.run_on_main([&app, done] {
        if (Window* window = app.main_window()) {
            window->show();
            window->unminimize();
            window->set_focus();
        }
        done->set_value();
    });
    finished.wait_for(std::chrono::seconds(5));
}

}  // namespace

SignInArrival sign_in_arrival(AppState& state) { return {state.sso_cancel_flag->version()}; }

Result<nlohmann::ordered_json> sso_login(AppState& state, AppHandle& app, const SignInArgs& args,
                                         const SignInLimits& limits, std::optional<SignInArrival> arrival) {
    if (!is_valid_desktop_scheme(args.desktop_scheme)) return fail(AppError::other("DESKTOP_SCHEME_INVALID"));
    WatchedFlag& cancel_flag = *state.sso_cancel_flag;

    // A cancel sent after this call arrived counts for it. One meant for a
    // sign-in that was still running while this one waited does not: that
    // sign-in clears the flag before it lets the next one start.
    const uint64_t received = arrival ? arrival->cancel_version : cancel_flag.version();
    std::lock_guard lock(state.sso_lock);
    const bool cancelled_early = cancel_flag.get() && cancel_flag.version() != received;

    cancel_flag.set(false);
    // Shared with the watch: a cancel on the main loop may still be running it
    // after unsubscribe() returned here.
    const Flag abandon = make_flag(false);
    const int watch = cancel_flag.subscribe([abandon] { abandon->set(true); });
    if (cancel_flag.get() || cancelled_early) abandon->set(true);  // sent before the watch began

    Result<nlohmann::ordered_json> result = fail(AppError::other("SSO_CANCELLED"));
    if (!abandon->get()) result = run_desktop_sign_in(app, args, *abandon, limits);
    cancel_flag.unsubscribe(watch);
    if (abandon->get()) result = fail(AppError::other("SSO_CANCELLED"));

    bring_main_window_forward(app);
    cancel_flag.set(false);
    return result;
}

void sso_cancel(AppState& state) { state.sso_cancel_flag->set(true); }

void register_sso_commands(CommandRegistry& registry) {
    // The arrival is taken as the bridge hands the call over: the task may
    // start only after a cancel the page sent right behind it.
    registry.add_staged("sso_login", [](const CommandContext& dispatched) -> CommandHandler {
        const SignInArrival arrival = sign_in_arrival(dispatched.state());
        return [arrival](const CommandContext& ctx) -> Result<Answer> {
            SignInArgs args;
            args.issuer = TRY(ctx.text("issuer"));
            args.discovery_url = TRY(ctx.text("discoveryUrl"));
            args.client_id = TRY(ctx.text("clientId"));
            args.api_base = TRY(ctx.text("apiBase"));
            args.desktop_scheme = TRY(ctx.text("desktopScheme"));
            args.reauthorize = TRY(ctx.boolean("reauthorize"));
            return Answer::ordered(TRY(sso_login(ctx.state(), ctx.app(), args, {}, arrival)));
        };
    });
    registry.add("sso_cancel", CommandKind::Sync, [](const CommandContext& ctx) -> Result<Answer> {
        sso_cancel(ctx.state());
        return Answer::null();
    });
}

}  // namespace harbelle
