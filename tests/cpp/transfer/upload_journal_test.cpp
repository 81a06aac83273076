/*
 * Tests the upload journal commands through CommandHarness, which registers the transfer commands
 * and exposes their Storage. register_upload_task upserts a row into upload_tasks, and
 * settle_upload_task either hides or deletes it. list_pending_upload_tasks returns rows in
 * created_at order, filtered by account, and list_local_index reads file_index newest first.
 * settle_unowned_upload_tasks hands rows with no account to one account or marks them failed. The
 * helpers read the tables directly through with_db to check state the commands do not return, and
 * tests overwrite created_at with raw SQL so the listing order is fixed rather than
 * clock-dependent.
 */
#include "support/command_harness.hpp"
#include "commands/transfer_commands.hpp"
#include "storage/upload_journal.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

using namespace harbelle;
using harbelle::testing::CommandHarness;

namespace {

// Records a non-fatal failure with the error text when the call failed, then returns null JSON so
// later comparisons fail instead of dereferencing an empty expected.
nlohmann::json json_of(const std::expected<Answer, std::string>& answer) {
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return answer ? answer->as_json() : nlohmann::json();
}

// Returns -1 when no row matches; the tests use that to mean the row was deleted or never written.
// A step error is treated the same as no row.
int64_t created_at(Storage& store, const std::string& task_id) {
    return store.with_db([&](sqlite3* db) {
        Statement st(db, "SELECT created_at FROM upload_tasks WHERE task_id = ?1");
        st.bind(1, task_id);
        return st.step().value_or(false) ? st.column_int(0) : -1;
    });
}

// The ASSERT inside the lambda returns only from the lambda, so a failing statement marks the test
// failed but the test keeps running.
void exec(Storage& store, const char* sql) {
    store.with_db([&](sqlite3* db) { ASSERT_TRUE(Statement(db, sql).run()); });
}

}  // namespace

// Covers the upsert on repeat registration, the ordering by created_at, and the difference between
// hiding a row and deleting it.
TEST(UploadJournalTest, RegisterSettleAndList) {
    CommandHarness h{register_transfer_commands};
    auto& store = *h.state().store;
    // parentId is omitted here; the listing below shows it as null, the same as the explicit
    // nullptr given for "a".
    json_of(h.call("register_upload_task",
                   {{"taskId", "b"}, {"localPath", "/x/b"}, {"clientRequestId", "rb"}}));  // no parentId
    json_of(h.call("register_upload_task",
                   {{"taskId", "a"}, {"localPath", "/x/a"}, {"parentId", nullptr}, {"clientRequestId", "ra"}}));
    // Setting created_at by hand fixes the order as b (10) before a (20), since the listing runs
    // oldest first.
    exec(store, "UPDATE upload_tasks SET created_at = 10 WHERE task_id = 'b'");
    exec(store, "UPDATE upload_tasks SET created_at = 20 WHERE task_id = 'a'");

    // Registering again keeps created_at and takes the new values.
    json_of(h.call("register_upload_task",
                   {{"taskId", "b"}, {"localPath", "/y/b"}, {"parentId", "p1"}, {"clientRequestId", "rb2"}}));
    // The row keeps 10 even though it was written again, which is why b stays first below.
    EXPECT_EQ(created_at(store, "b"), 10);
    // Both tasks were registered without accountId, so each lists it as null.
    EXPECT_EQ(json_of(h.call("list_pending_upload_tasks")),
              nlohmann::json::parse(R"([
                {"taskId":"b","localPath":"/y/b","parentId":"p1","clientRequestId":"rb2","accountId":null},
                {"taskId":"a","localPath":"/x/a","parentId":null,"clientRequestId":"ra","accountId":null}])"));

    // "failed" hides a row; registering it again brings it back in its old place.
    json_of(h.call("settle_upload_task", {{"taskId", "b"}, {"outcome", "failed"}}));
    // Only "a" remains visible; "b" still exists but is hidden.
    EXPECT_EQ(json_of(h.call("list_pending_upload_tasks")).size(), 1u);
    // Because created_at 10 survived the hide, the restored "b" sorts ahead of "a" (20) again.
    json_of(h.call("register_upload_task", {{"taskId", "b"}, {"localPath", "/y/b"}, {"clientRequestId", "rb3"}}));
    EXPECT_EQ(json_of(h.call("list_pending_upload_tasks"))[0]["taskId"], "b");

    // Any other outcome, "FAILED" included, deletes the row.
    for (const char* outcome : {"FAILED", "done"}) {
        // The outcome match is case-sensitive, so "FAILED" deletes "b" instead of hiding it, and
        // "done" deletes "a".
        json_of(h.call("settle_upload_task", {{"taskId", outcome == std::string("done") ? "a" : "b"}, {"outcome", outcome}}));
    }
    // -1 means both rows are gone from the table, not just hidden.
    EXPECT_EQ(created_at(store, "a"), -1);
    EXPECT_EQ(created_at(store, "b"), -1);

    // Settling an unknown task writes nothing and is no error.
    json_of(h.call("settle_upload_task", {{"taskId", "ghost"}, {"outcome", "failed"}}));
    // The ghost task did not get a row created for it.
    EXPECT_EQ(created_at(store, "ghost"), -1);
}

