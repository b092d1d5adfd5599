#include "platform/restore_file.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <sys/stat.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/interface_dns.hpp"
#include "platform/read_whole_file.hpp"
#include "platform/system_proxy.hpp"
#include "platform/tun_routing.hpp"
#include "support/log_capture.hpp"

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
        path_ = restore_file_for(dir_ / "config.json");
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
    EXPECT_TRUE(fs::is_empty(dir_)) << "a temporary file was left";
}

TEST_F(RestoreFileTest, EveryPathToOneConfigurationNamesTheRealFilesOne) {
    fs::create_directories(dir_ / "real");
    std::ofstream(dir_ / "real" / "conf.json") << "{}";
    fs::create_symlink("real/conf.json", dir_ / "link.json");
    fs::create_directory_symlink("real", dir_ / "linked-dir");
    const fs::path expected = fs::canonical(dir_) / "real" / "conf.json.korvane-restore.json";
    for (const fs::path& path : {dir_ / "link.json", dir_ / "real" / "conf.json", dir_ / "linked-dir" / "conf.json",
                                 dir_ / "real" / ".." / "link.json"})
        EXPECT_EQ(restore_file_for(path), expected) << path;
    // A configuration not there (yet) keeps its name, in its directory as it resolves.
    EXPECT_EQ(restore_file_for(dir_ / "linked-dir" / "new.json"),
              fs::canonical(dir_) / "real" / "new.json.korvane-restore.json");
}

TEST_F(RestoreFileTest, AFileThatCannotBeWrittenIsAnError) {
    RestoreFile file(restore_file_for(dir_ / "missing" / "config.json"));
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
    EXPECT_FALSE(read_dns_entry("resolv_conf", json{{"path", "/x"}, {"before", "zz"}, {"written", ""}}));
    EXPECT_FALSE(read_dns_entry("resolvectl", json{{"link", "eth0"}, {"servers", json::array({"not an address"})}}));
    EXPECT_FALSE(read_routes_entry(json{{"device", 1}}));
    // A device that is gone took its routes along: nothing to do.
    auto gone = read_routes_entry(
        json{{"device", "kv-gone0"}, {"index", 4000000}, {"ipv4", json::array({"10.0.0.1"})}, {"ipv6", json::array()}});
    ASSERT_TRUE(gone);
    EXPECT_EQ((*gone)().value(), false);
}

std::string file_text(const fs::path& p) { return std::get<std::string>(read_whole_file(p)); }

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// A resolv.conf korvane changed to `written`, which the user had as `before`.
json resolv_entry(const fs::path& conf, const std::string& before, const std::string& written) {
    return {{"path", conf.string()}, {"before", bytes_to_hex(before)}, {"written", bytes_to_hex(written)}};
}

// A start that finds a file puts back what it names, then deletes it; a file it cannot read
// fails the start and stays.
TEST_F(RestoreFileTest, AReplayGivesBackWhatTheFileNamesAndDeletesIt) {
    auto conf = dir_ / "resolv.conf";
    write_text(conf, "nameserver 8.8.8.8\n");
    auto previous = replace_resolv_conf_path(conf);
    set_restore_file(path_);
    ASSERT_TRUE(record_restore("resolv_conf", resolv_entry(fs::canonical(conf), "nameserver 10.0.0.1\n",
                                                           "nameserver 8.8.8.8\n")));
    // The next process starts with nothing recorded of its own.
    set_restore_file(path_);
    ASSERT_TRUE(replay_restore_file());
    EXPECT_EQ(file_text(conf), "nameserver 10.0.0.1\n");
    EXPECT_FALSE(fs::exists(path_));
    ASSERT_TRUE(replay_restore_file());  // once

    write_text(path_, "not json");
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
    auto r = replay_restore_file();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().one_line().find("Failed to restore the settings left in"), std::string::npos);
    EXPECT_TRUE(fs::exists(path_));
    replace_resolv_conf_path(previous);
}

