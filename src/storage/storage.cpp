/*
 * Opens the SQLite database through one connection, prepares its schema, and wraps prepared
 * statements and the app_meta key/value table. open_storage_raw opens with SQLite's own locking
 * off, sets WAL and busy waiting, decides whether the file held data before, runs kSchemaScript
 * and then adds upload_tasks.account_id. Only after all that does it hand out a Storage, whose
 * with_db serializes every use of the connection behind its mutex. Statement collects prepare and
 * bind failures without failing and reports the first one from step, so callers can chain binds
 * and check once.
 */
#include "storage/storage.hpp"

#include "error/log.hpp"

#include <sqlite3.h>

#include <chrono>

namespace harbelle {

// Every statement uses IF NOT EXISTS, so running the script on each open leaves existing tables
// and rows alone; columns added later go through add_upload_task_account instead of this script.
const char* const kSchemaScript = R"SQL(
CREATE TABLE IF NOT EXISTS file_index (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    local_path TEXT NOT NULL UNIQUE,
    remote_node_id TEXT,
    size INTEGER NOT NULL,
    sha256 TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'pending',
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_file_index_state ON file_index(state);
CREATE INDEX IF NOT EXISTS idx_file_index_remote ON file_index(remote_node_id);
-- Application-level key/values, such as the device identifier and the update failure count.
CREATE TABLE IF NOT EXISTS app_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
-- One row is the record that the user wants that file uploaded, and the source for
-- restoring uploads after an unexpected exit. Done or cancelled tasks are deleted;
-- failed ones are marked and not restored automatically.
CREATE TABLE IF NOT EXISTS upload_tasks (
    task_id TEXT PRIMARY KEY,
    local_path TEXT NOT NULL,
    parent_id TEXT,
    client_request_id TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'pending',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_upload_tasks_state ON upload_tasks(state);
)SQL";

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    // On a failed prepare stmt_ is left null; ok() reports it and step() answers the connection's
    // error message, so callers need not check here.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::string_view text) {
    // Only the first failing bind is kept: later binds are skipped and step() reports that code.
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end before the statement runs.
    if (stmt_ && bind_rc_ == SQLITE_OK)
        bind_rc_ = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind(int index, int64_t value) {
    if (stmt_ && bind_rc_ == SQLITE_OK) bind_rc_ = sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::bind_null(int index) {
    if (stmt_ && bind_rc_ == SQLITE_OK) bind_rc_ = sqlite3_bind_null(stmt_, index);
    return *this;
}

Result<bool> Statement::step() {
    if (!stmt_) return fail(AppError::db(sqlite3_errmsg(db_)));
    if (bind_rc_ != SQLITE_OK) return fail(AppError::db(sqlite3_errstr(bind_rc_)));
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(AppError::db(sqlite3_errmsg(db_)));
}

Status Statement::run() {
    while (TRY(step())) {
    }
    return {};
}

bool Statement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::optional<std::string> Statement::column_text(int col) const {
    // Any non-text value, NULL or an integer alike, gives nullopt; the length comes from the byte
    // count, not from a terminating NUL.
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return std::nullopt;
    const auto* p = sqlite3_column_text(stmt_, col);
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }

Storage::~Storage() { sqlite3_close_v2(db_); }

std::unique_lock<std::mutex> Storage::lock_db() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) lock.lock();
    return lock;
}

namespace {
std::string errtext(sqlite3* db, int rc) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return msg + " (code " + std::to_string(rc) + ")";
}

std::optional<int64_t> single_int(sqlite3* db, const char* sql) {
    Statement st(db, sql);
    auto row = st.step();
    // A prepare or step error and an empty result both give nullopt, so a missing sqlite_sequence
    // table reads as absent.
    if (!row || !*row) return std::nullopt;
    return st.column_int(0);
}
bool has_column(sqlite3* db, const char* table_info_sql, std::string_view column) {
    Statement st(db, table_info_sql);
    // Column 1 of each table_info row is the column name; a failing step ends the loop as if the
    // column were missing.
    while (st.step().value_or(false)) {
        if (st.column_text(1) == column) return true;
    }
    return false;
}

// Journal rows name the account that asked for the upload, so that a restart
// restores them only for that account. Older stores gain the column; their
// rows keep no account.
std::expected<void, std::string> add_upload_task_account(sqlite3* db) {
    if (has_column(db, "PRAGMA table_info(upload_tasks)", "account_id")) return {};
    char* err = nullptr;
    if (sqlite3_exec(db, "ALTER TABLE upload_tasks ADD COLUMN account_id TEXT", nullptr, nullptr, &err) == SQLITE_OK)
        return {};
    std::string text = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return std::unexpected(text);
}
}  // namespace