// Covers list_local_index ordering by updated_at, the limit edge values, and how NULL columns are
// returned.
TEST(UploadJournalTest, LocalIndexListsNewestFirstWithClampedLimit) {
    CommandHarness h{register_transfer_commands};
    auto& store = *h.state().store;
    // An empty table gives an empty array, not an error.
    EXPECT_EQ(json_of(h.call("list_local_index")), nlohmann::json::array());
    // The two rows are inserted in one statement; the expected id 2 below belongs to the second
    // one, '/new'.
    exec(store,
         "INSERT INTO file_index (local_path, remote_node_id, size, sha256, state, updated_at) VALUES "
         "('/old', NULL, 5, 'aa', 'pending', 100), ('/new', 'n1', 7, 'bb', 'synced', 200)");
    // With limit 1 only the row with the larger updated_at (200) is returned.
    const auto one = json_of(h.call("list_local_index", {{"limit", 1}}));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], nlohmann::json::parse(R"({"id":2,"localPath":"/new","remoteNodeId":"n1","size":7,
                                                "sha256":"bb","state":"synced","updatedAt":200})"));
    // The largest unsigned 64-bit value is accepted and clamped, so both rows come back.
    const auto all = json_of(h.call("list_local_index", {{"limit", 18446744073709551615ull}}));
    ASSERT_EQ(all.size(), 2u);
    // all[1] is the older row, and its SQL NULL remote_node_id arrives as JSON null.
    EXPECT_EQ(all[1]["remoteNodeId"], nullptr);
    // A null limit behaves like no limit.
    EXPECT_EQ(json_of(h.call("list_local_index", {{"limit", nullptr}})).size(), 2u);
    // A negative limit is rejected as an error.
    EXPECT_FALSE(h.call("list_local_index", {{"limit", -1}}));
}

