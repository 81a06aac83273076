/*
 * Serves HTTP/1.1 on the loopback: an acceptor thread gives each connection its own thread, which
 * reads requests in a loop, asks the handler for an answer, records the request and writes the
 * answer with whatever faults it asks for. Impl holds what these threads share, its mutex guarding
 * the request list, the open descriptors and the thread list. The destructor raises stopping,
 * which ends accepts, reads and waits, then joins every thread.
 */
#include "test_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace harbelle::testing {

std::optional<std::string> TestRequest::header(const std::string& lower_name) const {
    // Linear search where the first match wins; the name must be given lower-case, since stored
    // names are.
    for (const auto& [k, v] : headers)
        if (k == lower_name) return v;
    return std::nullopt;
}

struct TestHttpServer::Impl {
    TestHandler handler;
    bool keep_bodies = true;
    int listen_fd = -1;
    uint16_t port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::condition_variable stop_cv;
    std::vector<TestRequest> requests;
    // Descriptors not yet closed; every close goes through close_fd, which removes the number
    // first.
    std::set<int> open_fds;
    std::vector<std::thread> threads;
    std::thread acceptor;

    void accept_loop() {
        for (;;) {
            const int fd = ::accept(listen_fd, nullptr, nullptr);
            if (fd < 0) {
                if (stopping) return;
                continue;
            }
            // TCP_NODELAY makes small writes, such as drip pieces, leave at once instead of being
            // held back.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(mutex);
            // Checked under the lock the destructor sets it under, so no descriptor or thread is
            // added once shutdown has begun.
            if (stopping) {
                ::close(fd);
                return;
            }
            open_fds.insert(fd);
            threads.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        // Kept across requests: bytes read past one request's end, such as the start of a
        // pipelined next one, stay for the next read.
        std::string buffer;
        while (!stopping) {
            TestRequest request;
            if (!read_request(fd, buffer, request) || !read_body(fd, buffer, request)) break;
            // A request appears in requests() only after its handler has returned, and is recorded
            // even when its answer is a reset.
            TestResponse answer = handler(request);
            {
                std::lock_guard lock(mutex);
                requests.push_back(request);
            }
            if (answer.reset_without_answer) {
                // reset closes the descriptor itself, so the loop's close is skipped.
                reset(fd);
                return;
            }
            if (!answer_request(fd, request, answer)) return;
        }
        close_fd(fd);
    }

    bool read_request(int fd, std::string& buffer, TestRequest& request) {
        size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!fill(fd, buffer)) return false;
        const std::string head = buffer.substr(0, end);
        buffer.erase(0, end + 4);
        size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        const auto sp1 = first.find(' '), sp2 = first.rfind(' ');
        request.method = first.substr(0, sp1);
        // The target lies between the first and last spaces: "GET /a?b=1 HTTP/1.1" gives method
        // "GET" and target "/a?b=1".
        request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        while (line_end != std::string::npos) {
            const size_t next = head.find("\r\n", line_end + 2);
            const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
            line_end = next;
            const auto colon = line.find(':');
            // Lines without a colon are skipped; values lose leading blanks but keep trailing
            // ones, and an all-blank value ends up empty.
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            request.headers.emplace_back(std::move(name), std::move(value));
        }
        return true;
    }

    bool read_body(int fd, std::string& buffer, TestRequest& request) {
        const auto length = request.header("content-length");
        // Only Content-Length frames a request body; without it the body is empty. body_size keeps
        // the declared length even when bodies are discarded.
        uint64_t left = length ? std::stoull(*length) : 0;
        request.body_size = left;
        while (left > 0) {
            if (buffer.empty() && !fill(fd, buffer)) return false;
            const size_t take = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
            if (keep_bodies) request.body.append(buffer, 0, take);
            buffer.erase(0, take);
            left -= take;
        }
        return true;
    }

    bool fill(int fd, std::string& buffer) {
        char chunk[65536];
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(got));
        return true;
    }

    bool send_all(int fd, const char* data, size_t size) {
        while (size > 0) {
            // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
            // SIGPIPE in the test process.
            const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data += sent;
            size -= static_cast<size_t>(sent);
        }
        return true;
    }

    bool answer_request(int fd, TestRequest& request, const TestResponse& answer);

    void reset(int fd) {
        // Linger on with a zero timeout makes close send RST rather than a normal FIN.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close_fd(fd);
    }

    void close_fd(int fd) {
        std::lock_guard lock(mutex);
        // Only a number still in the set is closed, so a later path cannot close a number the
        // system has since reused for another connection.
        if (open_fds.erase(fd)) ::close(fd);
    }

    // Waits for `d` or until the server stops; true when it stopped.
    bool wait_or_stop(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex);
        return stop_cv.wait_for(lock, d, [&] { return stopping.load(); });
    }
};

