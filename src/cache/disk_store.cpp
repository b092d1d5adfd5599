#include "cache/disk_store.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "cache/value_codec.hpp"
#include "platform/file_lock.hpp"
#include "platform/private_file.hpp"
#include "utils/log.hpp"

namespace korvane::cache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "korvane::cache::disk_store";
constexpr std::string_view kStoreName = "SQLite";
constexpr auto kOpenWait = std::chrono::seconds(3);
// Writers of this process queue on a mutex; the timeout covers other programs that
// open the file, and the WAL checkpoints.
constexpr int kBusyTimeoutMs = 5000;

Error sqlite_error(sqlite3* db, int rc) {
    return Error(fmt::format("{} error: {}", kStoreName, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

Error corrupted(const Error& json_error) { return Error("corrupted cache value", {json_error.one_line()}); }

std::string locked_text(std::string_view configured) {
    return fmt::format(
        "{} database {} is locked by another process. If no other instance is running, delete this file manually.",
        kStoreName, configured);
}

// A null pointer would bind SQL NULL, so empty texts point at a literal.
const char* bytes_of(std::string_view s) { return s.empty() ? "" : s.data(); }

// One SQLite connection with its prepared statements; used by one thread at a time.
class Connection {
public:
    static Result<std::unique_ptr<Connection>> open(const fs::path& path, int flags) {
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            Error e = sqlite_error(db, rc);
            sqlite3_close_v2(db);
            return e;
        }
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        return std::unique_ptr<Connection>(new Connection(db));
    }

    ~Connection() {
        for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
        sqlite3_close_v2(db_);
    }

    sqlite3* db() const { return db_; }

    Result<void> exec(const char* sql) {
        int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return sqlite_error(db_, rc);
        return {};
    }

    // A prepared statement kept for reuse; the caller resets it through StatementUse.
    Result<sqlite3_stmt*> statement(const std::string& sql) {
        if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &stmt, nullptr);
        if (rc != SQLITE_OK) return sqlite_error(db_, rc);
        statements_.emplace(sql, stmt);
        return stmt;
    }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

// Binds the arguments in order, and resets the statement when the use ends.
class StatementUse {
public:
    StatementUse(Connection& conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
    ~StatementUse() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

    void bind_blob(int index, std::string_view bytes) {
        note(sqlite3_bind_blob64(stmt_, index, bytes_of(bytes), bytes.size(), SQLITE_STATIC));
    }
    void bind_text(int index, std::string_view text) {
        note(sqlite3_bind_text64(stmt_, index, bytes_of(text), text.size(), SQLITE_STATIC, SQLITE_UTF8));
    }

    // True for a row, false when done. A failed binding (a value beyond SQLite's size
    // limit) fails here.
    Result<bool> step() {
        if (bind_rc_ != SQLITE_OK) return sqlite_error(nullptr, bind_rc_);
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return sqlite_error(conn_.db(), rc);
    }

    std::string column_text(int index) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, index))) : std::string();
    }
    int64_t column_int(int index) { return sqlite3_column_int64(stmt_, index); }

private:
    void note(int rc) {
        if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
    }
    Connection& conn_;
    sqlite3_stmt* stmt_;
    int bind_rc_ = SQLITE_OK;
};

// Cache table names are the users' own texts (tags with quotes, keywords, any case).
// SQLite identifiers ignore ASCII case and reserve the "sqlite_" prefix, so a name is
// never made an identifier: the catalog maps it, bound as a parameter, to a numbered table.
constexpr const char* kCreateCatalog =
    "CREATE TABLE IF NOT EXISTS cache_tables (id INTEGER PRIMARY KEY, name BLOB NOT NULL UNIQUE)";

std::string data_table(int64_t id) { return fmt::format("kv_{}", id); }
std::string select_value_sql(const std::string& data) {
    return fmt::format("SELECT value FROM {} WHERE key = ?1", data);
}

Result<std::optional<int64_t>> find_table(Connection& conn, std::string_view name) {
    KV_TRY_ASSIGN(sqlite3_stmt * stmt, conn.statement("SELECT id FROM cache_tables WHERE name = ?1"));
    StatementUse use(conn, stmt);
    use.bind_blob(1, name);
    KV_TRY_ASSIGN(bool row, use.step());
    if (!row) return std::optional<int64_t>{};
    return std::optional<int64_t>(use.column_int(0));
}

}  // namespace