std::expected<std::shared_ptr<Storage>, std::string> open_storage_raw(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    // NOMUTEX turns off SQLite's own serialization of this handle; Storage's mutex is what keeps
    // threads apart.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    auto fail_with = [&](int code) {
        std::string text = errtext(db, code);
        // The handle is closed even when opening failed, since sqlite3_open_v2 can hand one back
        // that must still be released.
        sqlite3_close_v2(db);
        return std::unexpected(text);
    };
    if (rc != SQLITE_OK) return fail_with(rc);
    sqlite3_extended_result_codes(db, 1);
    // Waits up to 5000 ms on a lock held by another connection before a statement gives up as
    // busy.
    sqlite3_busy_timeout(db, 5000);
    for (const char* pragma : {"PRAGMA journal_mode = 'WAL'", "PRAGMA synchronous = 'NORMAL'"}) {
        Statement st(db, pragma);
        if (!st.ok()) return fail_with(sqlite3_errcode(db));
        if (auto r = st.run(); !r) return fail_with(sqlite3_errcode(db));
    }
    // Decided before the schema runs, so the schema's own effects never count.
    const int64_t seq = single_int(db, "SELECT COALESCE(SUM(seq),0) FROM sqlite_sequence").value_or(0);
    const auto schema_version = single_int(db, "PRAGMA schema_version");
    // A new empty file has schema_version 0 and no sqlite_sequence table, so 0 + 0 gives false;
    // any created table raises schema_version, so a used file gives true. The sum is taken
    // unsigned so that it wraps instead of overflowing.
    const bool preexisting =
        schema_version && static_cast<int64_t>(static_cast<uint64_t>(seq) + static_cast<uint64_t>(*schema_version)) > 0;
    char* err = nullptr;
    rc = sqlite3_exec(db, kSchemaScript, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string text = (err ? std::string(err) : errtext(db, rc)) + " (code " + std::to_string(rc) + ")";
        sqlite3_free(err);
        sqlite3_close_v2(db);
        return std::unexpected(text);
    }
    // The migration runs after the script because it needs upload_tasks to exist.
    if (auto migrated = add_upload_task_account(db); !migrated) {
        std::string text = migrated.error() + " (code " + std::to_string(sqlite3_errcode(db)) + ")";
        sqlite3_close_v2(db);
        return std::unexpected(text);
    }
    return std::shared_ptr<Storage>(new Storage(db, preexisting));
}

Result<std::optional<std::string>> meta_get(Storage& store, std::string_view key) {
    return store.with_db([&](sqlite3* db) -> Result<std::optional<std::string>> {
        Statement st(db, "SELECT value FROM app_meta WHERE key = ?1");
        st.bind(1, key);
        // No row means the key was never set, which is an answer rather than an error.
        if (!TRY(st.step())) return std::nullopt;
        auto value = st.column_text(0);
        if (!value) return fail(AppError::db("app_meta.value is not text"));
        return value;
    });
}

Status meta_set(Storage& store, std::string_view key, std::string_view value) {
    return store.with_db([&](sqlite3* db) -> Status {
        const int64_t now = unix_now();
        Statement st(db,
                     "INSERT INTO app_meta (key, value, updated_at) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
        // The upsert keeps one row per key and refreshes its timestamp on every write.
        st.bind(1, key).bind(2, value).bind(3, now);
        return st.run();
    });
}

// Division truncates: 1,999,999,999 ns gives 1 s, and any negative reading gives 0.
int64_t unix_seconds_from_nanos(int64_t nanos) { return nanos < 0 ? 0 : nanos / 1'000'000'000; }

int64_t unix_now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return unix_seconds_from_nanos(ns);
}

}  // namespace harbelle
