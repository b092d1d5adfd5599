// The VMess outbound's settings, its request-time errors and its time limit.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proxy/outbound/pool.hpp"
#include "proxy/outbound/registry.hpp"
#include "proxy/outbound/selector.hpp"
#include "proxy/protocols/vmess/vmess_outbound.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace korvane::proxy {
namespace {
namespace vmess_outbound_tests {

namespace asio = boost::asio;
using asio::awaitable;

// Builds VMess outbounds from edited copies of one valid config and checks what creation refuses,
// which settings result, what gets logged and how a handshake ends. A test takes vmess_config(),
// changes some fields and hands it to build(), which returns either the outbound or the error. The
// request-time tests then pass an in-memory transport through handshake(), which runs the
// coroutine to its end before returning. The config has no fields named after VMess: the security
// comes from udp_mod and the alter id from username.
config::OutboundConfig vmess_config() {
    config::OutboundConfig c;
    c.type = "vmess";
    c.address = "127.0.0.1";
    c.port = 10086;
    c.uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
    return c;
}

// The registry dies when this returns while the outbound lives on, so an outbound built here must
// not refer to it later.
Result<OutboundPtr> build(const config::OutboundConfig& c, std::string tag = "vm") {
    OutboundRegistry reg;
    return VmessOutbound::create(std::move(tag), c, reg);
}

// The cast is unchecked, so p must hold an outbound that came from build().
const VmessOutbound& as_vmess(const OutboundPtr& p) { return static_cast<const VmessOutbound&>(*p); }

TEST(VmessOutbound, ConstructionErrorsNameTheTag) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing; one with a
        // capture would not convert.
        void (*edit)(config::OutboundConfig&);
        std::string error;
    };
    const Case cases[] = {
        {"no address", [](config::OutboundConfig& c) { c.address.reset(); }, "vmess outbound 'vm' requires address"},
        {"no port", [](config::OutboundConfig& c) { c.port.reset(); }, "vmess outbound 'vm' requires port"},
        {"empty host", [](config::OutboundConfig& c) { c.address = ""; }, "Empty hostname in address: :10086"},
        {"no uuid", [](config::OutboundConfig& c) { c.uuid.reset(); },
         "vmess outbound 'vm' requires password (uuid): the user id goes in the key uuid; a vmess outbound reads no "
         "password"},
        {"a uuid that is no UUID", [](config::OutboundConfig& c) { c.uuid = "not-a-uuid"; },
         "outbounds.servers.vm.uuid: invalid uuid format, should be xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"},
        {"a uuid one digit short", [](config::OutboundConfig& c) { c.uuid = "b831381d-6324-4d53-ad4f-8cda48b3081"; },
         "outbounds.servers.vm.uuid: invalid uuid format, should be xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"},
    };
    for (const Case& c : cases) {
        auto cfg = vmess_config();
        c.edit(cfg);
        // The default tag "vm" is the name the expected texts contain. The empty-host text shows
        // the address instead, with port 10086 from the base config.
        auto r = build(cfg);
        // r.error() below needs a failed result, so a case that builds by mistake has to stop the
        // test here.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().one_line(), c.error) << c.name;
    }
}

TEST(VmessOutbound, SettingsAndDefaults) {
    auto cfg = vmess_config();
    auto plain = build(cfg).value();
    EXPECT_EQ(plain->protocol(), "vmess");
    // None of these three values is in the base config: 30 s, "auto" and 0 are what absent fields
    // turn into.
    EXPECT_EQ(plain->connect_timeout(), std::chrono::seconds(30));
    EXPECT_EQ(as_vmess(plain).settings().security, "auto");
    EXPECT_EQ(as_vmess(plain).settings().alter_id, 0);
    EXPECT_EQ(plain->as_selector(), nullptr);
    EXPECT_FALSE(plain->is_pool());

    // The number may carry a plus sign: "+7" gives alter id 7.
    cfg.username = "+7";
    cfg.udp_mod = "aes-256-gcm";  // accepted here, refused by every request
    cfg.connect_timeout = 5;
    cfg.dns = "local";
    auto set = build(cfg).value();
    EXPECT_EQ(as_vmess(set).settings().alter_id, 7);
    EXPECT_EQ(set->connect_timeout(), std::chrono::seconds(5));
    EXPECT_EQ(set->dns(), std::optional<std::string>("local"));

    auto more = test::run_async([&](auto) -> awaitable<std::pair<std::optional<PathStats>, std::string>> {
        auto up = co_await set->uplink_path_stats();
        auto origin = co_await set->connect_origin(TargetAddr::parse("1.2.3.4:80").value());
        // An empty string stands for success, so the text expected below also proves that the call
        // failed.
        co_return std::pair{up, origin ? std::string() : origin.error().message()};
    });
    EXPECT_FALSE(more.first.has_value());
    EXPECT_EQ(more.second, "not implemented");
}

