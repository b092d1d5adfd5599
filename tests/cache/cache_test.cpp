/*
 * Stores and reads values through a cache with a memory layer, a disk layer, both or neither, and
 * checks which layer answers. Each test registers a tag with a memory capacity and an optional
 * file, then builds a cache from that tag and a table name. Reads change state: a disk hit is
 * copied into memory when there is room for any entry, so the order of reads is part of what is
 * tested. Expiring values use the same layers and add a time check on reading. Several tests look
 * at the raw stored text or write to the store directly, to see or set up what the cache interface
 * hides.
 */
#include "cache/cache.hpp"

#include <gtest/gtest.h>

#include "cache/disk_store.hpp"
#include "cache/cache_test_util.hpp"

namespace korvane::cache {
namespace {

namespace fs = std::filesystem;
using testing::configure;
using testing::raw_value;
using testing::unix_now;

// Creates a cache and records a failure with its message when that does not work. It then returns
// null, so callers assert on the pointer before using it.
template <class Cache>
std::shared_ptr<Cache> build(const std::string& tag, const std::string& table) {
    auto r = Cache::create(tag, table);
    EXPECT_TRUE(r.ok()) << r.error().one_line();
    return r.ok() ? r.value() : nullptr;
}

using TextCache = TieredCache<std::string>;

// "none" for a miss, else the value and the layer, as "jp@Disk".
template <class V>
std::string seen(TieredCache<V>& cache, const std::string& key) {
    // This is a real read with its side effects: it refreshes the entry's turn in memory and may
    // bring it in from disk. Calling it twice can therefore give two different layers.
    auto r = cache.get(key);
    if (!r.ok()) return "error: " + r.error().one_line();
    if (!r.value()) return "none";
    return fmt::format("{}@{}", r.value()->value, to_string(r.value()->layer));
}

class CacheTest : public testing::CacheDirTest {};

// Setting a value still succeeds without any layer; it is just not found afterwards.
TEST_F(CacheTest, WithoutLayersNothingIsKept) {
    configure("none", 0, std::nullopt);
    auto cache = build<TextCache>("none", "");
    ASSERT_TRUE(cache);
    EXPECT_TRUE(cache->set("k", "v").ok());
    EXPECT_EQ(seen(*cache, "k"), "none");
}

// With capacity 0 a disk hit is not kept in memory, so the second read comes from disk as well.
// The number is stored as plain JSON text.
TEST_F(CacheTest, WithoutMemoryEveryReadGoesToDisk) {
    configure("disk", 0, file("c.db"));
    auto cache = build<TieredCache<uint64_t>>("disk", "geoip_db");
    ASSERT_TRUE(cache);
    ASSERT_TRUE(cache->set("updated", 0).ok());
    EXPECT_EQ(seen(*cache, "updated"), "0@Disk");
    EXPECT_EQ(seen(*cache, "updated"), "0@Disk");
    EXPECT_EQ(raw_value(file("c.db"), "geoip_db", "updated"), "0");
}

// Room for two entries. Reading a after setting a and b makes b the oldest, so c pushes b out.
// Without a disk b is gone and a stays. With a disk b is read back, which pushes out a, by then
// older than c, so a also comes from disk.
TEST_F(CacheTest, MemoryLayerDropsTheLeastRecentlyUsedEntry) {
    configure("mem2", 2, std::nullopt);
    configure("both2", 2, file("c.db"));
    struct Case {
        const char* tag;
        const char* b_after_c;   // b was dropped from memory by c
        const char* a_after_b;   // reading b back from disk drops a
    };
    for (const Case& c : {Case{"mem2", "none", "a@Memory"}, Case{"both2", "b@Disk", "a@Disk"}}) {
        auto cache = build<TextCache>(c.tag, "t");
        ASSERT_TRUE(cache);
        ASSERT_TRUE(cache->set("a", "a").ok());
        ASSERT_TRUE(cache->set("b", "b").ok());
        EXPECT_EQ(seen(*cache, "a"), "a@Memory") << c.tag;
        ASSERT_TRUE(cache->set("c", "c").ok());
        EXPECT_EQ(seen(*cache, "b"), c.b_after_c) << c.tag;
        EXPECT_EQ(seen(*cache, "a"), c.a_after_b) << c.tag;
    }
}

// The disk holds the new value at once, without waiting for the entry to leave memory. Strings are
// stored as JSON, hence the inner quotes.
TEST_F(CacheTest, ASetReplacesTheValueInBothLayers) {
    configure("both", 4, file("c.db"));
    auto cache = build<TextCache>("both", "group");
    ASSERT_TRUE(cache);
    ASSERT_TRUE(cache->set("selected", "hk").ok());
    ASSERT_TRUE(cache->set("selected", "jp").ok());
    EXPECT_EQ(seen(*cache, "selected"), "jp@Memory");
    EXPECT_EQ(raw_value(file("c.db"), "group", "selected"), "\"jp\"");
}

TEST_F(CacheTest, ANewRunReadsFromDiskThenFromMemory) {
    configure("sel", 10, file("c.db"));
    {
        auto cache = build<TextCache>("sel", "proxy");
        ASSERT_TRUE(cache);
        ASSERT_TRUE(cache->set("selected", "jp-2").ok());
    }
    // Stands in for the end of the process. The cache above is already out of scope, so the next
    // one starts with empty memory and must read the file.
    close_disk_stores();
    auto cache = build<TextCache>("sel", "proxy");
    ASSERT_TRUE(cache);
    EXPECT_EQ(seen(*cache, "selected"), "jp-2@Disk");
    EXPECT_EQ(seen(*cache, "selected"), "jp-2@Memory");
    EXPECT_EQ(raw_value(file("c.db"), "proxy", "selected"), "\"jp-2\"");
}

// The tag decides the memory settings and the file, the table name separates keys. a and b use one
// tag with two tables, so the same key holds two values; a2 reaches the table of a through another
// tag.
TEST_F(CacheTest, CachesOfOneFileShareTheStoreAndTablesButNotMemory) {
    configure("shared", 10, file("c.db"));
    configure("shared2", 10, file("c.db"));
    auto a = build<TextCache>("shared", "one");
    auto b = build<TextCache>("shared", "two");
    auto a2 = build<TextCache>("shared2", "one");
    ASSERT_TRUE(a && b && a2);
    ASSERT_TRUE(a->set("k", "from a").ok());
    ASSERT_TRUE(b->set("k", "from b").ok());
    EXPECT_EQ(seen(*a, "k"), "from a@Memory");
    EXPECT_EQ(seen(*a2, "k"), "from a@Disk");  // same table, its own memory layer
    EXPECT_EQ(seen(*b, "k"), "from b@Memory");
    EXPECT_EQ(raw_value(file("c.db"), "two", "k"), "\"from b\"");
}

// The parent directory of the file is not created, so a missing one is an error. The table name is
// checked when there is a disk layer to use it; a cache in memory alone accepts an empty name.
TEST_F(CacheTest, ConstructorErrors) {
    configure("nodir", 10, file("missing/c.db"));
    auto missing = TextCache::create("nodir", "t");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().one_line().find("(os error 2)"), std::string::npos) << missing.error().one_line();

