// The plain server and the shared query path against a real dnsmasq on loopback.

#include <thread>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async.hpp"
#include "dns/registry.hpp"
#include "dns/dns_test_util.hpp"
#include "proxy/outbound/direct.hpp"
#include "dns/dns_outbound.hpp"
#include "proxy/outbound/registry.hpp"
#include "proxy/timeout.hpp"
#include "utils/clock.hpp"

namespace korvane::dns {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using asio::awaitable;
using korvane::test::run_async;

// One dnsmasq process serves the whole suite, while SetUp rebuilds the server registry, the cache
// settings and the outbound for each test. Session counts therefore start from zero in each test.
class PlainServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dnsmasq_ = new test::Dnsmasq(); }
    static void TearDownTestSuite() {
        delete dnsmasq_;
        dnsmasq_ = nullptr;
    }

    // The order matters to the tests: the cache "answers" and the outbound "loop" must exist
    // before start() builds a server, because the server's configuration refers to both by tag. A
    // failed ASSERT here keeps the test body from running against a missing dnsmasq.
    void SetUp() override {
        ASSERT_TRUE(dnsmasq_->running()) << "dnsmasq did not start";
        clear_dns_servers();
        test::configure_memory_caches({"answers"});
        loop_ = std::make_shared<test::LoopUdpOutbound>("loop");
        proxy::OutboundRegistry::global().insert("loop", loop_);
    }
    void TearDown() override { clear_dns_servers(); }

    // Sets no TTL bounds, so records keep the TTL dnsmasq gives them unless a test adds min_ttl or
    // max_ttl to its copy.
    config::DnsServerConfig upstream() const {
        config::DnsServerConfig cfg;
        cfg.type = "udp";
        cfg.address = dnsmasq_->address();
        cfg.port = dnsmasq_->port();
        cfg.outbound = "loop";
        cfg.cache = "answers";
        return cfg;
    }
    // Registers the server as "up". Being the sole server, it is also the default one, which the
    // resolve_target tests rely on when they pass no server name. The check is an EXPECT because
    // ASSERT needs a function returning void.
    DnsServerPtr start(config::DnsServerConfig cfg) {
        config::Config c;
        c.dns.servers.emplace("up", std::move(cfg));
        auto r = init_dns(c);
        EXPECT_TRUE(r.ok()) << r.error().one_line();
        return get_dns_server("up").value();
    }

    // Blocks until the coroutine has finished, so the lambda may capture the arguments by
    // reference. The outbound is passed explicitly: sessions are counted on whatever loop_ holds
    // at the time of the call, even if a test has replaced it since start().
    Result<IpList> lookup(const DnsServerPtr& s, std::string name, bool ipv6) {
        return run_async([&](auto) { return s->lookup(name, ipv6, loop_); });
    }
    // Goes through lookup_a, which returns an encoded DNS message instead of a list of addresses,
    // so a test can inspect the CNAME records and TTLs that lookup() drops.
    Message raw_a(const DnsServerPtr& s, std::string name) {
        auto r = run_async([&](auto) { return s->lookup_a(name, loop_); });
        EXPECT_TRUE(r.ok()) << r.error().one_line();
        return parse_message(r.value()).value();
    }
    // Seconds the answer cache still keeps `name`'s A list.
    uint64_t cached_for(const DnsServerPtr& s, const std::string& name) {
        // The key combines outbound tag, name and record type. The outer value() unwraps the
        // cache's own result; what remains is an optional that is empty on a miss.
        auto hit = s->cache()->get(dns_cache_key("loop", name, kTypeA)).value();
        // The stored expiry is an absolute Unix time. A miss gives 0, so it takes a lower bound,
        // like the 58 in the nx.test case, to show that an entry exists.
        return hit ? hit->value.expiry - now_unix_secs() : 0;
    }

    static inline test::Dnsmasq* dnsmasq_ = nullptr;
    std::shared_ptr<test::LoopUdpOutbound> loop_;
};

// Keeps the order of the texts, so comparing against the result also checks the order of the
// addresses.
IpList ips(std::initializer_list<const char*> texts) {
    IpList out;
    for (auto t : texts) out.push_back(ip::make_address(t));
    return out;
}

