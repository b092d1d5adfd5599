/*
 * Checks in which order TunRouteGuard changes device, DNS and routes, what it undoes and when its
 * ready flag is true, without touching the host's network. The guard gets a fake set of operations
 * that writes each call into a journal held by the fixture, and a lambda that returns whatever
 * interface the fixture names as the default. A test runs the set-up, may then clear the journal,
 * swap the default interface or destroy the guard, and compares the recorded words. The
 * classification of resolver addresses is checked on its own in a last table.
 */
#include "platform/tun_route_guard.hpp"

#include <map>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace korvane::platform {
namespace {

namespace ip = boost::asio::ip;

// Records each operation as a word, with the interface it was given; fails those named in `fail`.
struct GuardJournal {
    // Compared as a whole, so a missing, extra or reordered call fails a test. Tests clear it
    // between phases to see just what the next set-up or the drop does.
    std::vector<std::string> calls;
    std::map<std::string, std::string> fail;  // operation -> error text
    // One private address, so that a set-up with an untouched journal takes the path that
    // overrides DNS, as kFullSetUp expects.
    std::vector<ip::address> dns = {ip::make_address("192.168.1.1")};

    // The call is recorded before the failure is looked up, so a failing step still shows in
    // `calls`. The lookup uses the operation alone: fail["read_dns"] hits, while "read_dns eth0"
    // would not.
    Result<void> step(std::string what, const std::string& iface = "") {
        calls.push_back(iface.empty() ? what : what + " " + iface);
        if (auto f = fail.find(what); f != fail.end()) return Error(f->second);
        return {};
    }
};

// The guard owns this object, but the journal is held by reference and has to outlive it: the
// guard's destructor still makes calls, and tests read them afterwards.
class FakeOps final : public TunRoutingOps {
public:
    explicit FakeOps(GuardJournal& j) : j_(j) {}
    Result<void> enable_device() override { return j_.step("enable"); }
    Result<void> disable_device() override { return j_.step("disable"); }
    Result<std::vector<ip::address>> read_dns(const net::NetInterface& i) override {
        KV_TRY(j_.step("read_dns", i.name));
        return j_.dns;
    }
    Result<void> set_dns(const net::NetInterface& i, const std::vector<ip::address>& servers) override {
        std::string list;
        for (const auto& s : servers) list += " " + s.to_string();
        return j_.step("set_dns", i.name + list);
    }
    Result<void> restore_dns(const net::NetInterface& i) override { return j_.step("restore_dns", i.name); }
    Result<void> set_metric(const net::NetInterface& t, uint32_t m) override {
        return j_.step("set_metric", t.name + " " + std::to_string(m));
    }
    Result<void> add_routes(const net::NetInterface& t) override { return j_.step("add_routes", t.name); }
    // The interface returns nothing here, so an error injected under "remove_routes" would be
    // dropped; the call is recorded all the same.
    void remove_routes(const net::NetInterface& t) override { (void)j_.step("remove_routes", t.name); }

private:
    GuardJournal& j_;
};

net::NetInterfacePtr guard_iface(std::string name, uint32_t index) {
    auto i = std::make_shared<net::NetInterface>();
    i->name = std::move(name);
    i->index = index;
    i->up = true;
    i->ipv4 = {{ip::make_address_v4("192.168.1.20"), 24}};
    i->gateway = net::Gateway{{ip::make_address_v4("192.168.1.1")}, {}};
    return i;
}

// The guard is declared last and so destroyed first, while the journal its destructor writes to is
// still alive. Its lambda captures `this` and reads `current` at each call: assigning `current`
// changes what the next set-up sees, and a fixture must stay where it was built.
struct GuardFixture {
    GuardJournal journal;
    net::NetInterfacePtr current = guard_iface("eth0", 2);
    // Starts as true, so a false seen after a set-up that failed shows that the guard lowered it.
    WatchFlag::Pair flag = WatchFlag::create(true);
    std::unique_ptr<TunRouteGuard> guard = std::make_unique<TunRouteGuard>(
        guard_iface("kvtun0", 9), flag.sender, [this] { return current; }, std::make_unique<FakeOps>(journal));
};

// The calls for eth0 with a private resolver. DNS is read and overridden while the device is down;
// metric and routes come after the device is up again.
const std::vector<std::string> kFullSetUp = {
    "disable", "read_dns eth0", "set_dns eth0 8.8.8.8", "enable", "set_metric kvtun0 1", "add_routes kvtun0"};

TEST(TunRouteGuard, SetUpRunsItsStepsInOrderAndTheDropUndoesThem) {
    test::LogCapture log;
    GuardFixture f;
    EXPECT_TRUE(f.journal.calls.empty());  // creating it changes nothing
    ASSERT_TRUE(f.guard->setup_tun_routing());
    EXPECT_EQ(f.journal.calls, kFullSetUp);
    EXPECT_TRUE(f.guard->routes_installed());
    EXPECT_TRUE(f.guard->dns_overridden());
    EXPECT_TRUE(f.flag.receiver.value());

    auto m = log.messages();
    std::vector<std::string> expected = {
        "Default interface changed, reconfiguring routes...", "Disabled TUN interface: kvtun0",
        "Default iface DNS overridden to 8.8.8.8 for  (eth0 2 192.168.1.1 true)", "Enbaled TUN interface: kvtun0",
        "Global routing via TUN enabled (0.0.0.0/1, 128.0.0.0/1)."};
    // The whole log is compared, so an additional message fails the test as well.
    EXPECT_EQ(m, expected);

    f.journal.calls.clear();
    // Destroying the guard is what triggers the undo: routes go first, then eth0 gets its DNS
    // back.
    f.guard.reset();
    EXPECT_EQ(f.journal.calls, (std::vector<std::string>{"remove_routes kvtun0", "restore_dns eth0"}));
    EXPECT_EQ(log.count("Restoring original routing."), 1u);
    EXPECT_EQ(log.count("Restored DNS for  (eth0 2 192.168.1.1 true)"), 1u);
}

TEST(TunRouteGuard, ReadyIsFalseWhileTheAdapterIsReconfigured) {
    GuardFixture f;
    // The first set-up stops at "enable" and leaves the flag false. With the failure taken away, a
    // second set-up on the same guard has to raise it again.
    f.journal.fail["enable"] = "down";
    EXPECT_FALSE(f.guard->setup_tun_routing());
    EXPECT_FALSE(f.flag.receiver.value());
    f.journal.fail.clear();
    EXPECT_TRUE(f.guard->setup_tun_routing());
    EXPECT_TRUE(f.flag.receiver.value());
}

// One step at a time fails with "no dns". Failures of disable, read_dns, set_dns and set_metric
// are logged and the set-up goes on; those of enable and add_routes end it with an error. A DNS
// override made before such an end stays recorded, so the drop still restores it.
TEST(TunRouteGuard, EachFailingStepEndsOrLogsAsItShould) {
    struct Case {
        const char* step;
        const char* error;            // the set-up's error, empty when it succeeds
        const char* line;             // a line it logs
        std::vector<std::string> calls;
        // Expected state after the set-up, from which the undo list below is also built. A failed
        // set_dns leaves `dns` false, so no restore_dns may follow.
        bool routes, dns;
    } cases[] = {
        {"disable", "", "Global routing via TUN enabled", kFullSetUp, true, true},
        {"read_dns", "", "Failed to read DNS for  (eth0 2 192.168.1.1 true): no dns",
         {"disable", "read_dns eth0", "enable", "set_metric kvtun0 1", "add_routes kvtun0"}, true, false},
        {"set_dns", "", "Failed to set DNS for  (eth0 2 192.168.1.1 true): no dns", kFullSetUp, true, false},
        {"enable", "Failed to enable TUN device: no dns", "Enbaled TUN interface: kvtun0",
         {"disable", "read_dns eth0", "set_dns eth0 8.8.8.8", "enable"}, false, true},
        {"set_metric", "", "Failed to set TUN interface metric: no dns", kFullSetUp, true, true},
        {"add_routes", "failed to try_add_tun_route: no dns", "Enbaled TUN interface: kvtun0", kFullSetUp, false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        test::LogCapture log;
        GuardFixture f;
        f.journal.fail[c.step] = "no dns";
        auto r = f.guard->setup_tun_routing();
        if (*c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().one_line(), c.error);
        } else {
            EXPECT_TRUE(r) << r.error().one_line();
        }
        EXPECT_EQ(log.count(c.line), 1u);
        EXPECT_EQ(f.journal.calls, c.calls);
        EXPECT_EQ(f.guard->routes_installed(), c.routes);
        EXPECT_EQ(f.guard->dns_overridden(), c.dns);

        // Whatever was recorded is undone by the drop, nothing else.
        f.journal.calls.clear();
        f.guard.reset();
        std::vector<std::string> undo;
        if (c.routes) undo.push_back("remove_routes kvtun0");
        if (c.dns) undo.push_back("restore_dns eth0");
        EXPECT_EQ(f.journal.calls, undo);
    }
}

// The override is taken back on eth0 although the lambda now returns null, so the guard must
// remember which interface it changed. No read_dns follows, and the flag stays false.
TEST(TunRouteGuard, WithoutDefaultInterfaceTheAdapterStaysDisabledAndEarlierRoutesAreGone) {
    GuardFixture f;
    ASSERT_TRUE(f.guard->setup_tun_routing());
    f.journal.calls.clear();
    f.current = nullptr;
    auto r = f.guard->setup_tun_routing();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), "Missing default_iface, tun and route not installed/restored.");
    EXPECT_EQ(f.journal.calls, (std::vector<std::string>{"remove_routes kvtun0", "disable", "restore_dns eth0"}));
    EXPECT_FALSE(f.flag.receiver.value());
    EXPECT_FALSE(f.guard->routes_installed());
    EXPECT_FALSE(f.guard->dns_overridden());
}

