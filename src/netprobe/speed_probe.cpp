/*
 * Measures download and upload throughput with libcurl. ProbeHttpClient holds extra root
 * certificates, which a callback adds to every TLS context, and a share handle that lets transfers
 * reuse connections, DNS results and TLS sessions under one lock per data kind. new_transfer
 * applies the common settings. probe_download counts and discards body pieces until a byte cap or
 * read time is reached, and probe_upload sends a zero-filled PUT body and stops at the final
 * answer's head. Both return an all-zero record on failure or once the give-up limit has passed.
 */
#include "netprobe/speed_probe.hpp"

#include "http/http_client.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace harbelle::netprobe {

namespace {

// Adds the extra roots to each TLS context libcurl builds, beside its own.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* user) {
    // The user pointer is the client that new_transfer passes through CURLOPT_SSL_CTX_DATA.
    const auto* client = static_cast<const ProbeHttpClient*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (X509* cert : client->extra_roots()) X509_STORE_add_cert(store, cert);
    // Errors from adding a root are cleared from OpenSSL's queue, and CURLE_OK lets the transfer
    // go on with the roots that were added.
    ERR_clear_error();
    return CURLE_OK;
}

// The settings both probes share.
CURL* new_transfer(const ProbeHttpClient& client, const std::string& url, std::chrono::milliseconds limit,
                   char* errbuf) {
    // errbuf must outlive the transfer; both probes pass a buffer from their own stack frame.
    CURL* easy = curl_easy_init();
    if (!easy) return nullptr;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Only http and https are allowed, both for the first request and for up to 10 followed
    // redirects.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    // NOSIGNAL stops libcurl from using signals for its timeouts, which matters off the main
    // thread.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    // The limit is raised to at least 1 ms because 0 would disable libcurl's timeout, so a 0 ms
    // limit becomes 1.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limit.count())));
    // Transfers join the share handle only when create managed to build one.
    if (client.share()) curl_easy_setopt(easy, CURLOPT_SHARE, client.share());
    if (!client.extra_roots().empty()) {
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, add_extra_roots);
        // The client's address is stored in the handle, so the client must outlive the transfer.
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &client);
    }
    return easy;
}

long response_status(CURL* easy) {
    // Stays 0 until a response status has been received.
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

struct Download {
    CURL* easy;
    Clock::time_point t0;
    uint64_t max_bytes;
    std::chrono::milliseconds stop_reading;
    uint64_t count = 0;
    bool stopped = false;     // we ended the read on purpose
    bool bad_status = false;  // the final answer is not 2xx
};

// Counts each piece and drops it; returning 0 ends the transfer.
size_t count_piece(char*, size_t size, size_t n, void* user) {
    auto* d = static_cast<Download*>(user);
    // The status is checked on every piece, so any body from a non-2xx answer ends the transfer
    // and marks it as failed.
    const long status = response_status(d->easy);
    if (status < 200 || status > 299) {
        d->bad_status = true;
        return 0;
    }
    // A cap of 0 stops at the first piece without counting it, so the result is not ok.
    if (d->max_bytes == 0) {
        d->stopped = true;
        return 0;
    }
    // Whole pieces are counted, so the total can pass the cap: with a 1,000,000-byte cap and
    // 131072-byte pieces, the eighth piece stops at 1,048,576.
    d->count += size * n;
    if (d->count >= d->max_bytes || Clock::now() - d->t0 >= d->stop_reading) {
        d->stopped = true;
        return 0;
    }
    return size * n;
}

struct Upload {
    CURL* easy;
    Clock::time_point t0;
    uint64_t size;
    uint64_t offset = 0;
    std::optional<Clock::time_point> head_at;  // end of the latest final answer head
    bool body_reached = false;
};

// The body is zeros written straight into libcurl's buffer: nothing is allocated.
size_t read_zeros(char* buf, size_t size, size_t n, void* user) {
    auto* u = static_cast<Upload*>(user);
    // Fills up to the buffer or the bytes left: size 10, offset 8 and a 16384-byte buffer give 2;
    // a return of 0 ends the body.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(size * n, u->size - u->offset));
    std::memset(buf, 0, take);
    u->offset += take;
    return take;
}

// A redirect that keeps the method sends the body again from the start.
int rewind_zeros(void* user, curl_off_t offset, int origin) {
    auto* u = static_cast<Upload*>(user);
    // Only absolute seeks inside the body are accepted; any other seek fails the rewind.
    if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > u->size) return CURL_SEEKFUNC_FAIL;
    u->offset = static_cast<uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

size_t note_head(char* data, size_t size, size_t n, void* user) {
    auto* u = static_cast<Upload*>(user);
    const size_t len = size * n;
    // A blank line ends a header block. Status 200 and above skips interim 1xx heads, and each
    // final head replaces the last, so after redirects the last head's time is kept.
    const bool blank = (len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && data[0] == '\n');
    if (blank && response_status(u->easy) >= 200) u->head_at = Clock::now();
    return len;
}

// The answer's body is not read: the first piece ends the transfer.
size_t stop_at_body(char*, size_t, size_t, void* user) {
    // Returning 0 makes libcurl end with CURLE_WRITE_ERROR, which the flag lets probe_upload count
    // as answered.
    static_cast<Upload*>(user)->body_reached = true;
    return 0;
}

}  // namespace