struct DiskStore::Impl {
    Impl(fs::path p, platform::FileLock l, std::unique_ptr<Connection> w)
        : path(std::move(p)), lock(std::move(l)), writer(std::move(w)) {}

    fs::path path;
    // Declared before the connections so that it is released after they close.
    platform::FileLock lock;

    std::mutex write_mutex;
    std::unique_ptr<Connection> writer;

    std::mutex readers_mutex;
    std::vector<std::unique_ptr<Connection>> idle_readers;

    // Ids of committed tables; a table is never dropped, so an id stays valid.
    std::mutex tables_mutex;
    std::map<std::string, int64_t, std::less<>> table_ids;

    std::optional<int64_t> known_table(std::string_view name) {
        std::lock_guard g(tables_mutex);
        if (auto it = table_ids.find(name); it != table_ids.end()) return it->second;
        return std::nullopt;
    }
    void remember_table(std::string_view name, int64_t id) {
        std::lock_guard g(tables_mutex);
        table_ids.emplace(std::string(name), id);
    }
};

namespace {

// A reader connection borrowed from the store's pool and given back when dropped.
class ReaderLease {
public:
    ReaderLease(DiskStore::Impl& store, std::unique_ptr<Connection> conn) : store_(&store), conn_(std::move(conn)) {}
    ReaderLease(ReaderLease&&) = default;
    ~ReaderLease() {
        if (!conn_) return;
        std::lock_guard g(store_->readers_mutex);
        store_->idle_readers.push_back(std::move(conn_));
    }
    Connection& conn() { return *conn_; }

private:
    DiskStore::Impl* store_;
    std::unique_ptr<Connection> conn_;
};

Result<ReaderLease> lease_reader(DiskStore::Impl& store) {
    {
        std::lock_guard g(store.readers_mutex);
        if (!store.idle_readers.empty()) {
            auto conn = std::move(store.idle_readers.back());
            store.idle_readers.pop_back();
            return ReaderLease(store, std::move(conn));
        }
    }
    // One connection per concurrent reader, so reads run side by side.
    KV_TRY_ASSIGN(auto conn, Connection::open(store.path, SQLITE_OPEN_READWRITE));
    return ReaderLease(store, std::move(conn));
}

Result<std::optional<std::string>> read_value(DiskStore::Impl& store, std::string_view table, std::string_view key) {
    KV_TRY_ASSIGN(auto lease, lease_reader(store));
    Connection& conn = lease.conn();
    std::optional<int64_t> id = store.known_table(table);
    if (!id) {
        // The catalog only grows, so finding the table in a read of its own changes nothing.
        KV_TRY_ASSIGN(id, find_table(conn, table));
        if (!id) return std::optional<std::string>{};
        store.remember_table(table, *id);
    }
    KV_TRY_ASSIGN(sqlite3_stmt * stmt, conn.statement(select_value_sql(data_table(*id))));
    StatementUse use(conn, stmt);
    use.bind_blob(1, key);
    KV_TRY_ASSIGN(bool row, use.step());
    if (!row) return std::optional<std::string>{};
    return std::optional<std::string>(use.column_text(0));
}

using WriteBody = std::function<Result<void>(Connection&, const std::string& data_table)>;

Result<void> run_write(DiskStore::Impl& store, Connection& conn, std::string_view table, const WriteBody& body,
                       std::optional<int64_t>& created) {
    KV_TRY(conn.exec("BEGIN IMMEDIATE"));
    std::optional<int64_t> id = store.known_table(table);
    if (!id) {
        KV_TRY_ASSIGN(id, find_table(conn, table));
    }
    if (!id) {
        KV_TRY_ASSIGN(sqlite3_stmt * stmt, conn.statement("INSERT INTO cache_tables (name) VALUES (?1)"));
        {
            StatementUse use(conn, stmt);
            use.bind_blob(1, table);
            KV_TRY(use.step());
        }
        id = sqlite3_last_insert_rowid(conn.db());
        std::string create = fmt::format(
            "CREATE TABLE {} (key BLOB PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID", data_table(*id));
        KV_TRY(conn.exec(create.c_str()));
        created = id;
    }
    KV_TRY(body(conn, data_table(*id)));
    KV_TRY(conn.exec("COMMIT"));
    return {};
}

// One write transaction on `table`, created when missing; any error abandons it.
Result<void> write_txn(DiskStore::Impl& store, std::string_view table, const WriteBody& body) {
    std::lock_guard g(store.write_mutex);
    Connection& conn = *store.writer;
    std::optional<int64_t> created;
    auto outcome = run_write(store, conn, table, body, created);
    if (!outcome.ok()) {
        if (!sqlite3_get_autocommit(conn.db())) (void)conn.exec("ROLLBACK");
        return outcome;
    }
    if (created) store.remember_table(table, *created);
    return {};
}

Result<void> write_value(DiskStore::Impl& store, std::string_view table, std::string_view key, std::string_view json) {
    return write_txn(store, table, [&](Connection& conn, const std::string& data) -> Result<void> {
        KV_TRY_ASSIGN(sqlite3_stmt * stmt,
                      conn.statement(fmt::format("INSERT OR REPLACE INTO {} (key, value) VALUES (?1, ?2)", data)));
        StatementUse use(conn, stmt);
        use.bind_blob(1, key);
        use.bind_text(2, json);
        KV_TRY(use.step());
        return {};
    });
}

// `check` vets the stored text before it is deleted; its error keeps the entry.
Result<std::optional<std::string>> remove_value(DiskStore::Impl& store, std::string_view table, std::string_view key,
                                                const std::function<Result<void>(const std::string&)>& check) {
    std::optional<std::string> removed;
    KV_TRY(write_txn(store, table, [&](Connection& conn, const std::string& data) -> Result<void> {
        {
            KV_TRY_ASSIGN(sqlite3_stmt * stmt, conn.statement(select_value_sql(data)));
            StatementUse use(conn, stmt);
            use.bind_blob(1, key);
            KV_TRY_ASSIGN(bool row, use.step());
            if (!row) return {};
            removed = use.column_text(0);
        }
        KV_TRY(check(*removed));
        KV_TRY_ASSIGN(sqlite3_stmt * stmt, conn.statement(fmt::format("DELETE FROM {} WHERE key = ?1", data)));
        StatementUse use(conn, stmt);
        use.bind_blob(1, key);
        KV_TRY(use.step());
        return {};
    }));
    return removed;
}

// Runs on the opening thread: the lock first, so that a file held elsewhere is refused
// before SQLite touches it.
Result<std::unique_ptr<DiskStore::Impl>> open_store_file(const fs::path& path, const std::string& configured) {
    auto cannot_open = [&](Error e) {
        return std::move(e).context(fmt::format("can not open {} database {}", kStoreName, configured));
    };
    // The file holds the names the user visited: owner-only, and never reached through a link
    // another account left at its name.
    if (auto own = platform::prepare_private_file(path); !own.ok()) return cannot_open(std::move(own).error());
    auto lock = platform::FileLock::try_exclusive(path);
    if (!lock.ok()) return cannot_open(std::move(lock).error());
    if (!lock.value()) return Error(locked_text(configured));
    auto writer = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW);
    if (!writer.ok()) return cannot_open(std::move(writer).error());
    for (const char* sql : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", kCreateCatalog}) {
        auto r = writer.value()->exec(sql);
        if (!r.ok()) return cannot_open(std::move(r).error());
    }
    return std::make_unique<DiskStore::Impl>(path, std::move(*lock.value()), std::move(writer).value());
}

