/*
 * Drives one update check from the endpoint through to an installable package, publishing each
 * phase as the update status and filling the pending slot that the install paths consume.
 * run_update_check holds state.update_lock for its whole length and keeps a fixed order: set
 * Checking, validate the address, build the updater, check, then consult the skipped version, the
 * stored failure count and the disk cache before downloading. The Run helper binds the shared
 * state, the abort flag and the fallback page, so every status it sets carries that page and every
 * step goes quiet once the flag is set. Failures are counted per version in the store, and that
 * count chooses between retrying, Failed and Fallback.
 */
#include "updater/check_run.hpp"

#include "error/log.hpp"
#include "main/app_context.hpp"
#include "updater/cache.hpp"
#include "updater/facility.hpp"
#include "updater/report.hpp"
#include "updater/status.hpp"
#include "updater/update_meta.hpp"

#include <algorithm>

namespace harbelle {

namespace {

// Lowers ASCII letters only and leaves every other byte as it is, so the keyword matching below
// does not depend on the locale.
std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return out;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// A null flag means the run cannot be cancelled.
bool is_aborted(const WatchedFlag* abort) { return abort && abort->get(); }

// Only a literal JSON true counts; a missing key, a string "true" or a non-object manifest all
// give false.
bool manifest_mandatory(const nlohmann::json& manifest) {
    if (!manifest.is_object()) return false;
    const auto it = manifest.find("mandatory");
    return it != manifest.end() && it->is_boolean() && it->get<bool>();
}

// What every step of one run needs.
struct Run {
    AppState& state;
    AppHandle& app;
    const std::string& api_base;
    const std::string& edition;
    const WatchedFlag* abort;
    // The version reported as running; the check URL and the updater are built from it too.
    std::string running = kAppVersion;
    // Filled before the first status is set, so every status of the run carries the download page.
    std::string fallback;

    // The run stops quietly whenever this answers false.
    bool set(UpdatePhase phase, std::optional<std::string> version = std::nullopt, bool mandatory = false,
             std::optional<int> progress = std::nullopt, std::optional<std::string> error = std::nullopt) {
        return set_update_status_unless(state, app, {phase, std::move(version), mandatory, progress, std::move(error), fallback},
                                        abort);
    }

    void report(const std::string& stage, bool ok, std::optional<std::string> error, const std::string& target) {
        // Once aborted, no report leaves the process.
        if (is_aborted(abort)) return;
        send_update_report(state, api_base, {edition, target, stage, ok, std::move(error), running, "upgrade"});
    }

