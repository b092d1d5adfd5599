// The example configurations under examples/ are what users copy: each must load, name only tags it defines,
// avoid the settings that quietly do something else, and together they show every kind.

#include "config/config.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/json5.hpp"
#include "config/schema.hpp"
#include "dns/registry.hpp"
#include "proxy/inbound/inbound.hpp"
#include "proxy/outbound/registry.hpp"

namespace korvane::config {
namespace {

namespace fs = std::filesystem;

// The example configurations: the *.json5 and *.json files. An example run from its folder
// leaves its cache database, its restore file (".korvane-restore.json") and that file's lock
// beside them, and none of those is an example.
bool is_example(const fs::path& file) {
    auto name = file.filename().string();
    // The restore file ends in ".json" too, so it must be turned away before the extension test:
    // "config.json5.korvane-restore.json" would otherwise count as an example. Its lock file and
    // the cache database fail the extension test by themselves.
    if (name.ends_with(".korvane-restore.json")) return false;
    return name.ends_with(".json5") || name.ends_with(".json");
}

// Walks examples/ and its subfolders. This form of the iterator throws when the folder cannot be
// opened, so a wrong KORVANE_SOURCE_DIR ends the calling test in a failure instead of giving an
// empty list.
std::vector<fs::path> example_paths() {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(KORVANE_SOURCE_DIR) / "examples"))
        if (entry.is_regular_file() && is_example(entry.path())) files.push_back(entry.path());
    // Directory iteration has no fixed order; sorting keeps failures in the same order from run to
    // run.
    std::sort(files.begin(), files.end());
    return files;
}

// A template because the tag maps hold different record types: outbounds, DNS servers, caches,
// inbounds, databases and geoip matchers.
template <class Map>
bool tag_in(const Map& map, const std::string& tag) {
    return map.contains(tag);
}

