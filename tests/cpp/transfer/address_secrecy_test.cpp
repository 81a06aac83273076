/*
 * Runs each transfer command against two failing addresses whose query holds the same signature,
 * capturing stdout and stderr throughout, then checks that neither the captured logs nor any
 * returned error text contains that signature. The logs must still hold the failure marker, which
 * shows the failures did pass through logging.
 */
#include "commands/transfer_commands.hpp"
#include "support/command_harness.hpp"
#include "support/test_http_server.hpp"

#include <gtest/gtest.h>

using namespace harbelle;
using namespace harbelle::testing;
using nlohmann::json;

// A pre-signed address carries its credential in the query: no failure of any
// transfer may put it in a log line or an error text.
TEST(AddressSecrecyTest, FailuresNeverShowThePresignedQuery) {
    CommandHarness h{register_transfer_commands};
    const auto file = h.dir().write("part.bin", "0123456789").string();
    const auto dest = (h.dir() / "out.bin").string();
    TestHttpServer server([](const TestRequest&) {
        TestResponse a;
        a.body = std::string(4096, 'x');
        a.reset_after = 100;
        // The server reads each request and then resets the connection without answering, so every
        // call to this address fails.
        a.reset_without_answer = true;
        return a;
    });
    const std::string secret = "f00dfeedsecret";
    // The second address, port 1 of the loopback, carries the same secret in its query.
    const std::vector<std::string> urls = {server.url("/o?X-Amz-Signature=" + secret),
                                           "http://127.0.0.1:1/o?X-Amz-Signature=" + secret};

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::vector<std::string> errors;
    for (const auto& url : urls) {
        auto record = [&](const std::expected<Answer, std::string>& answer) {
            // ASSERT_FALSE leaves only this lambda, so an unexpected success marks the test failed
            // while the loop goes on.
            ASSERT_FALSE(answer);
            errors.push_back(answer.error());
        };
        record(h.call("put_part", {{"path", file}, {"url", url}, {"start", 0}, {"end", 10}, {"taskId", "t"},
                                   {"attemptId", "a"}}));
        record(h.call("download_file", {{"url", url}, {"dest", dest}, {"taskId", "d"}}));
        record(h.call("read_remote_bytes", {{"url", url}, {"maxBytes", 1 << 20}}));
        record(h.call("read_remote_range", {{"url", url}, {"start", 0}, {"end", 9}}));
        CommandCall put;
        put.name = "put_object_bytes";
        put.raw_body = "bytes";
        // put_object_bytes takes its address from a header and its bytes from the raw body, so it
        // is built as a CommandCall and sent through start.
        put.headers = {{"x-put-url", url}, {"x-content-type", "image/png"}};
        record(h.start(std::move(put)).get());
    }
    const std::string logged = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("原始错误仅入日志"), std::string::npos);  // the failures were logged...
    EXPECT_EQ(logged.find(secret), std::string::npos) << logged;  // ...without the credential
    for (const auto& e : errors) EXPECT_EQ(e.find(secret), std::string::npos) << e;
}