// The replay says what it did: a resolv.conf another program rewrote since stays, and is not
// told as given back.
TEST_F(RestoreFileTest, AReplayLogsWhatItDidAndNotWhatItLeft) {
    const auto conf = dir_ / "resolv.conf";
    auto previous = replace_resolv_conf_path(conf);
    const auto entry = resolv_entry(fs::canonical(dir_) / "resolv.conf", "nameserver 10.0.0.1\n", "nameserver 8.8.8.8\n");
    struct Case {
        std::string now;  // what resolv.conf holds when the next start replays
        std::string after;
        std::vector<std::string> said;
    };
    const std::string restored = "Restored " + (fs::canonical(dir_) / "resolv.conf").string() +
                                 " as it was before a previous run changed it";
    const std::vector<Case> cases{
        {"nameserver 8.8.8.8\n", "nameserver 10.0.0.1\n",
         {restored, "Restored the settings a previous run left changed; " + path_.string() + " removed"}},
        {"nameserver 192.0.2.7\n", "nameserver 192.0.2.7\n",
         {(fs::canonical(dir_) / "resolv.conf").string() + " was rewritten by another program; its servers stay",
          "Nothing a previous run changed needed giving back; " + path_.string() + " removed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        write_text(conf, c.now);
        write_text(path_, json{{"resolv_conf", entry}}.dump());
        fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
        set_restore_file(path_);
        test::LogCapture log;
        ASSERT_TRUE(replay_restore_file());
        EXPECT_EQ(file_text(conf), c.after);
        auto messages = log.messages();
        std::erase_if(messages, [](const std::string& m) { return m.starts_with("Found "); });
        EXPECT_EQ(messages, c.said);
        EXPECT_EQ(log.count(restored), c.now == c.after ? 0u : 1u);
    }
    replace_resolv_conf_path(previous);
}

// A file someone else put there may name any file to overwrite, or settings of their choice: it
// is refused whole before anything is touched, and stays for the user to look at.
TEST_F(RestoreFileTest, AFileKorvaneWouldNotHaveWrittenIsRefusedTouchingNothing) {
    const auto conf = dir_ / "resolv.conf";
    const auto victim = dir_ / "victim";
    const std::string kConf = "nameserver 8.8.8.8\n", kVictim = "root:x:0:0::/root:/bin/sh\n";
    auto previous = replace_resolv_conf_path(conf);
    const auto good = resolv_entry(fs::canonical(dir_) / "resolv.conf", "nameserver 10.0.0.1\n", kConf);
    const auto planted = resolv_entry(victim, "attacker::0:0::/:/bin/sh\n", kVictim);
    const auto link = dir_ / "conf-link";
    struct Case {
        std::string name;
        json file;
        std::function<void()> plant;  // after the file is written
        std::string why;
    };
    const std::vector<Case> cases{
        {"another file", json{{"resolv_conf", planted}}, {}, "which is not the resolver configuration"},
        {"the resolver configuration by another name",
         json{{"resolv_conf", resolv_entry(link, "nameserver 10.0.0.1\n", kConf)}},
         [&] { fs::create_symlink(conf, link); }, "which is not the resolver configuration"},
        {"a good entry beside an unknown one", json{{"resolv_conf", good}, {"passwd", json::object()}}, {},
         "an entry korvane does not know: passwd"},
        {"a good entry beside a bad one", json{{"resolv_conf", good}, {"routes", {{"device", 1}}}}, {},
         "its routes entry is not one korvane wrote"},
        {"a resolvectl link that is an option", json{{"resolvectl", {{"link", "--help"}, {"servers", json::array()}}}},
         {}, "which is no interface name"},
        {"a link to a good file", json{{"resolv_conf", good}},
         [&] {
             fs::rename(path_, dir_ / "elsewhere");
             fs::create_symlink(dir_ / "elsewhere", path_);
         },
         "it is a link"},
        {"a file others may write", json{{"resolv_conf", good}},
         [&] { fs::permissions(path_, fs::perms::group_write, fs::perm_options::add); }, "others than its owner"},
        {"a pipe", json::object(),
         [&] {
             fs::remove(path_);
             ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
         },
         "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(link);
        fs::remove(dir_ / "elsewhere");
        write_text(conf, kConf);
        write_text(victim, kVictim);
        fs::remove(path_);
        write_text(path_, c.file.dump());
        fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
        if (c.plant) c.plant();
        const auto planted_kind = fs::symlink_status(path_).type();
        set_restore_file(path_);
        auto r = replay_restore_file();
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().one_line().find(c.why), std::string::npos) << r.error().one_line();
        EXPECT_EQ(file_text(conf), kConf);
        EXPECT_EQ(file_text(victim), kVictim);
        EXPECT_EQ(fs::symlink_status(path_).type(), planted_kind);
    }
    if (::geteuid() == 0) {
        // One another user wrote (root could otherwise be made to replay anybody's file).
        fs::remove(path_);
        write_text(path_, json{{"resolv_conf", good}}.dump());
        ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
        set_restore_file(path_);
        auto r = replay_restore_file();
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().one_line().find("it belongs to user 65534"), std::string::npos) << r.error().one_line();
        EXPECT_EQ(file_text(conf), kConf);
    }
    replace_resolv_conf_path(previous);
}

// The file's new content is written under a name nobody could have put there first: a link at
// the name beside it leads nowhere.
TEST_F(RestoreFileTest, ANewContentNeverGoesThroughALinkBesideTheFile) {
    const auto victim = dir_ / "victim";
    write_text(victim, "precious\n");
    fs::path tmp = path_;
    tmp += ".tmp";
    fs::create_symlink(victim, tmp);
    RestoreFile file(path_);
    ASSERT_TRUE(file.claim());
    ASSERT_TRUE(file.record("resolv_conf", {{"path", "/etc/resolv.conf"}}));
    EXPECT_EQ(file_text(victim), "precious\n");
    EXPECT_EQ(fs::symlink_status(path_).type(), fs::file_type::regular);
    EXPECT_EQ(on_disk(), (json{{"resolv_conf", {{"path", "/etc/resolv.conf"}}}}));
}

// One run holds the file from its claim to its end: a second start with the same configuration
// is refused before it looks at the file, and the first one's entries stay as they are.
TEST_F(RestoreFileTest, ASecondClaimIsRefusedWhileTheFirstHoldsAndTakenOnceItIsGone) {
    const auto conf = dir_ / "resolv.conf";
    write_text(conf, "nameserver 8.8.8.8\n");
    auto previous = replace_resolv_conf_path(conf);
    auto first = std::make_unique<RestoreFile>(path_);
    ASSERT_TRUE(first->claim());
    ASSERT_TRUE(first->record("resolv_conf", resolv_entry(fs::canonical(conf), "nameserver 10.0.0.1\n",
                                                          "nameserver 8.8.8.8\n")));
    const auto held = file_text(path_);

    set_restore_file(path_);
    auto r = replay_restore_file();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), "another korvane run holds " + path_.string() + "; stop it first");
    EXPECT_EQ(file_text(path_), held);
    EXPECT_EQ(file_text(conf), "nameserver 8.8.8.8\n");
    // Another configuration in the same directory has a file of its own.
    RestoreFile other(restore_file_for(dir_ / "other.json"));
    EXPECT_TRUE(other.claim());
    EXPECT_TRUE(other.unusable() == std::nullopt);

    // The first run dies with its settings on: the next start gives them back.
    first.reset();
    set_restore_file(path_);
    ASSERT_TRUE(replay_restore_file());
    EXPECT_EQ(file_text(conf), "nameserver 10.0.0.1\n");
    EXPECT_FALSE(fs::exists(path_));
    replace_resolv_conf_path(previous);
}

