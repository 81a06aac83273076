#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests and benchmarks: one thread per
// connection, keep-alive, and a handler called once per request. Faults are
// chosen per answer (stall, slow drip, reset mid-body, any status, ranges), so
// a test injects them at the peer instead of mocking our own code.
//
//   TestHttpServer server([](const TestRequest& r) {
//       TestResponse a;
//       a.headers = {{"ETag", "\"abc\""}};
//       return a;
//   });
//   client.send({.method = "PUT", .url = server.url("/part?sig=1"), ...});
//   server.requests()[0].body  // what arrived
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace harbelle::testing {

struct TestRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
    std::string body;     // empty when the server was told to discard bodies
    uint64_t body_size = 0;

    std::optional<std::string> header(const std::string& lower_name) const;
};

struct TestResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Large bodies shared between answers without copying (wins over `body`).
    std::shared_ptr<const std::string> shared_body;

    // Framing: Content-Length (default), chunked, or no length (close ends it).
    enum class Framing { Length, Chunked, Close } framing = Framing::Length;

    // Faults, applied in this order:
    bool reset_without_answer = false;    // read the request, then reset (RST) the connection
    std::chrono::milliseconds stall{0};   // wait before answering (the server's stop ends it)
    std::optional<uint64_t> reset_after;  // send this many body bytes, then reset
    size_t drip_bytes = 0;                // send the body in pieces of this size...
    std::chrono::milliseconds drip_every{0};  // ...this far apart
};

using TestHandler = std::function<TestResponse(const TestRequest&)>;

class TestHttpServer {
public:
    explicit TestHttpServer(TestHandler handler, bool keep_request_bodies = true);
    ~TestHttpServer();  // ends stalls, closes every connection, joins its threads
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    uint16_t port() const;
    std::string url(const std::string& path_and_query) const;  // "http://127.0.0.1:<port>" + path
    std::vector<TestRequest> requests() const;                 // every request so far
    size_t request_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Serves `object` honouring a "bytes=a-b" / "bytes=a-" Range header: 206 with
// Content-Range, 416 past the end, 200 without a Range.
TestResponse serve_object(const TestRequest& request, std::shared_ptr<const std::string> object);

}  // namespace harbelle::testing
