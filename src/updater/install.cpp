/*
 * Consumes the pending package that a check run left and hands it to the installer, either on the
 * page's request or when the application closes. install_pending_update takes the same update lock
 * as the check run, moves the package out of the shared slot, sets Installing, fetches the update
 * afresh when the package has none attached, verifies and then installs; failures that a later
 * attempt could still get past put the package back. install_on_close takes the package without
 * the lock or any status change. The disk cache is removed once an install has started or the
 * package is known to be unusable.
 */
#include "updater/install.hpp"

#include "error/log.hpp"
#include "main/app_context.hpp"
#include "updater/cache.hpp"
#include "updater/check_run.hpp"
#include "updater/facility.hpp"
#include "updater/report.hpp"
#include "updater/status.hpp"
#include "updater/update_meta.hpp"

namespace harbelle {

namespace {

constexpr const char* kNothingPending = "没有待安装的更新";
constexpr const char* kStale = "更新包已过期，请重新检查更新";

// Swapping the slot to empty under its mutex lets only one caller get the package.
std::optional<PendingUpdate> take_pending(AppState& state) {
    std::lock_guard lock(state.pending_update_mutex);
    return std::exchange(state.pending_update, std::nullopt);
}

void put_back(AppState& state, PendingUpdate pending) {
    std::lock_guard lock(state.pending_update_mutex);
    state.pending_update = std::move(pending);
}

void remove_cache_if_known(AppHandle& app) {
    if (auto dir = update_cache_dir(app)) remove_update_cache(*dir);
}

}  // namespace

Status install_pending_update(AppState& state, AppHandle& app, const std::string& api_base,
                              const std::string& edition) {
    std::lock_guard run_lock(state.update_lock);
    const UpdateStatus status = update_status_snapshot(state);
    // Any other phase is a silent no-op.
    if (status.phase != UpdatePhase::ReadyToInstall) return {};

    const std::string fallback = status.fallback_url.value_or(download_page_url(api_base, edition));
    const bool mandatory = status.mandatory;
    auto taken = take_pending(state);
    if (!taken) {
        // The page's gate waits on the status; leave it a final answer.
        set_update_failed(state, app, status.version, mandatory, fallback, kNothingPending);
        return fail(AppError::other(kNothingPending));
    }
    PendingUpdate pending = std::move(*taken);
    const std::string version = pending.version;
    // Installing is shown before the network is touched, so the page sees progress during the
    // refetch.
    set_update_status(state, app, {UpdatePhase::Installing, version, mandatory, std::nullopt, std::nullopt, fallback});

    if (!pending.update) {
        auto fetched = fetch_update_handle(state, api_base, edition);
        if (!fetched) {
            // A network failure keeps the package for another attempt.
            put_back(state, std::move(pending));
            set_update_failed(state, app, version, mandatory, fallback, update_error_message(fetched.error().display()));
            return fail(fetched.error());
        }
        // Offered nothing or another version: the cache is removed and the taken package is not
        // put back, so it is gone.
        if (!*fetched || (*fetched)->version != version) {
            remove_cache_if_known(app);
            set_update_failed(state, app, version, mandatory, fallback, kStale);
            return fail(AppError::other(kStale));
        }
        pending.update = std::move(**fetched);
    }

    const std::string public_key = updater_public_key(state.updater_settings);
    auto install_failed = [&](const std::string& text) -> Status {
        send_update_report(state, api_base, {edition, version, "install", false, text, kAppVersion, "upgrade"});
        set_update_failed(state, app, version, mandatory, fallback, update_error_message(text));
        return fail(AppError::other(text));
    };

    // Bytes that do not match the offered update never run and are not kept:
    // keeping them would only fail the same way on every later attempt.
    if (auto verified = updater_verify(pending.bytes, *pending.update, public_key); !verified) {
        remove_cache_if_known(app);
        return install_failed(verified.error());
    }

    // Success is reported before installing, because a successful install asks the application to
    // exit.
    send_update_report(state, api_base, {edition, version, "install", true, std::nullopt, kAppVersion, "upgrade"});
    auto installed = updater_install(app, pending.bytes, *pending.update, public_key);
    if (!installed) {
        // The bytes were verified above, so putting them back lets a later attempt retry the
        // start.
        put_back(state, std::move(pending));
        return install_failed(installed.error());
    }
    remove_cache_if_known(app);
    return {};
}

void install_on_close(AppState& state, AppHandle& app) {
    // The package is taken first, so it leaves memory on every path below, including the
    // skipped-version and no-update returns.
    auto pending = take_pending(state);
    if (!pending) return;
    if (state.store && read_skip_version(*state.store) == pending->version) return;
    if (!pending->update) return;
    auto installed =
        updater_install(app, pending->bytes, *pending->update, updater_public_key(state.updater_settings));
    if (!installed) log::warn(kUpdaterLogTarget, "关窗自动安装失败，留给下次启动重试", {{"err", installed.error()}});
}

}  // namespace harbelle
