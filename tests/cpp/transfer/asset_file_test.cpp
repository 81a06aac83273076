/*
 * Checks answer_asset_request, which serves a local file only after allow_asset_path has admitted
 * its path. The tests compare the status, body, length, content type and CORS and range headers of
 * the AssetReply for a whole-file request, a table of Range headers and a large file whose open
 * range is cut short. They also cover refused, missing and non-regular paths. header_of reads one
 * header from a reply, and bytes builds content whose slices show their offset, so each 206 body
 * can be compared with a substring of the file.
 */
#include "support/temp_dir.hpp"
#include "transfer/asset_file.hpp"
#include "transfer/asset_scope.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

using namespace harbelle;
using harbelle::testing::TempDir;

namespace {

// Returns the first header whose name matches exactly, so the lookup is case-sensitive. It returns
// nullopt when the header is absent, which lets the table compare a missing Content-Range
// directly.
std::optional<std::string> header_of(const AssetReply& reply, const std::string& name) {
    for (const auto& [k, v] : reply.headers)
        if (k == name) return v;
    return std::nullopt;
}

// Repeats the lowercase alphabet, so any slice reveals where it came from; for example, bytes(30)
// holds "abcd" at offsets 26 to 29.
std::string bytes(size_t size) {
    std::string out(size, '\0');
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
    return out;
}

}  // namespace

TEST(AssetFileTest, RangesAndCorsAnswers) {
    TempDir dir;
    const std::string content = bytes(100);
    const std::string path = dir.write("clip one.mp4", content).string();
    // An admitted path is needed before any request is answered; an unadmitted one gets 403, as
    // the second test shows.
    ASSERT_TRUE(allow_asset_path(path));

    const auto whole = answer_asset_request(path, std::nullopt);
    EXPECT_EQ(whole.status, 200u);
    EXPECT_TRUE(whole.file.has_value());
    EXPECT_EQ(whole.length, 100u);
    EXPECT_EQ(whole.content_type, "video/mp4");
    EXPECT_EQ(header_of(whole, "Access-Control-Allow-Origin"), "harbelle://localhost");
    EXPECT_EQ(header_of(whole, "Accept-Ranges"), "bytes");

    // One Range header and its expected answer; first and count are checked only for 206 rows.
    struct Case {
        const char* range;
        unsigned status;
        const char* content_range;  // nullptr: none
        size_t first, count;        // the bytes of a 206
    };
    const Case cases[] = {
        {"bytes=0-9", 206, "bytes 0-9/100", 0, 10},
        {"bytes=90-", 206, "bytes 90-99/100", 90, 10},
        {"bytes=-5", 206, "bytes 95-99/100", 95, 5},
        {"bytes=-500", 206, "bytes 0-99/100", 0, 100},
        {"bytes=95-200", 206, "bytes 95-99/100", 95, 5},
        {"bytes=99-99", 206, "bytes 99-99/100", 99, 1},
        {"bytes=100-", 416, "bytes */100", 0, 0},
        {"bytes=5-2", 416, "bytes */100", 0, 0},
        {"bytes=-0", 416, "bytes */100", 0, 0},
        {"bytes=18446744073709551615-", 200, nullptr, 0, 0},  // no such number: the whole file
        {"bytes=a-b", 200, nullptr, 0, 0},
        {"bytes=0-1,3-4", 200, nullptr, 0, 0},
        {"items=0-1", 200, nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const auto reply = answer_asset_request(path, std::string(c.range));
        EXPECT_EQ(reply.status, c.status);
        // Every answer carries the CORS header, including 416 and an ignored range.
        EXPECT_EQ(header_of(reply, "Access-Control-Allow-Origin"), "harbelle://localhost");
        EXPECT_EQ(header_of(reply, "Content-Range"), c.content_range ? std::optional<std::string>(c.content_range)
                                                                     : std::nullopt);
        if (c.status == 206) {
            EXPECT_EQ(reply.body, content.substr(c.first, c.count));
            EXPECT_EQ(reply.length, c.count);
        }
        // An ignored Range still reports the file's full length of 100.
        if (c.status == 200) EXPECT_EQ(reply.length, 100u);
    }

    // An open range of a large file is cut to one chunk.
    const std::string large = (dir / "large.mov").string();
    // truncate grows the empty file to 20 << 20 = 20971520 bytes without writing any data.
    ASSERT_EQ(::truncate(dir.write("large.mov", "").c_str(), 20 << 20), 0);
    ASSERT_TRUE(allow_asset_path(large));
    const auto chunk = answer_asset_request(large, std::string("bytes=1-"));
    EXPECT_EQ(chunk.status, 206u);
    // From start 1, one chunk of 8 << 20 = 8388608 bytes ends at byte 1 + 8388608 - 1 = 8388608,
    // far short of the last byte, 20971519.
    EXPECT_EQ(header_of(chunk, "Content-Range"), "bytes 1-8388608/20971520");
    EXPECT_EQ(chunk.body.size(), 8u << 20);
}

TEST(AssetFileTest, OnlyAllowedRegularFilesAndNeverAWait) {
    TempDir dir;
    const std::string other = dir.write("other.png", "png").string();
    EXPECT_EQ(answer_asset_request(other, std::nullopt).status, 403u);
    EXPECT_EQ(answer_asset_request(other, std::nullopt).body, "ASSET_SCOPE_DENIED");

    // A FIFO with a video name. Opening a FIFO for reading blocks until a writer appears, and this
    // test never opens one for writing.
    const std::string fifo = (dir / "swapped.mp4").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_TRUE(allow_asset_path(fifo));
    ASSERT_TRUE(allow_asset_path(dir.path().string()));
    // Runs on another thread, so a blocking open fails the test at the two-second bound instead of
    // hanging it.
    auto answer = std::async(std::launch::async, [&] {
        return std::pair(answer_asset_request(fifo, std::nullopt).status,
                         answer_asset_request(dir.path().string(), std::string("bytes=0-1")).status);
    });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(2)), std::future_status::ready) << "waited on the FIFO";
    // Both the admitted FIFO and the admitted directory answer 404, not their contents.
    EXPECT_EQ(answer.get(), std::pair(404u, 404u));
    // The path was never admitted, so it is refused with 403 before its absence matters.
    EXPECT_EQ(answer_asset_request((dir / "gone.png").string(), std::nullopt).status, 403u);
}
