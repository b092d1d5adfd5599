// Records read back: defaults, aliases, null against absent, and the object and
// positional forms of one record giving the same value.

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/config_test_util.hpp"

namespace korvane::config {
namespace {

using testing::read_error;
using testing::read_ok;

// Reads small texts into single records or a whole Config and compares the results with values
// built in C++. read_ok gives the record for a text that must be accepted, and read_error gives
// the outcome as text, "ok" included. The first tests fix what an absent, null, unknown or aliased
// key does; the later ones give the same records as arrays, where position takes the place of the
// key. The last test walks through each possible array length for the four records with the most
// defaults to track.
TEST(SchemaValues, MinimalFileTakesEveryDefault) {
    const auto c = read_ok<Config>("{outbounds: {}, router: {}}");
    EXPECT_EQ(c, Config{});
    EXPECT_TRUE(c.inbounds.empty());
    EXPECT_TRUE(c.cache.empty());
    EXPECT_EQ(c.dns, DnsConfig{});
    EXPECT_FALSE(c.observe.has_value());
    EXPECT_FALSE(observation_enabled(c));
    // An absent log gives the level form of the variant, not a detailed record whose level is
    // "info". The two compare as different values.
    EXPECT_EQ(c.log, LogConfig{LogLevel{"info"}});
    EXPECT_FALSE(c.api.has_value());
    EXPECT_EQ(c.router.default_mode, RouterMode::Rule);
}

// Each skipped key here would change the result if it were matched. Cache would add an entry,
// mtu_discovery would turn the flag off, and Port holds a text that the port field refuses. The
// key that is read has the spelling of the field, mtu_discoveriy.
TEST(SchemaValues, UnknownAndMiscasedKeysAreSkipped) {
    const auto c = read_ok<Config>(
        "{outbounds: {}, router: {}, Cache: {x: {}}, extra: [1, {deep: null}],"
        " inbounds: {i: {type: 'mix', mtu_discovery: false, Port: 'x'}}}");
    EXPECT_TRUE(c.cache.empty());
    const auto& in = c.inbounds.at("i");
    EXPECT_TRUE(in.mtu_discoveriy);
    EXPECT_FALSE(in.port.has_value());
}

TEST(SchemaValues, InboundWithOnlyTypeHasItsDefaults) {
    const auto in = read_ok<InboundConfig>("{type: 'mix'}");
    InboundConfig expected;
    expected.type = "mix";
    EXPECT_EQ(in, expected);
    // The comparison above holds even if a default in the struct is changed, since both sides
    // would move together. These literal checks are what pins the values themselves.
    EXPECT_FALSE(in.set_system_proxy || in.gso || in.block_ipv6);
    EXPECT_TRUE(in.mtu_discoveriy);
    EXPECT_EQ(in.min_mtu, 1400);
    EXPECT_EQ(in.initial_mtu, 1400);
    EXPECT_FALSE(in.auto_route.has_value());
    EXPECT_FALSE(in.tls.has_value());  // absent, which is not an empty record
}

TEST(SchemaValues, NullLeavesOptionalKeysUnset) {
    // Null is accepted here because these fields are optional, and NaN is treated as null. Fields
    // with a plain type refuse it: min_mtu: null is an error, not a way to ask for 1400.
    const auto in = read_ok<InboundConfig>("{type: 't', mtu: null, auto_route: null, tls: null, port: NaN}");
    EXPECT_FALSE(in.mtu || in.auto_route || in.tls || in.port);
    EXPECT_EQ(read_ok<ObserveConfig>("{enabled: true}").log_interval, 30u);
    const auto c = read_ok<Config>("{outbounds: {}, router: {}, observe: null, api: null}");
    EXPECT_FALSE(c.observe || c.api);
}

TEST(SchemaValues, AliasesFillTheirField) {
    EXPECT_EQ(read_ok<CacheConfig>("{menmory_size: 500}").memory_size, 500u);
    EXPECT_EQ(read_ok<CacheConfig>("{}").memory_size, 100u);
    EXPECT_EQ(read_ok<InboundTlsConfig>("{sni: 'a.example'}").server_name, "a.example");
    EXPECT_EQ(read_ok<OutboundTlsConfig>("{sni: 'b.example'}").server_name, "b.example");
    EXPECT_EQ(read_ok<RouterConfig>("{mode: 'proxy'}").default_mode, RouterMode::Proxy);
    EXPECT_EQ(read_ok<RouterConfig>("{default_mode: 'direct'}").default_mode, RouterMode::Direct);
    // An enumerated value may also be an object with the variant as its one key and null as its
    // content.
    EXPECT_EQ(read_ok<RouterConfig>("{default_mode: {direct: null}}").default_mode, RouterMode::Direct);
    // A rule's own mode list is plain text, in any case.
    EXPECT_EQ(read_ok<RuleConfig>("{mode: ['Proxy']}").mode, std::vector<std::string>{"Proxy"});
}

TEST(SchemaValues, LogForms) {
    EXPECT_EQ(read_ok<Config>("{outbounds: {}, router: {}, log: 'debug'}").log, LogConfig{LogLevel{"debug"}});

    // The unknown key must not make the record form fail, because log would then match neither of
    // its forms and the whole file would be rejected.
    const auto plain = read_ok<Config>("{outbounds: {}, router: {}, log: {level: 'info', other: 1}}");
    LogDetailed expected;
    expected.level = "info";
    EXPECT_EQ(plain.log, LogConfig{expected});
    EXPECT_EQ(expected.max_size, 10485760u);
    EXPECT_EQ(expected.backtrace, BacktraceMode::On);

    // For max_size, null and absent differ. Leaving the key out gives 10485760, as checked above,
    // while an explicit null clears the default and leaves the field without a value.
    const auto unlimited = read_ok<Config>(
        "{outbounds: {}, router: {}, log: {level: 'warn', path: 'k.log', max_size: null, backtrace: {full: null}}}");
    const auto& d = std::get<LogDetailed>(unlimited.log);
    EXPECT_EQ(d.path, "k.log");
    EXPECT_FALSE(d.max_size.has_value());
    EXPECT_EQ(d.backtrace, BacktraceMode::Full);
    EXPECT_EQ(std::get<LogDetailed>(read_ok<Config>("{outbounds: {}, router: {}, log: {level: 'x', stdout: false}}").log)
                  .stdout_copy,
              false);
}

// Every key of OutboundConfig set, once as an object and once positionally.
constexpr const char* kOutboundObject = R"({
    type: 'shadowquic', address: 'h.example', port: 443, connect_timeout: 5, bind_interface: 'eth0',
    dns: 'd', idle_timeout: 31, username: 'u', password: 'p', uuid: 'id', udp_mod: 'datagram',
    congestion_controller: 'cubic', pool_size: 4, gso: true, mtu_discoveriy: false, min_mtu: 1200,
    initial_mtu: 1300, outbounds: ['a', 'b'], default_outbound: 'a', url: 'http://u', interval: 60,
    tolerance: 50, prefer_ipv6: true, cache: 'c',
    tls: {enable: true, insecure: true, server_name: 's', ca: 'ca.pem', alpn: ['h3'], enable_jls: true,
          jls_username: 'ju', jls_password: 'jp'},
    transport: {type: 'ws', path: '/p', host: 'th', service_name: 'sv'}, disable_mux: false})";
