/*
 * Exercises the GeoIP database holder from the raw file reader up to the scheduled updater.
 * Helpers write small MaxMind files into the fixture's directory, and downloads come from a test
 * URL that serves those same files or fixed status codes. A database is created from a config,
 * then loaded, and only then answers lookups; a download goes to a temporary file, is verified,
 * replaces the local file and swaps the reader. The later tests cover the registry, the start step
 * and the background task that repeats the download. Outcomes are judged by return values, file
 * bytes and captured log lines, whose wording the tests therefore pin down.
 */
#include "proxy/router/geoip_db.hpp"

#include <thread>

#include "cache/cache.hpp"
#include "proxy/router/geoip_test_util.hpp"
#include "utils/clock.hpp"
#include "utils/shutdown.hpp"
#include "support/eventually.hpp"

namespace korvane::proxy::router::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// Folds the three outcomes of a lookup into one string so that a table can compare them: a failure
// becomes "error: ...", an address without a code becomes "none", and a stored code is returned
// unchanged.
std::string code_of(const MmdbReader& reader, const char* address) {
    auto code = reader.country_code(ip(address));
    if (!code.ok()) return "error: " + code.error().one_line();
    return code.value().value_or("none");
}

TEST_F(GeoipDbTest, ReaderAnswersTheStoredCodeAndTellsMissingPiecesFromErrors) {
    // The right side of each entry picks the record's shape: a code is stored as written, "-"
    // gives a record without a country, and "." gives a country without its iso_code. Both odd
    // shapes must read as "none", not as errors.
    write_mmdb(file("v4.mmdb"), 4, {"1.0.0.0/24=CN", "2.0.0.0/24=us", "3.0.0.0/24=-", "4.0.0.0/24=."});
    // The IPv6 file also holds an IPv4 network, so that a plain IPv4 address and its ::ffff:
    // mapped form can both be shown to reach the same CN record.
    write_mmdb(file("v6.mmdb"), 6, {"1.0.0.0/24=CN", "2001:db8::/32=JP"});
    auto v4 = MmdbReader::open(file("v4.mmdb").string());
    auto v6 = MmdbReader::open(file("v6.mmdb").string());
    // Both must have opened before the table is built, because its rows take raw pointers out of
    // the two results.
    ASSERT_TRUE(v4.ok() && v6.ok());

    struct Case {
        const MmdbReader* reader;
        const char* address;
        std::string expected;
    } cases[] = {
        {v4->get(), "1.0.0.7", "CN"},
        {v4->get(), "2.0.0.1", "us"},  // as stored, not folded
        {v4->get(), "3.0.0.1", "none"},  // record without country
        {v4->get(), "4.0.0.1", "none"},  // country without iso_code
        {v4->get(), "9.9.9.9", "none"},  // no record
        {v4->get(), "2001:db8::1", "error: You attempted to look up an IPv6 address in an IPv4-only database"},
        {v6->get(), "2001:db8::5", "JP"},
        {v6->get(), "1.0.0.1", "CN"},
        {v6->get(), "::ffff:1.0.0.1", "CN"},
    };
    for (const auto& c : cases) EXPECT_EQ(code_of(*c.reader, c.address), c.expected) << c.address;
}

// The inputs cover an empty file, a text file, two truncations of a valid database and a path that
// was never written. Each must give an error from open, not a reader that fails later.
TEST_F(GeoipDbTest, ReaderRefusesFilesThatAreNoDatabase) {
    write_mmdb(file("good.mmdb"), 4, {"1.0.0.0/24=CN"});
    const std::string good = read_file(file("good.mmdb"));
    write_file(file("empty"), "");
    write_file(file("html"), "<html><body>not found</body></html>");
    write_file(file("half"), good.substr(0, good.size() / 2));
    // The metadata of a MaxMind DB sits at the end of the file, so even a loss of three bytes must
    // be noticed at opening.
    write_file(file("tail-cut"), good.substr(0, good.size() - 3));
    for (const char* name : {"empty", "html", "half", "tail-cut", "missing"}) {
        auto opened = MmdbReader::open(file(name).string());
        EXPECT_FALSE(opened.ok()) << name;
    }
    auto missing = MmdbReader::open(file("missing").string());
    EXPECT_EQ(missing.error().one_line(),
              "Error opening the specified MaxMind DB file: No such file or directory (os error 2)");
}

