// Keys that no record reads: skipped as before, but kept by their key path and warned of at
// start-up, one line each. Aliases and the positional form are not unknown.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config/json5.hpp"
#include "config/schema.hpp"
#include "support/log_capture.hpp"

namespace korvane::config {
namespace {

// Checks the two lists that reading leaves in a Config, unknown_keys and duplicate_tags, and the
// log lines made from them. Text is parsed to a value, read_config fills the record and the lists,
// and warn_unknown_keys later writes one line for each entry. The lists are the only link between
// reading and logging, so the logging tests fill them by hand and parse nothing.
constexpr std::string_view kBase = "outbounds: {servers: {d: {type: 'direct'}}}, router: {}";

// Failures come back as a single entry starting with "error: " or "parse error", so a caller that
// compares lists fails with the reason in view. The early return is needed because EXPECT does not
// stop the function and the value is dereferenced next.
std::vector<std::string> unknown_of(const std::string& text) {
    auto value = json5::parse(text);
    EXPECT_TRUE(value.ok()) << text;
    if (!value.ok()) return {"parse error"};
    Config c;
    if (auto e = read_config(*value, c)) return {"error: " + e->path + ": " + e->text()};
    return c.unknown_keys;
}

TEST(UnknownKeys, EachIsKeptByItsKeyPath) {
    const std::string base(kBase);
    // The order of the expected keys matters, as whole lists are compared. It follows the byte
    // order of the keys, not the order in the text: dns.default is expected before
    // dns.servers.s.adress although it is written after it.
    struct Case {
        std::string text;
        std::vector<std::string> unknown;
    } cases[] = {
        {"{" + base + "}", {}},
        {"{inbound: {m: {type: 'mix'}}, " + base + "}", {"inbound"}},
        {"{Inbounds: {}, " + base + "}", {"Inbounds"}},
        {"{inbounds: {m: {type: 'mix', usrname: 'u', password: 'p'}}, " + base + "}", {"inbounds.m.usrname"}},
        {"{outbounds: {servers: {ss: {type: 'shadowsocks', method: 'aes-256-gcm'}}}, router: {}}",
         {"outbounds.servers.ss.method"}},
        {"{inbounds: {q: {type: 'shadowquic', mtu_discovery: false, tls: {enable: true, certfile: 'c'}}}, " + base +
             "}",
         {"inbounds.q.mtu_discovery", "inbounds.q.tls.certfile"}},
        {"{outbounds: {servers: {d: {type: 'direct'}}}, router: {rules: [{outbound: 'd'}, {outbund: 'd'}]}}",
         {"router.rules[1].outbund"}},
        {"{" + base + ", log: {level: 'info', colour: false}}", {"log.colour"}},
        {"{" + base + ", dns: {servers: {s: {type: 'udp', adress: '127.0.0.1'}}, default: 's'}}",
         {"dns.default", "dns.servers.s.adress"}},
        // Aliases, the object form of an enumerated value and tags are read, not skipped.
        {"{outbounds: {servers: {t: {type: 'trojan', tls: {sni: 'x'}}}}, router: {mode: {rule: null}},"
         " cache: {c: {menmory_size: 5}}, inbounds: {'odd.tag': {type: 'mix'}}}",
         {}},
        // The positional form names its keys by index; an object inside it still has keys.
        {"[{}, [{d: {type: 'direct', extra: 1}}, 'd'], {}, {}, {}, null, 'info', null]", {"[1][0].d.extra"}},
        {"{outbounds: [{d: {type: 'direct'}}, null], router: {}, observe: {enabled: true, every: 5}}", {"observe.every"}},
    };
    for (const auto& c : cases) EXPECT_EQ(unknown_of(c.text), c.unknown) << c.text;
}

// The misspelt levle is itself an unknown key, but it also leaves the required level missing, so
// loading fails. The error must be all that is reported.
TEST(UnknownKeys, AFileThatFailsToLoadReportsItsErrorOnly) {
    const auto got = unknown_of("{" + std::string(kBase) + ", log: {levle: 'info'}}");
    ASSERT_EQ(got.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The line and column after " at " are left open.
    EXPECT_EQ(got[0].rfind("error: log: data did not match any variant of untagged enum LogConfig: log: missing "
                           "field `level` at ",
                           0),
              0u)
        << got[0];
}

// Of a key written twice the later wins; where that key is a tag, the first entry is gone, and
// the warning names both places. A record's own key written twice is not warned of.
TEST(DuplicateTags, ATagWrittenTwiceInAMapIsWarnedWithBothPlaces) {
    struct Case {
        std::string text;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"{inbounds: {m: {type: 'mix'},\n m: {type: 'http'}}, " + std::string(kBase) + "}",
         {"tag m written twice in inbounds, at line 1 column 13 and at line 2 column 2: the later one is used and the "
          "first is left out"}},
        {"{outbounds: {servers: {d: {type: 'direct'}, 'd': {type: 'direct'}, d: {type: 'direct'}}}, router: {}}",
         {"tag d written twice in outbounds.servers, at line 1 column 24 and at line 1 column 45: the later one is "
          "used and the first is left out",
          "tag d written twice in outbounds.servers, at line 1 column 45 and at line 1 column 68: the later one is "
          "used and the first is left out"}},
        {"{" + std::string(kBase) + ", dns: {servers: {s: {type: 'fakeip'}, s: {type: 'fakeip'}}}}",
         {"tag s written twice in dns.servers, at line 1 column 75 and at line 1 column 96: the later one is used and "
          "the first is left out"}},
        // Positionally given, the map's key path is its position's.
        {"[{m: {type: 'mix'}, m: {type: 'mix'}}, {servers: {d: {type: 'direct'}}}, {}, {}, {}, null, 'info', null]",
         {"tag m written twice in [0], at line 1 column 3 and at line 1 column 21: the later one is used and the "
          "first is left out"}},
        {"{" + std::string(kBase) + ", router: {}}", {}},
        {"{outbounds: {servers: {d: {type: 'direct', type: 'direct'}}}, router: {rules: [{outbound: 'd', outbound: 'd'}]}}",
         {}},
    };
    for (const Case& c : cases) {
        std::vector<json5::DuplicateKey> duplicates;
        // Repeats have to be collected while parsing, since the later entry replaces the earlier
        // one in the value. The same list must then go to read_config, which turns repeats of tags
        // into warnings and passes over repeats of a record's own keys.
        auto value = json5::parse(c.text, &duplicates);
        ASSERT_TRUE(value.ok()) << c.text;
        Config config;
        ASSERT_FALSE(read_config(*value, config, duplicates)) << c.text;
        EXPECT_EQ(config.duplicate_tags, c.warnings) << c.text;
    }
    // The capture has to exist before the call that logs. The entry is already a full sentence and
    // is logged unchanged, while an unknown key gets its wording added around the path.
    test::LogCapture logs;
    Config c;
    c.duplicate_tags = {"tag m written twice in inbounds, at line 1 column 2 and at line 2 column 2: the later one "
                        "is used and the first is left out"};
    warn_unknown_keys(c);
    ASSERT_EQ(logs.messages(), c.duplicate_tags);
    EXPECT_EQ(logs.lines()[0].substr(0, 5), " WARN");
}

TEST(UnknownKeys, EachIsOneWarnLineAtStartUp) {
    test::LogCapture logs;
    Config c;
    // Deliberately not in byte order: the lines must follow the order of the list.
    c.unknown_keys = {"inbounds.m.usrname", "inbound"};
    warn_unknown_keys(c);
    const auto messages = logs.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "unknown configuration key inbounds.m.usrname: skipped");
    EXPECT_EQ(messages[1], "unknown configuration key inbound: skipped");
    EXPECT_EQ(logs.lines()[0].substr(0, 5), " WARN");

    // The two earlier lines must go first, or the check for silence would find them.
    logs.clear();
    warn_unknown_keys(Config{});
    EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace korvane::config
