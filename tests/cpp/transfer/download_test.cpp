/*
 * Tests the download_file command against a local HTTP server backed by Store. Store serves one
 * swappable object, applies If-Range against its ETag or Last-Modified, and lets a test queue
 * faults that apply one per request. Most tests break a download partway, so bytes stay in
 * dest.part with its validator in .part.meta. They then check how the next call resumes or
 * restarts: the Range and If-Range it sends, and its handling of 200, 206, 403, 416 and 500. Other
 * tests cover the cancel and finish commands, progress events, refused schemes, a second download
 * to the same file, and meddling with the part file before completion.
 */
#include "support/command_harness.hpp"
#include "support/test_http_server.hpp"
#include "commands/transfer_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>

using namespace harbelle;
using namespace harbelle::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Repeats 23 characters starting at seed, so the 'a' and 'k' objects differ at every offset.
std::string pattern(size_t size, char seed) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i % 23);
    return out;
}

// Reads a whole file as bytes; a missing file reads as empty.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// An object store that can swap its object, honour If-Range, and answer one
// chosen fault per request.
struct Store {
    std::mutex mutex;
    // Replaced whole by replace, so a test that keeps the old pointer still sees the old bytes.
    std::shared_ptr<const std::string> object;
    std::string etag = "\"v1\"";
    std::string last_modified;  // sent when set; an object without ETag is judged by it
    // One-shot faults. Each request consumes the first one after the normal answer is built, so a
    // fault can edit or replace that answer.
    std::vector<std::function<void(const TestRequest&, TestResponse&)>> next_faults;

    TestResponse handle(const TestRequest& r) {
        std::lock_guard lock(mutex);
        // A copy, so the range header can be dropped while the fault still receives the request as
        // sent.
        TestRequest request = r;
        // A changed object answers whole, as If-Range asks.
        if (auto if_range = r.header("if-range"); if_range && *if_range != etag && *if_range != last_modified)
            std::erase_if(request.headers, [](auto& h) { return h.first == "range"; });
        TestResponse answer = serve_object(request, object);
        // Validators are appended after serving, so a fault that assigns headers removes them as
        // well.
        if (!etag.empty()) answer.headers.emplace_back("ETag", etag);
        if (!last_modified.empty()) answer.headers.emplace_back("Last-Modified", last_modified);
        if (!next_faults.empty()) {
            next_faults.front()(r, answer);
            next_faults.erase(next_faults.begin());
        }
        return answer;
    }
    void fault(std::function<void(const TestRequest&, TestResponse&)> f) {
        std::lock_guard lock(mutex);
        next_faults.push_back(std::move(f));
    }
    // Leaves last_modified as it was; tests that use dates set it separately.
    void replace(std::string bytes, std::string new_etag) {
        std::lock_guard lock(mutex);
        object = std::make_shared<const std::string>(std::move(bytes));
        etag = std::move(new_etag);
    }
};

struct DownloadFixture : ::testing::Test {
    CommandHarness h{register_transfer_commands};
    Store store;
    TestHttpServer server{[this](const TestRequest& r) { return store.handle(r); }};
    // The part file sits next to the destination, and its .meta next to it.
    std::string dest = (h.dir() / "film.bin").string();
    std::string part = dest + ".part";

    // Every test starts from the same 1500-byte object under ETag "v1".
    DownloadFixture() { store.replace(pattern(1500, 'a'), "\"v1\""); }

    std::expected<Answer, std::string> download(const char* task = "d1") {
        return h.call("download_file", {{"url", server.url("/obj?sig=s3cret")}, {"dest", dest}, {"taskId", task}});
    }
    std::vector<json> events() { return h.app().events("download-progress"); }
    uint64_t part_size() {
        struct stat st{};
        // Returns 0 when the part file does not exist, so the wait loops also wait for its
        // creation.
        return ::stat(part.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }
};

}  // namespace

TEST_F(DownloadFixture, ResumesFromTheValidatedPartFile) {
    // The first try breaks after 1000 bytes and keeps them.
    store.fault([](const TestRequest&, TestResponse& a) { a.reset_after = 1000; });
    EXPECT_EQ(download().error(), "网络请求失败，请稍后重试");
    // The bytes received before the reset stay in the part file.
    ASSERT_EQ(part_size(), 1000u);

    ASSERT_TRUE(download());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The resume asks from the part file's length and sends the saved ETag as If-Range.
    EXPECT_EQ(requests[1].header("range"), "bytes=1000-");
    EXPECT_EQ(requests[1].header("if-range"), "\"v1\"");
    EXPECT_EQ(slurp(dest), *store.object);
    // On success, both the part file and its metadata are removed.
    EXPECT_FALSE(std::filesystem::exists(part));
    EXPECT_FALSE(std::filesystem::exists(part + ".meta"));
    EXPECT_EQ(events().back(), json({{"taskId", "d1"}, {"downloaded", 1500}, {"total", 1500}}));
}

