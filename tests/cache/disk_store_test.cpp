/*
 * Tests the disk store through its public calls and checks the file itself with the raw helpers.
 * Most tests open a store in the scratch directory, write typed values under a table and a key,
 * and read them back, sometimes after damaging the file or closing the store in between. Others
 * cover opening: which paths lead to the same store, which are refused, and with what text. Tests
 * that reopen a file must let go of their own pointer as well as call close_disk_stores, because
 * the store is shared.
 */
#include "cache/disk_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "cache/value_codec.hpp"
#include "cache/cache_test_util.hpp"

namespace korvane::cache {
namespace {

namespace fs = std::filesystem;
using testing::CacheDirTest;

// A failed open is recorded here but does not stop the caller, which gets a null pointer and has
// to assert on it before use. The error text is evaluated only when the expectation fails, so
// error() is not called on a good result.
std::shared_ptr<DiskStore> open_ok(const fs::path& path) {
    auto r = open_disk_store(path.string());
    EXPECT_TRUE(r.ok()) << r.error().one_line();
    return r.ok() ? r.value() : nullptr;
}

using DiskStoreTest = CacheDirTest;

TEST_F(DiskStoreTest, ValuesSurviveClosingAndReopeningTheFile) {
    const fs::path db = file("cache.db");
    {
        // The inner scope drops the test's own pointer before close_disk_stores, so that the later
        // open has to read the file and not a store still held here.
        auto store = open_ok(db);
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->set<uint64_t>("geoip_db", "updated", 1700000000).ok());
        ASSERT_TRUE(store->set<std::string>("proxy", "selected", "hk-1").ok());
        // The second write to the same key must replace the first, which is why `jp-2` is expected
        // after reopening.
        ASSERT_TRUE(store->set<std::string>("proxy", "selected", "jp-2").ok());
        ASSERT_TRUE(store->set("dns", "example.com", ExpiringValue<bool>{true, 50}).ok());
    }
    close_disk_stores();

    auto store = open_ok(db);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->get<uint64_t>("geoip_db", "updated").value(), 1700000000u);
    EXPECT_EQ(store->get<std::string>("proxy", "selected").value(), "jp-2");
    EXPECT_EQ(store->get<ExpiringValue<bool>>("dns", "example.com").value(), (ExpiringValue<bool>{true, 50}));
    EXPECT_EQ(store->get<std::string>("proxy", "other").value(), std::nullopt);
    // The file holds JSON text, so a string is stored with its quotes.
    EXPECT_EQ(testing::raw_value(db, "proxy", "selected"), "\"jp-2\"");
}

// Table names are the users' own texts: none of them may act as SQL, and names that
// SQLite would fold together or reserve stay apart.
TEST_F(DiskStoreTest, AnyTextIsAnOrdinaryTableName) {
    auto store = open_ok(file("cache.db"));
    ASSERT_TRUE(store);
    // The last name is built with an explicit length of 10, since a plain literal would end at the
    // null byte and lose `inside`.
    const std::string names[] = {
        "proxy", "Proxy", "PROXY", "select", "table", "\"", "a\"b", "x\"; DROP TABLE cache_tables; --",
        "[weird]", "`tick`", "'quote'", "sqlite_master", "sqlite_x", "cache_tables", "kv_1",
        "fakeip:dns1", "geoip|tag:cn,dns:local,ip_country:CN/HK", "table with spaces", std::string("nul\0inside", 10),
    };
    // Each name stores its own index. If `proxy` and `Proxy` shared a table, the later write would
    // replace 0 with 1 and the read of `proxy` would show it. For that reason the reads start only
    // after every write is done.
    for (size_t i = 0; i < std::size(names); ++i) {
        auto r = store->set<uint64_t>(names[i], "k", i);
        ASSERT_TRUE(r.ok()) << names[i] << ": " << r.error().one_line();
    }
    for (size_t i = 0; i < std::size(names); ++i) {
        auto r = store->get<uint64_t>(names[i], "k");
        ASSERT_TRUE(r.ok()) << names[i] << ": " << r.error().one_line();
        EXPECT_EQ(r.value(), std::optional<uint64_t>(i)) << names[i];
    }
    // A spelling that was not written must miss, even though it differs from three written names
    // only in case.
    EXPECT_EQ(store->get<uint64_t>("proxY", "k").value(), std::nullopt);
}