// Each config breaks one thing, so the error shows which check caught it. Creation needs no
// database file: the path "x" is never written, yet the configs at the end succeed.
TEST_F(GeoipDbTest, ConstructionChecksPathOutboundAndCacheAndReadsTheInterval) {
    auto no_path = db_config("x");
    no_path.path.clear();
    EXPECT_EQ(GeoipDb::create("cn", no_path).error().one_line(), "geoip_db 'cn' requires a path");

    auto unknown = db_config("x");
    unknown.download_outbound = "nowhere";  // the registry's own error
    EXPECT_EQ(GeoipDb::create("cn", unknown).error().one_line(), "can not find outbound: nowhere");

    config::Config caches;
    // The parent directory does not exist, so this disk cache cannot be opened. init_cache still
    // succeeds, and the error appears only when a database asks for the tag.
    caches.cache["bad"].path = (dir_ / "no-such-dir" / "c.db").string();
    ASSERT_TRUE(cache::init_cache(caches).ok());
    auto bad_cache = db_config("x");
    bad_cache.cache = "bad";
    auto failed = GeoipDb::create("cn", bad_cache);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().message().starts_with("can not find cache tag: ")) << failed.error().one_line();

    // An absent interval means 48 hours. Text that is not accepted gives zero, the same as "0s":
    // "2d" and "1.5h" are no errors at creation, and the start step later reports such a value and
    // starts no updater.
    struct Case {
        std::optional<std::string> text;
        std::chrono::milliseconds expected;
    } cases[] = {{std::nullopt, 48h}, {"2s", 2s}, {"0s", 0ms}, {"2d", 0ms}, {"1.5h", 0ms}, {"soon", 0ms}};
    for (const auto& c : cases) {
        auto cfg = db_config("x");
        cfg.update_interval = c.text;
        auto db = GeoipDb::create("cn", cfg);
        ASSERT_TRUE(db.ok());
        EXPECT_EQ(db.value()->update_interval(), c.expected) << c.text.value_or("(absent)");
        // Creation alone opens nothing; the reader stays null until a load or a download succeeds.
        EXPECT_EQ(db.value()->reader(), nullptr);
    }
}

TEST_F(GeoipDbTest, ValidLocalFileLoadsWithoutDownload) {
    write_mmdb(file("c.mmdb"), 4, {"1.0.0.0/24=CN"});
    // A download would fail: loading succeeds only from the local file.
    auto db = GeoipDb::create("cn", db_config("c.mmdb", url("status/500"))).value();
    // With a valid local file the load returns without using the URL, which would answer 500.
    ASSERT_TRUE(run(db->load_or_download()).ok());
    EXPECT_EQ(db->lookup_country(ip("1.0.0.1")), "CN");
    // Two kinds of miss are told apart: an address without a record gives the text "unknown",
    // while a lookup that fails, here IPv6 in an IPv4-only file, gives no value at all.
    EXPECT_EQ(db->lookup_country(ip("8.8.8.8")), "unknown");
    EXPECT_EQ(db->lookup_country(ip("2001:db8::1")), std::nullopt);
    const std::string text = log.text();
    EXPECT_NE(text.find(fmt::format("Loaded GeoIP db 'cn' from {}", file("c.mmdb").string())), std::string::npos);
    EXPECT_NE(text.find("GeoIP result for 1.0.0.1: CN (cost: "), std::string::npos);
    EXPECT_NE(text.find("GeoIP result for 8.8.8.8: unknown (cost: "), std::string::npos);
    EXPECT_NE(text.find("GeoIP lookup failed for IP 2001:db8::1 (took "), std::string::npos);
    EXPECT_EQ(log.count("Downloading GeoIP db"), 0u);
}