TEST_F(DownloadFixture, NeverSplicesTwoObjects) {
    struct Case {
        const char* name;
        std::function<void()> between;  // after 1000 bytes of v1 are on disk
        bool expect_range;
    };
    // Object replaced: the store honours If-Range and answers the new 1700-byte object whole. The
    // next three rows answer a 206 whose ETag or offset does not match the saved validator and
    // part length, or which has no validator at all. Without .meta, the part file cannot be
    // checked and no Range is sent. Each row must still end with exactly the store's current
    // object.
    const Case cases[] = {
        {"object replaced", [&] { store.replace(pattern(1700, 'k'), "\"v2\""); }, true},
        {"store ignores If-Range and sends another object's tail",
         [&] {
             store.fault([](const TestRequest&, TestResponse& a) {
                 // Replaces every header, so the 206 and its tail body stay but the ETag is
                 // another object's.
                 a.headers = {{"ETag", "\"other\""}, {"Content-Range", "bytes 1000-1499/1500"}};
             });
         },
         true},
        {"206 from the wrong offset",
         [&] {
             store.fault([](const TestRequest&, TestResponse& a) {
                 a.headers = {{"ETag", "\"v1\""}, {"Content-Range", "bytes 900-1499/1500"}};
                 a.body = std::string(600, '!');
             });
         },
         true},
        {"store ignores If-Range and answers a 206 without any validator",
         [&] {
             store.fault([](const TestRequest&, TestResponse& a) {
                 a.status = 206;
                 a.headers = {{"Content-Range", "bytes 1000-1499/1500"}};
                 a.body = std::string(500, '!');
             });
         },
         true},
        {"part file without its validator", [&] { std::filesystem::remove(part + ".meta"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts again from v1 and breaks at 1000 bytes.
        store.replace(pattern(1500, 'a'), "\"v1\"");
        store.fault([](const TestRequest&, TestResponse& a) { a.reset_after = 1000; });
        ASSERT_FALSE(download());
        ASSERT_EQ(part_size(), 1000u);
        c.between();
        // Marks where the resumed call's first request will be, so the Range check looks at that
        // request.
        const size_t before = server.request_count();
        ASSERT_TRUE(download());
        EXPECT_EQ(slurp(dest), *store.object);
        EXPECT_EQ(server.requests()[before].header("range").has_value(), c.expect_range);
    }
}

TEST_F(DownloadFixture, StatusRules) {
    // A 200 to a Range request starts the file again.
    store.fault([](const TestRequest&, TestResponse& a) { a.reset_after = 1000; });
    ASSERT_FALSE(download());
    // Answers the resumed Range request with a plain 200 and the whole object, so the 1000 bytes
    // already held must not be kept in front of it.
    store.fault([&](const TestRequest&, TestResponse& a) {
        a = TestResponse{};
        a.body = *store.object;
        a.headers = {{"ETag", "\"v1\""}};
    });
    ASSERT_TRUE(download());
    EXPECT_EQ(slurp(dest), *store.object);

    // 403 keeps the part file; the next call resumes from it.
    store.fault([](const TestRequest&, TestResponse& a) { a.reset_after = 700; });
    std::filesystem::remove(dest);
    ASSERT_FALSE(download());
    store.fault([](const TestRequest&, TestResponse& a) { a = TestResponse{}; a.status = 403; });
    // 403 is reported as an expired address rather than as a server error.
    EXPECT_EQ(download().error(), "DOWNLOAD_URL_EXPIRED");
    // The 700 bytes survive the 403, and the following call resumes from them.
    EXPECT_EQ(part_size(), 700u);
    ASSERT_TRUE(download());
    EXPECT_EQ(server.requests().back().header("range"), "bytes=700-");
    EXPECT_EQ(slurp(dest), *store.object);

    // 416 restarts once without a Range; a second 416 is an error.
    store.fault([](const TestRequest&, TestResponse& a) { a.reset_after = 10; });
    ASSERT_FALSE(download());
    // One 416 for the ranged attempt and one for the restart without Range.
    for (int i = 0; i < 2; ++i)
        store.fault([](const TestRequest&, TestResponse& a) { a = TestResponse{}; a.status = 416; });
    EXPECT_EQ(download().error(), "服务端返回错误 416：下载失败");
    EXPECT_FALSE(server.requests().back().header("range"));
    // After the second 416, the part file is removed.
    EXPECT_FALSE(std::filesystem::exists(part));

    store.fault([](const TestRequest&, TestResponse& a) { a = TestResponse{}; a.status = 500; });
    EXPECT_EQ(download().error(), "服务端返回错误 500：下载失败");
}

TEST_F(DownloadFixture, CancelAndFinishEndTheDownloadAtOnce) {
    for (const char* command : {"cancel_download", "finish_download"}) {
        SCOPED_TRACE(command);
        store.fault([](const TestRequest&, TestResponse& a) {
            // Sends 100 bytes every 50 ms, so the download is still running when the command
            // arrives.
            a.drip_bytes = 100;
            a.drip_every = 50ms;
        });
        const size_t before = server.request_count();
        auto running = h.start("download_file",
                               {{"url", server.url("/obj")}, {"dest", dest}, {"taskId", std::string("t-") + command}});
        while (server.request_count() == before) std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(120ms);  // a few pieces in
        ASSERT_TRUE(std::filesystem::exists(part));
        const auto at = std::chrono::steady_clock::now();
        ASSERT_TRUE(h.call(command, {{"taskId", std::string("t-") + command}}));
        // The dripped object would take far longer; the bound is loose for a loaded machine.
        ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - at, 2s);
        // Both commands end the running download as cancelled and remove its part file.
        EXPECT_EQ(running.get().error(), "DOWNLOAD_CANCELLED");
        EXPECT_FALSE(std::filesystem::exists(part));
    }
    // A cancel before the download sends nothing and clears an old part file.
    ASSERT_TRUE(h.call("cancel_download", {{"taskId", "early"}}));
    // The old part file is created after the cancel, and the cancelled call still removes it.
    std::ofstream(part) << "old";
    const size_t before = server.request_count();
    EXPECT_EQ(download("early").error(), "DOWNLOAD_CANCELLED");
    // No request reaches the server for a task that was already cancelled.
    EXPECT_EQ(server.request_count(), before);
    EXPECT_FALSE(std::filesystem::exists(part));
}

TEST_F(DownloadFixture, ProgressWithoutALengthIsRateLimited) {
    store.fault([](const TestRequest&, TestResponse& a) {
        // Chunked framing sends no Content-Length, so total is null in the events.
        a.framing = TestResponse::Framing::Chunked;
        a.drip_bytes = 30;
        a.drip_every = 20ms;  // 50 pieces over about a second
    });
    ASSERT_TRUE(download());
    const auto all = events();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), json({{"taskId", "d1"}, {"downloaded", 0}, {"total", nullptr}}));
    EXPECT_LE(all.size(), 7u);  // the start, then at most one per 200 ms
    EXPECT_EQ(slurp(dest), *store.object);
}