TEST_F(PlainServerTest, LooksUpAAndAaaaAndAnswersRepeatsFromTheCache) {
    test::LogCapture logs;
    auto s = start(upstream());
    // A dual-stack lookup puts the IPv6 address ahead of the IPv4 one.
    EXPECT_EQ(lookup(s, "example.test", true).value(), ips({"2001:db8::1", "192.0.2.1"}));
    EXPECT_EQ(logs.count("resolved for example.test([192.0.2.1]), ttl: 300s"), 1u);
    EXPECT_EQ(logs.count("resolved for example.test([2001:db8::1]), ttl: 300s"), 1u);
    // Two sessions, one for the A query and one for the AAAA query.
    EXPECT_EQ(loop_->sessions_opened(), 2);
    EXPECT_TRUE(loop_->all_sessions_closed());

    // The dual-stack lookup stored its A half under a key of its own, so an IPv4-only lookup is
    // served from it and the session count stays at 2.
    EXPECT_EQ(lookup(s, "example.test", false).value(), ips({"192.0.2.1"}));
    EXPECT_EQ(loop_->sessions_opened(), 2);
    EXPECT_EQ(logs.count("hit dns cache from Memory("), 1u);
    EXPECT_EQ(logs.count("for example.test([192.0.2.1]) [loop]"), 1u);

    // CNAME records are skipped; only the addresses of the asked family count.
    EXPECT_EQ(lookup(s, "alias.test", false).value(), ips({"192.0.2.1"}));
    // Literals and other record types need nobody.
    EXPECT_EQ(lookup(s, "::1", true).value(), ips({"::1"}));
    // The result is a success holding no addresses, not an error.
    auto mx = run_async([&](auto) { return s->cached_query("example.test", kTypeMX, loop_); });
    EXPECT_TRUE(mx.value().empty());
    // The count went from 2 to 3 for alias.test alone; the literal and the MX query opened no
    // session.
    EXPECT_EQ(loop_->sessions_opened(), 3);

    // Each outbound has its own entries; so has each spelling of a name.
    auto other = std::make_shared<test::LoopUdpOutbound>("other");
    // The tag "other" gives another cache key, so the name already cached under "loop" misses and
    // is asked again through this outbound.
    EXPECT_EQ(run_async([&](auto) { return s->lookup("example.test", false, other); }).value(), ips({"192.0.2.1"}));
    EXPECT_EQ(other->sessions_opened(), 1);
    // The trailing dot is part of the key, so this spelling misses too and opens the fourth
    // session.
    EXPECT_EQ(lookup(s, "example.test.", false).value(), ips({"192.0.2.1"}));
    EXPECT_EQ(loop_->sessions_opened(), 4);
}

TEST_F(PlainServerTest, QueriesLeaveThroughTheDirectOutbound) {
    config::OutboundConfig direct_cfg;
    direct_cfg.type = "direct";
    auto direct = proxy::DirectOutbound::create("direct", direct_cfg, proxy::OutboundRegistry::global()).value();
    // Must come before start(), because building the server looks up the outbound by the tag in
    // its configuration.
    proxy::OutboundRegistry::global().insert("direct", direct);
    auto cfg = upstream();
    cfg.outbound = "direct";
    auto s = start(cfg);
    auto r = run_async([&](auto) { return s->lookup("example.test", true, direct); });
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    EXPECT_EQ(r.value(), ips({"2001:db8::1", "192.0.2.1"}));
    auto target = proxy::TargetAddr::domain("alias.test", 8080).value();
    const std::optional<std::string> default_server;  // the coroutine reads it when it runs
    auto resolved = run_async([&](auto) { return dns::resolve_target(target, default_server); });
    ASSERT_TRUE(resolved.ok()) << resolved.error().one_line();
    EXPECT_EQ(resolved->to_string(), "192.0.2.1:8080");
}

TEST_F(PlainServerTest, ErrorAnswersAreEmptyListsCachedForTheFallback) {
    test::LogCapture logs;
    auto s = start(upstream());
    EXPECT_TRUE(lookup(s, "nx.test", false).value().empty());
    // An empty answer writes no "resolved for" line, so the log cannot be used to count such
    // queries.
    EXPECT_EQ(logs.count("resolved for nx.test"), 0u);
    EXPECT_LE(cached_for(s, "nx.test"), 60u);
    // The fallback lifetime is 60 seconds. The lower bound of 58 allows for up to two seconds
    // passing between the store and this check.
    EXPECT_GE(cached_for(s, "nx.test"), 58u);
    // An empty list is a real cache entry: the second lookup is a hit, logged with [] as its
    // addresses.
    EXPECT_TRUE(lookup(s, "nx.test", false).value().empty());
    EXPECT_EQ(logs.count("for nx.test([]) [loop]"), 1u);

    // The AAAA half fails over to an empty A list: a success with a warning.
    clear_dns_servers();
    auto cfg = upstream();
    cfg.port = test::free_udp_port();  // nobody answers there
    config::Config c;
    c.dns.servers.emplace("dead", cfg);
    ASSERT_TRUE(init_dns(c).ok());
    auto dead = get_dns_server("dead").value();
    // A short limit of 200 ms, so that waiting for two answers that never come does not slow the
    // suite.
    auto quick = std::make_shared<test::LoopUdpOutbound>("quick", std::chrono::milliseconds(200));
    auto r = run_async([&](auto) { return dead->lookup("example.test", true, quick); });
    // When both families fail, the lookup as a whole is an error. Its text names just the host;
    // the reason for each family goes into one log line.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().one_line(), "Dual-stack DNS lookup failed for example.test");
    EXPECT_EQ(logs.count("Both A and AAAA lookups failed for example.test. A error: DNS query timed out, "
                         "AAAA error: DNS query timed out"),
              1u);
}

