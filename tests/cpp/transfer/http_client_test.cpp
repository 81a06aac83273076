#include "support/command_harness.hpp"
#include "support/test_http_server.hpp"
#include "commands/transfer_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

using namespace harbelle;
using namespace harbelle::testing;

// A peer that redirects to a local file or to another protocol must never get
// the client to read it: only http and https are followed.
TEST(RedirectTest, OnlyHttpAndHttpsRedirectsAreFollowed) {
    CommandHarness h{register_transfer_commands};
    const auto secret = h.dir().write("secret.txt", "local secret");
    const std::string targets[] = {"file://" + secret.string(), "ftp://127.0.0.1:1/secret.txt",
                                   "FILE://" + secret.string(), "gopher://127.0.0.1:1/"};
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        TestHttpServer peer([&](const TestRequest&) {
            TestResponse a;
            a.status = 302;
            a.headers = {{"Location", target}};
            return a;
        });
        const auto read = h.call("read_remote_bytes", {{"url", peer.url("/o")}, {"maxBytes", 1024}});
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "网络请求失败，请稍后重试");

        const auto dest = h.dir() / "copy.txt";
        const auto download = h.call("download_file", {{"url", peer.url("/o")}, {"dest", dest.string()}, {"taskId", target}});
        ASSERT_FALSE(download);
        EXPECT_FALSE(std::filesystem::exists(dest));
        std::ifstream part(dest.string() + ".part");
        std::string held((std::istreambuf_iterator<char>(part)), {});
        EXPECT_EQ(held.find("secret"), std::string::npos);
    }
    // An http redirect is still followed.
    TestHttpServer origin([](const TestRequest&) {
        TestResponse a;
        a.body = "object";
        return a;
    });
    TestHttpServer hop([&](const TestRequest&) {
        TestResponse a;
        a.status = 302;
        a.headers = {{"Location", origin.url("/real")}};
        return a;
    });
    const auto read = h.call("read_remote_bytes", {{"url", hop.url("/o")}, {"maxBytes", 1024}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(std::get<std::string>(read->value), "object");
}

// A callback that throws (out of memory, say) must not unwind through the HTTP
// library: the transfer ends, the handles are cleaned up, and the exception
// reaches the caller, where the command registry turns it into an error.
TEST(HttpClientTest, AnExceptionInACallbackReachesTheCallerAfterCleanUp) {
    auto client = HttpClient::create();
    ASSERT_TRUE(client);
    TestHttpServer server([](const TestRequest&) {
        TestResponse a;
        a.body = std::string(100000, 'b');
        return a;
    });
    HttpRequest request;
    request.url = server.url("/o");
    auto throwing_sink = [](const char*, size_t) -> bool { throw std::bad_alloc(); };
    EXPECT_THROW((*client)->send(request, throwing_sink), std::bad_alloc);
    auto throwing_headers = [](const HttpResponse&) -> bool { throw std::runtime_error("headers"); };
    EXPECT_THROW((*client)->send(request, {}, throwing_headers), std::runtime_error);
    // The client goes on working.
    const auto again = (*client)->send(request);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body.size(), 100000u);
}
