/*
 * Builds the OpenSSL client context for the round-trip probe and checks whether a name can serve
 * as a TLS server name. create limits the context to TLS 1.2 and 1.3, turns on peer verification
 * and turns off the session cache. It then loads the built-in roots before any extra roots, and
 * fails when the built-in text yields no certificate. netprobe_tls_config builds that context once
 * in a function-local static and hands every caller the same pointer, or null when building
 * failed. is_valid_server_name accepts IP literals first and otherwise checks DNS label syntax.
 */
#include "netprobe/tls_config.hpp"

#include "http/http_client.hpp"
#include "netprobe/builtin_roots.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <string>

namespace harbelle::netprobe {

namespace {

// Adds every certificate of a PEM text to the store; answers how many were added.
size_t add_pem_roots(X509_STORE* store, std::string_view pem) {
    // The loop reads certificates one after another until PEM_read_bio_X509 finds no more. A
    // certificate the store refuses (X509_STORE_add_cert not returning 1) is not counted but is
    // still freed.
    if (pem.empty()) return 0;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return 0;
    size_t added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        // The store keeps its own reference to an added certificate, so the copy just read is
        // released either way.
        X509_free(cert);
    }
    BIO_free(bio);
    // Running out of PEM text leaves an error on this thread's OpenSSL queue; clearing it keeps
    // that error from surfacing in a later, unrelated OpenSSL call.
    ERR_clear_error();  // the end of the text reads as an error
    return added;
}

// Only letters, digits, hyphen and underscore are accepted; dots never reach here because the
// caller splits labels on them.
bool is_dns_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

Result<std::shared_ptr<ProbeTlsConfig>> ProbeTlsConfig::create(std::string_view extra_roots_pem) {
    // The constructor is private, so the object is built with new inside the class rather than
    // through make_shared.
    std::shared_ptr<ProbeTlsConfig> config(new ProbeTlsConfig());
    config->ctx_ = SSL_CTX_new(TLS_client_method());
    if (!config->ctx_) return fail(AppError::other("TLS 配置创建失败"));
    SSL_CTX_set_min_proto_version(config->ctx_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(config->ctx_, TLS1_3_VERSION);
    // With SSL_VERIFY_PEER and no callback, the handshake fails whenever the server chain does not
    // verify against this context's store.
    SSL_CTX_set_verify(config->ctx_, SSL_VERIFY_PEER, nullptr);
    // Every probe does a full handshake: no session is kept for resumption.
    SSL_CTX_set_session_cache_mode(config->ctx_, SSL_SESS_CACHE_OFF);
    X509_STORE* store = SSL_CTX_get_cert_store(config->ctx_);
    config->roots_ = add_pem_roots(store, builtin_root_pem());
    // Zero built-in roots fails the whole build; extra roots only add to the count, so with N
    // built-in roots and one developer CA, root_count() is N + 1.
    if (config->roots_ == 0) return fail(AppError::other("TLS 根证书加载失败"));
    config->roots_ += add_pem_roots(store, extra_roots_pem);
    return config;
}

ProbeTlsConfig::~ProbeTlsConfig() {
    if (ctx_) SSL_CTX_free(ctx_);
}

std::shared_ptr<ProbeTlsConfig> netprobe_tls_config() {
    // Static initialisation runs once even under concurrent first calls; a failed build is kept as
    // null and never retried.
    static const std::shared_ptr<ProbeTlsConfig> config = [] {
        std::string extra;
#ifdef HARBELLE_DEVELOPER_BUILD
        extra = developer_ca_pem();
#endif
        auto built = ProbeTlsConfig::create(extra);
        return built ? *built : nullptr;
    }();
    return config;
}

bool is_ip_address(std::string_view name) {
    // inet_pton needs a NUL-terminated string, which a string_view does not promise, hence the
    // copy.
    const std::string text(name);
    unsigned char buf[16];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool is_valid_server_name(std::string_view name) {
    if (is_ip_address(name)) return true;
    // One trailing dot is allowed and dropped before the length check, so "example.com." is
    // checked as "example.com"; ".." becomes "." and then fails on an empty label.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    size_t start = 0;
    // Each pass takes the text up to the next dot: "a.b" yields "a" and then "b", and "a..b" fails
    // on its empty middle label.
    while (start <= name.size()) {
        const size_t dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!is_dns_label_char(c)) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

}  // namespace harbelle::netprobe
