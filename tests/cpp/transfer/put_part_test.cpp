/*
 * Tests put_part, which reads a byte range of a local file, sends it with PUT to a presigned URL
 * and answers the ETag the store returns. PutPartFixture writes a 20-byte source file into the
 * harness folder and builds arguments for task T and a chosen attempt id. Its put helper turns the
 * answer into either the ETag string or the error text. The other tests cover early and
 * mid-request cancellation through cancel_upload_attempt and cancel_upload, finishing an attempt
 * during a stall, strict decoding of arguments, many parts in flight at once, and HttpClient's
 * idle timeout.
 */
#include "support/command_harness.hpp"
#include "commands/transfer_commands.hpp"
#include "support/test_http_server.hpp"
#include "transfer/cancel_registry.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace harbelle;
using namespace harbelle::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

struct PutPartFixture : ::testing::Test {
    CommandHarness h{register_transfer_commands};
    // The ranges are half-open: start 3 and end 13 take indices 3 to 12, the ten bytes
    // "3456789abc".
    std::string content = "0123456789abcdefghij";
    // h is declared first, so its folder exists before the file is written into it.
    std::string file = h.dir().write("source.bin", content).string();

    // attempt defaults to a1; the cancel test below uses task T and attempt a1 to match it.
    json args(const TestHttpServer& server, uint64_t start, uint64_t end, const char* attempt = "a1") {
        return {{"path", file}, {"url", server.url("/bucket/part?X-Sig=secret")}, {"start", start}, {"end", end},
                {"taskId", "T"}, {"attemptId", attempt}};
    }
    // The success value is the ETag held as a JSON string, taken out as a plain std::string.
    std::expected<std::string, std::string> put(const TestHttpServer& server, uint64_t start, uint64_t end) {
        auto answer = h.call("put_part", args(server, start, end));
        if (!answer) return std::unexpected(answer.error());
        return std::get<json>(answer->value).get<std::string>();
    }
};

// Builds an answer that only adds an ETag header.
TestResponse with_etag(std::string etag) {
    TestResponse answer;
    answer.headers = {{"ETag", std::move(etag)}};
    return answer;
}

}  // namespace

TEST_F(PutPartFixture, SendsOnlyThePartAndAnswersTheEtagAsReceived) {
    TestHttpServer server([](const TestRequest&) { return with_etag("\"9b2cf535f27731c974343645a3985328\""); });
    // The ETag comes back exactly as sent, quotes included.
    EXPECT_EQ(put(server, 3, 13), "\"9b2cf535f27731c974343645a3985328\"");
    // start equal to end is an empty part, and it is still sent.
    EXPECT_EQ(put(server, 5, 5), "\"9b2cf535f27731c974343645a3985328\"");  // empty part
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "PUT");
    // The query string is forwarded unchanged, signature included.
    EXPECT_EQ(requests[0].target, "/bucket/part?X-Sig=secret");
    EXPECT_EQ(requests[0].body, "3456789abc");
    EXPECT_EQ(requests[1].body, "");
    // Nothing of our own on the wire: no Content-Type, Expect, Accept or agent.
    for (const auto& r : requests) {
        std::set<std::string> names;
        for (const auto& [name, value] : r.headers) names.insert(name);
        // The recorded header names are lowercase, and only host and content-length are present.
        EXPECT_EQ(names, (std::set<std::string>{"host", "content-length"}));
    }
}

