/*
 * Builds DNS servers from small in-memory configurations and checks which ones end up registered,
 * which one is the default and what error text a bad configuration gives. A test usually goes
 * through init(), which calls init_dns(), and then asks the registry by tag or for the default.
 * The registry is shared by the whole process, so it is cleared around each test and again before
 * each further configuration within one. The loop check is also tested directly on configurations,
 * without building a server.
 */
#include "dns/registry.hpp"

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "dns/udp_dns_server.hpp"
#include "dns/dns_test_util.hpp"
#include "proxy/outbound/registry.hpp"

namespace korvane::dns {
namespace {

// The tags "loop" and "c" match what SetUp registers, so a case fails for the setting it varies
// and not for a missing outbound or cache. Leaving out the address is enough for a FakeIP server.
config::DnsServerConfig server(std::string type, std::optional<std::string> address = std::nullopt,
                               std::optional<std::string> dns = std::nullopt) {
    config::DnsServerConfig cfg;
    cfg.type = std::move(type);
    cfg.address = std::move(address);
    cfg.outbound = "loop";
    cfg.cache = "c";
    cfg.dns = std::move(dns);
    return cfg;
}

class DnsRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear_dns_servers();
        test::configure_memory_caches({"c"});
        proxy::OutboundRegistry::global().insert("loop", std::make_shared<test::LoopUdpOutbound>("loop"));
    }
    void TearDown() override { clear_dns_servers(); }

    // Without a default_server argument the registry has to pick the default itself.
    Result<void> init(std::map<std::string, config::DnsServerConfig> servers,
                      std::optional<std::string> default_server = std::nullopt) {
        config::Config cfg;
        cfg.dns.servers.insert(servers.begin(), servers.end());
        cfg.dns.default_server = std::move(default_server);
        return init_dns(cfg);
    }
    // Turns success into "ok", so tables can list good and bad cases in one column.
    static std::string error_of(const Result<void>& r) { return r.ok() ? "ok" : r.error().one_line(); }
};

TEST_F(DnsRegistryTest, TypesAreMatchedAfterLowerCasing) {
    struct Case {
        std::string type;
        std::string expect;
    };
    // Lower-casing is the sole adjustment: "TCP" shows up as tcp in the error, while "udp " keeps
    // its space and is refused.
    const Case cases[] = {
        {"UDP", "ok"},
        {"Https", "ok"},
        {"FAKEIP", "ok"},
        {"TCP", "dns 's': Unknown dns type: tcp: the types are udp, https, fakeip"},
        {"udp ", "dns 's': Unknown dns type: udp : the types are udp, https, fakeip"},
        {"doh", "dns 's': Unknown dns type: doh: the types are udp, https, fakeip"},
    };
    for (const auto& c : cases) {
        // SetUp runs once per test, not once per case, so the loop clears the registry itself.
        clear_dns_servers();
        EXPECT_EQ(error_of(init({{"s", server(c.type, "127.0.0.1")}})), c.expect) << c.type;
    }
    // A configuration with no servers is an error, not an empty registry.
    EXPECT_EQ(error_of(init({})), "dns servers can not be empty");
}

TEST_F(DnsRegistryTest, ConstructorsNameTheTagInTheirErrors) {
    auto no_outbound = server("udp", "127.0.0.1");
    no_outbound.outbound.reset();
    auto lost_outbound = server("udp", "127.0.0.1");
    lost_outbound.outbound = "nope";
    auto doh_no_address = server("https");
    struct Case {
        config::DnsServerConfig cfg;
        std::string expect;
    };
    // A missing setting is reported by tag, as in "dns 'x' requires outbound"; a reference to
    // something unknown is reported by its configuration path.
    const Case cases[] = {
        {server("udp"), "dns 'x' requires address"},
        {no_outbound, "dns 'x' requires outbound"},
        {lost_outbound, "dns.servers.x.outbound: can not find outbound: nope"},
        {doh_no_address, "dns 'x' requires address"},
    };
    for (const auto& c : cases) {
        clear_dns_servers();
        EXPECT_EQ(error_of(init({{"x", c.cfg}})), c.expect);
    }
}