// The same file under any spelling: the parent resolved as the system resolves it. A link at
// the file's own name is not followed: it may lead where the user never pointed.
fs::path canonical_store_path(std::string_view configured) {
    const fs::path given{std::string(configured)};
    std::error_code ec;
    fs::path result;
    const fs::path parent = given.parent_path();
    fs::path real_parent = parent.empty() ? fs::path() : fs::canonical(parent, ec);
    if (!parent.empty() && !ec) {
        result = real_parent / given.filename();
    } else {
        fs::path cwd = fs::current_path(ec);
        result = ec ? given : cwd / given;
    }
    return result;
}

// DISK_STORES: the open stores by canonical path.
struct StoreTable {
    std::mutex mutex;
    std::map<fs::path, std::shared_ptr<DiskStore>> stores;
};

StoreTable& disk_stores() {
    static StoreTable table;
    return table;
}

std::shared_ptr<DiskStore> find_open_store(const fs::path& path) {
    auto& t = disk_stores();
    std::lock_guard g(t.mutex);
    if (auto it = t.stores.find(path); it != t.stores.end()) return it->second;
    // A hard link is another name of an open file too.
    for (const auto& [open_path, store] : t.stores) {
        std::error_code ec;
        if (fs::equivalent(path, open_path, ec)) return store;
    }
    return nullptr;
}

