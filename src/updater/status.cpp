/*
 * Keeps the updater's status record in AppState and mirrors each change to the pages as an
 * "updater-state" event. Every writer takes update_status_mutex and goes through store_and_emit,
 * so the stored record and the event order stay in step. The _unless setters and
 * cancel_checking_status read or set the run's abort flag under that same lock. This keeps a
 * cancelled check from writing over the idle record the cancel stored.
 */
#include "updater/status.hpp"

#include "error/log.hpp"

namespace harbelle {

namespace {

// Emitting while the record is locked keeps the events in the order of the
// changes, so the pages always end on the stored record. Emit only queues.
void store_and_emit(AppState& state, AppHandle& app, const UpdateStatus& status) {
    state.update_status = status;
    try {
        app.emit_ordered("updater-state", update_status_json(status));
    } catch (const std::exception& e) {
        // A failed emit is logged and swallowed, so the stored record still changes.
        log::warn(kUpdaterLogTarget, "更新状态事件发送失败", {{"error", e.what()}});
    }
}

}  // namespace

const char* phase_text(UpdatePhase phase) {
    switch (phase) {
        case UpdatePhase::Idle: return "idle";
        case UpdatePhase::Checking: return "checking";
        case UpdatePhase::NoUpdate: return "noUpdate";
        case UpdatePhase::Downloading: return "downloading";
        case UpdatePhase::ReadyToInstall: return "readyToInstall";
        case UpdatePhase::Installing: return "installing";
        case UpdatePhase::Failed: return "failed";
        case UpdatePhase::Fallback: return "fallback";
    }
    // Reached only for a value outside the named phases.
    return "idle";
}

nlohmann::ordered_json update_status_json(const UpdateStatus& s) {
    auto text_or_null = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    // ordered_json keeps insertion order, so the keys come out as written, and absent optionals
    // become JSON null.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["phase"] = phase_text(s.phase);
    j["version"] = text_or_null(s.version);
    j["mandatory"] = s.mandatory;
    j["progress"] = s.progress ? nlohmann::ordered_json(*s.progress) : nlohmann::ordered_json(nullptr);
    j["error"] = text_or_null(s.error);
    j["fallbackUrl"] = text_or_null(s.fallback_url);
    return j;
}

std::string update_status_text(const UpdateStatus& status) { return update_status_json(status).dump(); }

// Example: base "B" and edition "pro" give "B/app/download?edition=pro&platform=linux-x86_64".
std::string download_page_url(std::string_view api_base, std::string_view edition) {
    std::string url(api_base);
    url += "/app/download?edition=";
    url += edition;
    url += "&platform=";
    url += kUpdatePlatform;
    return url;
}

void set_update_status(AppState& state, AppHandle& app, const UpdateStatus& status) {
    std::lock_guard lock(state.update_status_mutex);
    store_and_emit(state, app, status);
}

bool set_update_status_unless(AppState& state, AppHandle& app, const UpdateStatus& status, const WatchedFlag* abort) {
    std::lock_guard lock(state.update_status_mutex);
    if (abort && abort->get()) return false;
    store_and_emit(state, app, status);
    return true;
}

bool set_update_progress_unless(AppState& state, AppHandle& app, int percent, const WatchedFlag* abort) {
    std::lock_guard lock(state.update_status_mutex);
    if (abort && abort->get()) return false;
    // Copies the current record under the lock, so its other fields are kept exactly.
    UpdateStatus next = state.update_status;
    next.progress = percent;
    store_and_emit(state, app, next);
    return true;
}

UpdateStatus update_status_snapshot(AppState& state) {
    std::lock_guard lock(state.update_status_mutex);
    return state.update_status;
}

void set_update_failed(AppState& state, AppHandle& app, std::optional<std::string> version, bool mandatory,
                       std::optional<std::string> fallback_url, std::string message) {
    // Progress is left unset, so a failure clears any download percentage.
    UpdateStatus s;
    s.phase = UpdatePhase::Failed;
    s.version = std::move(version);
    s.mandatory = mandatory;
    s.error = std::move(message);
    s.fallback_url = std::move(fallback_url);
    set_update_status(state, app, s);
}

bool cancel_checking_status(AppState& state, AppHandle& app, WatchedFlag& abort) {
    std::lock_guard lock(state.update_status_mutex);
    if (state.update_status.phase != UpdatePhase::Checking) return false;
    abort.set(true);
    // A default record: phase idle with no version, progress or error. Only fallback_url carries
    // over.
    UpdateStatus idle;
    idle.fallback_url = state.update_status.fallback_url;
    store_and_emit(state, app, idle);
    return true;
}

}  // namespace harbelle
