// The pages read these records by key order as well as by name, so the text
// they receive must keep the documented order, not an alphabetical one.
#include "support/command_harness.hpp"
#include "support/test_http_server.hpp"
#include "commands/transfer_commands.hpp"
#include "storage/upload_journal.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace harbelle;
using namespace harbelle::testing;

namespace {

// The answer exactly as the page receives it.
std::string answer_text(const std::expected<Answer, std::string>& answer) {
    // A failed command fails the test but still returns text, so every case reaches its
    // comparison.
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    // Only a JsonText answer gives its exact text; any other value yields a marker that cannot
    // match.
    const auto* text = answer ? std::get_if<JsonText>(&answer->value) : nullptr;
    return text ? text->text : std::string("(not JSON text)");
}

// Quoting through the JSON library makes the path's escapes match the ones in the answer.
std::string quoted(const std::filesystem::path& path) { return nlohmann::json(path.string()).dump(); }

}  // namespace

TEST(TransferRecordOrderTest, AnswersAndProgressKeepTheirKeyOrder) {
    CommandHarness h{register_transfer_commands};
    const auto clip = h.dir().write("clip.MP4", "abcd");
    const auto picture = h.dir().write("S/p.png", "123456");
    TestHttpServer server{[](const TestRequest&) {
        TestResponse r;
        r.body = "abc";
        return r;
    }};

    struct Case {
        const char* what;
        std::function<std::string()> text;
        std::string expected;
    };
    // Whole strings are compared, so any change of key order or whitespace fails the case.
    const std::vector<Case> cases = {
        {"file_info", [&] { return answer_text(h.call("file_info", {{"path", clip.string()}})); },
         R"({"path":)" + quoted(clip) + R"(,"name":"clip.MP4","size":4,"mimeType":"video/mp4"})"},
        {"scan_upload_paths",
         [&] { return answer_text(h.call("scan_upload_paths", {{"paths", {(h.dir() / "S").string()}}})); },
         R"({"files":[{"path":)" + quoted(picture) +
             R"(,"name":"p.png","size":6,"mimeType":"image/png","relativePath":["S","p.png"]}],"directories":[["S"]]})"},
        {"list_pending_upload_tasks",
         [&] {
             // Registering a task first gives the list one entry; accountId was not given, and it
             // appears last as null.
             EXPECT_TRUE(h.call("register_upload_task",
                                {{"taskId", "t1"}, {"localPath", "/x/a"}, {"parentId", "f1"}, {"clientRequestId", "r1"}}));
             return answer_text(h.call("list_pending_upload_tasks"));
         },
         R"([{"taskId":"t1","localPath":"/x/a","parentId":"f1","clientRequestId":"r1","accountId":null}])"},
        {"list_local_index",
         [&] {
             // The row is inserted straight through the store's database, so the list has one
             // known row with id 1.
             h.state().store->with_db([](sqlite3* db) {
                 EXPECT_TRUE(Statement(db, "INSERT INTO file_index (local_path, remote_node_id, size, sha256, state, "
                                           "updated_at) VALUES ('/x/a', NULL, 7, 'ab', 'synced', 30)")
                                 .run());
             });
             return answer_text(h.call("list_local_index"));
         },
         R"([{"id":1,"localPath":"/x/a","remoteNodeId":null,"size":7,"sha256":"ab","state":"synced","updatedAt":30}])"},
        {"download-progress",
         [&] {
             const auto dest = (h.dir() / "got.bin").string();
             EXPECT_TRUE(h.call("download_file", {{"url", server.url("/obj")}, {"dest", dest}, {"taskId", "d1"}}));
             // Only the last progress event is checked: 3 of 3 bytes for the "abc" body.
             const auto sent = h.app().event_texts("download-progress");
             return sent.empty() ? std::string("(no event)") : sent.back();
         },
         R"({"taskId":"d1","downloaded":3,"total":3})"},
    };
    // Each case's commands run only when text is called, inside that case's trace.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.text(), c.expected);
    }
}
