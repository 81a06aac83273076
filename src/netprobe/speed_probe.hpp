#pragma once
// The download and upload probes over one shared libcurl client (connection
// pooling, at most 10 redirects, 30 s per request). They never fail: any
// failure is {false, 0, 0}.
#include "netprobe/probe_result.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

typedef struct x509_st X509;

namespace harbelle::netprobe {

struct SpeedLimits {
    std::chrono::milliseconds stop_reading{15000};  // download: stop after the piece that passes it
    std::chrono::milliseconds give_up{30000};       // the whole probe
};

// Owns the share handle through which all speed probes pool their connections.
class ProbeHttpClient {
public:
    // `extra_roots_pem`: further trusted roots beside the client's own (developer builds).
    // When the share handle cannot be built the client works unshared.
    static std::unique_ptr<ProbeHttpClient> create(std::string_view extra_roots_pem = {});
    ~ProbeHttpClient();
    ProbeHttpClient(const ProbeHttpClient&) = delete;
    ProbeHttpClient& operator=(const ProbeHttpClient&) = delete;

    CURLSH* share() const { return share_; }
    const std::vector<X509*>& extra_roots() const { return extra_roots_; }

private:
    ProbeHttpClient() = default;
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
    static void unlock(CURL*, curl_lock_data data, void* user);

    CURLSH* share_ = nullptr;
    std::mutex locks_[CURL_LOCK_DATA_LAST];
    std::vector<X509*> extra_roots_;
};

// The process-wide client, built on first use (safe against concurrent first uses).
const ProbeHttpClient& netprobe_http_client();

// The largest upload body the probe sends.
inline constexpr uint64_t kMaxUploadBytes = 4 * 1024 * 1024;

SpeedResult probe_download(const ProbeHttpClient& client, const std::string& url, uint64_t max_bytes,
                           const SpeedLimits& limits = {});
SpeedResult probe_upload(const ProbeHttpClient& client, const std::string& url, uint64_t bytes,
                         const SpeedLimits& limits = {});

}  // namespace harbelle::netprobe
