/*
 * Wraps libcurl so that many threads can send requests through one client. Shared owns a share
 * handle through which transfers reuse DNS results and TLS sessions, the optional CA bundle, and a
 * pool of idle multi/easy handle pairs. send takes a pair, sets it up for one request and drives
 * it with curl_multi_perform and curl_multi_poll until it ends or the cancel flag is seen, then
 * hands the pair back. The libcurl callbacks work on a per-call Transfer, which collects headers
 * and body or forwards them to the caller's callbacks, and stores any exception so send can
 * rethrow it after cleanup.
 */
#include "http/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace harbelle {

// Stored names were lower-cased by on_header, so lower-casing the query makes the lookup ignore
// case. The first match wins, and a repeated header returns its first value.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [k, v] : headers)
        if (k == lower) return v;
    return std::nullopt;
}

struct HttpClient::Shared {
    CURLSH* share = nullptr;
    // One mutex per curl_lock_data kind, indexed directly by the value libcurl passes to lock and
    // unlock.
    std::mutex locks[CURL_LOCK_DATA_LAST];
    std::string ca_bundle;  // system roots + developer root, when one is given
    // Idle transfer handles. Each multi handle keeps its own connection cache,
    // so connections are reused without sharing one cache across threads
    // (which libcurl does not support).
    std::mutex pool_mutex;
    std::vector<std::pair<CURLM*, CURL*>> idle;

    // A pooled pair is reset, which clears every option of its previous request. A new pair is
    // made only when the pool is empty.
    std::pair<CURLM*, CURL*> take() {
        {
            std::lock_guard lock(pool_mutex);
            if (!idle.empty()) {
                auto handles = idle.back();
                idle.pop_back();
                curl_easy_reset(handles.second);
                return handles;
            }
        }
        return {curl_multi_init(), curl_easy_init()};
    }
    // The pool holds at most keep pairs in total across all hosts; pairs beyond that are cleaned
    // up at once.
    void give_back(std::pair<CURLM*, CURL*> handles, size_t keep) {
        {
            std::lock_guard lock(pool_mutex);
            if (idle.size() < keep) {
                idle.push_back(handles);
                return;
            }
        }
        curl_easy_cleanup(handles.second);
        curl_multi_cleanup(handles.first);
    }

    // The access mode is ignored, so shared and exclusive requests take the same mutex.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }
};

namespace {
std::once_flag g_curl_init;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lives on send's stack for one transfer. Its pointers refer to send's arguments and are valid
// only during that call.
struct Transfer {
    const HttpRequest* request;
    const BodySink* sink;
    const HeadersCallback* on_headers;
    HttpResponse response;
    bool headers_done = false;
    bool aborted = false;
    size_t body_offset = 0;
    // An exception of a callback: it must not unwind through libcurl's C frames,
    // so it is held here and thrown again once the transfer has ended.
    std::exception_ptr exception;
};

// Runs a callback's body; an exception aborts the transfer and is kept.
template <class F>
size_t guarded(Transfer* t, size_t failed, F&& body) {
    // failed must be the value libcurl treats as an error for that callback, so a throw also stops
    // the transfer.
    try {
        return body();
    } catch (...) {
        t->exception = std::current_exception();
        t->aborted = true;
        return failed;
    }
}

size_t on_header_unguarded(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // The data is not NUL-terminated and ends in CR LF, which the next line strips.
    std::string line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // A status line such as "HTTP/1.1 200 OK" starts a new response: earlier headers are dropped
    // and status becomes 200. After a redirect, only the final response's headers remain.
    if (line.rfind("HTTP/", 0) == 0) {
        t->response.headers.clear();  // a new response (redirect, 100-continue)
        t->headers_done = false;
        // The status, so the headers callback can judge the answer before its body.
        const auto space = line.find(' ');
        if (space != std::string::npos) t->response.status = std::strtol(line.c_str() + space + 1, nullptr, 10);
        return size * n;
    }
    const auto colon = line.find(':');
    // Lines without a colon, such as the blank line that ends the headers, are skipped.
    // "Content-Length:  12" is stored as ("content-length", "12").
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        const auto start = value.find_first_not_of(" \t");
        value = start == std::string::npos ? "" : value.substr(start);
        t->response.headers.emplace_back(std::move(name), std::move(value));
    }
    return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    return guarded(t, 0, [&] { return on_header_unguarded(data, size, n, user); });
}

