#pragma once
// The journal of upload tasks that must survive an unexpected exit, and the
// read-only listing of the local file index. One statement per call.
#include "error/app_error.hpp"
#include "storage/storage.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace harbelle {

struct PendingUploadTask {
    std::string task_id;
    std::string local_path;
    std::optional<std::string> parent_id;
    std::string client_request_id;
    // The signed-in user the upload belongs to; none for rows of older versions.
    std::optional<std::string> account_id;
};

struct LocalIndexEntry {
    int64_t id = 0;
    std::string local_path;
    std::optional<std::string> remote_node_id;
    int64_t size = 0;
    std::string sha256;
    std::string state;
    int64_t updated_at = 0;
};

// Inserts a pending row, or makes an existing one pending again with the new
// values (its created_at is kept).
Status register_upload_task(Storage& store, const PendingUploadTask& task);
// "failed" marks the row failed; any other outcome deletes it.
Status settle_upload_task(Storage& store, const std::string& task_id, const std::string& outcome);
// Pending rows, oldest first. With an account: only that account's rows.
Result<std::vector<PendingUploadTask>> list_pending_upload_tasks(Storage& store,
                                                                 const std::optional<std::string>& account_id = {});
// Settles the pending rows that name no account (written before rows carried
// one), once: with an account they become that account's; without one they
// are marked failed, and the answer holds every failed row of no account (to
// be shown until dismissed). Answers those rows, oldest first.
Result<std::vector<PendingUploadTask>> settle_unowned_upload_tasks(Storage& store,
                                                                   const std::optional<std::string>& account_id);
// Most recently updated first; limits past the largest signed 64-bit value are clamped.
Result<std::vector<LocalIndexEntry>> list_local_index(Storage& store, uint64_t limit);

nlohmann::ordered_json to_json(const PendingUploadTask& task);
nlohmann::ordered_json to_json(const LocalIndexEntry& entry);

}  // namespace harbelle
