#include "platform/restore_file.hpp"

#include <filesystem>
#include <fstream>
#include <map>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/interface_dns.hpp"
#include "platform/read_whole_file.hpp"
#include "platform/system_proxy.hpp"
#include "platform/tun_routing.hpp"

namespace korvane::platform {
namespace restore_file_test {

namespace fs = std::filesystem;
using nlohmann::json;

class RestoreFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kv-restore-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = dir_ / kRestoreFileName;
    }
    void TearDown() override {
        set_restore_file({});
        fs::remove_all(dir_);
    }
    json on_disk() const { return json::parse(std::get<std::string>(read_whole_file(path_))); }

    fs::path dir_, path_;
};

TEST_F(RestoreFileTest, HoldsEveryEntryWhileItLastsAndGoesWithTheLast) {
    RestoreFile file(path_);
    EXPECT_FALSE(file.read().value().has_value());
    ASSERT_TRUE(file.record("resolv_conf", {{"path", "/etc/resolv.conf"}}));
    ASSERT_TRUE(file.record("system_proxy", {{"before", json::array()}}));
    ASSERT_TRUE(file.record("resolv_conf", {{"path", "/run/resolv.conf"}}));
    EXPECT_EQ(on_disk(), (json{{"resolv_conf", {{"path", "/run/resolv.conf"}}}, {"system_proxy", {{"before", json::array()}}}}));
    EXPECT_EQ((fs::status(path_).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(file.forget("resolv_conf"));
    EXPECT_EQ(file.read().value(), (json{{"system_proxy", {{"before", json::array()}}}}));
    ASSERT_TRUE(file.forget("system_proxy"));
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_FALSE(fs::exists(dir_ / "korvane-restore.json.tmp"));
}

TEST_F(RestoreFileTest, AFileThatCannotBeWrittenIsAnError) {
    RestoreFile file(dir_ / "missing" / kRestoreFileName);
    auto r = file.record("resolv_conf", json::object());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().one_line().find("Failed to write"), std::string::npos) << r.error().one_line();
}

TEST_F(RestoreFileTest, BytesSurviveAsHex) {
    static constexpr char kRaw[] = "# caf\xc3\xa9 \xff\x00\nnameserver 10.0.0.1\n";
    const std::string bytes(kRaw, sizeof kRaw - 1);
    EXPECT_EQ(bytes_from_hex(bytes_to_hex(bytes)), bytes);
    EXPECT_EQ(bytes_to_hex("\x01\xab"), "01ab");
    EXPECT_EQ(bytes_from_hex("abc"), std::nullopt);
    EXPECT_EQ(bytes_from_hex("zz"), std::nullopt);
}

TEST_F(RestoreFileTest, EntriesKorvaneDidNotWriteAreRefused) {
    EXPECT_FALSE(replay_dns_entry("resolv_conf", json{{"path", "/x"}, {"before", "zz"}, {"written", ""}}));
    EXPECT_FALSE(replay_dns_entry("resolvectl", json{{"link", "eth0"}, {"servers", json::array({"not an address"})}}));
    EXPECT_FALSE(replay_routes_entry(json{{"device", 1}}));
    // A device that is gone took its routes along: nothing to do.
    EXPECT_TRUE(replay_routes_entry(
        json{{"device", "kv-gone0"}, {"index", 4000000}, {"ipv4", json::array({"10.0.0.1"})}, {"ipv6", json::array()}}));
}

// A start that finds a file puts back what it names, then deletes it; a file it cannot read
// fails the start and stays.
TEST_F(RestoreFileTest, AReplayGivesBackWhatTheFileNamesAndDeletesIt) {
    auto conf = dir_ / "resolv.conf";
    {
        std::ofstream(conf) << "nameserver 8.8.8.8\n";
    }
    set_restore_file(path_);
    ASSERT_TRUE(record_restore("resolv_conf", {{"path", conf.string()},
                                              {"before", bytes_to_hex("nameserver 10.0.0.1\n")},
                                              {"written", bytes_to_hex("nameserver 8.8.8.8\n")}}));
    // The next process starts with nothing recorded of its own.
    set_restore_file(path_);
    ASSERT_TRUE(replay_restore_file());
    EXPECT_EQ(std::get<std::string>(read_whole_file(conf)), "nameserver 10.0.0.1\n");
    EXPECT_FALSE(fs::exists(path_));
    ASSERT_TRUE(replay_restore_file());  // once

    {
        std::ofstream(path_) << "not json";
    }
    auto r = replay_restore_file();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().one_line().find("Failed to restore the settings left in"), std::string::npos);
    EXPECT_TRUE(fs::exists(path_));
}

// Settings in a map, as the store reads and writes them.
class MapStore final : public ProxySettingsStore {
public:
    explicit MapStore(std::map<std::string, std::string>& values) : v_(values) {}
    Result<ProxySettings> read() override { return ProxySettings{{"mode", v_["mode"]}, {"port", v_["port"]}}; }
    Result<void> write(const ProxySettings& settings) override {
        for (const auto& s : settings) v_[s.name] = s.value.value_or("");
        return {};
    }
    ProxySettings enabled(const ProxyTargets& t) const override {
        return {{"port", std::to_string(t.http ? t.http->port : t.socks->port)}, {"mode", "manual"}};
    }
    ProxySettings disabled() const override { return {{"mode", "none"}}; }

private:
    std::map<std::string, std::string>& v_;
};

// The user's settings are in the file from before the first write until the off, so that a
// process killed in between leaves what the next start needs to put them back.
TEST_F(RestoreFileTest, TheSystemProxyIsRecordedWhileOnAndReplayedAfterACrash) {
    using Values = std::map<std::string, std::string>;
    Values values{{"mode", "auto"}, {"port", "3128"}};
    set_restore_file(path_);
    {
        SystemProxySwitch sw(std::make_unique<MapStore>(values));
        ASSERT_TRUE(sw.set({ProxyEndpoint{"127.0.0.1", 1}, std::nullopt, std::nullopt}));
        ASSERT_TRUE(sw.set({std::nullopt, std::nullopt, ProxyEndpoint{"127.0.0.1", 2}}));
        auto entry = on_disk().at("system_proxy");
        EXPECT_EQ(entry.at("before"), json::parse(R"([{"name":"mode","value":"auto"},{"name":"port","value":"3128"}])"));
        EXPECT_EQ(entry.at("written"), json::parse(R"([{"name":"port","value":"2"},{"name":"mode","value":"manual"}])"));
        ASSERT_TRUE(sw.set({}));
        EXPECT_FALSE(fs::exists(path_));
        EXPECT_EQ(values, (Values{{"mode", "auto"}, {"port", "3128"}}));

        // The process dies here, its settings still on.
        ASSERT_TRUE(sw.set({ProxyEndpoint{"127.0.0.1", 1}, std::nullopt, std::nullopt}));
    }
    auto left = on_disk();
    // The next start: a new switch, which saw nothing, puts back what the file says.
    set_restore_file(path_);
    SystemProxySwitch next(std::make_unique<MapStore>(values));
    ASSERT_TRUE(next.replay(left.at("system_proxy")));
    EXPECT_EQ(values, (Values{{"mode", "auto"}, {"port", "3128"}}));

    // Settings the user changed after the crash stay theirs.
    values = {{"mode", "manual"}, {"port", "9999"}};
    ASSERT_TRUE(next.replay(left.at("system_proxy")));
    EXPECT_EQ(values, (Values{{"mode", "manual"}, {"port", "9999"}}));
    EXPECT_FALSE(next.replay(json{{"before", 1}}));
}

}  // namespace restore_file_test
}  // namespace korvane::platform
