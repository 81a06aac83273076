/*
 * Implements the round-trip probe with raw sockets and OpenSSL. probe_rtt parses the URL. It
 * resolves the name on a detached thread, connects to the addresses in turn, runs the TLS
 * handshake for https, and sends one GET whose first answer byte ends the timing. Each phase has
 * its own deadline and records its own duration, and the first failing phase ends the probe. All
 * socket work is non-blocking: wait_ready polls against a deadline, drive_ssl repeats an OpenSSL
 * call until it makes progress, and SIGPIPE stays blocked on the calling thread throughout.
 */
#include "netprobe/rtt_probe.hpp"

#include "netprobe/web_url.hpp"

#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace harbelle::netprobe {

namespace {

using std::chrono::milliseconds;

// Writing to a socket the peer has closed raises SIGPIPE; OpenSSL writes with
// plain send(). The probe blocks it on its own thread and drops any it caused.
class SigpipeBlock {
public:
    // Blocks SIGPIPE on this thread only and saves the previous mask for the destructor.
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeBlock() {
        // If SIGPIPE was unblocked before, any pending one was raised by the probe; a zero-timeout
        // sigtimedwait consumes it so that restoring the mask does not deliver it. When the caller
        // had already blocked it, its pending signal is left alone.
        if (!sigismember(&old_, SIGPIPE)) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE)) {
                const timespec zero{0, 0};
                sigtimedwait(&pipe_, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t pipe_{};
    sigset_t old_{};
};

// One probe connection: the socket and, for https, its TLS session.
class Connection {
public:
    Connection() = default;
    // The TLS session is freed before the socket that SSL_set_fd bound it to is closed.
    ~Connection() {
        if (ssl_) SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // -1 means no socket; connect_any's result is stored here directly.
    int fd_ = -1;
    SSL* ssl_ = nullptr;
};

// Waits until the socket is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = deadline - Clock::now();
        // An interrupted poll loops and recomputes the time left, so EINTR never stretches the
        // deadline.
        if (left <= Clock::duration::zero()) return false;
        // Round up so the wait never ends before the deadline.
        const auto ms = std::chrono::ceil<milliseconds>(left).count();
        pollfd p{fd, events, 0};
        // The wait is capped at 2^30 ms so it fits poll's int timeout. A positive result also
        // covers error and hang-up events, which the caller's next call reports.
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

std::optional<std::vector<SocketAddress>> resolve_within(const Resolver& resolver, const std::string& name,
                                                         uint16_t port, milliseconds limit) {
    // The lookup may outlive the probe; it then finishes into a state nobody reads.
    struct Pending {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        std::optional<std::vector<SocketAddress>> result;
    };
    // Shared with the worker so the record outlives this call when the lookup is abandoned.
    auto pending = std::make_shared<Pending>();
    try {
        // The resolver, name and port are copied into the thread, which may outlive the caller's
        // arguments.
        std::thread([pending, resolver, name, port] {
            auto result = resolver(name, port);
            std::lock_guard lock(pending->mutex);
            pending->result = std::move(result);
            pending->done = true;
            pending->done_cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // A thread that cannot be started counts as a failed lookup.
        return std::nullopt;
    }
    std::unique_lock lock(pending->mutex);
    // The predicate guards against spurious wake-ups; at the limit nothing is returned while the
    // lookup keeps running.
    if (!pending->done_cv.wait_for(lock, limit, [&] { return pending->done; })) return std::nullopt;
    return std::move(pending->result);
}

// Tries the addresses in order within one deadline; -1 when none accepts.
int connect_any(const std::vector<SocketAddress>& addresses, Clock::time_point deadline) {
    // All addresses share one deadline, so a slow first address leaves less time for the rest.
    for (const auto& address : addresses) {
        if (Clock::now() >= deadline) return -1;
        const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        // A non-blocking connect that completes at once is used directly; otherwise only
        // EINPROGRESS is waited on.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) return fd;
        if (errno == EINPROGRESS && wait_ready(fd, POLLOUT, deadline)) {
            int error = 0;
            socklen_t len = sizeof error;
            // Writability alone does not mean success: SO_ERROR holds the connect's outcome, and
            // anything but 0 moves on to the next address.
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) return fd;
        }
        ::close(fd);
    }
    return -1;
}

// Drives one non-blocking OpenSSL call to completion or the deadline. Answers
// the call's positive result, or 0 for the end of the stream, or -1 on failure.
template <class Call>
int drive_ssl(SSL* ssl, int fd, Clock::time_point deadline, Call call) {
    for (;;) {
        const int r = call();
        // A positive return is the call's own result, such as the byte count from SSL_write.
        if (r > 0) return r;
        switch (SSL_get_error(ssl, r)) {
            case SSL_ERROR_WANT_READ:
                // OpenSSL needs more input or output; the same call is repeated once the socket is
                // ready.
                if (!wait_ready(fd, POLLIN, deadline)) return -1;
                break;
            case SSL_ERROR_WANT_WRITE:
                if (!wait_ready(fd, POLLOUT, deadline)) return -1;
                break;
            // The peer closed the TLS session cleanly.
            case SSL_ERROR_ZERO_RETURN:
                return 0;
            default:
                return -1;
        }
    }
}

bool handshake(Connection& conn, const ProbeTlsConfig& config, const std::string& name, Clock::time_point deadline) {
    conn.ssl_ = SSL_new(config.context());
    if (!conn.ssl_ || SSL_set_fd(conn.ssl_, conn.fd_) != 1) return false;
    std::string server_name = name;
    // A fully qualified name loses its trailing dot before verification and SNI, so example.com.
    // becomes example.com.
    if (!server_name.empty() && server_name.back() == '.') server_name.pop_back();
    X509_VERIFY_PARAM* param = SSL_get0_param(conn.ssl_);
    if (is_ip_address(server_name)) {
        // An address is verified as an address and sent without SNI.
        if (X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) != 1) return false;
    } else {
        // Wildcards match only a whole leftmost label; the name is both checked against the
        // certificate and sent as SNI.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(conn.ssl_, server_name.c_str()) != 1) return false;
        if (SSL_set_tlsext_host_name(conn.ssl_, server_name.c_str()) != 1) return false;
    }
    // Success needs SSL_connect to return a positive value before the TLS deadline.
    return drive_ssl(conn.ssl_, conn.fd_, deadline, [&] { return SSL_connect(conn.ssl_); }) > 0;
}

bool write_all(Connection& conn, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        // A TLS write may take several socket waits; only the bytes it reports as written are
        // removed from the front.
        if (conn.ssl_) {
            const int n = drive_ssl(conn.ssl_, conn.fd_, deadline, [&] {
                return SSL_write(conn.ssl_, data.data(), static_cast<int>(data.size()));
            });
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE on the plain path.
        const ssize_t n = ::send(conn.fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!wait_ready(conn.fd_, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

bool read_one_byte(Connection& conn, Clock::time_point deadline) {
    char byte = 0;
    // Only one byte is read: it marks the time to first byte, and the rest of the answer is never
    // consumed.
    if (conn.ssl_) return drive_ssl(conn.ssl_, conn.fd_, deadline, [&] { return SSL_read(conn.ssl_, &byte, 1); }) == 1;
    for (;;) {
        const ssize_t n = ::recv(conn.fd_, &byte, 1, 0);
        if (n == 1) return true;
        if (n == 0) return false;  // closed before any byte
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (!wait_ready(conn.fd_, POLLIN, deadline)) return false;
    }
}

}  // namespace

std::optional<std::vector<SocketAddress>> resolve_with_system(const std::string& name, uint16_t port) {
    addrinfo hints{};
    // AF_UNSPEC asks for both IPv4 and IPv6 addresses, kept in the order getaddrinfo returns them.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &list) != 0) return std::nullopt;
    std::vector<SocketAddress> out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        // An address too large for sockaddr_storage is skipped; if all are skipped, the empty list
        // fails the probe at its DNS phase.
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress a;
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        out.push_back(a);
    }
    ::freeaddrinfo(list);
    return out;
}

std::string probe_request_text(std::string_view target, std::string_view host) {
    // For target /x and host a.b the text begins GET /x HTTP/1.1 followed by Host: a.b;
    // Connection: close asks the server not to keep the connection.
    std::string text = "GET ";
    text += target;
    text += " HTTP/1.1\r\nHost: ";
    text += host;
    text += "\r\nUser-Agent: Harbelle-NetProbe\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    return text;
}

RttResult probe_rtt(std::string_view url, const RttOptions& options) {
    const auto t0 = Clock::now();
    RttResult result;
    const auto target = probe_target(url);
    // An unparsable URL returns the all-zero record, without even the total latency.
    if (!target) return result;

    SigpipeBlock no_sigpipe;
    // Each exit stores the time since t0, so latency_ms covers parsing and every phase reached.
    auto finish = [&] {
        result.latency_ms = saturate_u32(ms_since(t0));
        return result;
    };

    const auto t1 = Clock::now();
    // An empty resolver function falls back to the system lookup.
    const Resolver& resolver = options.resolver ? options.resolver : Resolver(resolve_with_system);
    const auto addresses = resolve_within(resolver, target->name, target->port, options.limits.dns);
    result.dns_ms = saturate_u32(ms_since(t1));
    // No addresses end the probe after DNS, and tcp_ms, tls_ms and ttfb_ms stay 0.
    if (!addresses || addresses->empty()) return finish();

    const auto t2 = Clock::now();
    Connection conn;
    conn.fd_ = connect_any(*addresses, t2 + options.limits.tcp);
    result.tcp_ms = saturate_u32(ms_since(t2));
    if (conn.fd_ < 0) return finish();

    if (target->tls) {
        // A name that fails this check ends the probe before any handshake, leaving tls_ms at 0.
        if (!is_valid_server_name(target->name)) return finish();
        // Built before the clock starts: the first probe must not count parsing the roots.
        const auto config = options.tls ? options.tls : netprobe_tls_config();
        const auto t3 = Clock::now();
        // A missing configuration fails the phase just as a failed handshake does.
        const bool secured = config && handshake(conn, *config, target->name, t3 + options.limits.tls);
        result.tls_ms = saturate_u32(ms_since(t3));
        if (!secured) return finish();
    }

    const auto t4 = Clock::now();
    // Writing the request and waiting for the first byte share this one deadline.
    const auto deadline = t4 + options.limits.request;
    // ok is set only here, so it is true only when every earlier phase succeeded and the answer
    // began.
    result.ok = write_all(conn, probe_request_text(target->target, target->host), deadline) &&
                read_one_byte(conn, deadline);
    result.ttfb_ms = saturate_u32(ms_since(t4));
    return finish();
}

}  // namespace harbelle::netprobe