TEST_F(DiskStoreTest, KeysAreComparedByteForByte) {
    auto store = open_ok(file("cache.db"));
    ASSERT_TRUE(store);
    // These pairs catch the usual shortcuts: case folding (`a`, `A`), trimming (`a`, `a `) and
    // stopping at a null byte, since the two three-byte keys differ only after it. The last key is
    // not valid UTF-8, so keys cannot be required to be text.
    const std::string keys[] = {"", "a", "A", "a ", std::string("a\0b", 3), std::string("a\0c", 3), "\xff\xfe"};
    for (size_t i = 0; i < std::size(keys); ++i) ASSERT_TRUE(store->set<uint64_t>("t", keys[i], i).ok());
    for (size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(store->get<uint64_t>("t", keys[i]).value(), i);
}

TEST_F(DiskStoreTest, EverySpellingOfOneFileIsOneStore) {
    // The working directory belongs to the whole process. The destructor restores it even when an
    // assertion leaves the test early, and it runs before TearDown deletes the directory.
    struct CwdGuard {
        fs::path old = fs::current_path();
        ~CwdGuard() { fs::current_path(old); }
    } cwd;
    fs::create_directory(file("sub"));
    fs::current_path(dir_);
    auto first = open_ok("cache.db");
    ASSERT_TRUE(first);
    // The links are made after the first open because a hard link needs an existing file to point
    // to.
    fs::create_symlink(file("cache.db"), file("link.db"));
    fs::create_hard_link(file("cache.db"), file("hard.db"));
    for (const fs::path& spelling : {fs::path("./cache.db"), fs::path("sub/../cache.db"), fs::path(".//cache.db"),
                                    file("cache.db"), file("sub") / ".." / "cache.db", fs::path("link.db"),
                                    fs::path("hard.db")}) {
        auto again = open_disk_store(spelling.string());
        ASSERT_TRUE(again.ok()) << spelling << ": " << again.error().one_line();
        // Comparing the pointers proves that it is the same object, not a second store on the same
        // file. The hard link has a different path even after resolving, so comparing paths alone
        // would not pass.
        EXPECT_EQ(again.value(), first) << spelling;
    }
    auto other = open_ok(file("other.db"));
    EXPECT_NE(other, first);
}

TEST_F(DiskStoreTest, OpenFailsWithTheReasonAndCreatesNoDirectory) {
    auto missing = open_disk_store(file("no/such/dir/cache.db").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().one_line().find("No such file or directory (os error 2)"), std::string::npos)
        << missing.error().one_line();
    // The topmost missing directory is checked, so creating even part of the path would fail the
    // test.
    EXPECT_FALSE(fs::exists(file("no")));

    {
        std::FILE* f = std::fopen(file("text.db").c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs("this is not a database, just a long enough line of text to fill a header......\n", f);
        std::fclose(f);
    }
    auto garbage = open_disk_store(file("text.db").string());
    ASSERT_FALSE(garbage.ok());
    // This is SQLite's own message for a file whose header it does not recognise.
    EXPECT_NE(garbage.error().one_line().find("file is not a database"), std::string::npos)
        << garbage.error().one_line();
}

// The file holds the names the user visited: its owner's alone, and a link another account
// planted at its name (into a directory that account could never enter) is not followed.
TEST_F(DiskStoreTest, TheFileIsOwnerOnlyAndALinkAtItsNameIsRefused) {
    auto store = open_ok(file("cache.db"));
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->set<std::string>("dns", "bank.test", "visited").ok());
    // SQLite keeps the `-wal` and `-shm` files only in write-ahead mode, so each name is checked
    // only if it exists.
    for (const char* name : {"cache.db", "cache.db-wal", "cache.db-shm"}) {
        struct stat st {};
        if (::stat(file(name).c_str(), &st) == 0) {
            // The mask drops the file type bits that st_mode also carries.
            EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        }
    }

    fs::create_directory(file("private"));
    std::FILE* f = std::fopen(file("private/victim.db").c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
    // One target exists and is empty, the other does not exist. Following the link would either
    // write into the first or create the second, and the checks after the refusal look for both.
    // This differs from a link to the file of a store that is already open, which an earlier test
    // expects to give that store.
    for (const char* target : {"private/victim.db", "private/new.db"}) {
        fs::remove(file("link.db"));
        fs::create_symlink(file(target), file("link.db"));
        auto r = open_disk_store(file("link.db").string());
        ASSERT_FALSE(r.ok()) << target;
        EXPECT_NE(r.error().one_line().find(file("link.db").string() + " is a symbolic link"), std::string::npos)
            << r.error().one_line();
        EXPECT_EQ(fs::file_size(file("private/victim.db")), 0u);
        EXPECT_FALSE(fs::exists(file("private/new.db")));
    }
}

TEST_F(DiskStoreTest, ReadOfAnUnwrittenTableIsAMissAndCreatesNothing) {
    const fs::path db = file("cache.db");
    auto store = open_ok(db);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->get<std::string>("never", "k").value(), std::nullopt);
    EXPECT_EQ(testing::raw_value(db, "never", "k"), std::nullopt);

    // Removing from a table that was never written is a success with no value, not an error.
    auto removed = store->remove<ExpiringValue<bool>>("fresh", "absent");
    ASSERT_TRUE(removed.ok()) << removed.error().one_line();
    EXPECT_EQ(removed.value(), std::nullopt);
}

TEST_F(DiskStoreTest, RemoveAnswersTheRemovedValue) {
    auto store = open_ok(file("cache.db"));
    ASSERT_TRUE(store);
    ExpiringValue<IpList> v{{boost::asio::ip::make_address("10.1.2.3")}, 9};
    ASSERT_TRUE(store->set("dns", "a.example", v).ok());
    // The caller gets the old value back from the removal itself, so the following read only has
    // to show that the row is gone.
    EXPECT_EQ(store->remove<ExpiringValue<IpList>>("dns", "a.example").value(), v);
    EXPECT_EQ(store->get<ExpiringValue<IpList>>("dns", "a.example").value(), std::nullopt);
}

TEST_F(DiskStoreTest, AHandEditedValueIsAnErrorUntilWrittenAgain) {
    const fs::path db = file("cache.db");
    auto store = open_ok(db);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->set("dns", "k", ExpiringValue<bool>{true, 5}).ok());
    // The text is cut off inside `true`, and it is written through another connection while the
    // store stays open. The next read must therefore notice a change the store did not make.
    testing::raw_write(db, "dns", "k", "{\"value\":tru");

    auto read = store->get<ExpiringValue<bool>>("dns", "k");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), "corrupted cache value");
    EXPECT_NE(read.error().one_line().find("parse error"), std::string::npos) << read.error().one_line();

    // Removal has to decode the value in order to answer it, so it fails on broken text and must
    // leave the row in place.
    EXPECT_FALSE(store->remove<ExpiringValue<bool>>("dns", "k").ok());
    EXPECT_EQ(testing::raw_value(db, "dns", "k"), "{\"value\":tru");  // nothing removed

    // A value of another type is as unreadable as broken JSON.
    EXPECT_FALSE(store->get<uint64_t>("dns", "k").ok());
    // A write does not depend on the old text being readable, which makes it the way out of a
    // corrupted entry.
    ASSERT_TRUE(store->set("dns", "k", ExpiringValue<bool>{false, 6}).ok());
    EXPECT_EQ(store->get<ExpiringValue<bool>>("dns", "k").value(), (ExpiringValue<bool>{false, 6}));
}