TEST_F(PlainServerTest, TtlBoundsClampRawRepliesAndCacheLifetimes) {
    auto cfg = upstream();
    // The bounds are crossed on purpose, with the minimum above the maximum, to pin down which one
    // wins.
    cfg.min_ttl = 600;
    cfg.max_ttl = 60;
    auto both = start(cfg);
    auto m = raw_a(both, "alias.test");
    ASSERT_EQ(m.answers.size(), 2u);
    EXPECT_EQ(m.answers[0].type, kTypeCNAME);
    // Clamping leaves the CNAME record alone: it keeps 300, while the A record after it ends at
    // 60, since max_ttl wins over the 600 that min_ttl asks for.
    EXPECT_EQ(m.answers[0].ttl, 300u);
    EXPECT_EQ(m.answers[1].ttl, 60u);
    // No answer stays longer than max_ttl, whatever min_ttl asks.
    ASSERT_TRUE(lookup(both, "short.test", false).ok());
    EXPECT_LE(cached_for(both, "short.test"), 60u);
    // The fallback lifetime of an error answer is held to the same upper limit; min_ttl does not
    // stretch it to 600.
    ASSERT_TRUE(lookup(both, "nx.test", false).ok());
    EXPECT_LE(cached_for(both, "nx.test"), 60u);

    clear_dns_servers();
    // With the maximum gone, min_ttl acts alone: the 7 seconds of short.test become 600, both in
    // the raw reply and in the cached lifetime.
    cfg.max_ttl.reset();
    auto raised = start(cfg);
    EXPECT_EQ(raw_a(raised, "short.test").answers.at(0).ttl, 600u);
    ASSERT_TRUE(lookup(raised, "short.test", false).ok());
    EXPECT_GE(cached_for(raised, "short.test"), 598u);

    clear_dns_servers();
    // Built from a new upstream() because cfg still carries min_ttl. Without bounds the record's
    // own 7 seconds come through.
    auto plain = start(upstream());
    EXPECT_EQ(raw_a(plain, "short.test").answers.at(0).ttl, 7u);
}

TEST_F(PlainServerTest, ResolvesTargetsThroughTheDefaultServer) {
    test::LogCapture logs;
    start(upstream());
    // Passes an empty server name, so resolution falls to the default server, which is the "up"
    // started above.
    auto resolve = [](proxy::TargetAddr t) {
        const std::optional<std::string> default_server;  // the coroutine reads it when it runs
        return run_async([&](auto) { return dns::resolve_target(t, default_server); });
    };
    auto r = resolve(proxy::TargetAddr::domain("example.test", 443).value());
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    EXPECT_EQ(r->to_string(), "192.0.2.1:443");
    EXPECT_EQ(logs.count("resolved ip: 192.0.2.1, cost: "), 1u);

    // A target needs one concrete address, so finding none is an error here, whereas lookup()
    // reports nx.test as a success with an empty list.
    auto v6only = resolve(proxy::TargetAddr::domain("v6only.test", 80).value());
    ASSERT_FALSE(v6only.ok());
    EXPECT_EQ(v6only.error().one_line(), "DNS lookup failed for: v6only.test");

    // Folds both outcomes into one string, so a failure shows its error text in the comparison.
    auto text_of = [](const Result<proxy::SocketAddr>& a) { return a.ok() ? a->to_string() : a.error().one_line(); };
    // An IP literal held in a domain target still comes out as a socket address, printed with
    // brackets for IPv6.
    EXPECT_EQ(text_of(resolve(proxy::TargetAddr::domain("::1", 53).value())), "[::1]:53");
    EXPECT_EQ(text_of(resolve(proxy::TargetAddr::socket(ip::make_address("10.0.0.1"), 443))), "10.0.0.1:443");
    // The count rises from 1 to 2: of the three targets after example.test, just one writes this
    // line.
    EXPECT_EQ(logs.count("resolved ip: "), 2u);

    auto target = proxy::TargetAddr::domain("example.test", 1).value();
    std::optional<std::string> other = "other";
    // A named server that does not exist is an error; there is no fallback to the default,
    // although "up" is running.
    auto named = run_async([&](auto) { return dns::resolve_target(target, other); });
    EXPECT_EQ(text_of(named), "can not find dns: other");
}