size_t on_body_unguarded(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (t->aborted) return 0;
    // The headers callback runs once, just before the first body chunk. Returning 0 instead of len
    // makes libcurl stop with a write error.
    if (!t->headers_done) {
        t->headers_done = true;
        if (*t->on_headers && !(*t->on_headers)(t->response)) {
            t->aborted = true;
            return 0;
        }
    }
    // With a sink the body is forwarded and never stored, so response.body stays empty.
    if (*t->sink) {
        if (!(*t->sink)(data, len)) {
            t->aborted = true;
            return 0;
        }
    } else {
        t->response.body.append(data, len);
    }
    return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    return guarded(t, 0, [&] { return on_body_unguarded(data, size, n, user); });
}

size_t on_read_unguarded(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const auto& req = *t->request;
    const size_t max = size * n;
    // The caller's reader fills at most max bytes; its SIZE_MAX result is turned into libcurl's
    // abort code.
    if (req.body_reader) {
        const size_t got = req.body_reader(buf, max);
        if (got == SIZE_MAX) {
            t->aborted = true;
            return CURL_READFUNC_ABORT;
        }
        return got;
    }
    const std::string& body = *req.body;
    // body_offset advances across calls. Once it reaches the string's end, take is 0, which tells
    // libcurl the upload is complete.
    const size_t left = body.size() - t->body_offset;
    const size_t take = std::min(left, max);
    std::copy_n(body.data() + t->body_offset, take, buf);
    t->body_offset += take;
    return take;
}

size_t on_read(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    return guarded(t, CURL_READFUNC_ABORT, [&] { return on_read_unguarded(buf, size, n, user); });
}

// The text from errbuf, when present, becomes a source of the error. The timeout and connect flags
// let callers tell time-outs and unreachable hosts apart from other failures.
HttpError error_from(CURLcode code, const char* detail) {
    HttpError e;
    e.message = curl_easy_strerror(code);
    if (detail && *detail) e.sources.push_back(detail);
    e.timeout = code == CURLE_OPERATION_TIMEDOUT;
    e.connect = code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT ||
                code == CURLE_COULDNT_RESOLVE_PROXY;
    return e;
}
}  // namespace

std::string developer_ca_pem() {
#ifdef HARBELLE_DEVELOPER_BUILD
    // Only developer builds read this variable; in other builds the result is always empty.
    if (const char* path = std::getenv("HARBELLE_DEV_CA"); path && *path) return read_file(path);
#endif
    return {};
}

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {}