    // The version is copied before the handle is moved into the slot, which is replaced whole
    // under its mutex.
    void fill_pending(UpdateHandle update, std::string bytes) {
        if (is_aborted(abort)) return;
        std::string version = update.version;
        std::lock_guard lock(state.pending_update_mutex);
        state.pending_update = PendingUpdate{std::move(update), std::move(bytes), std::move(version)};
    }
};

}  // namespace

std::string update_check_url(std::string_view api_base, std::string_view edition, std::string_view running_version,
                             std::string_view device_id) {
    std::string url(api_base);
    url += "/app/update?edition=";
    url += edition;
    url += "&platform=";
    url += kUpdatePlatform;
    url += "&current=";
    url += running_version;
    url += "&deviceId=";
    url += device_id;
    return url;
}

// The order of the tests decides overlaps: "error sending request: operation timed out: x" matches
// the timeout test before the connection test, and any text naming "signature" wins over
// everything else. "Update check failed with status: 503 Service Unavailable" falls to the
// "status" test.
std::string update_error_message(std::string_view error_text) {
    const std::string text = lowered(error_text);
    if (contains(text, "signature")) return "更新包校验失败";
    if (contains(text, "timed out") || contains(text, "timeout")) return "网络超时";
    if (contains(text, "error sending request") || contains(text, "dns") || contains(text, "connect"))
        return "网络连接失败";
    if (contains(text, "status")) return "更新服务暂时不可用";
    return "未知错误";
}

Result<std::optional<UpdateHandle>> fetch_update_handle(AppState& state, const std::string& api_base,
                                                        const std::string& edition) {
    const std::string url = update_check_url(api_base, edition, kAppVersion, state.device_id);
    // The address is validated before the updater is built, so a bad address fails with the
    // endpoint's own text.
    if (auto ok = check_update_endpoint(url); !ok) return fail(AppError::other(ok.error()));
    auto updater = build_updater(url, state.updater_settings, kAppVersion);
    if (!updater) return fail(AppError::other(updater.error()));
    auto checked = updater_check(*updater);
    if (!checked) return fail(AppError::other(checked.error()));
    return *checked;
}

Status run_update_check(AppState& state, AppHandle& app, const std::string& api_base, const std::string& edition,
                        const WatchedFlag* abort) {
    // install_pending_update takes the same lock, so an install waits for the whole run, including
    // download retries and their pauses.
    std::lock_guard run_lock(state.update_lock);
    Run run{state, app, api_base, edition, abort};
    Storage* store = state.store.get();
    const std::string check_url = update_check_url(api_base, edition, run.running, state.device_id);
    run.fallback = download_page_url(api_base, edition);
    const auto cache_dir = update_cache_dir(app);
    if (!run.set(UpdatePhase::Checking)) return {};

    // This is the only path that returns an error.
    if (auto ok = check_update_endpoint(check_url); !ok) {
        // Not left at checking: the pages would wait for a result that never comes.
        run.set(UpdatePhase::Failed, std::nullopt, false, std::nullopt, update_error_message(ok.error()));
        return fail(AppError::other(ok.error()));
    }
    auto updater = build_updater(check_url, state.updater_settings, run.running);
    if (!updater) {
        // A key that cannot be parsed or a client that cannot be built fails the run but returns
        // success.
        run.set(UpdatePhase::Failed, std::nullopt, false, std::nullopt, update_error_message(updater.error()));
        return {};
    }

    auto checked = updater_check(*updater, abort);
    // Abort is tested before the result, so a check cut short by cancelling is neither reported
    // nor shown as failed.
    if (is_aborted(abort)) return {};
    if (!checked) {
        run.report("check", false, checked.error(), run.running);
        run.set(UpdatePhase::Failed, std::nullopt, false, std::nullopt, update_error_message(checked.error()));
        return {};
    }
    // An empty optional means the endpoint offered nothing newer.
    if (!*checked) {
        run.set(UpdatePhase::NoUpdate);
        return {};
    }

    UpdateHandle update = std::move(**checked);
    const std::string version = update.version;
    const bool mandatory = manifest_mandatory(update.raw_manifest);

    // A version the user chose to skip looks exactly like no update.
    if (store && read_skip_version(*store) == version) {
        run.set(UpdatePhase::NoUpdate);
        return {};
    }
    // A version that already failed three times goes straight to the download page without another
    // attempt.
    if (store && read_failure_count(*store, version) >= 3) {
        run.set(UpdatePhase::Fallback, version, mandatory);
        return {};
    }

    if (cache_dir) {
        const auto meta = read_cached_meta(*cache_dir);
        if (meta && meta->version == version) {
            auto cached = read_cached_package(*cache_dir);
            // The cached bytes are verified against the signature just offered; a mismatch or a
            // missing file falls through to a fresh download.
            if (cached && updater_verify(*cached, update, updater->public_key)) {
                if (is_aborted(abort)) return {};
                if (store) reset_failure_count(*store, version);
                run.fill_pending(std::move(update), std::move(*cached));
                run.set(UpdatePhase::ReadyToInstall, version, mandatory);
                return {};
            }
        }
    }

    // Progress starts at 0 so the page shows the bar before the first chunk arrives.
    if (!run.set(UpdatePhase::Downloading, version, mandatory, 0)) return {};
    int attempts = 0;
    for (;;) {
        // Each attempt starts from an empty buffer; a partial body is never resumed.
        std::string buffer;
        uint64_t received = 0;
        std::optional<int> last_percent;
        auto on_chunk = [&](std::string_view chunk, std::optional<uint64_t> total) {
            received += chunk.size();
            buffer.append(chunk);
            if (!total || *total == 0) return;
            // Example: 512 of 2048 bytes gives 25; min caps the value at 100 if more bytes arrive
            // than stated. With no stated length, no progress is sent.
            const int percent = static_cast<int>(std::min(received, *total) * 100 / *total);
            // last_percent starts empty, so the first computed value is always sent; after that
            // only changes are.
            if (percent == last_percent) return;
            last_percent = percent;
            set_update_progress_unless(state, app, percent, abort);
        };
        auto outcome = updater_download(*updater, update, on_chunk, abort);
        // Only a completed download is verified, and the verify result replaces the download
        // result.
        if (outcome) outcome = updater_verify(buffer, update, updater->public_key);
        if (is_aborted(abort)) return {};

        if (outcome) {
            if (store) reset_failure_count(*store, version);
            run.report("download", true, std::nullopt, version);
            if (cache_dir) {
                // A failed cache write only loses the copy on disk; the package still goes into
                // the pending slot.
                if (auto written = write_update_cache(*cache_dir, buffer, {version, mandatory}); !written)
                    log::warn(kUpdaterLogTarget, "更新包落盘失败，仅保留内存待装", {{"error", written.error().display()}});
            }
            run.fill_pending(std::move(update), std::move(buffer));
            run.set(UpdatePhase::ReadyToInstall, version, mandatory);
            return {};
        }

        const std::string text = outcome.error();
        // A failure whose text names "signature" is reported as "verify" and is never retried.
        const bool signature_failure = contains(lowered(text), "signature");
        run.report(signature_failure ? "verify" : "download", false, text, version);
        // The count is persisted across runs. Without a store it is always 1, so three failed
        // attempts end in Failed rather than Fallback.
        const uint32_t count = (store ? read_failure_count(*store, version) : 0) + 1;
        if (store) store_failure_count(*store, version, count);

        // With a store, a first run goes: failure 1 retries, failure 2 retries, failure 3 gives
        // count 3 and Fallback.
        if (count <= 2 && !signature_failure) {
            ++attempts;
            if (attempts <= 2) {
                log::warn(kUpdaterLogTarget, "更新包下载失败，退避重试",
                          {{"text", text}, {"attempt", std::to_string(attempts)}});
                // Pauses are taken from retry_pauses[0] and [1], so it needs at least two entries;
                // the sleep ends early when the run is aborted.
                rt::sleep_for(state.updater_settings.retry_pauses[attempts - 1], abort);
                if (is_aborted(abort)) return {};
                continue;
            }
        }
        if (count > 2 || signature_failure) {
            run.set(UpdatePhase::Fallback, version, mandatory, std::nullopt, update_error_message(text));
        } else {
            // Failed drops the mandatory mark while keeping the version.
            run.set(UpdatePhase::Failed, version, false, std::nullopt, update_error_message(text));
        }
        return {};
    }
}

}  // namespace harbelle