// A write that makes its table takes three steps (the catalog's row, the table, the value). One
// that fails after the first, here because another program took the table's name, leaves the
// file as it was, so that the next write starts afresh.
TEST_F(DiskStoreTest, AWriteThatFailsHalfWayLeavesTheFileAsItWas) {
    const fs::path db = file("cache.db");
    auto store = open_ok(db);
    ASSERT_TRUE(store);
    // The first table takes id 1 and becomes `kv_1`, so the next one will want `kv_2`.
    ASSERT_TRUE(store->set<std::string>("first", "k", "a").ok());
    testing::raw_exec(db, "CREATE TABLE kv_2 (planted)");  // the name the next table is made under

    auto failed = store->set<std::string>("second", "k", "b");
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().one_line().find("already exists"), std::string::npos) << failed.error().one_line();
    // If the catalog row outlived the failed write, `second` would be listed here without a usable
    // table behind it.
    EXPECT_EQ(testing::raw_tables(db), std::vector<std::string>{"first"});
    EXPECT_EQ(testing::raw_integrity(db), "ok");

    testing::raw_exec(db, "DROP TABLE kv_2");
    auto again = store->set<std::string>("second", "k", "b");
    ASSERT_TRUE(again.ok()) << again.error().one_line();
    EXPECT_EQ(store->get<std::string>("second", "k").value(), "b");
    EXPECT_EQ(testing::raw_tables(db), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(testing::raw_value(db, "second", "k"), "\"b\"");
    EXPECT_EQ(testing::raw_value(db, "first", "k"), "\"a\"");
}

TEST_F(DiskStoreTest, ConcurrentReadersAndWritersSeeCommittedValues) {
    auto store = open_ok(file("cache.db"));
    ASSERT_TRUE(store);
    constexpr int kThreads = 6, kKeys = 40;
    std::vector<std::string> failures[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Six threads share three tables, for example threads 0 and 3 both use `t0`, so two
            // threads can race to create the same table. Keys begin with the thread number, so no
            // thread overwrites another's value and each read must return exactly what was just
            // written.
            const std::string table = "t" + std::to_string(t % 3);
            for (int i = 0; i < kKeys; ++i) {
                const std::string key = std::to_string(t) + ":" + std::to_string(i);
                auto w = store->set<uint64_t>(table, key, uint64_t(i));
                // Each thread appends only to its own vector, so no lock is needed, and the main
                // thread reads them after the joins.
                if (!w.ok()) failures[t].push_back(w.error().one_line());
                auto r = store->get<uint64_t>(table, key);
                if (!r.ok()) failures[t].push_back(r.error().one_line());
                else if (r.value() != std::optional<uint64_t>(i)) failures[t].push_back("lost " + key);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
}

// Another program holding the file in SQLite's own exclusive mode keeps the open busy.
TEST_F(DiskStoreTest, AnOpenThatDoesNotAnswerInTimeGivesTheLockedText) {
    const fs::path db = file("held.db");
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "CREATE TABLE x (a); PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    auto r = open_disk_store(db.string());
    // The holder is released before any assertion on the result, because a failed ASSERT returns
    // at once and would leave the connection open.
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().one_line(), "SQLite database " + db.string() +
                                        " is locked by another process. If no other instance is running, delete "
                                        "this file manually.");
}

}  // namespace
}  // namespace korvane::cache
