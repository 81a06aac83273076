#pragma once
// Streams one remote object into "<dest>.part", resuming from what is on disk,
// and moves it onto the destination when complete. Beside the part file,
// "<dest>.part.meta" keeps the object's validator (ETag or Last-Modified and the
// total size) so a resume never splices two different objects.
#include "error/app_error.hpp"
#include "http/http_client.hpp"
#include "shell/app_handle.hpp"
#include "shell/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace harbelle {

using ProgressCallback = std::function<void(uint64_t downloaded, std::optional<uint64_t> total)>;

// True when `url` begins with "https://" or "http://" exactly.
bool is_http_address(const std::string& url);

std::string part_path_of(const std::string& dest);

struct DownloadOptions {
    bool discard_part_on_failure = false;  // else a failure keeps it for a resume
};

// Cancelled when `cancel` reads true ("DOWNLOAD_CANCELLED", part file removed).
// Other failures keep the part file for the next call to resume. A second
// download to a destination that one is running for is refused and touches
// none of its files.
Status download_to_file(HttpClient& client, const std::string& url, const std::string& dest, const Flag& cancel,
                        const ProgressCallback& progress, DownloadOptions options = {});

// Emits "download-progress" at most every 200 ms, and whenever the count
// reaches the declared total.
class DownloadProgressEmitter {
public:
    DownloadProgressEmitter(AppHandle& app, std::string task_id);
    void operator()(uint64_t downloaded, std::optional<uint64_t> total);

private:
    AppHandle& app_;
    std::string task_id_;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace harbelle