// An outbound's own server must be one of the servers (or the default entry) once they are built.
TEST_F(DnsRegistryTest, AnOutboundsDnsMustNameAServer) {
    struct Case {
        std::optional<std::string> dns;
        std::string expect;
    };
    // The single server "fake" is also the default, which is why "default_server" is accepted.
    // Tags are compared with their case: "Fake" does not find "fake".
    const Case cases[] = {
        {std::nullopt, "ok"},
        {"fake", "ok"},
        {"default_server", "ok"},
        {"nosuch", "outbounds.servers.out.dns: can not find dns: nosuch"},
        {"Fake", "outbounds.servers.out.dns: can not find dns: Fake"},
    };
    for (const auto& c : cases) {
        clear_dns_servers();
        config::Config cfg;
        cfg.dns.servers["fake"] = server("fakeip");
        cfg.outbounds.servers["out"].type = "direct";
        cfg.outbounds.servers["out"].dns = c.dns;
        EXPECT_EQ(error_of(init_dns(cfg)), c.expect) << c.dns.value_or("(none)");
    }
}

TEST_F(DnsRegistryTest, DefaultIsTheConfiguredTagElseTheFirstInByteOrder) {
    ASSERT_TRUE(init({{"b", server("fakeip")}, {"a", server("fakeip")}, {"B", server("fakeip")}}).ok());
    // In byte order "B" (0x42) comes before "a" (0x61). Comparing the handles shows that the
    // default is the same object, not a second server built alike.
    EXPECT_EQ(default_dns_server().value(), get_dns_server("B").value());
    // Equal settings under two tags still give two separate servers.
    EXPECT_NE(get_dns_server("a").value(), get_dns_server("b").value());

    clear_dns_servers();
    ASSERT_TRUE(init({{"a", server("fakeip")}, {"b", server("fakeip")}}, "b").ok());
    EXPECT_EQ(default_dns_server().value(), get_dns_server("b").value());

    clear_dns_servers();
    // A server under the name "default_server" gives way to the default entry.
    ASSERT_TRUE(init({{"default_server", server("fakeip")}, {"main", server("fakeip")}}, "main").ok());
    EXPECT_EQ(default_dns_server().value(), get_dns_server("main").value());

    clear_dns_servers();
    EXPECT_EQ(error_of(init({{"a", server("fakeip")}}, "zz")), "Final dns tag 'zz' not found in servers config");
    // The default tag is checked after the servers are built, so this failure leaves "a"
    // registered but no default entry.
    EXPECT_TRUE(get_dns_server("a").ok());
    EXPECT_FALSE(default_dns_server().ok());
}

TEST_F(DnsRegistryTest, ClearedRegistryFindsNothingWhileHandlesKeepWorking) {
    EXPECT_EQ(default_dns_server().error().one_line(), "can not find dns: default_server");
    ASSERT_TRUE(init({{"fake", server("fakeip")}}).ok());
    // The handle shares ownership of the server, so clearing the registry drops the registry's
    // reference without destroying it.
    auto held = get_dns_server("fake").value();
    clear_dns_servers();
    EXPECT_EQ(get_dns_server("fake").error().one_line(), "can not find dns: fake");
    EXPECT_EQ(held->tag(), "fake");
    // No name was looked up before, so this tests membership in the range and not whether the
    // address was handed out.
    EXPECT_TRUE(held->is_fake_ip(boost::asio::ip::make_address("198.18.0.1")));
}

