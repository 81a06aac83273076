/*
 * Tests local storage: the first and second start sharing a persisted device id, detection of an
 * existing database, the meta key/value table, WAL journaling, rejection of a corrupt file, and
 * conversion to unix seconds. exec prepares a database through raw SQLite before the code under
 * test opens it.
 */
#include "main/setup.hpp"
#include "storage/storage.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>

using namespace harbelle;

namespace {
// ASSERT_* inside a void helper leaves only this helper, so the calling test carries on after a
// failure.
void exec(const std::filesystem::path& db, const char* sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
}
}  // namespace

TEST(StorageTest, FirstAndSecondStart) {
    harbelle::testing::TempDir tmp;
    // The nested directory does not exist yet, so build_app_state must create it.
    const auto dir = tmp.path() / "nested" / "com.orbelane.harbelle.cn";
    auto first = build_app_state(dir);
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE((*first)->store->preexisting());
    // A lowercase version 4 UUID, whose variant digit is 8, 9, a or b.
    EXPECT_TRUE(std::regex_match((*first)->device_id,
                                 std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
    const std::string id = (*first)->device_id;
    // Destroying the first state closes its store before the second start opens the same
    // directory.
    first->reset();

    auto second = build_app_state(dir);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE((*second)->store->preexisting());
    EXPECT_EQ((*second)->device_id, id);
}

TEST(StorageTest, TablesWithoutRowsCountAsPreexisting) {
    harbelle::testing::TempDir tmp;
    // The schema is applied with no rows inserted, and the file must still count as preexisting.
    exec(tmp.path() / "harbelle.db", kSchemaScript);
    auto store = open_storage_raw(tmp.path() / "harbelle.db");
    ASSERT_TRUE(store);
    EXPECT_TRUE((*store)->preexisting());
    // The schema runs again on an existing database without loss.
    ASSERT_TRUE(meta_set(**store, "k", "v"));
    store->reset();
    auto again = open_storage_raw(tmp.path() / "harbelle.db");
    ASSERT_TRUE(again);
    EXPECT_EQ(meta_get(**again, "k").value(), "v");
}

TEST(StorageTest, EmptyStoredDeviceIdIsUsedAsIs) {
    harbelle::testing::TempDir tmp;
    exec(tmp.path() / "harbelle.db", kSchemaScript);
    // A stored empty id is kept as is rather than replaced by a new one.
    exec(tmp.path() / "harbelle.db", "INSERT INTO app_meta VALUES ('device_id', '', 1)");
    auto state = build_app_state(tmp.path());
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)->device_id, "");
}

TEST(StorageTest, MetaGetAndSet) {
    harbelle::testing::TempDir tmp;
    auto store = open_storage_raw(tmp.path() / "harbelle.db");
    ASSERT_TRUE(store);
    Storage& s = **store;
    EXPECT_EQ(meta_get(s, "never").value(), std::nullopt);
    ASSERT_TRUE(meta_set(s, "key", "first"));
    ASSERT_TRUE(meta_set(s, "key", "second"));
    ASSERT_TRUE(meta_set(s, "empty", ""));
    EXPECT_EQ(meta_get(s, "key").value(), "second");
    EXPECT_EQ(meta_get(s, "empty").value(), "");
    // Counts the rows for "key" to show that the second set replaced the value rather than adding
    // a row.
    const int64_t rows = s.with_db([](sqlite3* db) {
        Statement st(db, "SELECT COUNT(*) FROM app_meta WHERE key = 'key'");
        (void)st.step();
        return st.column_int(0);
    });
    EXPECT_EQ(rows, 1);
    // A value that went in as text with an odd key stays a bound value, never SQL.
    ASSERT_TRUE(meta_set(s, "x'); DROP TABLE app_meta; --", "v"));
    EXPECT_EQ(meta_get(s, "key").value(), "second");
}

TEST(StorageTest, WalModeAndCorruptFile) {
    harbelle::testing::TempDir tmp;
    {
        auto store = open_storage_raw(tmp.path() / "harbelle.db");
        ASSERT_TRUE(store);
        auto mode = (*store)->with_db([](sqlite3* db) {
            Statement st(db, "PRAGMA journal_mode");
            (void)st.step();
            return st.column_text(0).value_or("");
        });
        EXPECT_EQ(mode, "wal");
    }
    const auto bad = tmp.path() / "bad.db";
    std::FILE* f = std::fopen(bad.c_str(), "wb");
    // Fills 4096 bytes that do not start with the SQLite header, so opening reports "file is not a
    // database".
    for (int i = 0; i < 4096; ++i) std::fputc((i * 7919) & 0xff, f);
    std::fclose(f);
    auto broken = open_storage_raw(bad);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("file is not a database"), std::string::npos) << broken.error();
}

TEST(StorageTest, UnixSecondsTruncateAndClampBeforeEpoch) {
    // Times before the epoch clamp to 0. For example, -86,400,000,000,000 ns gives 0.
    EXPECT_EQ(unix_seconds_from_nanos(-86'400'000'000'000LL), 0);
    // 1,999,000,000 ns truncates to 1 second; it is not rounded to 2.
    EXPECT_EQ(unix_seconds_from_nanos(1'999'000'000LL), 1);
    EXPECT_GT(unix_now(), 1'700'000'000);
}