// The lock file is this run's own: a link put at its name is not followed (its target is not
// made), and a run without its lock records nothing, so changes nothing.
TEST_F(RestoreFileTest, ALinkAtTheLockIsNotFollowedAndLeavesTheFileUnusable) {
    const auto target = dir_ / "made-by-nobody";
    fs::path lock = path_;
    lock += ".lock";
    fs::create_symlink(target, lock);
    RestoreFile file(path_);
    ASSERT_TRUE(file.claim());
    ASSERT_TRUE(file.unusable().has_value());
    EXPECT_FALSE(fs::exists(target));
    auto r = file.record("resolv_conf", json::object());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().one_line().find("Failed to lock " + lock.string()), std::string::npos) << r.error().one_line();
    EXPECT_FALSE(fs::exists(path_));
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

    // A setting the user changed after the crash stays theirs; the others are korvane's still.
    values = {{"mode", "manual"}, {"port", "9999"}};
    ASSERT_TRUE(next.replay(left.at("system_proxy")));
    EXPECT_EQ(values, (Values{{"mode", "auto"}, {"port", "9999"}}));
    EXPECT_FALSE(next.replay(json{{"before", 1}}));
}

// A store whose process dies once it has written `budget` settings: no write after that happens,
// not even the one that would put back what a failed "on" found.
class DyingStore final : public ProxySettingsStore {
public:
    DyingStore(std::map<std::string, std::string>& values, int& budget) : v_(values), budget_(budget) {}
    Result<ProxySettings> read() override {
        return ProxySettings{{"host", v_["host"]}, {"port", v_["port"]}, {"mode", v_["mode"]}};
    }
    Result<void> write(const ProxySettings& settings) override {
        for (const auto& s : settings) {
            if (budget_ == 0) return Error("killed");
            --budget_;
            v_[s.name] = s.value.value_or("");
        }
        return {};
    }
    ProxySettings enabled(const ProxyTargets& t) const override {
        return {{"host", t.http->host}, {"port", std::to_string(t.http->port)}, {"mode", "manual"}};
    }
    ProxySettings disabled() const override { return {{"mode", "none"}}; }

private:
    std::map<std::string, std::string>& v_;
    int& budget_;
};

