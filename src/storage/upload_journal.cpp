/*
 * Keeps the upload_tasks rows that record wanted uploads, with each statement run inside one
 * with_db call so no two overlap. A task is registered as pending, later marked failed or deleted
 * by settle_upload_task, and read back by list_pending_upload_tasks. Rows written before
 * account_id existed are handed to an account or marked failed by settle_unowned_upload_tasks.
 * list_local_index only reads file_index, and the to_json overloads turn both row types into
 * objects with camelCase keys.
 */
#include "storage/upload_journal.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace harbelle {

namespace {
// ?5 fills both created_at and updated_at of a new row. On conflict created_at is not in the
// update list, so a re-registered task keeps its first time and moves back to pending even if it
// had failed.
constexpr const char* kRegisterSql = R"SQL(
INSERT INTO upload_tasks (task_id, local_path, parent_id, client_request_id, state, created_at, updated_at, account_id)
    VALUES (?1, ?2, ?3, ?4, 'pending', ?5, ?5, ?6)
    ON CONFLICT(task_id) DO UPDATE SET
        local_path = excluded.local_path,
        parent_id = excluded.parent_id,
        client_request_id = excluded.client_request_id,
        account_id = excluded.account_id,
        state = 'pending',
        updated_at = excluded.updated_at)SQL";

constexpr const char* kFailSql = "UPDATE upload_tasks SET state = 'failed', updated_at = ?2 WHERE task_id = ?1";
constexpr const char* kDeleteSql = "DELETE FROM upload_tasks WHERE task_id = ?1";

// Binding ?1 as NULL makes the filter pass every row, so with no account the listing holds the
// pending rows of all accounts, unowned ones included.
constexpr const char* kPendingSql = R"SQL(SELECT task_id, local_path, parent_id, client_request_id, account_id
    FROM upload_tasks WHERE state = 'pending' AND (?1 IS NULL OR account_id = ?1)
    ORDER BY created_at ASC)SQL";

constexpr const char* kClaimUnownedSql = R"SQL(UPDATE upload_tasks SET account_id = ?1, updated_at = ?2
    WHERE state = 'pending' AND account_id IS NULL
    RETURNING task_id, local_path, parent_id, client_request_id, account_id, created_at)SQL";

// Also answers the rows of no account failed before, so that they are shown
// until dismissed; their updated_at stays.
constexpr const char* kFailUnownedSql = R"SQL(UPDATE upload_tasks
    SET state = 'failed', updated_at = CASE WHEN state = 'pending' THEN ?2 ELSE updated_at END
    WHERE state IN ('pending', 'failed') AND account_id IS NULL
    RETURNING task_id, local_path, parent_id, client_request_id, account_id, created_at)SQL";

constexpr const char* kIndexSql = R"SQL(SELECT id, local_path, remote_node_id, size, sha256, state, updated_at
    FROM file_index ORDER BY updated_at DESC LIMIT ?1)SQL";

// NULL gives nullopt, while a value of another type gives an empty string rather than failing the
// listing.
std::optional<std::string> optional_text(const Statement& st, int col) {
    if (st.column_is_null(col)) return std::nullopt;
    return st.column_text(col).value_or("");
}
}  // namespace

Status register_upload_task(Storage& store, const PendingUploadTask& task) {
    const int64_t now = unix_now();
    return store.with_db([&](sqlite3* db) -> Status {
        Statement st(db, kRegisterSql);
        st.bind(1, task.task_id).bind(2, task.local_path);
        if (task.parent_id) st.bind(3, *task.parent_id);
        else st.bind_null(3);
        st.bind(4, task.client_request_id).bind(5, now);
        if (task.account_id) st.bind(6, *task.account_id);
        else st.bind_null(6);
        return st.run();
    });
}

Status settle_upload_task(Storage& store, const std::string& task_id, const std::string& outcome) {
    const int64_t now = unix_now();
    return store.with_db([&](sqlite3* db) -> Status {
        // Only the exact text "failed" keeps the row; "done", "cancelled" or any other text
        // deletes it, and an unknown task_id changes nothing.
        if (outcome == "failed") {
            Statement st(db, kFailSql);
            st.bind(1, task_id).bind(2, now);
            return st.run();
        }
        Statement st(db, kDeleteSql);
        st.bind(1, task_id);
        return st.run();
    });
}