// Covers how accountId filters the pending list and how re-registration reassigns a row's account.
TEST(UploadJournalTest, RowsStayWithTheirAccount) {
    CommandHarness h{register_transfer_commands};
    auto& store = *h.state().store;
    json_of(h.call("register_upload_task", {{"taskId", "u1"}, {"localPath", "/a"}, {"clientRequestId", "r1"}, {"accountId", "alice"}}));
    json_of(h.call("register_upload_task", {{"taskId", "u2"}, {"localPath", "/b"}, {"clientRequestId", "r2"}, {"accountId", "bob"}}));
    json_of(h.call("register_upload_task", {{"taskId", "old"}, {"localPath", "/c"}, {"clientRequestId", "r3"}}));
    // created_at 1, 2, 3 fixes the unfiltered order as u1, u2, old.
    exec(store, "UPDATE upload_tasks SET created_at = 1 WHERE task_id = 'u1'");
    exec(store, "UPDATE upload_tasks SET created_at = 2 WHERE task_id = 'u2'");
    exec(store, "UPDATE upload_tasks SET created_at = 3 WHERE task_id = 'old'");

    // Collects the taskIds of one list call, in order.
    auto ids = [&](nlohmann::json args) {
        std::vector<std::string> out;
        for (const auto& row : json_of(h.call("list_pending_upload_tasks", std::move(args)))) out.push_back(row["taskId"]);
        return out;
    };
    // Without an account every pending row; with one, only its own: a row of no account is nobody's.
    EXPECT_EQ(ids(nlohmann::json::object()), (std::vector<std::string>{"u1", "u2", "old"}));
    // "old" has no account, so no account filter ever includes it.
    EXPECT_EQ(ids({{"accountId", "alice"}}), (std::vector<std::string>{"u1"}));
    EXPECT_EQ(ids({{"accountId", "bob"}}), (std::vector<std::string>{"u2"}));
    // A null accountId behaves like no filter and returns all three rows.
    EXPECT_EQ(ids({{"accountId", nullptr}}).size(), 3u);
    // The stored account is returned in each row.
    EXPECT_EQ(json_of(h.call("list_pending_upload_tasks", {{"accountId", "bob"}}))[0]["accountId"], "bob");

    // Registering again moves the row to the account given now.
    json_of(h.call("register_upload_task", {{"taskId", "u2"}, {"localPath", "/b"}, {"clientRequestId", "r2"}, {"accountId", "alice"}}));
    // After u2 moved to alice, bob has no rows left.
    EXPECT_EQ(ids({{"accountId", "bob"}}), (std::vector<std::string>{}));
    // A non-string accountId is rejected as an error.
    EXPECT_FALSE(h.call("register_upload_task", {{"taskId", "x"}, {"localPath", "/x"}, {"clientRequestId", "r"}, {"accountId", 7}}));
}

// Builds a store with the older schema, with no account column, and checks that opening it adds
// the column without losing the row.
TEST(UploadJournalTest, OlderStoreGainsTheAccountColumnAndKeepsItsRows) {
    harbelle::testing::TempDir dir;
    {
        // The table is created directly with SQLite and holds a single pending row "t".
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "harbelle.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE upload_tasks (task_id TEXT PRIMARY KEY, local_path TEXT NOT NULL, "
                               "parent_id TEXT, client_request_id TEXT NOT NULL, state TEXT NOT NULL DEFAULT 'pending', "
                               "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
                               "INSERT INTO upload_tasks VALUES ('t', '/f', 'p', 'r', 'pending', 5, 5);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // The handle is closed before open_storage_raw opens the same file.
        sqlite3_close(db);
    }
    // The first pass adds the column; the second must succeed even though the column already
    // exists.
    for (int open = 0; open < 2; ++open) {  // the second open finds the column in place
        auto store = open_storage_raw(dir / "harbelle.db");
        ASSERT_TRUE(store) << store.error();
        auto rows = list_pending_upload_tasks(**store, std::nullopt);
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0].task_id, "t");
        // On the first pass the row has no account; the claim made at the end of that pass makes
        // it "someone"'s on the second.
        EXPECT_EQ((*rows)[0].account_id, open == 0 ? std::nullopt : std::optional<std::string>("someone"));
        // Its row of no account is claimed once, then listed as that account's.
        auto claimed = settle_unowned_upload_tasks(**store, std::string("someone"));
        ASSERT_TRUE(claimed);
        // The first pass claims the one row; on the second pass it already has an account, so
        // nothing is claimed.
        EXPECT_EQ(claimed->size(), open == 0 ? 1u : 0u);
        // The row is listed under "someone" in both passes, right after the claim.
        auto mine = list_pending_upload_tasks(**store, std::string("someone"));
        ASSERT_TRUE(mine);
        ASSERT_EQ(mine->size(), 1u);
        EXPECT_EQ((*mine)[0].task_id, "t");
    }
}