// What the loader lets through but start-up or the user's intent would not: every problem, one line each.
std::vector<std::string> example_problems(const Config& c) {
    std::vector<std::string> out;
    // Collects instead of stopping, so one run shows all the problems of a file. The message is
    // built before the call even when `ok` holds, so it must not read an optional that may be
    // empty.
    auto need = [&](bool ok, const std::string& what) {
        if (!ok) out.push_back(what);
    };
    const auto& servers = c.outbounds.servers;
    const auto& dns = c.dns.servers;
    // `where` opens the line and the missing tag ends it: "rule 0" and "missing" give "rule 0
    // names no outbound: missing". TheChecksFindTheUsualSlips compares whole lines, so a change of
    // wording here must be made there too.
    auto outbound = [&](const std::string& tag, const std::string& where) {
        need(tag_in(servers, tag), where + " names no outbound: " + tag);
    };
    auto dns_server = [&](const std::string& tag, const std::string& where) {
        need(tag_in(dns, tag), where + " names no DNS server: " + tag);
    };
    // Takes the optional itself, as an unset cache is no problem here. Where a cache is required,
    // as for fakeip below, that needs a check of its own.
    auto cache = [&](const std::optional<std::string>& tag, const std::string& where) {
        if (tag) need(tag_in(c.cache, *tag), where + " names no cache: " + *tag);
    };

    for (const auto& [tag, in] : c.inbounds) {
        // The name must match exactly: "mixed" is reported as unknown. Begin and end come from two
        // separate calls, so inbound_kinds() has to give the same container each time.
        bool known = std::any_of(proxy::inbound_kinds().begin(), proxy::inbound_kinds().end(),
                                 [&](const auto& k) { return k.name == in.type; });
        need(known, "inbound " + tag + " has an unknown type: " + in.type);
        // JLS with both credentials is a TLS of its own.
        if (in.type == "shadowquic" && in.tls)
            need(in.tls->enable || (in.tls->enable_jls && in.tls->jls_username && in.tls->jls_password),
                 "inbound " + tag + ": tls with neither enable: true nor JLS");
    }
    if (c.outbounds.final_outbound) outbound(*c.outbounds.final_outbound, "final_outbound");
    for (const auto& [tag, o] : servers) {
        std::string where = "outbound " + tag;
        bool known = std::any_of(proxy::outbound_kinds().begin(), proxy::outbound_kinds().end(),
                                 [&](const auto& k) { return k.name == o.type; });
        need(known, where + " has an unknown type: " + o.type);
        if (o.dns) dns_server(*o.dns, where);
        cache(o.cache, where);
        // Only a tls block that is present is judged; a trojan or shadowquic outbound without one
        // passes. Unlike the inbound check above, JLS is no substitute for enable: true here.
        if ((o.type == "trojan" || o.type == "shadowquic") && o.tls)
            need(o.tls->enable, where + ": tls without enable: true");
        if (o.type == "selector" || o.type == "urltest") {
            // A list left out and a list left empty are the same problem.
            need(o.outbounds && !o.outbounds->empty(), where + " has no members");
            // With no list, value_or gives an empty vector and the loop does nothing; the line
            // above has already reported it.
            for (const auto& m : o.outbounds.value_or(std::vector<std::string>{})) outbound(m, where);
            // The order of the tests matters: both optionals are known to be set before either is
            // read. A group without members is reported here as well, since its default cannot be
            // found in an empty list.
            need(o.default_outbound && o.outbounds &&
                     std::find(o.outbounds->begin(), o.outbounds->end(), *o.default_outbound) != o.outbounds->end(),
                 where + ": default_outbound is not one of its members");
        }
    }
    // Rules have no tag, so messages name them by position, counted from 0.
    for (size_t i = 0; i < c.router.rules.size(); ++i) {
        const auto& r = c.router.rules[i];
        std::string where = "rule " + std::to_string(i);
        // A rule without an outbound gives this one line; the guard below keeps the empty optional
        // from being read.
        need(r.outbound.has_value(), where + " has no outbound");
        if (r.outbound) outbound(*r.outbound, where);
        if (r.dns) dns_server(*r.dns, where);
        if (r.reverse) dns_server(*r.reverse, where);
        // Either kind of condition is fine alone; reverse together with domain or with
        // domain_suffix is reported. The message says "domain" for both.
        need(!(r.reverse && (r.domain || r.domain_suffix)), where + ": reverse with domain never matches");
        // A rule names a geoip matcher, not a database. The matcher's own database is checked in
        // the loop over c.router.geoip below.
        for (const auto& g : r.geoip.value_or(std::vector<std::string>{}))
            need(tag_in(c.router.geoip, g), where + " names no geoip matcher: " + g);
        for (const auto& t : r.inbounds.value_or(std::vector<std::string>{}))
            need(tag_in(c.inbounds, t), where + " names no inbound: " + t);
    }
    for (const auto& [tag, db] : c.router.db) {
        if (db.download_outbound) outbound(*db.download_outbound, "db " + tag);
        cache(db.cache, "db " + tag);
    }
    for (const auto& [tag, g] : c.router.geoip) {
        // `db` is a plain string, so it is checked for each matcher, while `dns` is optional and
        // is first required, then looked up.
        need(tag_in(c.router.db, g.db), "geoip " + tag + " names no db: " + g.db);
        need(g.dns.has_value(), "geoip " + tag + " has no dns");
        if (g.dns) dns_server(*g.dns, "geoip " + tag);
        cache(g.cache, "geoip " + tag);
    }
    // The loader accepts a file with no DNS server, as the last case of TheChecksFindTheUsualSlips
    // shows, so it is caught here.
    need(!dns.empty(), "no DNS server");
    if (c.dns.default_server) dns_server(*c.dns.default_server, "dns.default_server");
    for (const auto& [tag, d] : dns) {
        std::string where = "dns " + tag;
        // Held in a local so that begin and end belong to the same object, even if the function
        // returns a new list on each call.
        auto kinds = dns::dns_kind_names();
        need(std::find(kinds.begin(), kinds.end(), d.type) != kinds.end(), where + " has an unknown type: " + d.type);
        if (d.outbound) outbound(*d.outbound, where);
        if (d.dns) dns_server(*d.dns, where);
        cache(d.cache, where);
        // The cache check above lets an unset tag pass, so a fakeip server without one needs this
        // line.
        if (d.type == "fakeip") need(d.cache.has_value(), where + " has no cache");
    }
    if (c.api) need(observation_enabled(c), "api without observe.enabled");
    return out;
}

// is_example looks only at the file name, so the paths in the table need not exist. The count at
// the end shows that the walk reaches the real folder, and leaves room for more examples.
TEST(Examples, OnlyTheConfigurationFilesAreExamples) {
    const std::pair<const char*, bool> cases[] = {
        {"examples/config.json5", true},
        {"examples/manage-core.json", true},
        {"examples/cache.db", false},
        {"examples/cache.db-wal", false},
        {"examples/config.json5.korvane-restore.json", false},
        {"examples/config.json5.korvane-restore.json.lock", false},
        {"examples/config.json5~", false},
        {"examples/README.md", false},
    };
    for (const auto& [file, example] : cases) EXPECT_EQ(is_example(file), example) << file;
    EXPECT_GE(example_paths().size(), 10u);
}

