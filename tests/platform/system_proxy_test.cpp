/*
 * Checks how system proxy settings become reg and gsettings command lines, how reg output is read
 * back, and how SystemProxySwitch saves and restores what the user had. The form tests compare
 * commands as plain values and run none of them. The switch tests put a FakeProxyStore behind the
 * switch and look at the FakeStoreState it shares with the test, which can make a read or a single
 * write fail.
 */
#include "platform/system_proxy.hpp"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "platform/system_proxy_forms.hpp"

namespace korvane::platform {
namespace system_proxy_test {

using Argv = std::vector<std::string>;
// Contains a space, yet goes into each command as a single argument without added quotes.
const std::string kKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::vector<SystemCommand> reg_writes(const ProxySettings& settings) {
    std::vector<SystemCommand> out;
    for (const auto& s : settings) out.push_back(reg_write(s));
    return out;
}

// An IPv6 host has colons of its own, so brackets mark where the port begins; a zone such as %eth0
// stays inside them.
TEST(ProxyServerText, BracketsAnIpv6Host) {
    EXPECT_EQ(proxy_server_text("127.0.0.1", 7890), "127.0.0.1:7890");
    EXPECT_EQ(proxy_server_text("192.168.1.5", 80), "192.168.1.5:80");
    EXPECT_EQ(proxy_server_text("::1", 7890), "[::1]:7890");
    EXPECT_EQ(proxy_server_text("fe80::1%eth0", 1), "[fe80::1%eth0]:1");
}

const ProxyEndpoint kV6{"::1", 7890};
const ProxyEndpoint kV4{"127.0.0.1", 1080};

TEST(RegProxyForms, WriteTheInternetSettingsValuesOneArgumentEach) {
    // The targets stand in the order http, https, socks, and nullopt marks a kind that is not
    // served.
    EXPECT_EQ(reg_writes(reg_proxy_enabled({kV6, kV6, std::nullopt})),
              (std::vector<SystemCommand>{
                  {"reg", {"add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"}},
                  {"reg", {"add", kKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "http=[::1]:7890;https=[::1]:7890", "/f"}},
                  {"reg", {"add", kKey, "/v", "ProxyOverride", "/t", "REG_SZ", "/d", "<local>", "/f"}},
              }));
    // Only the switch value is written, so turning the proxy off leaves ProxyServer and
    // ProxyOverride as they are.
    EXPECT_EQ(reg_writes(reg_proxy_disabled()),
              (std::vector<SystemCommand>{
                  {"reg", {"add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"}}}));
    // A value the user never had is removed again, not left behind empty.
    EXPECT_EQ(reg_write({"ProxyServer", std::nullopt}),
              (SystemCommand{"reg", {"delete", kKey, "/v", "ProxyServer", "/f"}}));
    EXPECT_EQ(reg_query("ProxyOverride"), (SystemCommand{"reg", {"query", kKey, "/v", "ProxyOverride"}}));
    EXPECT_EQ(reg_proxy_setting_names(), (Argv{"ProxyEnable", "ProxyServer", "ProxyOverride"}));
}

TEST(RegProxyForms, ProxyServerNamesTheKindsEachInboundServes) {
    EXPECT_EQ(reg_proxy_server({kV6, kV6, std::nullopt}), "http=[::1]:7890;https=[::1]:7890");
    // Kinds without an endpoint are left out altogether, with no empty entry or stray semicolon.
    EXPECT_EQ(reg_proxy_server({std::nullopt, std::nullopt, kV4}), "socks=127.0.0.1:1080");
    EXPECT_EQ(reg_proxy_server({kV4, kV4, kV4}), "http=127.0.0.1:1080;https=127.0.0.1:1080;socks=127.0.0.1:1080");
    EXPECT_EQ(reg_proxy_server({kV6, kV6, kV4}), "http=[::1]:7890;https=[::1]:7890;socks=127.0.0.1:1080");
}

// Hexadecimal data comes back in decimal, 0x1f as 31, the form that the write command passes after
// /d. Empty data and no value are different results: written back, nullopt deletes the value while
// an empty string would keep it.
TEST(RegProxyForms, ReadsTheDataOfAQueriedValue) {
    const std::string head = "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n";
    struct Case {
        std::string output;
        std::string name;
        std::optional<std::string> data;
    };
    const std::vector<Case> cases{
        {head + "    ProxyEnable    REG_DWORD    0x1\r\n\r\n", "ProxyEnable", "1"},
        {head + "    ProxyEnable    REG_DWORD    0x0000001f\r\n", "ProxyEnable", "31"},
        {head + "    ProxyOverride    REG_SZ    <local>;*.corp example\r\n", "ProxyOverride", "<local>;*.corp example"},
        {head + "    ProxyServer    REG_SZ    \r\n", "ProxyServer", ""},
        {head + "    ProxyServerX    REG_SZ    a\r\n", "ProxyServer", std::nullopt},
        {head + "    ProxyEnable    REG_DWORD    junk\r\n", "ProxyEnable", std::nullopt},
        {"", "ProxyEnable", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_reg_query(c.output, c.name), c.data) << c.output;
}

TEST(GsettingsProxyForms, SetTheManualProxyWithTheModeLast) {
    std::vector<SystemCommand> sets;
    for (const auto& s : gnome_proxy_enabled({kV6, kV6, std::nullopt})) sets.push_back(gsettings_set(s));
    // The mode goes last because it puts the other values into effect; set earlier, programs could
    // see a manual proxy with the old hosts. Strings are in GVariant text form, with quotes of
    // their own, while ports are bare numbers.
    EXPECT_EQ(sets, (std::vector<SystemCommand>{
                        {"gsettings", {"set", "org.gnome.system.proxy.http", "host", "'::1'"}},
                        {"gsettings", {"set", "org.gnome.system.proxy.http", "port", "7890"}},
                        {"gsettings", {"set", "org.gnome.system.proxy.https", "host", "'::1'"}},
                        {"gsettings", {"set", "org.gnome.system.proxy.https", "port", "7890"}},
                        // A kind the inbound does not serve names no proxy.
                        {"gsettings", {"set", "org.gnome.system.proxy.socks", "host", "''"}},
                        {"gsettings", {"set", "org.gnome.system.proxy.socks", "port", "0"}},
                        {"gsettings", {"set", "org.gnome.system.proxy", "ignore-hosts",
                                       "['localhost', '127.0.0.0/8', '::1']"}},
                        {"gsettings", {"set", "org.gnome.system.proxy", "mode", "'manual'"}},
                    }));
    EXPECT_EQ(gsettings_set(gnome_proxy_disabled().at(0)),
              (SystemCommand{"gsettings", {"set", "org.gnome.system.proxy", "mode", "'none'"}}));
    // The name holds schema and key in one string, and the command gets them as two arguments. The
    // mode is first in this list although it is written last.
    auto names = gnome_proxy_setting_names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(gsettings_get(names[0]), (SystemCommand{"gsettings", {"get", "org.gnome.system.proxy", "mode"}}));
    // The quote and the backslash each get a backslash in front, as either would otherwise change
    // how the quoted text is read.
    EXPECT_EQ(gvariant_string(R"(it's a\b)"), R"('it\'s a\\b')");
}

TEST(GsettingsProxyForms, NameEachKindsHostAndPortAndSaveThemAll) {
    // A missing value shows as "?", and a name not in the map reads as an empty string. Neither
    // equals the quoted empty string expected below, so a setting left out fails the test.
    auto values = [](const ProxySettings& settings) {
        std::map<std::string, std::string> out;
        for (const auto& s : settings) out[s.name] = s.value.value_or("?");
        return out;
    };
    auto socks_only = values(gnome_proxy_enabled({std::nullopt, std::nullopt, kV4}));
    EXPECT_EQ(socks_only["org.gnome.system.proxy.http host"], "''");
    EXPECT_EQ(socks_only["org.gnome.system.proxy.http port"], "0");
    EXPECT_EQ(socks_only["org.gnome.system.proxy.https host"], "''");
    EXPECT_EQ(socks_only["org.gnome.system.proxy.socks host"], "'127.0.0.1'");
    EXPECT_EQ(socks_only["org.gnome.system.proxy.socks port"], "1080");
    auto both = values(gnome_proxy_enabled({kV6, kV6, kV4}));
    EXPECT_EQ(both["org.gnome.system.proxy.https host"], "'::1'");
    EXPECT_EQ(both["org.gnome.system.proxy.socks port"], "1080");
    // Every setting written is one that is saved first, so that all of them go back.
    auto names = gnome_proxy_setting_names();
    // A setting written but missing from the saved names could not be restored when the proxy goes
    // off.
    for (const auto& [name, value] : both)
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

// Settings in a map; a write stops once at `fail_at` as a command that did not take would.
struct FakeStoreState {
    // Lives outside the store because the switch takes ownership of the store, while the test
    // still has to inspect the values. The initial entries play the user's own settings.
    std::map<std::string, std::string> values{{"mode", "auto"}, {"server", "old:1"}};
    // Cleared by the refusal it causes, so the write that puts the old values back can succeed.
    std::string fail_at;
    bool fail_read = false;
    // Counts single settings, not calls to write.
    int writes = 0;
};

class FakeProxyStore final : public ProxySettingsStore {
public:
    explicit FakeProxyStore(FakeStoreState& state) : s_(state) {}
    Result<ProxySettings> read() override {
        if (s_.fail_read) return Error("no store");
        return ProxySettings{{"mode", s_.values["mode"]}, {"server", s_.values["server"]}};
    }
    // Settings ahead of the refused one stay written, which is the half-done state the switch has
    // to undo.
    Result<void> write(const ProxySettings& settings) override {
        for (const auto& one : settings) {
            if (one.name == s_.fail_at) {
                s_.fail_at.clear();
                return Error("refused " + one.name);
            }
            ++s_.writes;
            s_.values[one.name] = one.value.value_or("");
        }
        return {};
    }
    // Uses the http endpoint alone and needs it to be present. The server comes before the mode,
    // so refusing the mode leaves a new server already in place.
    ProxySettings enabled(const ProxyTargets& t) const override {
        return {{"server", proxy_server_text(*t.http)}, {"mode", "manual"}};
    }
    ProxySettings disabled() const override { return {{"mode", "none"}}; }

private:
    FakeStoreState& s_;
};

using Values = std::map<std::string, std::string>;

ProxyTargets on(const std::string& host, uint16_t port) { return {ProxyEndpoint{host, port}, std::nullopt, std::nullopt}; }

TEST(SystemProxySwitch, PutsBackWhatTheUserHadBeforeTheFirstOn) {
    FakeStoreState state;
    SystemProxySwitch sw(std::make_unique<FakeProxyStore>(state));
    ASSERT_TRUE(sw.set(on("127.0.0.1", 1)));
    ASSERT_TRUE(sw.set(on("::1", 2)));
    EXPECT_EQ(state.values, (Values{{"mode", "manual"}, {"server", "[::1]:2"}}));
    // Targets without any endpoint mean off.
    ASSERT_TRUE(sw.set({}));
    EXPECT_EQ(state.values, (Values{{"mode", "auto"}, {"server", "old:1"}}));
    // Nothing saved any more: off only disables.
    ASSERT_TRUE(sw.set({}));
    EXPECT_EQ(state.values, (Values{{"mode", "none"}, {"server", "old:1"}}));
}

TEST(SystemProxySwitch, AFailedChangeIsAnErrorAndLeavesNothingHalfWritten) {
    FakeStoreState state;
    SystemProxySwitch sw(std::make_unique<FakeProxyStore>(state));
    state.fail_read = true;
    // With the old settings unreadable there would be nothing to go back to, so the switch must
    // stop before its first write.
    EXPECT_FALSE(sw.set(on("127.0.0.1", 1)));
    EXPECT_EQ(state.writes, 0);
    state.fail_read = false;

    state.fail_at = "mode";  // the server is written, the mode refused
    auto r = sw.set(on("127.0.0.1", 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), "refused mode");
    EXPECT_EQ(state.values, (Values{{"mode", "auto"}, {"server", "old:1"}}));

    ASSERT_TRUE(sw.set(on("127.0.0.1", 1)));
    state.fail_at = "mode";
    // This time the restoring write itself is refused. Had the switch dropped its saved copy, the
    // next off would only disable and leave the mode at none.
    EXPECT_FALSE(sw.set({}));
    ASSERT_TRUE(sw.set({}));  // the saved settings were kept for this
    EXPECT_EQ(state.values, (Values{{"mode", "auto"}, {"server", "old:1"}}));
}

}  // namespace system_proxy_test
}  // namespace korvane::platform
