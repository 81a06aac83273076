#pragma once
// The TLS client configuration of the round-trip probe: the built-in public
// roots only (never the machine's store), TLS 1.2 and 1.3, no client
// certificate, no application protocol negotiation.
#include "error/app_error.hpp"

#include <memory>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;

namespace harbelle::netprobe {

class ProbeTlsConfig {
public:
    // `extra_roots_pem`: further trusted roots (the development CA in developer builds).
    static Result<std::shared_ptr<ProbeTlsConfig>> create(std::string_view extra_roots_pem = {});
    ~ProbeTlsConfig();
    ProbeTlsConfig(const ProbeTlsConfig&) = delete;
    ProbeTlsConfig& operator=(const ProbeTlsConfig&) = delete;

    SSL_CTX* context() const { return ctx_; }
    size_t root_count() const { return roots_; }

private:
    ProbeTlsConfig() = default;
    SSL_CTX* ctx_ = nullptr;
    size_t roots_ = 0;
};

// The process-wide configuration, built on first use (safe against concurrent
// first uses). Null when it could not be built; TLS probes then fail their handshake.
std::shared_ptr<ProbeTlsConfig> netprobe_tls_config();

// Whether `name` may be used as a TLS server name: an IP address or a DNS name.
bool is_valid_server_name(std::string_view name);
bool is_ip_address(std::string_view name);

}  // namespace harbelle::netprobe