// Values stand in the same order as the keys of the object above, 27 in all. The nested tls and
// transport records are positional too, with 8 and 4 values. Adding or moving a field changes the
// meaning of each later position, so both texts must change together.
constexpr const char* kOutboundArray = R"([
    'shadowquic', 'h.example', 443, 5, 'eth0', 'd', 31, 'u', 'p', 'id', 'datagram', 'cubic', 4, true,
    false, 1200, 1300, ['a', 'b'], 'a', 'http://u', 60, 50, true, 'c',
    [true, true, 's', 'ca.pem', ['h3'], true, 'ju', 'jp'], ['ws', '/p', 'th', 'sv'], false])";

TEST(SchemaValues, OutboundObjectAndPositionalFormsAgree) {
    const auto object = read_ok<OutboundConfig>(kOutboundObject);
    EXPECT_EQ(read_ok<OutboundConfig>(kOutboundArray), object);

    // Agreement of the two forms is not enough, as both could drop or swap the same field. The
    // expected record is therefore also filled in by hand, with values that differ from the
    // defaults, such as false for disable_mux.
    OutboundConfig e;
    e.type = "shadowquic", e.address = "h.example", e.port = 443, e.connect_timeout = 5;
    e.bind_interface = "eth0", e.dns = "d", e.idle_timeout = 31, e.username = "u", e.password = "p";
    e.uuid = "id", e.udp_mod = "datagram", e.congestion_controller = "cubic", e.pool_size = 4;
    e.gso = true, e.mtu_discoveriy = false, e.min_mtu = 1200, e.initial_mtu = 1300;
    e.outbounds = std::vector<std::string>{"a", "b"}, e.default_outbound = "a", e.url = "http://u";
    e.interval = 60, e.tolerance = 50, e.prefer_ipv6 = true, e.cache = "c";
    e.tls = OutboundTlsConfig{true, true, "s", "ca.pem", std::vector<std::string>{"h3"}, true, "ju", "jp"};
    e.transport = TransportConfig{"ws", "/p", "th", "sv"};
    e.disable_mux = false;
    EXPECT_EQ(object, e);
}

