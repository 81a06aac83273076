#pragma once
// The one connection to harbelle.db, behind a mutex held for exactly one
// statement at a time. Every statement binds its values; none is pasted in.
#include "error/app_error.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace harbelle {

// A prepared statement bound to a locked connection. Column/bind indexes: bind
// from 1, columns from 0, as SQLite counts them.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, int64_t value);
    Statement& bind_null(int index);
    // Steps once: true when a row is ready, false when done; errors are kept.
    Result<bool> step();
    Status run();  // steps to the end
    bool column_is_null(int col) const;
    std::optional<std::string> column_text(int col) const;
    int64_t column_int(int col) const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int bind_rc_ = 0;
};

class Storage {
public:
    ~Storage();
    bool preexisting() const { return preexisting_; }

    // Runs `fn(sqlite3*)` with the connection locked; `fn` must not do file or
    // network work.
    template <class Fn>
    auto with_db(Fn&& fn) {
        std::unique_lock lock = lock_db();
        return fn(db_);
    }

private:
    friend std::expected<std::shared_ptr<Storage>, std::string> open_storage_raw(const std::filesystem::path&);
    Storage(sqlite3* db, bool preexisting) : db_(db), preexisting_(preexisting) {}
    std::unique_lock<std::mutex> lock_db();

    sqlite3* db_;
    bool preexisting_;
    std::mutex mutex_;
};

// Opens (creating when missing) the database, sets WAL and NORMAL, decides
// `preexisting` and applies the schema. The error text is SQLite's own.
std::expected<std::shared_ptr<Storage>, std::string> open_storage_raw(const std::filesystem::path& file);

Result<std::optional<std::string>> meta_get(Storage& store, std::string_view key);
Status meta_set(Storage& store, std::string_view key, std::string_view value);

// Whole seconds since 1970-01-01 UTC; a clock before 1970 gives 0.
int64_t unix_now();
// The same rule for a given clock reading in nanoseconds since the epoch.
int64_t unix_seconds_from_nanos(int64_t nanos);

extern const char* const kSchemaScript;

}  // namespace harbelle
