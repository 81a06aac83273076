#pragma once
// The one state record of the back end, built by setup and shared by every
// command that needs it. Its locks are independent; no path holds two at once.
#include "http/http_client.hpp"
#include "shell/runtime.hpp"
#include "storage/storage.hpp"
#include "updater/update_types.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace harbelle {

// Cancel flags of running uploads and downloads, by task key.
struct CancelRegistry {
    std::mutex mutex;  // held only for a lookup, insert or removal
    std::map<std::string, Flag> flags;
};

struct AppState {
    std::string device_id;
    std::shared_ptr<HttpClient> client;
    std::shared_ptr<Storage> store;
    Flag sso_cancel_flag = make_flag(false);
    std::mutex sso_lock;
    CancelRegistry cancel_tokens;
    std::mutex pending_update_mutex;
    std::optional<PendingUpdate> pending_update;
    std::mutex check_task_mutex;
    Flag check_task;  // abort flag of the running automatic check, if any
    std::mutex update_lock;
    std::mutex update_status_mutex;
    UpdateStatus update_status;
    std::atomic<bool> scheduler_started{false};
    UpdaterSettings updater_settings;
};

}  // namespace harbelle
