/*
 * Drives the automatic update check. start_update_scheduler first offers a newer cached package as
 * ready to install, then re-attaches the endpoint's update handle to it in a background task. Only
 * its first call also starts run_update_scheduler, which may send a launch report and then loops:
 * check, wait the configured interval, check again. Each run's abort flag sits in state.check_task
 * so cancel_automatic_check can stop it, and every spawned task is counted in background_tasks.
 */
#include "updater/scheduler.hpp"

#include "error/log.hpp"
#include "main/app_context.hpp"
#include "updater/cache.hpp"
#include "updater/check_run.hpp"
#include "updater/report.hpp"
#include "updater/status.hpp"
#include "updater/update_meta.hpp"
#include "updater/version.hpp"

namespace harbelle {

namespace {

template <class Fn>
void spawn_tracked(AppState& state, Fn task) {
    auto counter = state.updater_settings.background_tasks;
    // Raised before the spawn, so a waiter never sees zero while the task is queued. The lambda's
    // own shared_ptr copy keeps the counter alive.
    ++*counter;
    rt::spawn([counter, task = std::move(task)]() mutable {
        task();
        --*counter;
    });
}

}  // namespace

std::optional<std::string> restore_cached_update(AppState& state, AppHandle& app, const std::string& api_base,
                                                 const std::string& edition) {
    const auto dir = update_cache_dir(app);
    if (!dir) return std::nullopt;
    const auto meta = read_cached_meta(*dir);
    if (!meta) return std::nullopt;
    // Compared by numeric pieces: a cached "1.10.0" beats a running "1.9.3" since 10 > 9. An older
    // or equal cache is deleted, while a skipped version stays cached but is not offered.
    if (!is_newer_version_text(meta->version, kAppVersion)) {
        remove_update_cache(*dir);
        return std::nullopt;
    }
    if (state.store && read_skip_version(*state.store) == meta->version) return std::nullopt;
    auto bytes = read_cached_package(*dir);
    if (!bytes) {
        remove_update_cache(*dir);
        return std::nullopt;
    }
    {
        std::lock_guard lock(state.pending_update_mutex);
        // No UpdateHandle yet; attach_cached_update adds it later.
        state.pending_update = PendingUpdate{std::nullopt, std::move(*bytes), meta->version};
    }
    set_update_status(state, app,
                      {UpdatePhase::ReadyToInstall, meta->version, meta->mandatory, std::nullopt, std::nullopt,
                       download_page_url(api_base, edition)});
    return meta->version;
}

void attach_cached_update(AppState& state, const std::string& api_base, const std::string& edition,
                          const std::string& cached_version) {
    auto fetched = fetch_update_handle(state, api_base, edition);
    if (!fetched || !*fetched || (*fetched)->version != cached_version) return;
    std::lock_guard lock(state.pending_update_mutex);
    // Rechecked under the lock, since the pending update may have changed during the fetch.
    if (state.pending_update && state.pending_update->version == cached_version)
        state.pending_update->update = std::move(**fetched);
}

void start_update_scheduler(AppState& state, AppHandle& app, const std::string& api_base, const std::string& edition) {
    if (auto version = restore_cached_update(state, app, api_base, edition)) {
        spawn_tracked(state, [&state, api_base, edition, version = *version] {
            attach_cached_update(state, api_base, edition, version);
        });
    }
    if (!state.scheduler_started.exchange(true)) {
        spawn_tracked(state, [&state, &app, api_base, edition] { run_update_scheduler(state, app, api_base, edition); });
    }
}

void run_update_scheduler(AppState& state, AppHandle& app, const std::string& api_base, const std::string& edition) {
    const std::string running = kAppVersion;
    if (state.store) {
        auto seen = meta_get(*state.store, kLastSeenVersionKey);
        const std::optional<std::string> stored = seen ? *seen : std::nullopt;
        // Only a fresh install reports "launch". That needs no earlier stored value, a store that
        // did not already exist, and a successful write.
        if (stored != running) {
            const bool preexisting = state.store->preexisting();
            if (auto written = meta_set(*state.store, kLastSeenVersionKey, running); !written) {
                log::debug(kUpdaterLogTarget, "记录 last_seen_version 失败", {{"err", written.error().display()}});
            } else if (!stored && !preexisting) {
                send_update_report(state, api_base, {edition, running, "launch", true, std::nullopt, std::nullopt, "fresh"});
            }
        }
    }

    const Flag stop = state.updater_settings.scheduler_stop;
    while (!stop->get()) {
        // Each run gets a new abort flag, published before the run so cancel_automatic_check can
        // reach it. An aborted run is logged at debug rather than as a failure.
        Flag abort = make_flag(false);
        {
            std::lock_guard lock(state.check_task_mutex);
            state.check_task = abort;
        }
        auto result = run_update_check(state, app, api_base, edition, abort.get());
        if (abort->get())
            log::debug(kUpdaterLogTarget, "自动检查已被挂断（首页窗口超时/进入工作区）");
        else if (!result)
            log::warn(kUpdaterLogTarget, "自动检查更新失败", {{"err", result.error().display()}});
        // The wait counts from the end of each run.
        rt::sleep_for(state.updater_settings.scheduler_interval, stop.get());
    }
}

void cancel_automatic_check(AppState& state, AppHandle& app) {
    Flag taken;
    {
        std::lock_guard lock(state.check_task_mutex);
        // Taking the handle out leaves nothing for a second cancel. The status lock is taken only
        // after check_task_mutex is released.
        taken = std::exchange(state.check_task, nullptr);
    }
    if (taken) cancel_checking_status(state, app, *taken);
}

}  // namespace harbelle
