/*
 * Carries out the network, signature and process steps of updating, each returning its failure as
 * text. build_updater turns settings into an UpdaterConfig (endpoint, key, version, HTTP client,
 * timeouts) that updater_check and updater_download use; the check yields an UpdateHandle whose
 * signature updater_verify and updater_install test bytes against. The failure texts are shaped so
 * the check run's keyword mapping recognises them. Installing verifies again, writes the bytes to
 * a fresh private folder, spawns them detached and then asks the application to exit.
 */
#include "updater/facility.hpp"

#include "http/http_client.hpp"
#include "main/app_context.hpp"
#include "updater/minisign.hpp"
#include "updater/version.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

// Handed to posix_spawn so the installer inherits this process's environment.
extern char** environ;

namespace harbelle {

namespace {

// The facility's own connections, apart from the shared client of the reports.
std::shared_ptr<HttpClient> facility_client(const UpdaterSettings& settings) {
    // A failed client build yields null, which build_updater turns into an error.
    auto make = [](std::string ca) -> std::shared_ptr<HttpClient> {
        HttpOptions options;
        options.extra_ca_pem = std::move(ca);
        auto made = HttpClient::create(options);
        return made ? *made : nullptr;
    };
    // A custom CA builds a new client on every call; otherwise one client with the developer CA is
    // built on first use and shared by every later call.
    if (!settings.extra_ca_pem.empty()) return make(settings.extra_ca_pem);
    static const std::shared_ptr<HttpClient> client = make(developer_ca_pem());
    return client;
}

// Example mappings through update_error_message: a timeout gives "...timed out..." (network
// timeout), a failure before any answer gives "error sending request" (connection failure), and a
// cancelled or body-decoding failure matches no keyword (unknown error).
std::string failure_text(const HttpFailure& f, bool answered) {
    if (f.cancelled) return "request cancelled";
    std::string detail = f.error.message;
    for (const auto& s : f.error.sources) detail += ": " + s;
    if (f.error.timeout) return "error sending request: operation timed out: " + detail;
    if (answered) return "error decoding response body: " + detail;
    return "error sending request: " + detail;
}

bool is_success(long status) { return status >= 200 && status < 300; }

std::string built_in_public_key() {
    // Read once from the application context's updater plugin "pubkey"; an unusable context or a
    // missing key gives an empty string.
    static const std::string key = [] {
        auto ctx = build_application_context();
        if (!ctx) return std::string();
        const auto& updater = ctx->plugins.value("updater", nlohmann::json::object());
        return updater.value("pubkey", std::string());
    }();
    return key;
}

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Loops over partial writes and retries after EINTR; a write of zero bytes counts as failure, so
// the loop cannot spin.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Removes the installer's private folder and what is in it.
void remove_private_installer(const std::string& path) {
    ::unlink(path.c_str());
    ::rmdir(std::filesystem::path(path).parent_path().c_str());
}

// Writes the installer to a private folder; answers its path. A failed write
// leaves nothing behind.
std::expected<std::string, std::string> write_private_installer(std::string_view bytes) {
    std::error_code ec;
    const auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected("failed to write the installer: " + ec.message());
    // mkdtemp replaces the X's in place and creates the folder with mode 0700, so the string must
    // be writable and keeps the real name.
    std::string folder = (tmp / "harbelle-update-XXXXXX").string();
    if (!::mkdtemp(folder.data())) return std::unexpected(errno_text("failed to write the installer", errno));
    const std::string path = folder + "/harbelle-installer";
    // O_EXCL and O_NOFOLLOW refuse an existing file or link at the path; O_CLOEXEC keeps the
    // descriptor out of the spawned installer.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        // Saved before rmdir, which may change errno.
        const int open_errno = errno;
        ::rmdir(folder.c_str());
        return std::unexpected(errno_text("failed to write the installer", open_errno));
    }
    // fchmod sets 0700 whatever the umask removed at open; fsync puts the bytes on disk before
    // they are run.
    const bool written = write_all(fd, bytes) && ::fchmod(fd, 0700) == 0 && ::fsync(fd) == 0;
    const int write_errno = errno;
    // A failed close also removes the file and the folder.
    if (::close(fd) != 0 || !written) {
        remove_private_installer(path);
        return std::unexpected(errno_text("failed to write the installer", write_errno));
    }
    return path;
}

std::expected<void, std::string> start_detached(const std::string& path) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    // SETSID puts the installer in a session of its own, and SETSIGDEF with a full set resets
    // every signal to its default, so no ignored signal is inherited; the empty mask unblocks all
    // of them.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Only standard input is redirected; output and error are inherited.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string arg0 = path;
    std::string passive = "--passive";
    // posix_spawn takes non-const strings, hence the local copies.
    char* argv[] = {arg0.data(), passive.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn answers its error number instead of setting errno, so rc itself is turned into
    // text. The child is not waited for.
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(errno_text("failed to start the installer", rc));
    return {};
}

}  // namespace

// Settings win over everything; the environment variable is consulted only in developer builds and
// only when set and non-empty.
std::string updater_public_key(const UpdaterSettings& settings) {
    if (settings.public_key) return *settings.public_key;
#ifdef HARBELLE_DEVELOPER_BUILD
    if (const char* key = std::getenv("HARBELLE_DEV_UPDATER_PUBKEY"); key && *key) return key;
#endif
    return built_in_public_key();
}