HttpClient::~HttpClient() {
    if (!shared_) return;
    // Only idle pairs are cleaned up here; a pair in use is returned by its send call.
    for (auto [multi, easy] : shared_->idle) {
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
    }
    if (shared_->share) curl_share_cleanup(shared_->share);
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpOptions options) {
    // curl_global_init runs once per process, before the first client is built.
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
    auto& sh = *client->shared_;
    sh.share = curl_share_init();
    if (!sh.share) return fail(AppError::other("HTTP 客户端初始化失败"));
    curl_share_setopt(sh.share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(sh.share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(sh.share, CURLSHOPT_USERDATA, &sh);
    // Sharing only DNS and TLS sessions: connection caches stay per multi handle.
    curl_share_setopt(sh.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (!client->options_.extra_ca_pem.empty()) {
        // The extra root is appended to the system bundle rather than replacing it. With no extra
        // root, ca_bundle stays empty and libcurl's default trust is used.
        sh.ca_bundle = read_file("/etc/ssl/certs/ca-certificates.crt") + "\n" + client->options_.extra_ca_pem;
    }
    return client;
}

std::expected<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request, const BodySink& sink,
                                                          const HeadersCallback& on_headers,
                                                          const WatchedFlag* cancel) {
    Transfer t{&request, &sink, &on_headers, {}, false, false, 0};
    const auto handles = shared_->take();
    auto [multi, easy] = handles;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Limits the first request and every redirect to http and https.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    // Stops libcurl from using signals for time-outs, which is needed when transfers run on
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connect_timeout.value_or(options_.connect_timeout).count()));
    // The whole-request limit applies only when positive; a pooled handle has had any earlier
    // limit cleared by the reset.
    if (request.timeout.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.stall_timeout) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // The transfer fails when fewer than 1 byte per second moves for that many seconds. A
        // value of 0 is raised to 1, since libcurl treats 0 as off.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<int64_t>(1, request.stall_timeout->count())));
    } else {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 0L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 0L);
    }
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, request.max_redirects);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    // A null value turns off automatic decompression, so body bytes reach the sink exactly as
    // sent.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, nullptr);
    if (!shared_->ca_bundle.empty()) {
        // NOCOPY makes libcurl read ca_bundle in place; it lives in Shared as long as the client
        // does.
        curl_blob blob{shared_->ca_bundle.data(), shared_->ca_bundle.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }

    const bool has_body = request.body.has_value() || static_cast<bool>(request.body_reader);
    // GET and HEAD ignore any body. PUT with a body uses upload mode. Any other method with a body
    // is sent as a POST-style body with its own verb, so "PATCH" goes out as PATCH. A body-less
    // method such as "DELETE" only replaces the verb.
    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (has_body && request.method == "PUT") {
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    } else if (has_body) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (has_body) {
        // The size is the string's length, or body_size for a reader, or 0 when none was given.
        const uint64_t size = request.body ? request.body->size() : request.body_size.value_or(0);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, &t);
        if (request.method == "PUT") curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        else curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    }
    // Nothing of our own on the wire beyond what the caller asks for.
    headers = curl_slist_append(headers, "Expect:");
    // An empty "Name:" entry removes a header libcurl would add by itself, unless the caller
    // supplied that name. Names are compared ignoring case.
    bool has_accept = false, has_type = false;
    for (const auto& [k, v] : request.headers) {
        std::string lower = k;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        has_accept |= lower == "accept";
        has_type |= lower == "content-type";
        headers = curl_slist_append(headers, (k + ": " + v).c_str());
    }
    if (!has_accept) headers = curl_slist_append(headers, "Accept:");
    if (has_body && !has_type) headers = curl_slist_append(headers, "Content-Type:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

    curl_multi_add_handle(multi, easy);
    // A setter may still be running this callback after unsubscribe returns, so
    // the handle is reached through a guard that is emptied before cleanup.
    struct WakeTarget {
        std::mutex mutex;
        CURLM* multi;
    };
    // The wake callback holds this shared_ptr, so the object outlives send. multi is cleared under
    // the mutex before the handle is removed or pooled, so a late callback finds null.
    auto wake_target = std::make_shared<WakeTarget>();
    wake_target->multi = multi;
    int wake_id = 0;
    if (cancel)
        wake_id = const_cast<WatchedFlag*>(cancel)->subscribe([wake_target] {
            std::lock_guard lock(wake_target->mutex);
            if (wake_target->multi) curl_multi_wakeup(wake_target->multi);
        });

    bool cancelled = false;
    CURLcode result = CURLE_OK;
    // The flag is checked before each perform. A wakeup from the callback cuts the poll short, and
    // the next pass sees the flag set.
    for (;;) {
        if (cancel && cancel->get()) {
            cancelled = true;
            break;
        }
        int running = 0;
        const CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        // When nothing runs anymore, the transfer's own result comes from its DONE message.
        if (running == 0) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE) result = msg->data.result;
            break;
        }
        // Waits up to 1000 ms for socket activity or a curl_multi_wakeup.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    if (cancel) const_cast<WatchedFlag*>(cancel)->unsubscribe(wake_id);
    {
        std::lock_guard lock(wake_target->mutex);
        wake_target->multi = nullptr;
    }

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    // The code libcurl reports for the last response replaces the one parsed in on_header.
    t.response.status = status;
    if (effective) t.response.effective_url = effective;
    // Headers of a body-less answer still reach the callback.
    if (!cancelled && result == CURLE_OK && !t.headers_done && on_headers) {
        t.headers_done = true;
        guarded(&t, 0, [&] {
            if (!on_headers(t.response)) t.aborted = true;
            return size_t{0};
        });
    }

    curl_multi_remove_handle(multi, easy);
    // The list is detached before it is freed, so the pooled handle never points at freed memory.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    // Handles go back to the pool before any rethrow, so a throwing callback does not lose them.
    shared_->give_back(handles, static_cast<size_t>(options_.max_idle_per_host));
    if (t.exception) std::rethrow_exception(t.exception);

    // Cancellation is reported first, then an abort by a callback, then a libcurl error. When a
    // sink returns false, libcurl reports a write error, but the result is "request aborted".
    if (cancelled) return std::unexpected(HttpFailure{{"request cancelled", {}, false, false}, true, false});
    if (t.aborted) return std::unexpected(HttpFailure{{"request aborted", {}, false, false}, false, true});
    if (result != CURLE_OK) return std::unexpected(HttpFailure{error_from(result, errbuf), false, false});
    return std::move(t.response);
}

}  // namespace harbelle
