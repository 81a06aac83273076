/*
 * Tests the remote read commands. read_remote_bytes fetches a whole object under a byte cap, and
 * read_remote_range fetches an inclusive byte range, accepting only a 206 answer. put_object_bytes
 * uploads a raw body whose URL and content type arrive as request headers. Each test drives these
 * commands through a CommandHarness against a TestHttpServer that can change its framing, drip
 * bytes, declare a false length or serve a large shared body. Failures are compared by their exact
 * error text.
 */
#include "support/command_harness.hpp"
#include "support/test_http_server.hpp"
#include "commands/transfer_commands.hpp"
#include "transfer/remote_reads.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace harbelle;
using namespace harbelle::testing;
using nlohmann::json;

namespace {

// Besides passing failures through, this checks that a successful answer is raw bytes.
std::expected<std::string, std::string> bytes_of(std::expected<Answer, std::string> answer) {
    if (!answer) return std::unexpected(answer.error());
    EXPECT_TRUE(answer->is_bytes());
    return std::get<std::string>(answer->value);
}

}  // namespace

TEST(RemoteReadsTest, WholeReadsStopAtTheCap) {
    CommandHarness h{register_transfer_commands};
    // The flag is atomic because the server's handler reads it on another thread while the loop
    // changes it.
    std::atomic<bool> chunked = false;
    TestHttpServer server([&](const TestRequest&) {
        TestResponse a;
        a.body = "0123456789";
        if (chunked) a.framing = TestResponse::Framing::Chunked;
        // Dripping splits the body into chunks, so the cap is checked across several writes.
        a.drip_bytes = 4;
        return a;
    });
    for (bool with_length : {true, false}) {
        SCOPED_TRACE(with_length ? "Content-Length" : "chunked");
        chunked = !with_length;
        auto read = [&](uint64_t cap) { return bytes_of(h.call("read_remote_bytes", {{"url", server.url("/o")}, {"maxBytes", cap}})); };
        // A cap equal to the 10-byte size succeeds and 9 fails, both with Content-Length and with
        // chunked framing.
        EXPECT_EQ(read(10), "0123456789");
        EXPECT_EQ(read(9).error(), "PREVIEW_TOO_LARGE");
    }
    TestHttpServer missing([](const TestRequest&) {
        TestResponse a;
        a.status = 404;
        return a;
    });
    EXPECT_EQ(bytes_of(h.call("read_remote_bytes", {{"url", missing.url("/o")}, {"maxBytes", 10}})).error(),
              "服务端返回错误 404：读取失败");
    // An ftp URL and an uppercase HTTPS scheme are both refused as invalid addresses.
    for (const char* url : {"ftp://127.0.0.1/o", "HTTPS://127.0.0.1/o"})
        EXPECT_EQ(bytes_of(h.call("read_remote_bytes", {{"url", url}, {"maxBytes", 10}})).error(), "文件地址无效");
}

TEST(RemoteReadsTest, RangeReadsTakeOnly206) {
    CommandHarness h{register_transfer_commands};
    auto object = std::make_shared<const std::string>("abcdefghijklmnopqrstuvwxyz");
    std::atomic<bool> ignore_range = false;
    TestHttpServer server([&](const TestRequest& r) {
        if (ignore_range) {
            TestResponse whole;
            whole.body = *object;
            return whole;
        }
        return serve_object(r, object);
    });
    auto range = [&](uint64_t start, uint64_t end) {
        return bytes_of(h.call("read_remote_range", {{"url", server.url("/o")}, {"start", start}, {"end", end}}));
    };
    // The end is inclusive: 2 to 5 gives cdef and sends the header bytes=2-5.
    EXPECT_EQ(range(2, 5), "cdef");
    EXPECT_EQ(server.requests().back().header("range"), "bytes=2-5");
    EXPECT_EQ(range(20, 100), "uvwxyz");  // a range past the end answers the tail
    // An end of uint64 max still reads the whole 26-byte object.
    EXPECT_EQ(range(0, std::numeric_limits<uint64_t>::max()), *object);
    // A start after the end is refused before any request.
    EXPECT_EQ(range(5, 4).error(), "读取参数无效");
    ignore_range = true;
    // A 200 answer carrying the whole body is refused even though it holds the bytes, and its
    // status appears in the error.
    EXPECT_EQ(range(2, 5).error(), "服务端返回错误 200：范围读取失败");
}