// Rows that name no account (as an older store's do) are settled once,
// claimed by an account or marked failed, and no later account takes them.
TEST(UploadJournalTest, RowsOfNoAccountAreSettledOnce) {
    // Runs once with a claiming account (alice) and once with null, which marks the unowned rows
    // failed.
    for (const bool claimed : {true, false}) {
        SCOPED_TRACE(claimed ? "claimed" : "failed");
        CommandHarness h{register_transfer_commands};
        auto& store = *h.state().store;
        // "late" and "early" have no account, "gave-up" has none and is already failed, and "bobs"
        // belongs to bob.
        json_of(h.call("register_upload_task", {{"taskId", "late"}, {"localPath", "/l"}, {"clientRequestId", "rl"}}));
        json_of(h.call("register_upload_task",
                       {{"taskId", "early"}, {"localPath", "/e"}, {"parentId", "p"}, {"clientRequestId", "re"}}));
        json_of(h.call("register_upload_task", {{"taskId", "gave-up"}, {"localPath", "/g"}, {"clientRequestId", "rg"}}));
        json_of(h.call("settle_upload_task", {{"taskId", "gave-up"}, {"outcome", "failed"}}));
        // gave-up gets the oldest created_at (1), so in the failed case it comes first in the
        // answer.
        exec(store, "UPDATE upload_tasks SET created_at = 1 WHERE task_id = 'gave-up'");
        json_of(h.call("register_upload_task",
                       {{"taskId", "bobs"}, {"localPath", "/b"}, {"clientRequestId", "rb"}, {"accountId", "bob"}}));
        // Forces early (5) ahead of late (9).
        exec(store, "UPDATE upload_tasks SET created_at = 9 WHERE task_id = 'late'");
        exec(store, "UPDATE upload_tasks SET created_at = 5 WHERE task_id = 'early'");

        // Null here means no claimant, so the rows are marked failed.
        const nlohmann::json account = claimed ? nlohmann::json("alice") : nlohmann::json(nullptr);
        const auto gave_up = nlohmann::json::parse(
            R"({"taskId":"gave-up","localPath":"/g","parentId":null,"clientRequestId":"rg","accountId":null})");
        // The expected rows carry the claiming account, or null when they were failed.
        const auto settled = nlohmann::json::parse(std::string(R"([
            {"taskId":"early","localPath":"/e","parentId":"p","clientRequestId":"re","accountId":)") +
                                                   account.dump() + R"(},
            {"taskId":"late","localPath":"/l","parentId":null,"clientRequestId":"rl","accountId":)" +
                                                   account.dump() + "}]");
        // The failed answer also includes the already-failed gave-up row, placed first because of
        // its created_at of 1.
        auto failed = settled;
        failed.insert(failed.begin(), gave_up);
        // When claiming, the failed row is not handed to alice; only the pending unowned rows are.
        EXPECT_EQ(json_of(h.call("settle_unowned_upload_tasks", {{"accountId", account}})), claimed ? settled : failed);
        // Once: a later account gets none of them; the failed ones are answered
        // again (they stay failed) until dismissed.
        EXPECT_EQ(json_of(h.call("settle_unowned_upload_tasks", {{"accountId", "bob"}})), nlohmann::json::array());
        // A call with no accountId returns the failed rows with no account again.
        const auto shown = json_of(h.call("settle_unowned_upload_tasks"));
        EXPECT_EQ(shown, claimed ? nlohmann::json::array({gave_up}) : failed);
        auto ids = [&](nlohmann::json args) {
            std::vector<std::string> out;
            for (const auto& row : json_of(h.call("list_pending_upload_tasks", std::move(args)))) out.push_back(row["taskId"]);
            return out;
        };
        // bob's own row is untouched by either settlement.
        EXPECT_EQ(ids({{"accountId", "bob"}}), std::vector<std::string>{"bobs"});
        // Only a claim moves early and late to alice.
        EXPECT_EQ(ids({{"accountId", "alice"}}), claimed ? (std::vector<std::string>{"early", "late"}) : std::vector<std::string>{});
        // Claimed: early, late and bobs are pending (3). Failed: only bobs (1).
        EXPECT_EQ(ids(nlohmann::json::object()).size(), claimed ? 3u : 1u);
        // A failed row is dismissed as any other.
        json_of(h.call("settle_upload_task", {{"taskId", "gave-up"}, {"outcome", "dismissed"}}));
        // Dismissing deletes the failed row like any other outcome besides "failed".
        EXPECT_EQ(created_at(store, "gave-up"), -1);
        // What remains failed: nothing when claimed; early and late (2) when failed.
        EXPECT_EQ(json_of(h.call("settle_unowned_upload_tasks")).size(), claimed ? 0u : 2u);
    }
    CommandHarness h{register_transfer_commands};
    // A non-string accountId is an error here too.
    EXPECT_FALSE(h.call("settle_unowned_upload_tasks", {{"accountId", 7}}));
}
