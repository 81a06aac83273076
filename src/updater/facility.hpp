#pragma once
// Our updater facility: asks an update endpoint for a newer version, downloads
// its package, checks the package's minisign signature and starts it as the
// installer. The check run and the install paths build on these steps.
//
// Install on Linux: the package is an executable installer (an ELF program or
// a script with a "#!" line). Its verified bytes are written to a new private
// folder in the temporary folder (mode 0700, the file 0700, created
// exclusively), started detached in a session of its own with the single
// argument "--passive" (the unattended mode with progress, matching the
// configured install mode "passive") and standard input from /dev/null; the
// application then exits with code 0. Unverified bytes are never written.
#include "http/http_client.hpp"
#include "shell/app_handle.hpp"
#include "shell/runtime.hpp"
#include "updater/update_types.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace harbelle {

struct UpdaterConfig {
    std::string endpoint;  // the check address
    std::string public_key;
    std::string current_version;
    std::shared_ptr<HttpClient> client;  // the facility's own connections
    std::chrono::milliseconds check_timeout{30000};
    std::chrono::seconds download_stall_timeout{30};
};

// The key that verifies packages: the one in `settings`, else (developer
// builds) HARBELLE_DEV_UPDATER_PUBKEY, else the built-in key of the context.
std::string updater_public_key(const UpdaterSettings& settings);

// The endpoint must be an absolute http or https address.
std::expected<void, std::string> check_update_endpoint(std::string_view endpoint);
// Fails when the public key cannot be used or no HTTP client can be made.
std::expected<UpdaterConfig, std::string> build_updater(std::string endpoint, const UpdaterSettings& settings,
                                                        std::string current_version);

// GET of the endpoint (Accept: application/json): 204 = none; a manifest with
// "version", "url" and "signature" offers its version when newer than ours.
std::expected<std::optional<UpdateHandle>, std::string> updater_check(const UpdaterConfig& config,
                                                                      const WatchedFlag* cancel = nullptr);

// Called per received chunk with the total length when the answer states one.
using ChunkCallback = std::function<void(std::string_view chunk, std::optional<uint64_t> total)>;
// GET of the package (Accept: application/octet-stream). Returns when the body
// ended; a non-2xx answer fails with "Download request failed with status: ...".
std::expected<void, std::string> updater_download(const UpdaterConfig& config, const UpdateHandle& update,
                                                  const ChunkCallback& on_chunk, const WatchedFlag* cancel = nullptr);

std::expected<void, std::string> updater_verify(std::string_view bytes, const UpdateHandle& update,
                                                 std::string_view public_key);

// Verifies the bytes against the update's signature, starts them as the
// installer and asks the application to exit with code 0. Returns only an
// error, or success once the exit was requested.
std::expected<void, std::string> updater_install(AppHandle& app, std::string_view bytes, const UpdateHandle& update,
                                                 std::string_view public_key);

// "404 Not Found"; "<unknown status code>" after the number for unknown codes.
std::string status_with_reason(long status);

}  // namespace harbelle
