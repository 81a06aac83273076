#pragma once
// The updater's records kept in AppState.
#include "shell/runtime.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace harbelle {

enum class UpdatePhase { Idle, Checking, NoUpdate, Downloading, ReadyToInstall, Installing, Failed, Fallback };

// Where the updater stands; the pages mirror it through "updater-state".
struct UpdateStatus {
    UpdatePhase phase = UpdatePhase::Idle;
    std::optional<std::string> version;
    bool mandatory = false;
    std::optional<int> progress;  // 0..100 while downloading
    std::optional<std::string> error;
    std::optional<std::string> fallback_url;

    bool operator==(const UpdateStatus&) const = default;
};

// An update the updater facility offered: what it needs to download, verify
// and install that version.
struct UpdateHandle {
    std::string version;
    std::string download_url;
    std::string signature;  // base64 of the minisign signature file
    nlohmann::json raw_manifest;
};

// A verified package waiting to be installed. `update` is absent for a
// package restored from the cache until the endpoint offers it again.
struct PendingUpdate {
    std::optional<UpdateHandle> update;
    std::string bytes;
    std::string version;
};

// Tunables of the updater. The defaults are the program's; tests shorten the
// waits and trust a key pair of their own.
struct UpdaterSettings {
    // Base64 of a minisign public key file; none = the built-in key.
    std::optional<std::string> public_key;
    // A further trusted root for the update requests (tests over HTTPS).
    std::string extra_ca_pem;
    std::array<std::chrono::milliseconds, 2> retry_pauses{std::chrono::seconds(2), std::chrono::seconds(8)};
    std::chrono::milliseconds scheduler_interval = std::chrono::seconds(300);
    // Endpoints that never answer must not hold the run lock forever.
    std::chrono::milliseconds check_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds report_timeout = std::chrono::seconds(10);
    // A package download that makes no progress this long fails the run.
    std::chrono::seconds download_stall_timeout = std::chrono::seconds(30);
    // Set to end the scheduler loop (the program never does; tests do).
    Flag scheduler_stop = make_flag(false);
    // Updater tasks still running (scheduler, cache re-attach), so a test can
    // wait for them before it lets its state go.
    std::shared_ptr<std::atomic<int>> background_tasks = std::make_shared<std::atomic<int>>(0);
};

}  // namespace harbelle