std::string status_with_reason(long status) {
    static const std::pair<long, const char*> phrases[] = {
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {206, "Partial Content"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
        {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
        {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
        {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
        {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
        {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    for (const auto& [code, phrase] : phrases)
        if (code == status) return std::to_string(status) + " " + phrase;
    return std::to_string(status) + " <unknown status code>";
}

std::expected<void, std::string> check_update_endpoint(std::string_view endpoint) {
    const auto sep = endpoint.find("://");
    if (sep == std::string_view::npos) return std::unexpected("relative URL without a base");
    const std::string_view scheme = endpoint.substr(0, sep);
    if (scheme != "http" && scheme != "https") return std::unexpected("unsupported update endpoint scheme");
    const std::string_view rest = endpoint.substr(sep + 3);
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#')
        return std::unexpected("empty host");
    if (endpoint.find_first_of(" \t\r\n") != std::string_view::npos) return std::unexpected("invalid URL character");
    return {};
}

std::expected<UpdaterConfig, std::string> build_updater(std::string endpoint, const UpdaterSettings& settings,
                                                        std::string current_version) {
    std::string public_key = updater_public_key(settings);
    // The key is parsed only to reject an unusable one early; the config keeps the text form.
    if (auto key = parse_minisign_public_key(public_key); !key) return std::unexpected(key.error());
    auto client = facility_client(settings);
    if (!client) return std::unexpected("the HTTP client could not be built");
    return UpdaterConfig{std::move(endpoint), std::move(public_key), std::move(current_version), std::move(client),
                         settings.check_timeout, settings.download_stall_timeout};
}

std::expected<std::optional<UpdateHandle>, std::string> updater_check(const UpdaterConfig& config,
                                                                      const WatchedFlag* cancel) {
    HttpRequest request;
    request.url = config.endpoint;
    request.headers = {{"Accept", "application/json"}};
    request.timeout = config.check_timeout;
    // No sink and no header callback, so the whole body arrives in response->body.
    auto response = config.client->send(request, {}, {}, cancel);
    if (!response) return std::unexpected(failure_text(response.error(), false));
    // 204 is tested before the 2xx range, since it means there is nothing to offer.
    if (response->status == 204) return std::nullopt;
    if (!is_success(response->status))
        return std::unexpected("Update check failed with status: " + status_with_reason(response->status));

    // Parsing without exceptions gives a discarded value on bad JSON, which the object test then
    // rejects.
    nlohmann::json manifest = nlohmann::json::parse(response->body, nullptr, false);
    if (!manifest.is_object()) return std::unexpected("invalid update manifest: not a JSON object");
    for (const char* key : {"version", "url", "signature"})
        if (!manifest.contains(key) || !manifest[key].is_string())
            return std::unexpected(std::string("invalid update manifest: missing text \"") + key + "\"");
    // The whole manifest is kept in the handle, which is where the check run reads "mandatory"
    // from.
    UpdateHandle update{manifest["version"], manifest["url"], manifest["signature"], manifest};
    const auto order = compare_semver(update.version, config.current_version);
    if (!order) return std::unexpected("invalid update manifest: version is not a semantic version");
    // Equal or older versions are no offer: with 1.2.0 running, a manifest of 1.2.0 gives none and
    // 1.3.0 gives the handle.
    if (*order != std::strong_ordering::greater) return std::nullopt;
    return update;
}

std::expected<void, std::string> updater_download(const UpdaterConfig& config, const UpdateHandle& update,
                                                  const ChunkCallback& on_chunk, const WatchedFlag* cancel) {
    HttpRequest request;
    request.url = update.download_url;
    request.headers = {{"Accept", "application/octet-stream"}};
    // A server that accepts and then stalls would hold the run lock for ever.
    request.stall_timeout = config.download_stall_timeout;
    long status = 0;
    std::optional<uint64_t> total;
    auto on_headers = [&](const HttpResponse& r) {
        status = r.status;
        // A missing or unparseable Content-Length leaves total empty, so the caller computes no
        // percentages.
        if (auto length = r.header("content-length")) total = parse_unsigned(*length, UINT64_MAX);
        // The callback answers whether the status is 2xx.
        return is_success(r.status);
    };
    auto sink = [&](const char* data, size_t size) {
        on_chunk(std::string_view(data, size), total);
        return true;
    };
    auto response = config.client->send(request, sink, on_headers, cancel);
    // The status seen in the headers is tested before the send result, so a non-2xx answer reports
    // its status rather than whatever failure the send produced.
    if (status != 0 && !is_success(status))
        return std::unexpected("Download request failed with status: " + status_with_reason(status));
    // Headers that arrived mark the failure as happening while the body was read.
    if (!response) return std::unexpected(failure_text(response.error(), status != 0));
    if (!is_success(response->status))
        return std::unexpected("Download request failed with status: " + status_with_reason(response->status));
    return {};
}

std::expected<void, std::string> updater_verify(std::string_view bytes, const UpdateHandle& update,
                                                std::string_view public_key) {
    return verify_minisign(bytes, update.signature, public_key);
}

std::expected<void, std::string> updater_install(AppHandle& app, std::string_view bytes, const UpdateHandle& update,
                                                 std::string_view public_key) {
    // Verified again here, so bytes reaching this call by any path are checked before anything
    // touches the disk.
    if (auto verified = updater_verify(bytes, update, public_key); !verified) return verified;
    auto path = write_private_installer(bytes);
    if (!path) return std::unexpected(path.error());
    if (auto started = start_detached(*path); !started) {
        // Never started, so never needed: no copy of the package stays behind.
        remove_private_installer(*path);
        return started;
    }
    // Exit is requested only after the installer has started.
    app.exit(0);
    return {};
}

}  // namespace harbelle