TEST(Examples, EveryFileLoadsAndNamesOnlyWhatItDefines) {
    auto files = example_paths();
    // Without this, an empty list would pass with nothing checked.
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        SCOPED_TRACE(file.string());
        auto loaded = load_config(file);
        // A file that does not load ends the test here, as there is no configuration to check; the
        // problems below are added one by one and let the remaining files run.
        ASSERT_TRUE(loaded.ok()) << loaded.error().report();
        for (const auto& p : example_problems(loaded.value())) ADD_FAILURE() << p;
    }
}

// The kinds come from the registries, so a newly registered kind fails this test until some
// example uses it. The opposite slip, an example with an unknown kind, is left to
// example_problems.
TEST(Examples, TogetherTheyShowEveryKind) {
    std::set<std::string> inbounds, outbounds, dns;
    for (const auto& file : example_paths()) {
        auto loaded = load_config(file);
        ASSERT_TRUE(loaded.ok()) << file;
        for (const auto& [_, in] : loaded.value().inbounds) inbounds.insert(in.type);
        for (const auto& [_, o] : loaded.value().outbounds.servers) outbounds.insert(o.type);
        for (const auto& [_, d] : loaded.value().dns.servers) dns.insert(d.type);
    }
    // The set is keyed by std::string and has no transparent comparison, hence the conversion
    // before the lookup.
    for (const auto& k : proxy::inbound_kinds()) EXPECT_TRUE(inbounds.contains(std::string(k.name))) << k.name;
    for (const auto& k : proxy::outbound_kinds()) EXPECT_TRUE(outbounds.contains(std::string(k.name))) << k.name;
    for (auto k : dns::dns_kind_names()) EXPECT_TRUE(dns.contains(std::string(k))) << k;
}

// The checks above catch what they are meant to: a table of small faulty files.
TEST(Examples, TheChecksFindTheUsualSlips) {
    // The inside of an object without its braces, which the loop adds, so a case can append more
    // keys. It already has an outbound and a DNS server, so the expected problem comes from what
    // is appended. Cases that need other outbounds or no DNS server write out the whole body.
    const std::string base = R"(outbounds: { servers: { d: { type: "direct" } } },
                                dns: { servers: { s: { type: "udp", address: "127.0.0.1", outbound: "d" } } })";
    struct Case {
        std::string body;
        std::string problem;
    };
    const Case cases[] = {
        {R"(outbounds: { servers: { g: { type: "url-test", outbounds: ["d"], default_outbound: "d" }, d: { type: "direct" } } },
            dns: { servers: { s: { type: "udp", address: "127.0.0.1", outbound: "d" } } }, router: {})",
         "outbound g has an unknown type: url-test"},
        {R"(outbounds: { servers: { t: { type: "trojan", address: "127.0.0.1", port: 1, password: "p", tls: { sni: "x" } } } },
            dns: { servers: { s: { type: "udp", address: "127.0.0.1", outbound: "t" } } }, router: {})",
         "outbound t: tls without enable: true"},
        {base + R"(, router: { rules: [{ reverse: "s", domain: ["a.example"], outbound: "d" }] })",
         "rule 0: reverse with domain never matches"},
        {base + R"(, router: { rules: [{ outbound: "missing" }] })", "rule 0 names no outbound: missing"},
        {base + R"(, router: {}, api: { address: "127.0.0.1", port: 1, password: "" })", "api without observe.enabled"},
        {base + R"(, router: {}, inbounds: { m: { type: "mixed", address: "127.0.0.1", port: 1 } })",
         "inbound m has an unknown type: mixed"},
        {R"(outbounds: { servers: { d: { type: "direct" } } }, router: {})", "no DNS server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        auto value = json5::parse("{" + c.body + "}");
        ASSERT_TRUE(value.ok());
        Config config;
        // Each faulty body must still parse and read without an error; otherwise the case would
        // show a fault the loader itself refuses, not one left to example_problems.
        ASSERT_FALSE(read_config(*value, config).has_value());
        auto found = example_problems(config);
        // Looks for the line among all those found, because one slip may bring others with it.
        EXPECT_NE(std::find(found.begin(), found.end(), c.problem), found.end()) << ::testing::PrintToString(found);
    }
}

}  // namespace
}  // namespace korvane::config