TEST_F(PutPartFixture, StatusAndEtagFailures) {
    struct Case {
        const char* name;
        TestResponse answer;
        std::string error;
    };
    TestResponse forbidden;
    forbidden.status = 403;
    TestResponse no_etag;
    const std::string missing = "对象存储未返回 ETag（请检查 R2 桶 CORS 是否 exposeHeaders: ETag）";
    const Case cases[] = {
        {"403", forbidden, "UPLOAD_PART_FAILED:403:分片上传失败"},
        {"no etag", no_etag, missing},
        {"etag not visible ASCII", with_etag("\"caf\xc3\xa9\""), missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server; the handler captures c by reference, and c outlives that
        // server inside the loop body.
        TestHttpServer server([&](const TestRequest&) { return c.answer; });
        // The 403 status appears between colons after the UPLOAD_PART_FAILED prefix.
        EXPECT_EQ(put(server, 0, 4).error(), c.error);
    }
}

TEST_F(PutPartFixture, ResetByPeerIsKindReset) {
    TestHttpServer server([](const TestRequest&) {
        TestResponse answer;
        answer.reset_without_answer = true;
        return answer;
    });
    // A connection dropped without an answer is reported with reset as its second field.
    EXPECT_EQ(put(server, 0, 10).error(), "UPLOAD_NETWORK:reset:网络请求失败，请稍后重试");
}

TEST_F(PutPartFixture, NothingIsSentForBadRangesOrEarlyCancels) {
    TestHttpServer server([](const TestRequest&) { return with_etag("\"e\""); });
    // An end of 21 lies past the 20-byte file's end; this is caught before sending and reported
    // with the read/write text.
    EXPECT_EQ(put(server, 10, 21).error(), "文件读写失败");  // past the file's end
    // A start after the end is refused with the read-part prefix.
    EXPECT_TRUE(put(server, 9, 3).error().starts_with("读取分片失败："));
    // (512ull << 20) + 1 = 536870913, one byte over 512 MiB, and the error text names that size.
    const auto too_big = put(server, 0, (512ull << 20) + 1);
    EXPECT_TRUE(too_big.error().starts_with("读取分片失败：")) << too_big.error();
    EXPECT_NE(too_big.error().find("536870913"), std::string::npos);
    // Cancelling before any put starts still takes effect, so the later put with the same ids
    // stops at once.
    ASSERT_TRUE(h.call("cancel_upload_attempt", {{"taskId", "T"}, {"attemptId", "a1"}}));
    EXPECT_EQ(put(server, 0, 4).error(), "上传已取消");
    // None of these cases reached the server.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(PutPartFixture, CancelInterruptsAStalledStoreAtOnce) {
    // Each command name doubles as the attempt id, so the two rounds keep separate attempts.
    for (const char* command : {"cancel_upload_attempt", "cancel_upload"}) {
        SCOPED_TRACE(command);
        
        TestHttpServer server([](const TestRequest&) {
            TestResponse answer = with_etag("\"late\"");
            answer.stall = 30s;
            return answer;
        });
        auto running = h.start("put_part", args(server, 0, 10, command));
        while (server.request_count() == 0) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(50ms);
        const auto cancelled_at = std::chrono::steady_clock::now();
        ASSERT_TRUE(h.call(command, {{"taskId", "T"}, {"attemptId", command}}));
        // The store stalls for 30 s; the bound is loose for a loaded machine.
        ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
        // The cancel must end the put within 2s, far short of the 30s stall.
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
        EXPECT_EQ(running.get().error(), "上传已取消");
        // Clears the cancel state for task T before the next round reuses that task id.
        finish_upload_keys(h.state().cancel_tokens, "T");
    }
}

TEST_F(PutPartFixture, FinishingTheAttemptDuringAStallLetsThePutComplete) {
    TestHttpServer server([](const TestRequest&) {
        TestResponse answer = with_etag("\"done\"");
        answer.stall = 400ms;
        return answer;
    });
    auto running = h.start("put_part", args(server, 0, 10));
    while (server.request_count() == 0) std::this_thread::sleep_for(5ms);
    // Finishing the part and then the upload while the store stalls does not cancel the put; it
    // completes with its ETag after the 400ms stall.
    ASSERT_TRUE(h.call("finish_upload_part", {{"taskId", "T"}, {"attemptId", "a1"}}));
    ASSERT_TRUE(h.call("finish_upload", {{"taskId", "T"}}));
    const auto answer = running.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(std::get<json>(answer->value), "\"done\"");
}

TEST_F(PutPartFixture, ArgumentsAreDecodedStrictly) {
    TestHttpServer server([](const TestRequest&) { return with_etag("\"e\""); });
    // A fractional number, a numeric string and a negative number are each refused, and every
    // error names the start field.
    for (const json& bad_start : {json(1.5), json("0"), json(-1)}) {
        auto a = args(server, 0, 4);
        a["start"] = bad_start;
        const auto answer = h.call("put_part", a);
        ASSERT_FALSE(answer);
        EXPECT_NE(answer.error().find("start"), std::string::npos) << answer.error();
    }
    // Decoding fails before any request is sent.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(PutPartConcurrencyTest, ManyPartsInFlightEachSendTheirOwnBytes) {
    CommandHarness h{register_transfer_commands};
    std::string content(6 << 20, '\0');
    // Every 6 << 20 = 6 MiB byte depends on its position, so a part read from a wrong offset has a
    // different body.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    const auto file = h.dir().write("big.bin", content).string();
    TestHttpServer server([](const TestRequest& r) { return with_etag("\"" + r.target + "\""); });

    // Parts of a few sizes, so spare buffers are reused across parts.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (uint64_t start = 0; start < content.size();) {
        // Sizes cycle through 256, 512 and 768 KiB, plus one byte on odd parts: part 0 is 262144
        // bytes, part 1 is 524289 and part 2 is 786432.
        const uint64_t size = (ranges.size() % 3 + 1) * (256 << 10) + ranges.size() % 2;
        // The last part is cut off at the file's end.
        const uint64_t end = std::min<uint64_t>(start + size, content.size());
        ranges.emplace_back(start, end);
        start = end;
    }
    // Puts run eight at a time, and each batch finishes before the next one starts.
    for (size_t first = 0; first < ranges.size(); first += 8) {
        std::vector<std::future<std::expected<Answer, std::string>>> running;
        for (size_t i = first; i < std::min(first + 8, ranges.size()); ++i) {
            // Each part's URL carries its index, and the check below reads that index back from
            // the request target.
            running.push_back(h.start("put_part", {{"path", file}, {"url", server.url("/p/" + std::to_string(i))},
                                                   {"start", ranges[i].first}, {"end", ranges[i].second},
                                                   {"taskId", "T"}, {"attemptId", std::to_string(i)}}));
        }
        for (auto& r : running) ASSERT_TRUE(r.get());
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), ranges.size());
    for (const auto& r : requests) {
        // substr(3) drops "/p/" to recover the part index.
        const size_t i = std::stoul(r.target.substr(3));
        // The comparison runs inside EXPECT_TRUE so a failure does not print megabytes of body.
        EXPECT_TRUE(r.body == content.substr(ranges[i].first, ranges[i].second - ranges[i].first)) << r.target;
    }
}