TEST_F(GeoipDbTest, MissingOrBadFileWithoutUrlFails) {
    write_file(file("bad.mmdb"), "junk");
    // A directory in place of the file exists but cannot be read as one. Error 19 is ENODEV, which
    // is what mmap reports for a directory on Linux.
    std::filesystem::create_directories(file("dir.mmdb"));
    // The reason is the message's cause, not a line of its own before it.
    const std::pair<const char*, const char*> cases[] = {
        {"absent.mmdb", "No such file or directory (os error 2)"},
        {"bad.mmdb", "The MaxMind DB file contains invalid metadata"},
        {"dir.mmdb", "An attempt to read data from the MaxMind DB file failed: No such device (os error 19)"},
    };
    for (const auto& [name, reason] : cases) {
        auto db = GeoipDb::create("cn", db_config(name)).value();
        auto loaded = run(db->load_or_download());
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().one_line(),
                  fmt::format("Local GeoIP db 'cn' not found or invalid at {}: {}", file(name).string(), reason));
    }
    EXPECT_EQ(log.count("is invalid"), 0u);
    // Without a URL there is nothing to put in its place, so the unusable file is left as it was.
    // The next test shows that it is deleted once a URL is set.
    EXPECT_EQ(read_file(file("bad.mmdb")), "junk");
}

// Two rounds from the same starting point: first the download fails, which shows that the deletion
// comes before it, then it succeeds and the whole path is followed through the log.
TEST_F(GeoipDbTest, BadLocalFileIsDeletedThenDownloaded) {
    const std::string path = file("c.mmdb").string();
    write_file(file("c.mmdb"), "random bytes");
    auto cfg = db_config("c.mmdb", url("status/404"));
    cfg.download_outbound = "mirror";
    auto failed = run(GeoipDb::create("cn", cfg).value()->load_or_download());
    EXPECT_EQ(failed.error().one_line(), "HTTP Error downloading GeoIP db 'cn': 404 Not Found");
    // The unusable file went before the download was tried.
    EXPECT_FALSE(fs::exists(file("c.mmdb")));
    EXPECT_NE(log.text().find(fmt::format("Downloading GeoIP db 'cn' from {} via mirror", url("status/404"))),
              std::string::npos);

    // The first round deleted the file, so the garbage has to be written again for the second.
    write_file(file("c.mmdb"), "random bytes");
    write_mmdb(file("remote.mmdb"), 4, {"1.0.0.0/24=JP"});
    auto db = GeoipDb::create("cn", db_config("c.mmdb", url("remote.mmdb"))).value();
    ASSERT_TRUE(run(db->load_or_download()).ok());
    EXPECT_EQ(db->lookup_country(ip("1.0.0.1")), "JP");
    // The downloaded bytes are stored unchanged, and no temporary file stays behind.
    EXPECT_EQ(read_file(file("c.mmdb")), read_file(file("remote.mmdb")));
    EXPECT_FALSE(fs::exists(file("c.mmdb.tmp")));
    // Each line is only searched for somewhere in the log, so this loop does not check their
    // order.
    for (const std::string& line : {
             fmt::format("GeoIP db 'cn' file '{}' is invalid: ", path),
             fmt::format("GeoIP db 'cn' not found or invalid at {}, downloading from {}", path, url("remote.mmdb")),
             fmt::format("Downloading GeoIP db 'cn' from {} via default_server", url("remote.mmdb")),
             std::string("Verifying downloaded GeoIP db 'cn'..."),
             fmt::format("GeoIP db 'cn' updated successfully to {}", path),
             std::string("GeoIP db 'cn' reader reloaded."),
         })
        EXPECT_NE(log.text().find(line), std::string::npos) << line;
}

