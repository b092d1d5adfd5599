/*
 * Gives the cache tests a scratch directory, a one-entry configuration and a second way into the
 * database file. The raw helpers each open their own SQLite connection, so they see what is stored
 * in the file and not what the store reports about it. Those that take a cache table name first
 * turn it into the real table name through the catalog `cache_tables`, then run their statement on
 * that table. The connection closes when the helper returns.
 */
#include "cache/cache_test_util.hpp"

#include <chrono>
#include <cstdlib>

#include <sqlite3.h>

#include "cache/cache.hpp"
#include "cache/disk_store.hpp"

namespace korvane::cache::testing {

namespace fs = std::filesystem;

void CacheDirTest::SetUp() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable string,
    // and it holds the final path only after the call.
    std::string tmpl = (fs::temp_directory_path() / "korvane-cache-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
}

void CacheDirTest::TearDown() {
    // Stores are closed before their files are deleted. Removal errors go into `ec`, so a failed
    // cleanup neither throws nor fails the test.
    close_disk_stores();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void configure(const std::string& tag, uint64_t memory_size, std::optional<fs::path> path) {
    config::Config cfg;
    config::CacheConfig entry;
    entry.memory_size = memory_size;
    if (path) entry.path = path->string();
    cfg.cache.emplace(tag, entry);
    ASSERT_TRUE(init_cache(cfg).ok());
}

namespace {

struct Raw {
    explicit Raw(const fs::path& db) {
        // Without SQLITE_OPEN_CREATE a wrong path fails the expectation instead of leaving a new
        // empty database behind.
        EXPECT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // The store under test may hold a lock at this moment, so a statement waits up to five
        // seconds before it reports busy.
        sqlite3_busy_timeout(handle, 5000);
    }
    ~Raw() { sqlite3_close_v2(handle); }
    sqlite3_stmt* prepare(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
        return stmt;
    }
    std::optional<std::string> table_of(const std::string& name) {
        sqlite3_stmt* stmt = prepare("SELECT id FROM cache_tables WHERE name = ?1");
        // SQLite never treats a blob as equal to a text, so this lookup finds only names stored as
        // blobs. Binding with a length also keeps names with a null byte whole.
        sqlite3_bind_blob(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        std::optional<std::string> out;
        // The catalog id gives the table name: the row with id 2 belongs to `kv_2`.
        if (sqlite3_step(stmt) == SQLITE_ROW) out = "kv_" + std::to_string(sqlite3_column_int64(stmt, 0));
        sqlite3_finalize(stmt);
        return out;
    }
    sqlite3* handle = nullptr;
};

}  // namespace

std::optional<std::string> raw_value(const fs::path& db, const std::string& table, const std::string& key) {
    Raw raw(db);
    auto t = raw.table_of(table);
    if (!t) return std::nullopt;
    sqlite3_stmt* stmt = raw.prepare("SELECT value FROM " + *t + " WHERE key = ?1");
    sqlite3_bind_blob(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    std::optional<std::string> out;
    if (sqlite3_step(stmt) == SQLITE_ROW)
        out = std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                          static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    sqlite3_finalize(stmt);
    return out;
}

void raw_write(const fs::path& db, const std::string& table, const std::string& key, const std::string& text) {
    Raw raw(db);
    auto t = raw.table_of(table);
    ASSERT_TRUE(t) << "no table " << table;
    sqlite3_stmt* stmt = raw.prepare("UPDATE " + *t + " SET value = ?2 WHERE key = ?1");
    sqlite3_bind_blob(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    // An UPDATE that matches no row also ends in SQLITE_DONE, so only the change count shows that
    // the key was there.
    EXPECT_EQ(sqlite3_changes(raw.handle), 1);
    sqlite3_finalize(stmt);
}

std::string raw_integrity(const fs::path& db) {
    Raw raw(db);
    sqlite3_stmt* stmt = raw.prepare("PRAGMA integrity_check");
    std::string out;
    if (sqlite3_step(stmt) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return out;
}

void raw_exec(const fs::path& db, const std::string& sql) {
    Raw raw(db);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(raw.handle, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << sql << ": " << (message ? message : "");
    sqlite3_free(message);
}

std::vector<std::string> raw_tables(const fs::path& db) {
    Raw raw(db);
    sqlite3_stmt* stmt = raw.prepare("SELECT name FROM cache_tables ORDER BY id");
    std::vector<std::string> out;
    while (sqlite3_step(stmt) == SQLITE_ROW)
        out.emplace_back(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                         static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    sqlite3_finalize(stmt);
    return out;
}

uint64_t unix_now() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace korvane::cache::testing