TEST(RemoteReadsTest, PutObjectBytesSendsRawBytesWithItsContentTypeOnly) {
    CommandHarness h{register_transfer_commands};
    std::atomic<int> status = 200;
    TestHttpServer server([&](const TestRequest&) {
        TestResponse a;
        a.status = status;
        return a;
    });
    // The call is built by hand because the body travels raw and the parameters travel as headers,
    // not as JSON arguments.
    auto put = [&](std::optional<std::string> body, HeaderList headers) {
        CommandCall call;
        call.name = "put_object_bytes";
        call.raw_body = std::move(body);
        call.headers = std::move(headers);
        return h.start(std::move(call)).get();
    };
    // The explicit length of 10 keeps the embedded NUL and the byte after it, which a C-string
    // constructor would cut off.
    const std::string image("\x89PNG\r\n\x1a\n\0\xff", 10);
    const auto url = server.url("/preview?sig=1");
    ASSERT_TRUE(put(image, {{"x-put-url", url}, {"x-content-type", "image/png"}}));
    const auto sent = server.requests().at(0);
    EXPECT_EQ(sent.method, "PUT");
    EXPECT_EQ(sent.body, image);
    std::set<std::string> names;
    for (const auto& [name, value] : sent.headers) names.insert(name);
    // Only the given content type is added to host and content-length.
    EXPECT_EQ(names, (std::set<std::string>{"host", "content-length", "content-type"}));
    EXPECT_EQ(sent.header("content-type"), "image/png");

    struct Case {
        std::optional<std::string> body;
        HeaderList headers;
        std::string error;
    };
    const Case cases[] = {
        {std::nullopt, {{"x-put-url", url}, {"x-content-type", "image/png"}}, "预览对象必须以二进制传入"},
        {image, {{"x-content-type", "image/png"}}, "缺少请求头 x-put-url"},
        {image, {{"x-put-url", url}}, "缺少请求头 x-content-type"},
        {image, {{"x-put-url", url}, {"x-content-type", "image/png\r\nX-Evil: 1"}}, "缺少请求头 x-content-type"},
        {image, {{"x-put-url", "ftp://127.0.0.1/x"}, {"x-content-type", "image/png"}}, "预签名地址无效"},
    };
    for (const auto& c : cases) EXPECT_EQ(put(c.body, c.headers).error(), c.error);
    status = 500;
    EXPECT_EQ(put(image, {{"x-put-url", url}, {"x-content-type", "image/png"}}).error(),
              "服务端返回错误 500：预览对象上传失败");
    // Of all these calls, only the first success and the 500 case reached the server.
    EXPECT_EQ(server.request_count(), 2u);
}

TEST(RemoteReadsTest, AHugeDeclaredOrGrowingBodyNeverTakesThePlaceDown) {
    CommandHarness h{register_transfer_commands};
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // A 206 that declares 2^62 bytes for the widest range, then sends a few and closes.
    TestHttpServer liar([](const TestRequest&) {
        TestResponse a;
        a.status = 206;
        a.framing = TestResponse::Framing::Close;
        a.headers = {{"Content-Length", "4611686018427387904"}, {"Content-Range", "bytes 0-4611686018427387903/*"}};
        a.body = "only these";
        return a;
    });
    // The body ends far short of its declared length; both reads fail with the network text and
    // the process keeps running.
    EXPECT_EQ(bytes_of(h.call("read_remote_range", {{"url", liar.url("/o")}, {"start", 0}, {"end", kMax}})).error(),
              "网络请求失败，请稍后重试");
    EXPECT_EQ(bytes_of(h.call("read_remote_bytes", {{"url", liar.url("/o")}, {"maxBytes", kMax}})).error(),
              "网络请求失败，请稍后重试");

    // A body without a length grows in steps and arrives whole.
    std::string big(40u << 20, '\0');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
    auto shared = std::make_shared<const std::string>(big);
    TestHttpServer growing([&](const TestRequest&) {
        TestResponse a;
        a.framing = TestResponse::Framing::Chunked;
        a.shared_body = shared;
        return a;
    });
    const auto whole = bytes_of(h.call("read_remote_bytes", {{"url", growing.url("/o")}, {"maxBytes", kMax}}));
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_TRUE(*whole == big);
    // A cap one byte under the size fails with the too-large text.
    EXPECT_EQ(bytes_of(h.call("read_remote_bytes", {{"url", growing.url("/o")}, {"maxBytes", big.size() - 1}})).error(),
              "PREVIEW_TOO_LARGE");
}