// Every bad download leaves the good file, its reader and no temporary file behind.
TEST_F(GeoipDbTest, BadDownloadsNeverReplaceAGoodDatabase) {
    write_mmdb(file("c.mmdb"), 4, {"1.0.0.0/24=CN"});
    // The remote content says JP and the local one CN, so a bad download that slipped through
    // would show in the lookup as well as in the bytes.
    write_mmdb(file("other.mmdb"), 4, {"1.0.0.0/24=JP"});
    const std::string good = read_file(file("c.mmdb"));
    const std::string other = read_file(file("other.mmdb"));
    write_file(file("empty"), "");
    write_file(file("page.html"), "<html><body>a login page</body></html>");
    write_file(file("half.mmdb"), other.substr(0, other.size() / 2));
    // One missing byte at the end is the smallest truncation and must still fail verification.
    write_file(file("cut.mmdb"), other.substr(0, other.size() - 1));

    struct Case {
        std::string name;
        std::string error;  // the start of the message
    } cases[] = {
        {"status/404", "HTTP Error downloading GeoIP db 'cn': 404 Not Found"},
        {"status/503", "HTTP Error downloading GeoIP db 'cn': 503 Service Unavailable"},
        {"empty", "Downloaded GeoIP db 'cn' is empty"},
        {"page.html", "Downloaded GeoIP db 'cn' is invalid: "},
        {"half.mmdb", "Downloaded GeoIP db 'cn' is invalid: "},
        {"cut.mmdb", "Downloaded GeoIP db 'cn' is invalid: "},
    };
    // Each round starts with a new database object on the same good file. The load takes the local
    // file without a download, so the explicit download_and_reload is the step that meets the bad
    // content.
    for (const auto& c : cases) {
        auto db = GeoipDb::create("cn", db_config("c.mmdb", url(c.name))).value();
        ASSERT_TRUE(run(db->load_or_download()).ok());
        auto r = run(db->download_and_reload());
        ASSERT_FALSE(r.ok());
        // Only the start is compared, since the reader's own reason follows after "is invalid: ".
        EXPECT_TRUE(r.error().one_line().starts_with(c.error)) << r.error().one_line();
        EXPECT_EQ(read_file(file("c.mmdb")), good);
        EXPECT_FALSE(fs::exists(file("c.mmdb.tmp"))) << c.name;
        // The bytes on disk were checked above; this shows that the reader in memory was not
        // dropped or replaced either.
        EXPECT_EQ(db->lookup_country(ip("1.0.0.1")), "CN");
    }
}

// Uses the fixed name c.mmdb.tmp as a tripwire: first as a plain file, then as a symbolic link.
// Whether the download fails or succeeds, its content must not change.
TEST_F(GeoipDbTest, StatusIsCheckedBeforeAnyFileIsTouched) {
    write_file(file("c.mmdb.tmp"), "stale");
    EXPECT_FALSE(run(GeoipDb::create("cn", db_config("c.mmdb", url("status/404"))).value()->load_or_download()).ok());
    EXPECT_EQ(read_file(file("c.mmdb.tmp")), "stale");

    // Whatever stands at the temporary name (a file left by a crash, or a link another account
    // planted) is never written: the download goes to a fresh name beside it.
    write_mmdb(file("remote.mmdb"), 4, {"1.0.0.0/24=CN"});
    ASSERT_TRUE(run(GeoipDb::create("cn", db_config("c.mmdb", url("remote.mmdb"))).value()->load_or_download()).ok());
    EXPECT_EQ(read_file(file("c.mmdb")), read_file(file("remote.mmdb")));
    EXPECT_EQ(read_file(file("c.mmdb.tmp")), "stale");

    // Writing through the link would overwrite "victim", so its unchanged content shows that the
    // link was not followed.
    write_file(file("victim"), "keep");
    fs::remove(file("c.mmdb.tmp"));
    fs::create_symlink(file("victim"), file("c.mmdb.tmp"));
    // The country changes from CN to JP so that the lookup below can only be answered by the new
    // download. No load precedes it: download_and_reload also works on a database that has no
    // reader yet.
    write_mmdb(file("remote.mmdb"), 4, {"1.0.0.0/24=JP"});
    auto db = GeoipDb::create("cn", db_config("c.mmdb", url("remote.mmdb"))).value();
    ASSERT_TRUE(run(db->download_and_reload()).ok());
    EXPECT_EQ(db->lookup_country(ip("1.0.0.1")), "JP");
    EXPECT_EQ(read_file(file("victim")), "keep");
    EXPECT_TRUE(fs::is_symlink(file("c.mmdb.tmp")));
    size_t leftovers = 0;
    // The trailing dot in the prefix matters: it counts the fresh names beside the link but not
    // the link itself, which is meant to remain.
    for (const auto& e : fs::directory_iterator(file("")))
        leftovers += e.path().filename().string().starts_with("c.mmdb.tmp.");
    EXPECT_EQ(leftovers, 0u);
}