// The restore has to name eth0 and come before wlan0 is read, even though `current` already points
// to wlan0 when the second set-up starts.
TEST(TunRouteGuard, ANewDefaultInterfaceGetsItsDnsLookedAtAfterTheOldOneGotItsBack) {
    GuardFixture f;
    ASSERT_TRUE(f.guard->setup_tun_routing());
    f.journal.calls.clear();
    f.current = guard_iface("wlan0", 3);
    ASSERT_TRUE(f.guard->setup_tun_routing());
    EXPECT_EQ(f.journal.calls,
              (std::vector<std::string>{"remove_routes kvtun0", "disable", "restore_dns eth0", "read_dns wlan0",
                                        "set_dns wlan0 8.8.8.8", "enable", "set_metric kvtun0 1",
                                        "add_routes kvtun0"}));
}

TEST(TunRouteGuard, DnsWithAPublicServerIsLeftAloneAndAnEmptyListIsOverridden) {
    struct Case {
        std::vector<ip::address> dns;
        bool overridden;
    } cases[] = {
        {{ip::make_address("192.168.1.1"), ip::make_address("8.8.8.8")}, false},
        {{ip::make_address("fe80::1")}, false},
        {{}, true},
        {{ip::make_address("fd00::53"), ip::make_address("10.0.0.53")}, true},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        GuardFixture f;
        f.journal.dns = c.dns;
        ASSERT_TRUE(f.guard->setup_tun_routing());
        EXPECT_EQ(f.guard->dns_overridden(), c.overridden);
        // Picks the first row: the last one has two servers too, but is overridden, and the
        // fe80::1 row would log a different list.
        if (!c.overridden && c.dns.size() == 2) {
            EXPECT_EQ(log.count("Default iface DNS looks public, no override needed: [192.168.1.1, 8.8.8.8]"), 1u);
        }
    }
}

TEST(TunRouteGuard, PrivateResolverAddressesAreThoseOfTheTable) {
    struct Case {
        const char* addr;
        bool is_private;
    } cases[] = {
        {"10.0.0.1", true},        {"10.255.255.255", true}, {"9.255.255.255", false}, {"11.0.0.0", false},
        {"172.15.0.1", false},     {"172.16.0.1", true},     {"172.31.255.255", true}, {"172.32.0.1", false},
        {"192.168.0.0", true},     {"192.169.0.1", false},   {"192.167.255.255", false},
        {"127.0.0.53", true},      {"169.254.1.1", true},    {"169.253.1.1", false},   {"0.0.0.0", true},
        {"0.0.0.1", false},        {"100.64.0.1", false},    {"8.8.8.8", false},
        {"::", true},              {"::1", true},            {"fc00::1", true},        {"fd00::53", true},
        {"fdff:ffff::1", true},    {"fe00::1", false},       {"fe80::1", false},       {"fbff::1", false},
        {"2001:4860::8888", false}, {"::ffff:192.168.1.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_private_resolver(ip::make_address(c.addr)), c.is_private) << c.addr;
}

}  // namespace
}  // namespace korvane::platform