TEST(SchemaValues, InboundObjectAndPositionalFormsAgree) {
    const auto object = read_ok<InboundConfig>(R"({
        type: 'tun', address: '::', port: 1, set_system_proxy: true,
        tls: {enable: true, server_name: 'n', cert: 'c', key: 'k', alpn: ['a'], enable_jls: true,
              jls_username: 'u', jls_password: 'p'},
        transport: {type: 'grpc'}, idle_timeout: 9, username: 'un', password: 'pw', udp_mod: 'm',
        congestion_controller: 'bbr', gso: true, mtu_discoveriy: false, mtu: 1500, min_mtu: 1000,
        initial_mtu: 1100, auto_route: true, block_ipv6: true, tun_name: 'tun9',
        tun_address: ['10.1.0.1/24'], tun_fd: -1})");
    const auto array = read_ok<InboundConfig>(R"([
        'tun', '::', 1, true, [true, 'n', 'c', 'k', ['a'], true, 'u', 'p'], ['grpc', null, null, null],
        9, 'un', 'pw', 'm', 'bbr', true, false, 1500, 1000, 1100, true, true, 'tun9', ['10.1.0.1/24'], -1])");
    EXPECT_EQ(array, object);
    EXPECT_EQ(object.tun_fd, -1);
    EXPECT_EQ(object.tls->jls_password, "p");
    EXPECT_EQ(object.min_mtu, 1000);
    EXPECT_EQ(object.initial_mtu, 1100);
}

TEST(SchemaValues, ShortPositionalFormsTakeTheirDefaults) {
    std::string without_last = kOutboundArray;
    // Cuts off the last of the 27 values; the searched text is 8 characters long, hence the 8, and
    // the closing bracket is put back. The full array has false there, so true can come only from
    // the default.
    without_last.replace(without_last.rfind(", false]"), 8, "]");
    EXPECT_TRUE(read_ok<OutboundConfig>(without_last).disable_mux);
    EXPECT_EQ(read_ok<Outbounds>("[{}, null]"), Outbounds{});
    EXPECT_EQ(read_ok<RouterConfig>("[]"), RouterConfig{});
    EXPECT_EQ(read_ok<RouterConfig>("['proxy']").default_mode, RouterMode::Proxy);
    EXPECT_EQ(read_ok<DnsConfig>("[]"), DnsConfig{});
    // Nine of ten positions are given. The tenth, reject_ipv6, has a default, but the nulls before
    // it must be written out because those positions have none.
    EXPECT_EQ(read_ok<DnsServerConfig>("['udp', '1.1.1.1', 53, null, null, 'o', null, null, null]"),
              read_ok<DnsServerConfig>("{type: 'udp', address: '1.1.1.1', port: 53, outbound: 'o'}"));
    EXPECT_TRUE(read_ok<DnsServerConfig>("['f', null, null, null, null, null, null, null, null, true]").reject_ipv6);
    EXPECT_EQ(read_ok<ApiConfig>("['127.0.0.1', 1235, '']"), (ApiConfig{"127.0.0.1", 1235, "", std::nullopt}));
    EXPECT_EQ(read_ok<CacheConfig>("[5, null]"), (CacheConfig{5, std::nullopt}));
    EXPECT_EQ(read_ok<ObserveConfig>("[true]"), (ObserveConfig{true, 30}));
    EXPECT_EQ(read_ok<RuleConfig>("[null, null, null, null, null, null, null, null, null, null, null, null, null, null]"),
              RuleConfig{});
    EXPECT_EQ(read_ok<GeoipConfig>("['db', ['cn'], null, 0, null]"), (GeoipConfig{"db", {"cn"}, std::nullopt, 0, std::nullopt}));
    EXPECT_EQ(read_ok<GeoipDBConfig>("['mmdb', 'g.mmdb', 'http://g', null, '12h', null]").update_interval, "12h");

    // The empty arrays are records in positional form with every value left to its default: the
    // third is the router and the fourth is dns. Cache is a map, so it is written as an object.
    const auto root = read_ok<Config>("[{}, [{}, 'x'], [], [], {}, null, 'warn', null]");
    EXPECT_EQ(root.outbounds.final_outbound, "x");
    EXPECT_EQ(root.log, LogConfig{LogLevel{"warn"}});
}