TEST_F(GeoipDbTest, ReloadSwapsTheReaderWhileAHeldOneStaysUsable) {
    write_mmdb(file("c.mmdb"), 4, {"1.0.0.0/24=CN"});
    write_mmdb(file("remote.mmdb"), 4, {"1.0.0.0/24=HK"});
    auto db = GeoipDb::create("cn", db_config("c.mmdb", url("remote.mmdb"))).value();
    ASSERT_TRUE(run(db->load_or_download()).ok());
    // Shares ownership of the current reader, as a lookup does that is still running when the swap
    // happens.
    auto held = db->reader();

    ASSERT_TRUE(run(db->download_and_reload()).ok());
    EXPECT_EQ(db->lookup_country(ip("1.0.0.1")), "HK");
    // The replaced reader is closed only when its last holder lets go.
    EXPECT_EQ(code_of(*held, "1.0.0.1"), "CN");
    // A count of one means that the database has let go of the old reader, so this variable is its
    // last owner and the old file is not kept open for good.
    EXPECT_EQ(held.use_count(), 1);
}

// Three threads look up the same address without pause while the main thread swaps the reader ten
// times. Each answer must be the old or the new code, never an error or an empty result.
TEST_F(GeoipDbTest, LookupsGoOnDuringReloads) {
    write_mmdb(file("a.mmdb"), 4, {"1.0.0.0/24=CN"});
    write_mmdb(file("b.mmdb"), 4, {"1.0.0.0/24=HK"});
    // The database starts from a copy of a.mmdb, so CN is the right answer until the first reload.
    fs::copy_file(file("a.mmdb"), file("c.mmdb"));
    auto db = GeoipDb::create("cn", db_config("c.mmdb", url("remote.mmdb"))).value();
    ASSERT_TRUE(run(db->load_or_download()).ok());

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                auto code = db->reader()->country_code(ip("1.0.0.1"));
                // An empty optional equals neither string, so a lookup that finds no record is
                // counted as bad too.
                if (!code.ok() || (code.value() != "CN" && code.value() != "HK")) ++bad;
            }
        });
    // Even rounds serve HK and odd ones CN, so each reload changes the answer: round 0 moves from
    // CN to HK, round 9 back to CN.
    for (int i = 0; i < 10; ++i) {
        write_file(file("remote.mmdb"), read_file(file(i % 2 ? "a.mmdb" : "b.mmdb")));
        // A fatal assertion would return from the test here and destroy threads that are still
        // joinable, which ends the process. This check records the failure and goes on.
        EXPECT_TRUE(run(db->download_and_reload()).ok());
    }
    // The flag must be set before the joins, as the threads loop until they see it.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad, 0);
}

