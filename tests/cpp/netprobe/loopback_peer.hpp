/*
 * Gives the probe tests real peers. LoopbackServer binds a kernel-chosen loopback port, and an
 * accept thread polls every 20 ms and starts one worker thread per connection to run the handler.
 * Its destructor sets stopping, joins the accept thread and then every worker, and then closes the
 * listener. The free helpers let handlers send, read an HTTP-style head, wait for a close or pause
 * while honouring stopping. make_cert builds a self-signed CA or a CA-signed server certificate
 * with P-256 keys, and server_context loads a server certificate into an SSL_CTX.
 */
#pragma once
// Real peers for the probe tests: a loopback TCP listener that runs a handler
// per connection, and a throw-away PKI (CA and server certificates) for TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace netprobe_test {

class LoopbackServer {
public:
    // Runs on a thread of its own per accepted connection; the socket is closed after.
    using Handler = std::function<void(int fd, const std::atomic<bool>& stopping)>;

    // The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname reads
    // it back below.
    explicit LoopbackServer(Handler handler, int family = AF_INET) : handler_(std::move(handler)) {
        fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("listen failed");
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        // The accept thread starts last, after port_ is set, so it only sees a fully built server.
        accepting_ = std::thread([this] { accept_loop(); });
    }

    ~LoopbackServer() {
        stopping_ = true;
        // The accept thread is joined first, so no worker is added while workers_ is being joined.
        // Every handler must return, for example by watching stopping, or the destructor waits.
        accepting_.join();
        std::lock_guard lock(mutex_);
        for (auto& t : workers_) t.join();
        ::close(fd_);
    }

    uint16_t port() const { return port_; }
    // Counts accepted connections, including ones whose handler has not run yet.
    int connections() const { return accepted_; }

private:
    void accept_loop() {
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms poll timeout bounds how long shutdown waits for this loop to notice
            // stopping.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            timeval tv{5, 0};  // no test hangs on a peer that went away
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            ++accepted_;
            std::lock_guard lock(mutex_);
            // Workers capture this. They stay valid because the destructor joins them before any
            // member is destroyed.
            workers_.emplace_back([this, client] {
                handler_(client, stopping_);
                ::close(client);
            });
        }
    }

    Handler handler_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread accepting_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

inline bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        // Zero or an error gives false. A partial send loops on the rest of the data.
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads up to the end of the head ("\r\n\r\n"); `rest` receives what came after it.
inline std::string read_head(int fd, std::string* rest = nullptr) {
    std::string data;
    char buf[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // If the peer closes or times out before the blank line, the partial data is returned and
        // rest is left untouched.
        if (n <= 0) return data;
        data.append(buf, static_cast<size_t>(n));
    }
    // The +4 keeps the terminator in the head. For "GET / HTTP/1.1\r\n\r\nbody" the head ends
    // after the blank line and rest is "body".
    const size_t end = data.find("\r\n\r\n") + 4;
    if (rest) *rest = data.substr(end);
    return data.substr(0, end);
}

// Waits until the peer closes (or the stop flag / receive time-out ends it).
inline void drain_until_closed(int fd, const std::atomic<bool>& stopping) {
    char buf[4096];
    while (!stopping) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        // Zero means the peer closed. A negative value also covers the 5-second receive timeout
        // set in accept_loop.
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
}

// Sleeps in short steps so a stopping server is not held up.
inline void pause_for(std::chrono::milliseconds d, const std::atomic<bool>& stopping) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (!stopping && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// ---- Test PKI ----

struct KeyAndCert {
    std::shared_ptr<EVP_PKEY> key;
    std::shared_ptr<X509> cert;
    std::string cert_pem() const {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert.get());
        char* data = nullptr;
        // The pointer belongs to the BIO, so the text is copied into a string before the BIO is
        // freed.
        const long len = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<size_t>(len));
        BIO_free(bio);
        return out;
    }
};

inline void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Names the issuer and subject certificates for the extension builder.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores its own copy, so the extension built here is freed.
    X509_EXTENSION_free(ext);
}

// A CA when `issuer` is null, else a server certificate for `san` signed by `issuer`.
inline KeyAndCert make_cert(const char* common_name, const KeyAndCert* issuer, const char* san = nullptr) {
    KeyAndCert out;
    out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    out.cert.reset(X509_new(), X509_free);
    X509* cert = out.cert.get();
    // The value 2 means X.509 v3, which is needed for extensions.
    X509_set_version(cert, 2);
    // A static counter shared by every call gives each certificate a distinct serial.
    static std::atomic<long> serial{1};
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Valid from one hour before now until one hour after, which tolerates small clock
    // differences.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // With no issuer the certificate is self-signed: the issuer name is its own subject and its
    // own key signs it.
    X509* signer = issuer ? issuer->cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    X509_set_pubkey(cert, out.key.get());
    if (!issuer) {
        add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
        // san is in OpenSSL config form and must be given for a server certificate.
        add_ext(cert, signer, NID_subject_alt_name, san);
    }
    X509_sign(cert, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
    return out;
}

inline std::shared_ptr<SSL_CTX> server_context(const KeyAndCert& server) {
    // The shared_ptr frees the context with SSL_CTX_free when the last owner lets it go.
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate(ctx.get(), server.cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), server.key.get());
    return ctx;
}

}  // namespace netprobe_test