TEST_F(DownloadFixture, RefusesOtherSchemesAndASecondDownloadToTheSameFile) {
    for (const char* url : {"ftp://127.0.0.1/x", "HTTPS://127.0.0.1/x", "file:///etc/passwd"}) {
        auto answer = h.call("download_file", {{"url", url}, {"dest", dest}, {"taskId", "s"}});
        EXPECT_EQ(answer.error(), "文件地址无效") << url;
    }
    store.fault([](const TestRequest&, TestResponse& a) {
        a.drip_bytes = 100;
        a.drip_every = 50ms;
    });
    auto first = h.start("download_file", {{"url", server.url("/obj")}, {"dest", dest}, {"taskId", "one"}});
    while (server.request_count() == 0) std::this_thread::sleep_for(5ms);
    // A second task for the same destination is refused while the first is running.
    EXPECT_EQ(download("two").error(), "该文件正在下载中");
    ASSERT_TRUE(first.get());
    EXPECT_EQ(slurp(dest), *store.object);
}

TEST_F(DownloadFixture, AnObjectKnownByItsDateIsNeverSplicedEither) {
    // No ETag: Last-Modified is the validator sent, and a 206 must bring it back.
    store.etag.clear();
    store.last_modified = "Mon, 01 Jan 2024 00:00:00 GMT";
    store.fault([](const TestRequest&, TestResponse& a) { a.reset_after = 1000; });
    ASSERT_FALSE(download());
    ASSERT_EQ(part_size(), 1000u);
    // An empty ETag keeps Store from sending one for the new object.
    store.replace(pattern(1500, 'k'), "");
    store.last_modified = "Tue, 02 Jan 2024 00:00:00 GMT";
    // A store that ignores If-Range and answers the new object's tail.
    store.fault([&](const TestRequest&, TestResponse& a) {
        a.status = 206;
        a.headers = {{"Last-Modified", "Tue, 02 Jan 2024 00:00:00 GMT"}, {"Content-Range", "bytes 1000-1499/1500"}};
        a.body = store.object->substr(1000);
    });
    ASSERT_TRUE(download());
    const auto requests = server.requests();
    // The saved date is sent as If-Range.
    EXPECT_EQ(requests[1].header("if-range"), "Mon, 01 Jan 2024 00:00:00 GMT");
    EXPECT_EQ(slurp(dest), *store.object);
}

