/*
 * Covers two ways of overriding the DNS servers on Linux: rewriting resolv.conf and calling
 * resolvectl. Both take the same path: override_servers installs the fallback and returns a record
 * of the change, and restore uses that record to bring back the former state. The file tests work
 * in a temporary directory, and the resolvectl tests pass in a runner that only records commands,
 * so the machine's own settings stay out of it.
 */
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/linux/resolv_conf.hpp"
#include "platform/linux/resolvectl.hpp"
#include "platform/net.hpp"
#include "support/log_capture.hpp"

namespace korvane::platform {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

const std::vector<ip::address> kResolvFallback = {ip::make_address("8.8.8.8")};

class ResolvConfFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps runs side by side apart; the removal below clears what an earlier
        // run with the same id may have left.
        dir_ = fs::temp_directory_path() / ("kv-resolv-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Truncates an existing file, so a second call with the same name plays another program
    // rewriting it. The temporary stream closes at the end of its statement, so the text is
    // written before the path is returned.
    fs::path write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return dir_ / name;
    }

    fs::path dir_;
};

TEST(ResolvConfText, NameserversAreReplacedWhereTheFirstStoodAndTheRestIsKept) {
    // Leading spaces and a tab still make a nameserver line, while a longer word that merely
    // begins the same does not. Where no such line exists, the new one goes at the end.
    struct Case {
        const char* before;
        const char* after;
    } cases[] = {
        {"# by hand\nsearch lan\nnameserver 192.168.1.1\nnameserver fd00::1\noptions edns0\n",
         "# by hand\nsearch lan\nnameserver 8.8.8.8\noptions edns0\n"},
        {"search lan\n", "search lan\nnameserver 8.8.8.8\n"},
        {"", "nameserver 8.8.8.8\n"},
        {"  nameserver\t10.0.0.1\nnameservers-are-not 1\nnameserver 10.0.0.2", "nameserver 8.8.8.8\nnameservers-are-not 1\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolv_conf::with_nameservers(c.before, kResolvFallback), c.after) << c.before;
    EXPECT_EQ(parse_resolv_conf(resolv_conf::with_nameservers(cases[0].before, kResolvFallback)), kResolvFallback);
}

TEST_F(ResolvConfFiles, AnOverrideIsGivenBackByteForByteWithOwnerModeAndLinkKept) {
    // The carriage return sits on the line that the override replaces, so restoring has to use the
    // saved text; a line rebuilt from the address alone would lose it.
    const std::string original = "# set by hand\nnameserver 10.1.2.3\r\nsearch x\n\n";
    fs::path file = write("resolv.conf", original);
    ::chmod(file.c_str(), 0640);
    fs::path link = dir_ / "link.conf";
    fs::create_symlink(file, link);

    auto change = resolv_conf::override_servers(link, kResolvFallback);
    ASSERT_TRUE(change) << change.error().one_line();
    EXPECT_TRUE(fs::is_symlink(link));
    // The record names the real file, not the link that was passed in, so restoring writes to the
    // target and the link survives.
    EXPECT_EQ(change->path, fs::canonical(file));
    EXPECT_EQ(resolv_conf::read_all(file).value(), "# set by hand\nnameserver 8.8.8.8\nsearch x\n\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(fs::exists(dir_ / "resolv.conf.korvane.tmp"));

    ASSERT_TRUE(resolv_conf::restore(*change));
    EXPECT_EQ(resolv_conf::read_all(file).value(), original);
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(ResolvConfFiles, AFileRewrittenByAnotherProgramStaysAsTheyWroteIt) {
    test::LogCapture log;
    fs::path file = write("resolv.conf", "nameserver 10.0.0.1\n");
    auto change = resolv_conf::override_servers(file, kResolvFallback);
    ASSERT_TRUE(change);
    write("resolv.conf", "nameserver 172.16.5.5\n");
    // The file no longer holds what the override wrote, so restoring leaves it alone. That counts
    // as success and is only told in the log.
    EXPECT_TRUE(resolv_conf::restore(*change));
    EXPECT_EQ(resolv_conf::read_all(file).value(), "nameserver 172.16.5.5\n");
    EXPECT_EQ(log.count("was rewritten by another program; its servers stay"), 1u);
}

TEST_F(ResolvConfFiles, AMissingFileIsAnErrorAndNothingIsWritten) {
    auto change = resolv_conf::override_servers(dir_ / "absent.conf", kResolvFallback);
    ASSERT_FALSE(change);
    EXPECT_NE(change.error().one_line().find("absent.conf"), std::string::npos);
    // Neither the missing file nor a temporary one may have been created.
    EXPECT_TRUE(fs::is_empty(dir_));
}

// Answers resolvectl as a link with `servers` would, and records what it was asked.
struct FakeResolvectl {
    // Goes right after the colon of the answer, so a value that is not empty starts with a space.
    // Empty plays a link without servers.
    std::string servers;
    // Fails only the command that sets servers; the query before it still succeeds.
    bool fail_set = false;
    std::vector<SystemCommand> asked;

    CommandRunner runner() {
        // The runner captures this, so the object must outlive every runner taken from it.
        return [this](const SystemCommand& c) -> Result<CommandOutput> {
            asked.push_back(c);
            // Two arguments make a query, more make a setting. This test comes first because the
            // failure below matches on the word dns alone and would catch queries too.
            if (c.args.size() == 2 && c.args[0] == "dns")
                return CommandOutput{0, "Link 2 (" + c.args[1] + "):" + servers + "\n", ""};
            if (fail_set && c.args[0] == "dns") return CommandOutput{1, "", "Failed to set DNS configuration: Access denied\n"};
            return CommandOutput{0, "", ""};
        };
    }
};

TEST(Resolvectl, ItsAnswerIsParsed) {
    // The link name may hold a space, a server name after # is cut off, and a word that is no
    // address yields no server instead of an error.
    struct Case {
        const char* out;
        std::vector<ip::address> expected;
    } cases[] = {
        {"Link 2 (eth0): 192.168.1.1 fd00::53\n", {ip::make_address("192.168.1.1"), ip::make_address("fd00::53")}},
        {"Link 3 (wl p0): 1.1.1.1#cloudflare-dns.com 9.9.9.9\n", {ip::make_address("1.1.1.1"), ip::make_address("9.9.9.9")}},
        {"Link 2 (eth0):\n", {}},
        {"Link 2 (eth0): bogus\n", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(resolvectl::parse_dns(c.out), c.expected) << c.out;
}

TEST(Resolvectl, ServersThatWereThereComeBackAndALinkWithoutAnyIsReverted) {
    FakeResolvectl had;
    had.servers = " 192.168.1.1 10.0.0.53";
    auto change = resolvectl::override_servers(had.runner(), "eth0", kResolvFallback);
    ASSERT_TRUE(change) << change.error().one_line();
    ASSERT_TRUE(resolvectl::restore(had.runner(), *change));
    // Exactly three commands: ask for the present servers, set the fallback, set the remembered
    // ones again. Both runners append to the same list.
    EXPECT_EQ(had.asked, (std::vector<SystemCommand>{{"resolvectl", {"dns", "eth0"}},
                                                     {"resolvectl", {"dns", "eth0", "8.8.8.8"}},
                                                     {"resolvectl", {"dns", "eth0", "192.168.1.1", "10.0.0.53"}}}));

    // With no servers to remember there is no list to set again, so the link is reverted instead.
    FakeResolvectl none;
    auto bare = resolvectl::override_servers(none.runner(), "eth0", kResolvFallback);
    ASSERT_TRUE(bare);
    ASSERT_TRUE(resolvectl::restore(none.runner(), *bare));
    EXPECT_EQ(none.asked.back(), (SystemCommand{"resolvectl", {"revert", "eth0"}}));
}

TEST(Resolvectl, AFailedCommandIsAnErrorWithItsMessage) {
    FakeResolvectl f;
    f.fail_set = true;
    auto change = resolvectl::override_servers(f.runner(), "eth0", kResolvFallback);
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error().one_line(), "Failed to set DNS configuration: Access denied");

    // A command that fails without a word still needs a message, which is then made from the
    // program's name and its exit code.
    CommandRunner silent = [](const SystemCommand&) -> Result<CommandOutput> { return CommandOutput{4, "", ""}; };
    auto r = run_checked(silent, {"resolvectl", {"revert", "eth0"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().one_line(), "resolvectl exited with code 4");
}

}  // namespace
}  // namespace korvane::platform