    configure("disk", 10, file("c.db"));
    auto empty = CacheWithExpire<bool>::create("disk", "");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().one_line(), "cache table name is empty");

    configure("mem", 10, std::nullopt);
    EXPECT_TRUE(CacheWithExpire<bool>::create("mem", "").ok());
}

TEST_F(CacheTest, AnUnknownTagEndsTheProcess) {
    // The threadsafe style runs the death test in a freshly started process instead of continuing
    // from a fork, which matters when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT((void)TextCache::create("no-such-cache-tag", "t"), ::testing::ExitedWithCode(1), "");
}

// The table name is free text with separators, and the expiry is an absolute time in seconds: a
// lifetime of 3600 is stored as the current time plus 3600.
TEST_F(CacheTest, ExpiringValuesAreStoredAsValueThenExpiry) {
    configure("geo", 0, file("c.db"));
    auto cache = build<CacheWithExpire<bool>>("geo", "geoip|tag:cn,dns:local,ip_country:CN");
    ASSERT_TRUE(cache);
    const uint64_t before = unix_now();
    ASSERT_TRUE(cache->set("1.2.3.4", true, 3600).ok());
    auto stored = raw_value(file("c.db"), "geoip|tag:cn,dns:local,ip_country:CN", "1.2.3.4");
    ASSERT_TRUE(stored);
    // The clock may tick during the set.
    EXPECT_TRUE(*stored == fmt::format("{{\"value\":true,\"expiry\":{}}}", before + 3600) ||
                *stored == fmt::format("{{\"value\":true,\"expiry\":{}}}", before + 3601))
        << *stored;
}