// A store that keeps the request without moving a byte ends the attempt as a
// time-out; one that answers slowly but steadily is left alone.
TEST(PartIdleTimeoutTest, OnlyAnIdleConnectionTimesOut) {
    // The client is created directly, bypassing the commands, to set stall_timeout on the request.
    auto client = HttpClient::create();
    ASSERT_TRUE(client);
    TestHttpServer server([](const TestRequest& request) {
        TestResponse answer = with_etag("\"e\"");
        if (request.target.starts_with("/idle")) {
            // The /idle answer stalls for 5s, longer than the 1s stall timeout.
            answer.stall = 5s;
        } else {
            answer.body = std::string(8, 'x');
            answer.drip_bytes = 1;
            answer.drip_every = 300ms;  // 2.4 s in all, never a second without a byte
        }
        return answer;
    });
    HttpRequest request;
    request.method = "PUT";
    // An empty body: libcurl averages its speed over a few seconds, and sent
    // body bytes would keep that average up for a while.
    request.body = "";
    request.stall_timeout = 1s;
    // Discards every received chunk.
    auto discard = [](const char*, size_t) { return true; };

    request.url = server.url("/idle");
    const auto started = std::chrono::steady_clock::now();
    auto idle = (*client)->send(request, discard, {}, nullptr);
    ASSERT_FALSE(idle);
    EXPECT_TRUE(idle.error().error.timeout);
    // Finishing in under 4s shows that the 1s timeout ended the request, not the 5s stall.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);

    request.url = server.url("/slow");
    // /slow sends one byte every 300ms and never goes a whole second without one, so it completes
    // with status 200.
    auto slow = (*client)->send(request, discard, {}, nullptr);
    ASSERT_TRUE(slow) << slow.error().error.message;
    EXPECT_EQ(slow->status, 200);
}