TEST_F(PlainServerTest, AnswerQueryHandsTheClientBytesThroughUnchanged) {
    auto s = start(upstream());
    // A distinctive query id, so that a reply carrying an id made by the server itself would be
    // noticed.
    auto query = test::query_bytes("example.test", {kTypeA}, 0xbeef);
    auto reply = run_async([&](auto) { return s->answer_query(query); });
    ASSERT_TRUE(reply.ok()) << reply.error().one_line();
    auto m = parse_message(*reply).value();
    EXPECT_EQ(m.id, 0xbeef);
    EXPECT_EQ(m.answers.at(0).ttl, 300u);
}

// An upstream of our own that first sends a reply from another port, then one with another id,
// then one to another question, then the real answer: only the last one answers the query.
TEST_F(PlainServerTest, RepliesFromElsewhereOrWithAnotherIdOrQuestionAreNotAnswers) {
    // The context is never run: both sockets are used with blocking calls on the thread below.
    asio::io_context io;
    ip::udp::socket server(io, {ip::make_address_v4("127.0.0.1"), 0});
    ip::udp::socket stranger(io, {ip::make_address_v4("127.0.0.1"), 0});
    timeval bound{10, 0};
    ::setsockopt(server.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    // The upstream needs its own thread because lookup() blocks the test thread until an answer is
    // accepted.
    std::thread fake_upstream([&] {
        std::vector<uint8_t> buf(512);
        ip::udp::endpoint client;
        boost::system::error_code ec;
        size_t n = server.receive_from(asio::buffer(buf), client, 0, ec);
        if (ec) return;
        auto query = parse_message(std::span(buf.data(), n)).value();
        // Builds a reply that is correct except for what the arguments change. The answer record
        // takes its name from the question, so a changed name stays consistent within the message.
        auto reply_with = [&](uint16_t id, const char* addr, const char* name = nullptr) {
            Message r = empty_reply(query);
            r.id = id;
            if (name) r.questions.at(0).name = test::name_of(name);
            r.answers.push_back({r.questions.at(0).name, kTypeA, kClassIN, 30, ip::make_address_v4(addr)});
            return encode_message(r).value();
        };
        // Right id and right question, but sent from the stranger's port. Each decoy carries a
        // different address, so a wrong result tells which check let it through.
        stranger.send_to(asio::buffer(reply_with(query.id, "192.0.2.66")), client, 0, ec);
        // The addition is done in int; the cast wraps it back to 16 bits, so id 0xffff becomes 0
        // and still differs from the query's id.
        server.send_to(asio::buffer(reply_with(static_cast<uint16_t>(query.id + 1), "192.0.2.77")), client, 0, ec);
        server.send_to(asio::buffer(reply_with(query.id, "192.0.2.99", "other.test")), client, 0, ec);
        server.send_to(asio::buffer(reply_with(query.id, "192.0.2.88")), client, 0, ec);
    });
    auto cfg = upstream();
    cfg.port = server.local_endpoint().port();
    auto s = start(cfg);
    auto r = lookup(s, "mine.test", false);
    // Join before the ASSERT: a failed ASSERT returns from the test, and destroying a joinable
    // thread would terminate the process.
    fake_upstream.join();
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    EXPECT_EQ(r.value(), ips({"192.0.2.88"}));
}

// An upstream that would answer anything, and must hear nothing.
TEST_F(PlainServerTest, LocalhostNamesAreAnsweredWithoutAskingTheUpstream) {
    asio::io_context io;
    // Bound but never read. Datagrams sent to it wait in the kernel's buffer, so available() shows
    // whether anyone asked.
    ip::udp::socket upstream_socket(io, {ip::make_address_v4("127.0.0.1"), 0});
    auto cfg = upstream();
    cfg.port = upstream_socket.local_endpoint().port();
    auto s = start(cfg);
    // Replaced after start(), so the lookups below use the 300 ms limit and the one query meant to
    // time out does so quickly.
    loop_ = std::make_shared<test::LoopUdpOutbound>("loop", std::chrono::milliseconds(300));
    for (auto [name, ipv6, want] :
         {std::tuple<const char*, bool, const char*>{"localhost", false, "[127.0.0.1]"},
          {"localhost", true, "[::1, 127.0.0.1]"},
          {"LOCALHOST.", false, "[127.0.0.1]"},
          {"app.localhost", true, "[::1, 127.0.0.1]"}}) {
        auto r = lookup(s, name, ipv6);
        EXPECT_EQ(r.ok() ? format_ip_list(*r) : r.error().one_line(), want) << name << " " << ipv6;
    }
    EXPECT_EQ(std::get<ip::address_v4>(raw_a(s, "x.localhost").answers.at(0).data), ip::address_v4::loopback());
    auto query = test::query_bytes("localhost", {kTypeAAAA}, 0x0101);
    // This path takes and returns encoded messages; a localhost AAAA query still gets ::1 from it.
    auto raw = run_async([&](auto) { return s->reject_ipv6_reply(query); });
    ASSERT_TRUE(raw.ok()) << raw.error().one_line();
    EXPECT_EQ(std::get<ip::address_v6>(parse_message(*raw)->answers.at(0).data), ip::address_v6::loopback());
    EXPECT_EQ(upstream_socket.available(), 0u);
    // A name that only ends in "localhost" is asked.
    EXPECT_EQ(lookup(s, "notlocalhost", false).error().one_line(), "DNS query timed out");
    // The counterpart of the zero above: it shows that a query really would have reached this
    // socket.
    EXPECT_GT(upstream_socket.available(), 0u);
}

// kdig asks a harness without rules, which hands each datagram to a DNS outbound session and
// sends the answer back the way it came.
TEST_F(PlainServerTest, KdigGetsAnswersThroughTheDnsOutbound) {
    // The FakeIP server needs a cache of its own next to the "answers" one that SetUp configured.
    test::configure_memory_caches({"answers", "fake"});
    config::Config c;
    c.dns.servers.emplace("up", upstream());
    config::DnsServerConfig fake;
    fake.type = "fakeip";
    fake.cache = "fake";
    c.dns.servers.emplace("fake", fake);
    ASSERT_TRUE(init_dns(c).ok());

    for (auto [server_tag, expect] : {std::pair<const char*, const char*>{"up", "192.0.2.1"}, {"fake", "198.18.0.1"}}) {
        config::OutboundConfig ob;
        ob.type = "dns";
        ob.dns = server_tag;
        auto outbound = proxy::DnsOutbound::create("dns-out", ob, proxy::OutboundRegistry::global()).value();
        std::string printed;
        // Declared outside the coroutine because it must outlive it and be joined afterwards. It
        // is started inside, since the port is known only once the socket is bound.
        std::thread client;
        bool relayed = run_async([&](auto ex) -> awaitable<bool> {
            ip::udp::socket front(ex, {ip::make_address_v4("127.0.0.1"), 0});
            auto here = proxy::SocketAddr::from(front.local_endpoint());
            // The port is copied because `here` lives in the coroutine's frame. `printed` is
            // shared by reference and read after the join.
            client = std::thread([&printed, port = here.port] {
                // No retries: the relay serves a single datagram and would leave a second one
                // unanswered.
                printed = test::run_program({"kdig", "@127.0.0.1", "-p", std::to_string(port), "example.test", "A",
                                             "+short", "+retry=0", "+timeout=5"},
                                            std::chrono::seconds(10));
            });
            auto relay = [&]() -> awaitable<bool> {
                std::vector<uint8_t> buf(65535);
                ip::udp::endpoint from;
                auto [ec, n] =
                    co_await front.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
                if (ec) co_return false;
                // Trims the buffer to the datagram, so the session does not receive the unused
                // rest as part of the query.
                buf.resize(n);
                auto opened = co_await outbound->connect_udp(here);
                auto session = std::move(opened).value();
                // The client is given as the source and this socket as the destination. The
                // session must swap them, because the reply is sent to its dst below.
                auto sent = co_await session->send_to(proxy::make_payload(buf), proxy::SocketAddr::from(from), here);
                if (!sent.ok()) co_return false;
                auto reply = co_await session->recv_from();
                if (!reply.ok()) co_return false;
                co_await front.async_send_to(asio::buffer(*reply->payload), reply->dst.as_socket()->udp(),
                                             asio::as_tuple(asio::use_awaitable));
                co_return true;
            };
            // The limits are nested: kdig gives up after 5 seconds, its process after 10 and the
            // relay after 15, so the test ends even if no datagram arrives.
            auto done = co_await proxy::with_timeout(relay(), std::chrono::seconds(15));
            co_return done.value_or(false);
        });
        client.join();
        EXPECT_TRUE(relayed) << server_tag;
        EXPECT_EQ(printed, std::string(expect) + "\n") << server_tag;
    }
}

}  // namespace
}  // namespace korvane::dns
