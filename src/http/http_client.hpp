#pragma once
// The shared HTTP client over libcurl: connection reuse across requests,
// streaming bodies both ways, and cancellation that interrupts a transfer at
// once (a watched flag wakes the transfer's poll). Only http and https.
#include "error/app_error.hpp"
#include "shell/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace harbelle {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HeaderList headers;
    // Request body: either `body`, or `body_reader` with a known `body_size`.
    std::optional<std::string> body;
    std::function<size_t(char* buf, size_t max)> body_reader;  // 0 = end; SIZE_MAX = abort
    std::optional<uint64_t> body_size;
    bool follow_redirects = true;
    long max_redirects = 10;
    std::chrono::milliseconds timeout{0};  // whole request; 0 = none
    std::optional<std::chrono::milliseconds> connect_timeout;  // default: the client's
    // Ends the request as a time-out when no byte moves either way for this long; 0 = never.
    std::chrono::seconds idle_timeout{0};
};

struct HttpResponse {
    long status = 0;
    HeaderList headers;  // names lower-cased, in arrival order (last response only)
    std::string body;    // filled only when no sink was given
    std::string effective_url;

    std::optional<std::string> header(std::string_view name) const;
};

// Called once the status line and headers of the final response are in.
// Returning false aborts the transfer.
using HeadersCallback = std::function<bool(const HttpResponse&)>;
// Receives body bytes; returning false aborts the transfer.
using BodySink = std::function<bool(const char* data, size_t size)>;

struct HttpOptions {
    std::chrono::milliseconds connect_timeout{15000};
    long max_idle_per_host = 16;
    std::string extra_ca_pem;  // developer builds: a further trusted root
};

struct HttpFailure {
    HttpError error;
    bool cancelled = false;  // the cancel flag ended it
    bool aborted = false;    // a callback ended it
};

class HttpClient {
public:
    static Result<std::shared_ptr<HttpClient>> create(HttpOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request, const BodySink& sink = {},
                                                  const HeadersCallback& on_headers = {},
                                                  const WatchedFlag* cancel = nullptr);

private:
    struct Shared;
    explicit HttpClient(HttpOptions options);
    HttpOptions options_;
    std::unique_ptr<Shared> shared_;
};

// Trusted roots for developer builds: the PEM text of HARBELLE_DEV_CA, or empty.
std::string developer_ca_pem();

}  // namespace harbelle