// update_hold_back returns how much of the interval is still left, or nothing when an update is
// due. It takes the current time as an argument, so no clock or sleep is involved.
TEST(GeoipUpdateHoldBack, DueTestFollowsTheStoredTime) {
    using namespace std::chrono;
    // The quarter second shows that the current time is not rounded to the whole seconds of the
    // stored value: stored at now_s with a 2 s interval, 0.25 s have passed and 1.75 s are left.
    const auto now = system_clock::time_point(seconds(1'800'000'000)) + milliseconds(250);
    const uint64_t now_s = 1'800'000'000;
    struct Case {
        std::optional<uint64_t> stored;
        milliseconds interval;
        std::optional<nanoseconds> expected;
    } cases[] = {
        {std::nullopt, 48h, std::nullopt},
        {now_s - 3600, 48h, nanoseconds(47h) - 250ms},
        {now_s, 2s, nanoseconds(1750ms)},
        {now_s - 2, 2s, std::nullopt},       // two and a quarter seconds ago: due
        {now_s + 3600, 48h, std::nullopt},  // clock set back
        {UINT64_MAX, 48h, std::nullopt},    // no point in time
    };
    for (const auto& c : cases)
        EXPECT_EQ(update_hold_back(c.stored, now, c.interval), c.expected) << c.stored.value_or(0);
    // Exactly one interval ago is not held back: the test is strictly less than.
    const auto whole = system_clock::time_point(seconds(now_s));
    EXPECT_EQ(update_hold_back(now_s - 2, whole, 2s), std::nullopt);
    // One second has passed of two, so exactly one second is left.
    EXPECT_EQ(update_hold_back(now_s - 1, whole, 2s), std::optional<nanoseconds>(1s));
}

// A tag holds one database. Registering "cn" again replaces the earlier entry, and the use count
// of one shows that the registry has released it.
TEST_F(GeoipDbTest, RegistryAnswersByTag) {
    EXPECT_EQ(get_geoip_db("cn").error().one_line(), "can not find db: cn");
    auto a = GeoipDb::create("cn", db_config("a")).value();
    auto b = GeoipDb::create("cn", db_config("b")).value();
    register_geoip_db("cn", a);
    register_geoip_db("cn", b);
    EXPECT_EQ(get_geoip_db("cn").value(), b);
    EXPECT_EQ(a.use_count(), 1);
    clear_geoip_dbs();
    EXPECT_FALSE(get_geoip_db("cn").ok());
}

TEST_F(GeoipDbTest, StartStepLoadsRegistersAndStopsAtTheFirstFailure) {
    write_mmdb(file("a.mmdb"), 4, {"1.0.0.0/24=CN"});
    config::Config cfg;
    cfg.router.db["a"] = db_config("a.mmdb");  // no url: no updater
    // The local file is valid, so the URL that answers 500 is not needed for loading. It only
    // makes this database a candidate for an updater, which the interval "1.5h" then prevents.
    cfg.router.db["b"] = db_config("a.mmdb", url("status/500"));
    cfg.router.db["b"].update_interval = "1.5h";
    cfg.router.db["c"] = db_config("missing.mmdb");
    auto r = run(init_geoip_db_step(cfg));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().one_line(), fmt::format("Local GeoIP db 'c' not found or invalid at {}: No such file or "
                                                "directory (os error 2)",
                                                file("missing.mmdb").string()));
    // Databases handled before the failure stay registered; the step does not undo them.
    EXPECT_TRUE(get_geoip_db("a").ok());
    EXPECT_TRUE(get_geoip_db("b").ok());
    EXPECT_FALSE(get_geoip_db("c").ok());
    // Neither loaded database got a background task: "a" has no URL and "b" has no usable
    // interval.
    EXPECT_EQ(tracked_task_count(), 0u);
    EXPECT_EQ(log.count("Invalid update_interval for GeoIP db 'b', updater not started"), 1u);
    EXPECT_EQ(log.count("Invalid update_interval for GeoIP db 'a'"), 0u);
}

// The scheduled refresh with a two-second interval: a garbage download is reported and leaves
// the database in use, a good one is swapped in, and the time of the last update is stored.
TEST_F(GeoipDbTest, UpdaterRefreshesOnScheduleAndKeepsTheOldDatabaseOnGarbage) {
    config::Config caches;
    caches.cache["times"].path = file("times.db").string();
    ASSERT_TRUE(cache::init_cache(caches).ok());
    write_mmdb(file("c.mmdb"), 4, {"1.0.0.0/24=CN"});
    write_mmdb(file("next.mmdb"), 4, {"1.0.0.0/24=HK"});
    // The first scheduled download gets this page. The local file is valid, so the load at start
    // does not fetch it.
    write_file(file("remote.mmdb"), "<html>maintenance</html>");

    auto cfg = db_config("c.mmdb", url("remote.mmdb"));
    cfg.update_interval = "2s";
    cfg.cache = "times";
    config::Config c;
    c.router.db["cn"] = cfg;
    ASSERT_TRUE(run(init_geoip_db_step(c)).ok());
    // The start step has loaded the file, registered the database and started one updater for it.
    EXPECT_EQ(tracked_task_count(), 1u);
    auto db = get_geoip_db("cn").value();

    ASSERT_TRUE(wait_for_line(log, "Failed to update GeoIP db 'cn': Downloaded GeoIP db 'cn' is invalid: "));
    EXPECT_EQ(db->lookup_country(ip("1.0.0.1")), "CN");
    EXPECT_FALSE(fs::exists(file("c.mmdb.tmp")));
    auto times = cache::TieredCache<uint64_t>::create("times", "geoip_db").value();
    // The key joins tag, URL and path, so a change to one of them starts without a stored time.
    const std::string key = fmt::format("tag:cn,url:{},path:{}", url("remote.mmdb"), file("c.mmdb").string());
    // A failed update must not store a time, or the next attempt would be held back as if the
    // database were fresh.
    EXPECT_FALSE(times->get(key).value().has_value());

    // Swaps the served content between two rounds, so the second scheduled download succeeds.
    write_file(file("remote.mmdb"), read_file(file("next.mmdb")));
    ASSERT_TRUE(wait_for_line(log, "GeoIP db 'cn' reader reloaded."));
    EXPECT_EQ(db->lookup_country(ip("1.0.0.1")), "HK");
    // The reload is logged before the time is necessarily stored, so this polls for up to two
    // seconds instead of reading once.
    korvane::test::eventually_blocking([&] { return times->get(key).value().has_value(); }, 2s);
    auto stored = times->get(key).value();
    ASSERT_TRUE(stored.has_value());
    EXPECT_NEAR(static_cast<double>(stored->value), static_cast<double>(now_unix_secs()), 5);
    // One start for the garbage and one for the good file.
    EXPECT_EQ(log.count("Starting scheduled GeoIP update for 'cn'..."), 2u);
}

TEST_F(GeoipDbTest, UpdaterHoldsBackWhileTheStoredUpdateIsRecent) {
    config::Config caches;
    caches.cache["times"].memory_size = 16;
    ASSERT_TRUE(cache::init_cache(caches).ok());
    write_mmdb(file("c.mmdb"), 4, {"1.0.0.0/24=CN"});
    // The URL serves the database's own file. The content does not matter here, only when the
    // download starts.
    auto cfg = db_config("c.mmdb", url("c.mmdb"));
    cfg.update_interval = "4s";
    cfg.cache = "times";
    auto db = GeoipDb::create("cn", cfg).value();
    ASSERT_TRUE(run(db->load_or_download()).ok());
    // Two seconds ahead: when the first interval has passed, the last update is about two
    // seconds old, so the task waits out the rest of the interval first.
    ASSERT_TRUE(db->cache()->set(update_time_key(*db), now_unix_secs() + 2).ok());
    start_geoip_db_updater(db);
    // The updater sleeps 4 s, finds the stored time about 2 s old and waits about 2 s more, so the
    // start is expected roughly 6 s in.
    ASSERT_TRUE(wait_for_line(log, "Starting scheduled GeoIP update for 'cn'...", 15));
    const std::string text = log.text();
    const auto held = text.find("GeoIP db 'cn' is up to date. Next update in ");
    ASSERT_NE(held, std::string::npos) << text;
    // The position in the log gives the order: the hold-back message must come before the first
    // update starts.
    EXPECT_LT(held, text.find("Starting scheduled GeoIP update"));
}

TEST_F(GeoipDbTest, ShutdownDuringADownloadEndsTheUpdaterAndKeepsTheOldFile) {
    write_mmdb(file("c.mmdb"), 4, {"1.0.0.0/24=CN"});
    const std::string good = read_file(file("c.mmdb"));
    auto cfg = db_config("c.mmdb", url("stall"));
    cfg.update_interval = "1s";
    auto db = GeoipDb::create("cn", cfg).value();
    ASSERT_TRUE(run(db->load_or_download()).ok());
    start_geoip_db_updater(db);
    // The download is in flight once the server holds its request.
    ASSERT_TRUE(wait_for_file(file("stalled")));

    // No polling follows, so the task must already be gone when this call returns.
    abort_tracked();
    EXPECT_EQ(tracked_task_count(), 0u);
    EXPECT_EQ(read_file(file("c.mmdb")), good);
    EXPECT_EQ(db->lookup_country(ip("1.0.0.1")), "CN");
    // Being aborted is not reported as a failed update.
    EXPECT_EQ(log.count("Failed to update GeoIP db"), 0u);
    EXPECT_EQ(db.use_count(), 1);  // the task let go of the database
}

}  // namespace
}  // namespace korvane::proxy::router::testing