std::unique_ptr<ProbeHttpClient> ProbeHttpClient::create(std::string_view extra_roots_pem) {
    // Global initialisation happens before any handle is created.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::unique_ptr<ProbeHttpClient> client(new ProbeHttpClient());
    if (!extra_roots_pem.empty()) {
        if (BIO* bio = BIO_new_mem_buf(extra_roots_pem.data(), static_cast<int>(extra_roots_pem.size()))) {
            while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) client->extra_roots_.push_back(cert);
            BIO_free(bio);
        }
        ERR_clear_error();
    }
    CURLSH* share = curl_share_init();
    // Without a share handle the client still works, just without reuse between transfers.
    if (!share) return client;
    // The lock callbacks receive the client as user data, and three data kinds are shared:
    // connections, DNS results and TLS sessions.
    if (curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &ProbeHttpClient::lock) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ProbeHttpClient::unlock) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_USERDATA, client.get()) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        curl_share_cleanup(share);  // the plain, unshared client instead
        return client;
    }
    client->share_ = share;
    return client;
}

ProbeHttpClient::~ProbeHttpClient() {
    if (share_) curl_share_cleanup(share_);
    // The roots are freed after the share handle is cleaned up.
    for (X509* cert : extra_roots_) X509_free(cert);
}

void ProbeHttpClient::lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // One mutex per data kind, always taken exclusively whatever access libcurl asks for.
    static_cast<ProbeHttpClient*>(user)->locks_[data].lock();
}

void ProbeHttpClient::unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<ProbeHttpClient*>(user)->locks_[data].unlock();
}

const ProbeHttpClient& netprobe_http_client() {
    // Built once on first use; developer builds add the developer CA text as extra roots.
    static const std::unique_ptr<ProbeHttpClient> client = [] {
        std::string extra;
#ifdef HARBELLE_DEVELOPER_BUILD
        extra = developer_ca_pem();
#endif
        return ProbeHttpClient::create(extra);
    }();
    return *client;
}

SpeedResult probe_download(const ProbeHttpClient& client, const std::string& url, uint64_t max_bytes,
                           const SpeedLimits& limits) {
    const auto t0 = Clock::now();
    char errbuf[CURL_ERROR_SIZE] = {0};
    // give_up becomes libcurl's total transfer timeout.
    CURL* easy = new_transfer(client, url, limits.give_up, errbuf);
    if (!easy) return {};
    Download d{easy, t0, max_bytes, limits.stop_reading};
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // 128 KiB read buffer, so body pieces arrive in chunks of up to that size.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 131072L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, count_piece);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &d);
    const CURLcode code = curl_easy_perform(easy);
    const long status = response_status(easy);
    curl_easy_cleanup(easy);  // an answer we stopped reading closes its connection

    // The write error caused by count_piece's own stop counts as finished; any other error, such
    // as a timeout, fails.
    const bool finished = code == CURLE_OK || (code == CURLE_WRITE_ERROR && d.stopped);
    if (!finished || d.bad_status || status < 200 || status > 299) return {};
    // A run that reached the give-up time fails even if it finished.
    if (Clock::now() - t0 >= limits.give_up) return {};
    // ok needs at least one counted byte; ms runs from t0, so it includes connecting and any
    // redirects.
    return {d.count > 0, d.count, ms_since(t0)};
}

SpeedResult probe_upload(const ProbeHttpClient& client, const std::string& url, uint64_t bytes,
                         const SpeedLimits& limits) {
    // The body is capped at kMaxUploadBytes, whatever the caller asks for.
    const uint64_t size = std::min(bytes, kMaxUploadBytes);
    const auto t0 = Clock::now();
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* easy = new_transfer(client, url, limits.give_up, errbuf);
    if (!easy) return {};
    Upload u{easy, t0, size};
    // For HTTP, CURLOPT_UPLOAD sends the body with PUT.
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);  // PUT
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, read_zeros);
    curl_easy_setopt(easy, CURLOPT_READDATA, &u);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, rewind_zeros);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &u);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, note_head);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &u);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, stop_at_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &u);
    // An empty Expect header removes libcurl's Expect: 100-continue.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");  // send the body without waiting for 100
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    const CURLcode code = curl_easy_perform(easy);
    const long status = response_status(easy);
    curl_easy_cleanup(easy);
    // The header list is freed only after cleanup, since the handle refers to it until then.
    curl_slist_free_all(headers);

    // Ending the transfer at the answer body counts as answered, like a normal finish.
    const bool answered = code == CURLE_OK || (code == CURLE_WRITE_ERROR && u.body_reached);
    // A final head is required, and a 4xx or 5xx status fails; other final statuses are accepted.
    if (!answered || !u.head_at || (status >= 400 && status <= 599)) return {};
    if (*u.head_at - t0 >= limits.give_up) return {};
    // The time runs to the end of the final head: a head 2.5 s after t0 gives 2500 ms for the
    // capped size.
    return {true, size, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*u.head_at - t0).count())};
}

}  // namespace harbelle::netprobe