// The two ranges do not overlap, so the address in the result tells which server answered.
TEST_F(DnsRegistryTest, HostLookupsGoToTheNamedServerElseTheDefault) {
    auto a = server("fakeip");
    a.range = std::vector<std::string>{"10.1.0.0/16"};
    auto b = server("fakeip");
    b.range = std::vector<std::string>{"10.2.0.0/16"};
    ASSERT_TRUE(init({{"a", a}, {"b", b}}).ok());
    auto host = [](std::optional<std::string> tag) {
        auto r = korvane::test::run_async([&](auto) { return lookup_host("web.test", tag, nullptr); });
        return r.ok() ? format_ip_list(*r) : r.error().one_line();
    };
    EXPECT_EQ(host("b"), "[10.2.0.1]");
    // With no tag the default answers, which is "a" as the first in byte order.
    EXPECT_EQ(host(std::nullopt), "[10.1.0.1]");
    EXPECT_EQ(host("zz"), "can not find dns: zz");
}

TEST_F(DnsRegistryTest, UpstreamIsAddressAndPort) {
    // The brackets are taken off the literal and put back when the endpoint is printed, giving
    // [::1]:5353.
    auto v6 = server("udp", "[::1]");
    v6.port = 5353;
    // The default must be named here. Otherwise "named" would come first in byte order, and it
    // would have to resolve dns.test through itself.
    ASSERT_TRUE(init({{"plain", server("udp", "127.0.0.1")}, {"v6", v6}, {"named", server("udp", "dns.test")}},
                     "plain")
                    .ok());
    auto upstream = [](const char* tag) {
        // The static cast is valid because the tags asked for below are all of type udp.
        return std::static_pointer_cast<UdpDnsServer>(get_dns_server(tag).value())->upstream().to_string();
    };
    // The configuration gives no port, so the standard DNS port 53 is used.
    EXPECT_EQ(upstream("plain"), "127.0.0.1:53");
    EXPECT_EQ(upstream("v6"), "[::1]:5353");
    EXPECT_EQ(upstream("named"), "dns.test:53");
}

TEST_F(DnsRegistryTest, AServerThatWouldResolveItsOwnUpstreamThroughItselfFailsAtStart) {
    // The sole server is the default, and a plain server resolves its upstream's name through the
    // default, so it would wait for itself.
    EXPECT_EQ(error_of(init({{"self", server("udp", "dns.test")}})),
              "dns 'self' would resolve its own address 'dns.test' through itself");
}

TEST_F(DnsRegistryTest, ResolverLoopsAreFoundAcrossKinds) {
    struct Case {
        const char* what;
        std::map<std::string, config::DnsServerConfig> servers;
        std::string default_tag;
        std::optional<std::string> expect;
    };
    // A result names the server where a loop was found. In the DoH case "doh" resolves its host
    // through "plain", which needs the default, "doh", for dns.test, so the circle closes.
    // Literals and FakeIP servers end a chain because they need no lookup. An unknown resolver tag
    // is not a loop and gives no result here.
    const Case cases[] = {
        {"plain by name, default by address", {{"a", server("udp", "dns.test")}, {"b", server("udp", "10.0.0.1")}}, "b",
         std::nullopt},
        {"plain by name is the default", {{"a", server("udp", "dns.test")}}, "a", "a"},
        {"bracketed literal needs nobody", {{"a", server("udp", "[::1]")}}, "a", std::nullopt},
        {"DoH names a plain server that the DoH one resolves",
         {{"doh", server("https", "doh.test", "plain")}, {"plain", server("udp", "dns.test")}}, "doh", "doh"},
        {"DoH resolved by a FakeIP server", {{"doh", server("https", "doh.test", "fake")}, {"fake", server("fakeip")}},
         "doh", std::nullopt},
        {"resolver tag that names nothing", {{"doh", server("https", "doh.test", "ghost")}}, "doh", std::nullopt},
        {"resolver named default_server", {{"doh", server("https", "doh.test", "default_server")}}, "doh", "doh"},
    };
    for (const auto& c : cases) {
        config::DnsConfig dns;
        dns.servers.insert(c.servers.begin(), c.servers.end());
        EXPECT_EQ(find_self_resolving(dns, c.default_tag), c.expect) << c.what;
    }
}

}  // namespace
}  // namespace korvane::dns