bool TestHttpServer::Impl::answer_request(int fd, TestRequest& request, const TestResponse& answer) {
    // A stall cut short by the server's stop abandons the answer before anything is written.
    if (answer.stall.count() > 0 && wait_or_stop(answer.stall)) return false;
    const std::string& body = answer.shared_body ? *answer.shared_body : answer.body;
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " Status\r\n";
    for (const auto& [k, v] : answer.headers) head += k + ": " + v + "\r\n";
    // For HEAD the head, with the full body's Content-Length, is sent and the body is not.
    const bool head_only = request.method == "HEAD";
    switch (answer.framing) {
        case TestResponse::Framing::Length:
            head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
            break;
        case TestResponse::Framing::Chunked: head += "Transfer-Encoding: chunked\r\n"; break;
        case TestResponse::Framing::Close: head += "Connection: close\r\n"; break;
    }
    head += "\r\n";
    if (!send_all(fd, head.data(), head.size())) return false;
    if (head_only) return true;

    size_t sent = 0;
    // reset_after caps the bytes sent: a 4096-byte body with reset_after 100 sends 100 bytes, then
    // resets.
    const size_t limit = answer.reset_after ? std::min<size_t>(*answer.reset_after, body.size()) : body.size();
    const size_t piece = answer.drip_bytes > 0 ? answer.drip_bytes : size_t{1} << 20;
    while (sent < limit) {
        const size_t take = std::min(piece, limit - sent);
        if (answer.framing == TestResponse::Framing::Chunked) {
            char size_line[32];
            // Chunk sizes are hexadecimal: a 4096-byte piece is announced as "1000".
            const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", take);
            if (!send_all(fd, size_line, static_cast<size_t>(n))) return false;
        }
        if (!send_all(fd, body.data() + sent, take)) return false;
        if (answer.framing == TestResponse::Framing::Chunked && !send_all(fd, "\r\n", 2)) return false;
        sent += take;
        // The pause comes between pieces only, never after the last; a stop during it abandons the
        // rest.
        if (answer.drip_every.count() > 0 && sent < limit && wait_or_stop(answer.drip_every)) return false;
    }
    // A reset replaces the end of the answer even when the cap let the whole body through, so a
    // chunked body then never gets its terminating chunk.
    if (answer.reset_after) {
        reset(fd);
        return false;
    }
    if (answer.framing == TestResponse::Framing::Chunked && !send_all(fd, "0\r\n\r\n", 5)) return false;
    // With Close framing the closed connection marks the body's end, and false keeps serve from
    // reading another request.
    if (answer.framing == TestResponse::Framing::Close) {
        close_fd(fd);
        return false;
    }
    return true;
}

TestHttpServer::TestHttpServer(TestHandler handler, bool keep_request_bodies) : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    impl_->keep_bodies = keep_request_bodies;
    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 of the loopback lets the system choose a free port, which getsockname
    // reads back below.
    if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listen_fd, 64) != 0)
        throw std::runtime_error("test server: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    impl_->port = ntohs(addr.sin_port);
    impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
    {
        // Under the lock, stopping is raised and every open connection is shut down, so threads
        // blocked in recv return at once.
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    // Wakes any stall or drip pause waiting on the condition.
    impl_->stop_cv.notify_all();
    ::shutdown(impl_->listen_fd, SHUT_RDWR);
    // Shutting the listening socket makes the blocked accept return; the acceptor is joined before
    // the thread list is taken, so no thread can be added afterwards.
    impl_->acceptor.join();
    ::close(impl_->listen_fd);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        threads.swap(impl_->threads);
    }
    for (auto& t : threads) t.join();
    for (int fd : impl_->open_fds) ::close(fd);
}

uint16_t TestHttpServer::port() const { return impl_->port; }

std::string TestHttpServer::url(const std::string& path_and_query) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + path_and_query;
}

std::vector<TestRequest> TestHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

size_t TestHttpServer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

TestResponse serve_object(const TestRequest& request, std::shared_ptr<const std::string> object) {
    TestResponse answer;
    const auto range = request.header("range");
    const uint64_t size = object->size();
    // Without a bytes Range the whole object is shared, not copied, with the default status 200.
    if (!range || !range->starts_with("bytes=")) {
        answer.shared_body = std::move(object);
        return answer;
    }
    const std::string wanted = range->substr(6);
    const auto dash = wanted.find('-');
    const uint64_t first = std::stoull(wanted.substr(0, dash));
    // With nothing after the dash the range runs to the end: for a 10-byte object "bytes=2-" gives
    // last 9 and an 8-byte body.
    uint64_t last = dash + 1 < wanted.size() ? std::stoull(wanted.substr(dash + 1)) : size - 1;
    if (first >= size) {
        answer.status = 416;
        answer.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
        return answer;
    }
    // The end is clamped: "bytes=3-50" on 10 bytes answers 206 "bytes 3-9/10" with 7 bytes.
    last = std::min(last, size - 1);
    answer.status = 206;
    answer.headers = {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                            std::to_string(size)}};
    answer.body = object->substr(first, last - first + 1);
    return answer;
}

}  // namespace harbelle::testing