// A run killed between any two of the settings it writes, switching on, switching to another
// inbound or switching off: the next start gives every setting the user's value back, and only
// a setting the user has changed since keeps the user's change.
TEST_F(RestoreFileTest, TheSystemProxyIsGivenBackSettingBySettingWhereverTheRunDied) {
    using Values = std::map<std::string, std::string>;
    const Values users{{"host", "'old.example'"}, {"port", "3128"}, {"mode", "'auto'"}};
    const ProxyTargets first{ProxyEndpoint{"127.0.0.1", 1}, std::nullopt, std::nullopt};
    const ProxyTargets second{ProxyEndpoint{"127.0.0.1", 2}, std::nullopt, std::nullopt};
    enum class Dies { SwitchingOn, SwitchingAgain, SwitchingOff };
    for (Dies dies : {Dies::SwitchingOn, Dies::SwitchingAgain, Dies::SwitchingOff}) {
        for (int written = 0; written <= 3; ++written) {
            for (bool user_edits : {false, true}) {
                SCOPED_TRACE(testing::Message() << "dies " << static_cast<int>(dies) << " after " << written
                                                << " writes, user edits: " << user_edits);
                Values values = users;
                int budget = 1000;
                set_restore_file(path_);
                {
                    SystemProxySwitch sw(std::make_unique<DyingStore>(values, budget));
                    if (dies != Dies::SwitchingOn) {
                        ASSERT_TRUE(sw.set(first));
                    }
                    budget = written;
                    (void)sw.set(dies == Dies::SwitchingOff ? ProxyTargets{} : dies == Dies::SwitchingOn ? first : second);
                }
                if (!fs::exists(path_)) {
                    // Only a finished "off" forgets the entry; it left the user's settings.
                    EXPECT_EQ(dies, Dies::SwitchingOff);
                    EXPECT_EQ(values, users);
                    continue;
                }
                auto left = on_disk();
                Values expected = users;
                if (user_edits) values["port"] = expected["port"] = "8080";
                budget = 1000;
                set_restore_file(path_);
                SystemProxySwitch next(std::make_unique<DyingStore>(values, budget));
                ASSERT_TRUE(next.replay(left.at("system_proxy")));
                EXPECT_EQ(values, expected);
            }
        }
    }
}

// The replay writes the settings the entry names: only those of the proxy.
TEST_F(RestoreFileTest, ASystemProxyEntryNamingOtherSettingsIsRefused) {
    std::map<std::string, std::string> values{{"host", "'old'"}, {"port", "1"}, {"mode", "'auto'"}};
    const auto kept = values;
    int budget = 1000;
    SystemProxySwitch sw(std::make_unique<DyingStore>(values, budget));
    const json planted = json::parse(R"([{"name":"org.gnome.desktop.background picture-uri","value":"'x'"}])");
    const json ours = json::parse(R"([{"name":"mode","value":"'manual'"}])");
    for (const auto& entry : {json{{"before", planted}, {"written", ours}}, json{{"before", ours}, {"written", planted}},
                              json{{"before", ours}, {"written", ours}, {"replaced", planted}}}) {
        auto r = sw.replay(entry);
        ASSERT_FALSE(r) << entry.dump();
        EXPECT_EQ(r.error().one_line(), "the system proxy entry names settings korvane does not change");
        EXPECT_EQ(values, kept);
    }
}

}  // namespace restore_file_test
}  // namespace korvane::platform