// Repeats `attempt` (given now) until the clock stays on one second throughout.
template <class Attempt>
void within_one_second(Attempt attempt) {
    // An attempt that crosses a second boundary says nothing about the limit, so its outcome is
    // dropped and it runs again, up to five times. The attempt must therefore be repeatable, as a
    // set followed by a get is.
    for (int i = 0; i < 5; ++i) {
        const uint64_t now = unix_now();
        auto outcome = attempt(now);
        if (unix_now() == now) {
            EXPECT_TRUE(outcome) << "at " << now;
            return;
        }
    }
    FAIL() << "the clock kept moving";
}

// An entry is valid while now is less than its expiry: at now + 1 it is returned, at now it is
// not. Capacity 0 makes each read go to the file.
TEST_F(CacheTest, AnEntryExpiresWhenNowReachesItsExpiry) {
    configure("dns", 0, file("c.db"));
    auto cache = build<CacheWithExpire<IpList>>("dns", "dns1");
    // Writing through the store allows an exact expiry, where the cache's own set takes a
    // lifetime.
    auto store = open_disk_store(file("c.db").string()).value();
    ASSERT_TRUE(cache);
    const IpList ips{boost::asio::ip::make_address("1.1.1.1")};

    // Expiry equal to now: gone, and removed from the file too. Later seconds only make it older.
    ASSERT_TRUE(store->set("dns1", "a", ExpiringValue<IpList>{ips, unix_now()}).ok());
    auto expired = cache->get("a");
    ASSERT_TRUE(expired.ok());
    EXPECT_FALSE(expired.value());
    EXPECT_EQ(raw_value(file("c.db"), "dns1", "a"), std::nullopt);

    within_one_second([&](uint64_t now) {
        EXPECT_TRUE(store->set("dns1", "b", ExpiringValue<IpList>{ips, now + 1}).ok());
        auto valid = cache->get("b");
        return valid.ok() && valid.value() && valid.value()->value.expiry == now + 1 &&
               valid.value()->layer == CacheLayer::Disk;
    });
}

TEST_F(CacheTest, AnExpiredEntryLeavesBothLayers) {
    configure("dnsm", 4, file("c.db"));
    auto cache = build<CacheWithExpire<bool>>("dnsm", "dns1");
    ASSERT_TRUE(cache);
    // A lifetime of 0 puts the expiry at the current second, so the entry is expired at the first
    // read.
    ASSERT_TRUE(cache->set("gone", true, 0).ok());
    auto r = cache->get("gone");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value());
    EXPECT_EQ(raw_value(file("c.db"), "dns1", "gone"), std::nullopt);

    within_one_second([&](uint64_t now) {
        EXPECT_TRUE(cache->set("kept", false, 1).ok());
        auto hit = cache->get("kept");
        return hit.ok() && hit.value() && hit.value()->layer == CacheLayer::Memory &&
               hit.value()->value == ExpiringValue<bool>{false, now + 1};
    });
}

// Capacity 2 is filled by a and b, and old exists on disk alone. Reading it loads it into memory
// before its expiry is checked, which pushes out a, the oldest. The read still reports a miss, b
// remains in memory and a has to come from disk.
TEST_F(CacheTest, AnExpiredEntryFromDiskStillTakesItsTurnInMemory) {
    configure("full", 2, file("c.db"));
    auto cache = build<CacheWithExpire<bool>>("full", "t");
    auto store = open_disk_store(file("c.db").string()).value();
    ASSERT_TRUE(cache);
    ASSERT_TRUE(cache->set("a", true, 3600).ok());
    ASSERT_TRUE(cache->set("b", true, 3600).ok());
    // One second after the Unix epoch, so the entry is long expired whatever the clock says.
    ASSERT_TRUE(store->set("t", "old", ExpiringValue<bool>{true, 1}).ok());

    auto old = cache->get("old");
    ASSERT_TRUE(old.ok());
    EXPECT_FALSE(old.value());
    auto layer = [&](const char* key) { return cache->get(key).value().value().layer; };
    EXPECT_EQ(layer("b"), CacheLayer::Memory);
    EXPECT_EQ(layer("a"), CacheLayer::Disk);  // dropped to make room for "old"
}

TEST(CacheLayerText, NamesTheLayer) {
    EXPECT_EQ(to_string(CacheLayer::Memory), "Memory");
    EXPECT_EQ(to_string(CacheLayer::Disk), "Disk");
}

}  // namespace
}  // namespace korvane::cache