Result<std::vector<PendingUploadTask>> list_pending_upload_tasks(Storage& store,
                                                                 const std::optional<std::string>& account_id) {
    return store.with_db([&](sqlite3* db) -> Result<std::vector<PendingUploadTask>> {
        Statement st(db, kPendingSql);
        if (account_id) st.bind(1, *account_id);
        else st.bind_null(1);
        std::vector<PendingUploadTask> out;
        while (TRY(st.step())) {
            out.push_back({st.column_text(0).value_or(""), st.column_text(1).value_or(""), optional_text(st, 2),
                           st.column_text(3).value_or(""), optional_text(st, 4)});
        }
        return out;
    });
}

Result<std::vector<PendingUploadTask>> settle_unowned_upload_tasks(Storage& store,
                                                                   const std::optional<std::string>& account_id) {
    const int64_t now = unix_now();
    return store.with_db([&](sqlite3* db) -> Result<std::vector<PendingUploadTask>> {
        // With an account the claim statement binds it as the new owner. Without one ?1 is bound
        // NULL, which the fail statement never reads, and ?2 is the time both statements use.
        Statement st(db, account_id ? kClaimUnownedSql : kFailUnownedSql);
        if (account_id) st.bind(1, *account_id);
        else st.bind_null(1);
        st.bind(2, now);
        std::vector<std::pair<int64_t, PendingUploadTask>> settled;
        while (TRY(st.step())) {
            // Column 5, created_at, is kept beside each task only to order the answer and is
            // dropped afterwards.
            settled.push_back({st.column_int(5),
                               {st.column_text(0).value_or(""), st.column_text(1).value_or(""), optional_text(st, 2),
                                st.column_text(3).value_or(""), optional_text(st, 4)}});
        }
        // RETURNING keeps no order
        std::stable_sort(settled.begin(), settled.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<PendingUploadTask> out;
        for (auto& [created, task] : settled) out.push_back(std::move(task));
        return out;
    });
}

Result<std::vector<LocalIndexEntry>> list_local_index(Storage& store, uint64_t limit) {
    // Without the clamp a limit such as 2^64 - 1 would convert to -1; the clamp caps the bound at
    // 9,223,372,036,854,775,807.
    const auto bound = static_cast<int64_t>(std::min<uint64_t>(limit, std::numeric_limits<int64_t>::max()));
    return store.with_db([&](sqlite3* db) -> Result<std::vector<LocalIndexEntry>> {
        Statement st(db, kIndexSql);
        st.bind(1, bound);
        std::vector<LocalIndexEntry> out;
        while (TRY(st.step())) {
            out.push_back({st.column_int(0), st.column_text(1).value_or(""), optional_text(st, 2), st.column_int(3),
                           st.column_text(4).value_or(""), st.column_text(5).value_or(""), st.column_int(6)});
        }
        return out;
    });
}

nlohmann::ordered_json to_json(const PendingUploadTask& task) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["taskId"] = task.task_id;
    out["localPath"] = task.local_path;
    // Absent optionals become JSON null rather than a missing key, so every object has the same
    // five keys.
    out["parentId"] = task.parent_id ? nlohmann::ordered_json(*task.parent_id) : nlohmann::ordered_json(nullptr);
    out["clientRequestId"] = task.client_request_id;
    out["accountId"] = task.account_id ? nlohmann::ordered_json(*task.account_id) : nlohmann::ordered_json(nullptr);
    return out;
}

nlohmann::ordered_json to_json(const LocalIndexEntry& entry) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = entry.id;
    out["localPath"] = entry.local_path;
    out["remoteNodeId"] = entry.remote_node_id ? nlohmann::ordered_json(*entry.remote_node_id) : nlohmann::ordered_json(nullptr);
    out["size"] = entry.size;
    out["sha256"] = entry.sha256;
    out["state"] = entry.state;
    out["updatedAt"] = entry.updated_at;
    return out;
}

}  // namespace harbelle