TEST_F(DownloadFixture, ANewValidatorIsWrittenOnlyOnceThePartFileIsTruncated) {
    store.fault([](const TestRequest&, TestResponse& a) { a.reset_after = 1000; });
    ASSERT_FALSE(download());
    const std::string old_bytes = slurp(part);
    // The object changes, and the part file cannot be opened for the restart.
    store.replace(pattern(1500, 'k'), "\"v2\"");
    // A directory in place of the part file makes the restart's open fail.
    std::filesystem::remove(part);
    std::filesystem::create_directory(part);
    EXPECT_EQ(download().error(), "文件读写失败");
    // The failed restart left the old validator in .meta.
    EXPECT_EQ(slurp(part + ".meta").find("v2"), std::string::npos);
    // Old bytes back in place: the next download must not take them for v2's.
    std::filesystem::remove(part);
    // The old bytes are back beside the v1 validator; the store, now at v2, answers whole because
    // If-Range no longer matches.
    std::ofstream(part, std::ios::binary) << old_bytes;
    ASSERT_TRUE(download());
    EXPECT_EQ(slurp(dest), *store.object);
}

TEST_F(DownloadFixture, ARefusedSecondDownloadTouchesNoFileOfTheRunningOne) {
    store.fault([](const TestRequest&, TestResponse& a) {
        a.drip_bytes = 100;
        a.drip_every = 30ms;
    });
    auto first = h.start("download_file", {{"url", server.url("/obj")}, {"dest", dest}, {"taskId", "one"}});
    while (part_size() == 0) std::this_thread::sleep_for(5ms);
    // Already cancelled, and a plain second request: both leave the first alone.
    ASSERT_TRUE(h.call("cancel_download", {{"taskId", "late"}}));
    EXPECT_EQ(download("late").error(), "DOWNLOAD_CANCELLED");
    EXPECT_EQ(download("two").error(), "该文件正在下载中");
    // Neither refusal removed the running download's part file or metadata.
    EXPECT_TRUE(std::filesystem::exists(part));
    EXPECT_TRUE(std::filesystem::exists(part + ".meta"));
    ASSERT_TRUE(first.get());
    EXPECT_EQ(slurp(dest), *store.object);
}

TEST_F(DownloadFixture, CompletionMovesOnlyTheFileThisDownloadWrote) {
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"part file removed", [&] { std::filesystem::remove(part); }},
        {"part file replaced by one of the full length",
         [&] {
             std::filesystem::remove(part);
             // A file of the full length that this download did not write must not be moved into
             // place.
             std::ofstream(part, std::ios::binary) << std::string(1500, 'x');
         }},
    };
    for (const auto& [name, meddle] : cases) {
        SCOPED_TRACE(name);
        std::filesystem::remove(dest);
        std::filesystem::remove(part);
        store.fault([](const TestRequest&, TestResponse& a) {
            a.drip_bytes = 100;
            a.drip_every = 40ms;
        });
        auto running = h.start("download_file", {{"url", server.url("/obj")}, {"dest", dest}, {"taskId", name}});
        while (part_size() == 0) std::this_thread::sleep_for(2ms);
        meddle();
        // Completion fails with a file error and leaves no destination file.
        EXPECT_EQ(running.get().error(), "文件读写失败");
        EXPECT_FALSE(std::filesystem::exists(dest));
    }
}