TEST(VmessOutbound, WeakSettingsAreWarnedOfOnceAtBuild) {
    struct Case {
        std::optional<std::string> security;
        std::optional<std::string> alter;
        size_t none_warnings, legacy_warnings;
    };
    // The upper-case "NONE" must count as none, and the last case shows that the two warnings are
    // independent: each is logged once.
    for (const Case& c : {Case{std::nullopt, std::nullopt, 0, 0}, Case{"NONE", std::nullopt, 1, 0},
                          Case{"auto", "4", 0, 1}, Case{"none", "1", 1, 1}}) {
        // A fresh capture for each case, in place before build() runs, because the warnings come
        // from creation and not from a later request.
        test::LogCapture log;
        auto cfg = vmess_config();
        cfg.udp_mod = c.security;
        cfg.username = c.alter;
        auto out = build(cfg);
        ASSERT_TRUE(out);
        EXPECT_EQ(log.count("sends the payload unencrypted"), c.none_warnings);
        EXPECT_EQ(log.count("selects the legacy request header"), c.legacy_warnings);
    }
}

// Takes no byte until its wait is abandoned.
class StalledStream final : public AsyncStream {
public:
    awaitable<Result<size_t>> read_some(asio::mutable_buffer) override { co_return size_t{0}; }
    awaitable<Result<size_t>> write_some(asio::const_buffer) override {
        // An hour is far beyond the 1 s limit under test, so the handshake can finish in time just
        // by giving up this wait.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(asio::use_awaitable);
        co_return size_t{0};
    }
    awaitable<Result<void>> flush() override { co_return Result<void>{}; }
    awaitable<Result<void>> shutdown() override { co_return Result<void>{}; }
};

// The host name has 11 characters, a length the size check in the last test counts on.
Result<ProxyStream> handshake(const OutboundPtr& out, ProxyStream stream) {
    return test::run_async([&](auto) -> awaitable<Result<ProxyStream>> {
        co_return co_await out->handshake(std::move(stream), TargetAddr::parse("example.org:443").value());
    });
}

// Success gives an empty string, so comparing with an error text fails when the handshake
// unexpectedly works.
std::string handshake_error(const OutboundPtr& out, ProxyStream stream) {
    auto r = handshake(out, std::move(stream));
    return r ? std::string() : r.error().message();
}

TEST(VmessOutbound, RequestTimeErrors) {
    auto cfg = vmess_config();
    cfg.udp_mod = "aes-256-gcm";
    // The build succeeds with this cipher name; the refusal comes from the handshake.
    EXPECT_EQ(handshake_error(build(cfg).value(), std::make_unique<test::MemoryStream>(std::vector<uint8_t>{})),
              "vmess builder: invalid security");

    cfg = vmess_config();
    // The limit is in whole seconds and runs in real time, so this case takes about one second.
    cfg.connect_timeout = 1;
    EXPECT_EQ(handshake_error(build(cfg).value(), std::make_unique<StalledStream>()), "vmess connect timeout after 1s");
}

TEST(VmessOutbound, ATimeoutTooLargeForTheClockMeansNoLimit) {
    auto cfg = vmess_config();
    // Converted to signed 64-bit seconds this value would be -1, a limit already past, and the
    // handshake would fail at once.
    cfg.connect_timeout = UINT64_MAX;
    auto out = build(cfg).value();
    auto inner = std::make_unique<test::MemoryStream>(std::vector<uint8_t>{});
    // Taken before the move: the heap object keeps its address when the unique_ptr changes hands.
    auto* mem = inner.get();
    // The VMess stream owns the transport: it is read while the stream still lives.
    auto stream = handshake(out, std::move(inner));
    // After a failed handshake the transport may be destroyed already, so mem must not be read
    // then.
    ASSERT_TRUE(stream) << stream.error().one_line();
    // AuthID, sealed length, nonce, then a sealed header for a domain target.
    EXPECT_GE(mem->written.size(), 16 + 18 + 8 + 41 + 1 + 11 + 4 + 16u);
}

}  // namespace vmess_outbound_tests
}  // namespace
}  // namespace korvane::proxy
