/*
 * Registers the updater commands on top of the updater modules: the status snapshot, the scheduler
 * start, a manual check, cancelling the automatic check, skipping a version and installing the
 * pending update. The checks and the install are Async tasks; the other four are Sync and run in
 * place on the main thread. Each status answer goes through status_answer, so the page receives
 * the status keys in their fixed order.
 */
#include "commands/updater_commands.hpp"

#include "updater/check_run.hpp"
#include "updater/install.hpp"
#include "updater/scheduler.hpp"
#include "updater/status.hpp"
#include "updater/update_meta.hpp"

namespace harbelle {

namespace {

// The six keys keep their order on the way to the page.
Answer status_answer(const UpdateStatus& status) { return Answer::ordered(update_status_json(status)); }

}  // namespace

void register_updater_commands(CommandRegistry& registry) {
    registry.add("update_state", CommandKind::Sync, [](const CommandContext& ctx) -> Result<Answer> {
        return status_answer(update_status_snapshot(ctx.state()));
    });

    registry.add("start_update_scheduler", CommandKind::Sync, [](const CommandContext& ctx) -> Result<Answer> {
        const std::string api_base = TRY(ctx.text("apiBase"));
        const std::string edition = TRY(ctx.text("edition"));
        start_update_scheduler(ctx.state(), ctx.app(), api_base, edition);
        return Answer::null();
    });

    // A manual check first clears the stored failure count and the skipped version, so a version
    // skipped earlier can be offered again. Both writes ignore their result and are skipped when
    // there is no store, so neither can stop the check.
    registry.add("check_update", CommandKind::Async, [](const CommandContext& ctx) -> Result<Answer> {
        const std::string api_base = TRY(ctx.text("apiBase"));
        const std::string edition = TRY(ctx.text("edition"));
        AppState& state = ctx.state();
        // A manual check forgets every failure count and the skipped version.
        if (state.store) {
            (void)meta_set(*state.store, kFailuresKey, "");
            (void)meta_set(*state.store, kSkipVersionKey, "");
        }
        // A failed check reaches the page as its error; on success the answer is the status as it
        // stands after the check.
        TRY_VOID(run_update_check(state, ctx.app(), api_base, edition));
        return status_answer(update_status_snapshot(state));
    });

    registry.add("cancel_check", CommandKind::Sync, [](const CommandContext& ctx) -> Result<Answer> {
        cancel_automatic_check(ctx.state(), ctx.app());
        return Answer::null();
    });

    // An empty version answers null and changes nothing. Otherwise the version is stored as
    // skipped, the pending update is dropped, and the status goes back to a default one that keeps
    // only the fallback URL.
    registry.add("skip_update", CommandKind::Sync, [](const CommandContext& ctx) -> Result<Answer> {
        const std::string version = TRY(ctx.text("version"));
        if (version.empty()) return Answer::null();
        AppState& state = ctx.state();
        if (state.store) (void)meta_set(*state.store, kSkipVersionKey, version);
        {
            // The lock covers only the reset, so it is released before set_update_status runs.
            std::lock_guard lock(state.pending_update_mutex);
            state.pending_update.reset();
        }
        UpdateStatus idle;
        idle.fallback_url = update_status_snapshot(state).fallback_url;
        set_update_status(state, ctx.app(), idle);
        return Answer::null();
    });

    registry.add("install_pending_update", CommandKind::Async, [](const CommandContext& ctx) -> Result<Answer> {
        const std::string api_base = TRY(ctx.text("apiBase"));
        const std::string edition = TRY(ctx.text("edition"));
        TRY_VOID(install_pending_update(ctx.state(), ctx.app(), api_base, edition));
        return Answer::null();
    });
}

}  // namespace harbelle