// The first missing position without a default decides the reported length.
TEST(SchemaValues, ShortPositionalRecordsFailAtTheFirstMissingPositionWithoutDefault) {
    struct Record {
        // Must be split at plain commas, so no value may be an array or text with a comma in it.
        // Each value has to suit its position: false or 1 stands where null would be refused.
        std::string values;  // comma-separated, all positions in table order
        // Zero-based positions that may be left off the end of the array.
        std::vector<size_t> defaults;
        // A pointer to one instance of the read_error template, which lets records of different
        // types share this table.
        std::string (*error)(std::string_view);
        size_t count;
        const char* name;
    };
    const Record records[] = {
        {"'t',null,null,false,null,null,null,null,null,null,null,false,true,null,1,1,null,false,null,null,null",
         {3, 11, 12, 14, 15, 17}, read_error<InboundConfig>, 21, "InboundConfig"},
        {"'t',null,null,null,null,null,null,null,null,null,null,null,null,false,true,1,1,null,null,null,null,"
         "null,null,null,null,null,true",
         {13, 14, 15, 16, 26}, read_error<OutboundConfig>, 27, "OutboundConfig"},
        {"false,null,null,null,null,false,null,null", {0, 5}, read_error<InboundTlsConfig>, 8, "InboundTlsConfig"},
        {"false,null,null,null,null,false,null,null", {0, 5}, read_error<OutboundTlsConfig>, 8, "OutboundTlsConfig"},
    };
    for (const auto& rec : records) {
        std::vector<std::string> values;
        for (size_t start = 0, comma; start <= rec.values.size(); start = comma + 1) {
            // The last value has no comma after it, so find returns npos, and min turns that into
            // the text length. The next start is then past the end and the loop stops. Without
            // min, npos + 1 would wrap to 0 and the split would start again without end.
            comma = std::min(rec.values.find(',', start), rec.values.size());
            values.push_back(rec.values.substr(start, comma - start));
        }
        ASSERT_EQ(values.size(), rec.count);
        // Runs from the empty array to one value too many, so both ends of the range are covered.
        for (size_t n = 0; n <= rec.count + 1; ++n) {
            std::string text = "[";
            for (size_t i = 0; i < n; ++i) text += (i ? "," : "") + (i < rec.count ? values[i] : "null");
            text += "]";
            // Finds the expected length by stepping over defaults. For InboundConfig with n = 11,
            // positions 11 and 12 have defaults and 13 has none, so 13 is reported. For
            // OutboundConfig with n = 26, position 26 has a default, so the count of 27 is reached
            // and the array is accepted.
            size_t missing = n;
            while (missing < rec.count && std::count(rec.defaults.begin(), rec.defaults.end(), missing)) ++missing;
            const std::string got = rec.error(text);
            // The surplus case has to come first, since missing then starts beyond the count and
            // means nothing. Messages are cut at " at " because the column changes with each
            // length.
            if (n > rec.count) {
                EXPECT_EQ(got.substr(0, got.find(" at ")), ".: trailing characters") << text;
            } else if (missing == rec.count) {
                EXPECT_EQ(got, "ok") << text;
            } else {
                EXPECT_EQ(got.substr(0, got.find(" at ")),
                          fmt::format(".: invalid length {}, expected struct {} with {} elements", missing, rec.name,
                                      rec.count))
                    << text;
            }
        }
    }
}

}  // namespace
}  // namespace korvane::config