using OpenOutcome = Result<std::unique_ptr<DiskStore::Impl>>;

}  // namespace

DiskStore::DiskStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DiskStore::~DiskStore() = default;

const fs::path& DiskStore::path() const { return impl_->path; }

template <class V>
Result<std::optional<V>> DiskStore::get(std::string_view table, std::string_view key) {
    KV_TRY_ASSIGN(auto text, read_value(*impl_, table, key));
    if (!text) return std::optional<V>{};
    auto value = decode_value<V>(*text);
    if (!value.ok()) return corrupted(value.error());
    return std::optional<V>(std::move(value).value());
}

template <class V>
Result<void> DiskStore::set(std::string_view table, std::string_view key, const V& value) {
    KV_TRY_ASSIGN(auto json, encode_value(value));
    return write_value(*impl_, table, key, json);
}

template <class V>
Result<std::optional<V>> DiskStore::remove(std::string_view table, std::string_view key) {
    std::optional<V> decoded;
    KV_TRY_ASSIGN(auto removed, remove_value(*impl_, table, key, [&](const std::string& text) -> Result<void> {
                      auto value = decode_value<V>(text);
                      if (!value.ok()) return corrupted(value.error());
                      decoded = std::move(value).value();
                      return {};
                  }));
    if (!removed) return std::optional<V>{};
    return decoded;
}

#define KV_DISK_STORE_VALUE(V)                                                                   \
    template Result<std::optional<V>> DiskStore::get<V>(std::string_view, std::string_view);     \
    template Result<void> DiskStore::set<V>(std::string_view, std::string_view, const V&);       \
    template Result<std::optional<V>> DiskStore::remove<V>(std::string_view, std::string_view);
KV_DISK_STORE_VALUE(uint64_t)
KV_DISK_STORE_VALUE(std::string)
KV_DISK_STORE_VALUE(ExpiringValue<bool>)
KV_DISK_STORE_VALUE(ExpiringValue<IpList>)
#undef KV_DISK_STORE_VALUE

Result<std::shared_ptr<DiskStore>> open_disk_store(std::string_view configured) {
    const fs::path path = canonical_store_path(configured);
    if (auto open = find_open_store(path)) return open;

    // The worker owns the promise: when nobody waits any more, dropping its answer
    // closes a database it did open.
    std::promise<OpenOutcome> promise;
    std::future<OpenOutcome> answer = promise.get_future();
    try {
        std::thread([promise = std::move(promise), path, configured = std::string(configured)]() mutable {
            try {
                promise.set_value(open_store_file(path, configured));
            } catch (...) {
                // Left unanswered: the waiter sees the broken promise.
            }
        }).detach();
    } catch (const std::system_error& e) {
        return Error(fmt::format("{} can not start its worker thread", kStoreName),
                     {Error::from_code(e.code()).one_line()});
    }

    if (answer.wait_for(kOpenWait) != std::future_status::ready) {
        std::string text = locked_text(configured);
        KLOG_WARN(kLog, "{}", text);
        return Error(std::move(text));
    }
    OpenOutcome outcome = [&]() -> OpenOutcome {
        try {
            return answer.get();
        } catch (const std::future_error&) {
            return Error(fmt::format("{} worker thread panicked", kStoreName));
        }
    }();
    if (!outcome.ok()) return std::move(outcome).error();

    auto store = std::make_shared<DiskStore>(std::move(outcome).value());
    auto& t = disk_stores();
    std::lock_guard g(t.mutex);
    t.stores.insert_or_assign(path, store);
    return store;
}

void close_disk_stores() {
    std::map<fs::path, std::shared_ptr<DiskStore>> dropped;
    {
        auto& t = disk_stores();
        std::lock_guard g(t.mutex);
        dropped.swap(t.stores);
    }
    // Files close here, outside the lock, unless a cache still holds them.
}

}  // namespace korvane::cache
