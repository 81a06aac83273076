/*
 * Exercises the netprobe commands through a CommandRegistry. Each call builds a fresh registry,
 * registers the netprobe commands, dispatches with a callback that fulfils a promise, and blocks
 * on that promise's future. Answers are checked either as parsed JSON or as the exact text the
 * page receives. A probe that fails still answers a record with ok false and every number zero.
 * Only malformed arguments produce an error, and that error must name both the command and the
 * offending key.
 */
#include "commands/netprobe_commands.hpp"

#include "loopback_peer.hpp"

#include <gtest/gtest.h>

#include <future>

using namespace harbelle;
using namespace netprobe_test;

namespace {

// Dispatches one call and waits for its settlement.
std::expected<Answer, std::string> call(const std::string& name, nlohmann::json args) {
    CommandRegistry registry;
    register_netprobe_commands(registry);
    // The promise sits in a shared_ptr captured by value, so the callback keeps it alive wherever
    // it runs; get() below blocks until set_value is called.
    auto settled = std::make_shared<std::promise<std::expected<Answer, std::string>>>();
    auto answer = settled->get_future();
    EXPECT_TRUE(registry.dispatch(nullptr, nullptr, CommandCall{name, std::move(args)},
                                  [settled](std::expected<Answer, std::string> a) { settled->set_value(std::move(a)); }));
    return answer.get();
}

nlohmann::json json_of(const std::expected<Answer, std::string>& a) {
    // An error answer becomes null JSON, so callers can index fields without branching on success
    // first.
    return a ? a->as_json() : nlohmann::json();
}

// The answer exactly as the page receives it.
std::string text_of(const std::expected<Answer, std::string>& a) {
    // Only a JsonText answer carries page-visible text; any other variant or an error gives an
    // empty string, which never equals an expected record.
    const auto* text = a ? std::get_if<JsonText>(&a->value) : nullptr;
    return text ? text->text : std::string();
}

}  // namespace

TEST(NetprobeCommandsTest, AnswersAreRecordsAndOnlyBadArgumentsReject) {
    LoopbackServer server([](int fd, const std::atomic<bool>&) {
        read_head(fd);
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";

    const auto rtt = json_of(call("netprobe_rtt", {{"url", url}}));
    EXPECT_EQ(rtt["ok"], true);
    for (const char* key : {"latencyMs", "dnsMs", "tcpMs", "tlsMs", "ttfbMs"}) EXPECT_TRUE(rtt[key].is_number_unsigned()) << key;

    const auto download = json_of(call("netprobe_download", {{"url", url}, {"maxBytes", 262144}}));
    EXPECT_EQ(download["ok"], true);
    EXPECT_EQ(download["bytes"], 3);
    EXPECT_TRUE(download["ms"].is_number_unsigned());
    // An unparsable URL is not an argument error: the command still answers, with ok false and
    // every count zero.
    EXPECT_EQ(text_of(call("netprobe_upload", {{"url", "not a url"}, {"bytes", 10}})), R"({"ok":false,"bytes":0,"ms":0})");
    EXPECT_EQ(text_of(call("netprobe_rtt", {{"url", "not a url"}})),
              R"({"ok":false,"latencyMs":0,"dnsMs":0,"tcpMs":0,"tlsMs":0,"ttfbMs":0})");

    struct Case {
        const char* name;
        nlohmann::json args;
        const char* key;
    };
    // Each case names the key the error must mention: url missing or not a string, maxBytes
    // negative or fractional, and bytes missing.
    const Case rejected[] = {
        {"netprobe_rtt", nlohmann::json::object(), "url"},
        {"netprobe_rtt", {{"url", 5}}, "url"},
        {"netprobe_download", {{"url", url}, {"maxBytes", -1}}, "maxBytes"},
        {"netprobe_download", {{"url", url}, {"maxBytes", 1.5}}, "maxBytes"},
        {"netprobe_upload", {{"url", url}}, "bytes"},
    };
    for (const auto& c : rejected) {
        const auto a = call(c.name, c.args);
        ASSERT_FALSE(a.has_value()) << c.name << " " << c.args.dump();
        EXPECT_NE(a.error().find(c.key), std::string::npos) << a.error();
        EXPECT_NE(a.error().find(c.name), std::string::npos) << a.error();
    }
}
