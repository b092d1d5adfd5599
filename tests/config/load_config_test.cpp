// load_config step by step: each failure with its message and cause, and a good file.

#include "config/config.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "config/quote.hpp"
#include "config/config_test_util.hpp"

namespace korvane::config {
namespace {

using testing::TempFile;
using namespace std::literals;

TEST(QuotePath, EscapesBackslashesQuotesAndControlCharacters) {
    EXPECT_EQ(quote_path("config.json"), "\"config.json\"");
    EXPECT_EQ(quote_path("C:\\proxy\\my.json"), R"("C:\\proxy\\my.json")");
    EXPECT_EQ(quote_text("a\"b\tc\nd\re\x01\x7F\0f"sv), R"("a\"b\tc\nd\re\u{1}\u{7f}\0f")");
    // Valid UTF-8 stays readable; a byte that is not part of any character is shown as \xFF.
    EXPECT_EQ(quote_text("caf\xC3\xA9 \xFF"), "\"caf\xC3\xA9 \\xFF\"");
}

TEST(LoadConfig, MissingFileIsNotFoundWithoutCause) {
    // Only the fresh directory is wanted here; the file looked for below is never created in it.
    TempFile dir("");
    const auto missing = dir.dir() / "a\\b\"c.json";
    auto r = load_config(missing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), Error("configuration file not found: " + quote_path(missing)));
    // The comparison above uses quote_path on both sides, so the escaped backslash and quote are
    // also checked against fixed text.
    EXPECT_NE(r.error().message().find(R"(a\\b\"c.json")"), std::string::npos);
}

TEST(LoadConfig, DefaultPathIsConfigJsonInTheWorkingDirectory) {
    TempFile dir("{outbounds: {}, router: {mode: 'direct'}}");
    // The working directory belongs to the whole process, so the old one is kept and put back for
    // the tests that follow.
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.dir());
    auto found = load_config(std::nullopt);
    // The same directory serves both outcomes: the first load finds the file, the second runs
    // after its removal.
    std::filesystem::remove(dir.path());
    auto missing = load_config(std::nullopt);
    // Put back before the first ASSERT, which would leave the test early, and before TempFile
    // removes the directory.
    std::filesystem::current_path(before);

    ASSERT_TRUE(found.ok()) << found.error().one_line();
    EXPECT_EQ(found->router.default_mode, RouterMode::Direct);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().one_line(), "configuration file not found: \"config.json\"");
}

TEST(LoadConfig, DirectoryFailsAtOpening) {
    TempFile file("");
    auto r = load_config(file.dir());
    ASSERT_FALSE(r.ok());
    // Error 21 is EISDIR on Linux, so the expected cause is tied to that platform.
    EXPECT_EQ(r.error(), Error("cannot open configuration file " + quote_path(file.dir()),
                               {"Is a directory (os error 21)"}));
}

TEST(LoadConfig, EachLaterStepWrapsItsCause) {
    struct Case {
        std::string bytes;
        std::string message;  // before the quoted path
        std::string cause;    // its first line
    };
    // In the first case 0xC3 opens a two-byte character but 0x28 cannot continue it, so the file
    // fails at reading, before any parsing. The others are valid UTF-8 and fail in the parser. The
    // comment-only file has 15 characters, hence column 16.
    const Case cases[] = {
        {"{outbounds: {}, router: {}, x: '\xC3\x28'}", "cannot read configuration file ", "stream did not contain valid UTF-8"},
        {"", "JSON5 parse error in ", "expected a value at line 1 column 1"},
        {"// nothing here", "JSON5 parse error in ", "expected a value at line 1 column 16"},
        {"{outbounds: {}, router: {}, big: 9223372036854775808}", "JSON5 parse error in ", "error parsing integer"},
        {"{outbounds: {}, router: {}, big: 1e999}", "JSON5 parse error in ", "error parsing number: too large"},
        {"{outbounds: {}\n  router: {}}", "JSON5 parse error in ", "expected ',' or '}' at line 2 column 3"},
    };
    for (const auto& c : cases) {
        TempFile file(c.bytes);
        auto r = load_config(file.path());
        ASSERT_FALSE(r.ok()) << c.bytes;
        EXPECT_EQ(r.error().message(), c.message + quote_path(file.path()));
        ASSERT_EQ(r.error().causes().size(), 1u) << c.bytes;
        const std::string& cause = r.error().causes()[0];
        // A syntax error carries the source line and a caret after its message, so only the first
        // line is compared.
        EXPECT_EQ(cause.substr(0, cause.find('\n')), c.cause) << c.bytes;
    }
}

TEST(LoadConfig, ReadsAJson5FileIntoTheRecords) {
    // The port is given twice and the last one wins, 1080. The key menmory_size must keep its
    // spelling: the 500 expected in memory_size below comes from it.
    TempFile file(R"(// korvane
{
  inbounds: {
    'socks-in': {type: 'socks5', address: '127.0.0.1', port: 0x1F90, port: 1080,},
  },
  outbounds: {servers: {direct: {type: 'direct'}}, final_outbound: 'direct'},
  router: {rules: [{domain_suffix: ['.example'], outbound: 'direct', port_range: ['1000-2000']}]},
  dns: {servers: {local: {type: 'UDP', address: '127.0.0.1', outbound: 'direct'}}, default_server: 'local'},
  cache: {mem: {menmory_size: 500}, disk: {memory_size: 0, path: 'c.db'}},
  observe: {enabled: true},
  api: {address: '127.0.0.1', port: 1235, password: ''},
  /* trailing comma below */
  log: 'debug',
})");
    auto r = load_config(file.path());
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    const Config& c = *r;
    EXPECT_EQ(c.inbounds.at("socks-in").port, 1080);
    EXPECT_EQ(c.outbounds.servers.at("direct").type, "direct");
    EXPECT_EQ(c.outbounds.final_outbound, "direct");
    ASSERT_EQ(c.router.rules.size(), 1u);
    EXPECT_EQ(c.router.rules[0].port_range, std::vector<std::string>{"1000-2000"});
    // The type keeps the case it was written in.
    EXPECT_EQ(c.dns.servers.at("local").type, "UDP");
    EXPECT_EQ(c.cache.at("mem").memory_size, 500u);
    EXPECT_EQ(c.cache.at("disk").path, "c.db");
    EXPECT_TRUE(observation_enabled(c));
    // The parentheses keep the preprocessor from splitting the braced list at its commas into
    // extra macro arguments.
    EXPECT_EQ(c.api, (ApiConfig{"127.0.0.1", 1235, "", std::nullopt}));
    EXPECT_EQ(c.log, LogConfig{LogLevel{"debug"}});

    // The repeated port above hides its hex value, so hex is checked alone: 0x1F90 is 4096 + 3840
    // + 144 = 8080.
    TempFile hex(R"({outbounds: {}, router: {}, inbounds: {i: {type: 'mix', port: 0x1F90}}})");
    EXPECT_EQ(load_config(hex.path())->inbounds.at("i").port, 8080);
}

}  // namespace
}  // namespace korvane::config
