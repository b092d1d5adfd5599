/*
 * Turns argument lists into either filled options or an early exit, and checks both outcomes down
 * to the exact text. The parser returns a variant: Args when the program should go on, ParseExit
 * with an exit code and the texts for the two output streams when it should stop. Successful cases
 * go through a helper that unwraps Args, while errors, version and help inspect ParseExit
 * directly. Help and version end with code 0 and malformed input with code 2.
 */
#include "bootstrap/args.hpp"

#include <gtest/gtest.h>

namespace korvane::bootstrap {
namespace {

// Puts a program path in front, since the parser expects a full argv. The path is not taken as an
// argument: an empty list yields the defaults instead of an unexpected-argument error.
std::variant<Args, ParseExit> parse(const std::vector<std::string>& rest) {
    std::vector<std::string> argv{"/usr/local/bin/korvane"};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return Args::try_parse(argv);
}

// Unwraps a parse that should succeed. An early exit is recorded as a non-fatal failure, because
// the ASSERT macros cannot be used in a function that returns a value; the caller then goes on
// with default Args.
Args parsed(const std::vector<std::string>& rest) {
    auto r = parse(rest);
    if (auto* e = std::get_if<ParseExit>(&r)) ADD_FAILURE() << "parser ended with " << e->code << ": " << e->err;
    auto* a = std::get_if<Args>(&r);
    return a ? *a : Args{};
}

// Options without a default stay unset, whereas the password defaults to an empty string. A caller
// therefore cannot tell an omitted password from an explicitly empty one.
TEST(Args, NoArgumentsGiveTheDefaults) {
    Args a = parsed({});
    EXPECT_FALSE(a.config);
    EXPECT_FALSE(a.elevate);
    EXPECT_FALSE(a.elevate_no_show_window);
    EXPECT_FALSE(a.manage);
    EXPECT_EQ(a.host, "0.0.0.0");
    EXPECT_EQ(a.port, 8080);
    EXPECT_FALSE(a.core_path);
    EXPECT_FALSE(a.work_dir);
    EXPECT_EQ(a.persist_file, "persist.json");
    EXPECT_EQ(a.password, "");
    EXPECT_FALSE(a.web_dir);
}

// Mixes the "=" form with the separate form. The values sit on the edges: a space inside a path,
// port 0 as the lowest allowed, an empty string that still counts as a supplied value, and a lone
// "-" that is taken as a value although it starts with a dash.
TEST(Args, EveryOptionFillsItsField) {
    Args a = parsed({"--config=my cfg.json5", "--elevate", "--elevate-no-show-window", "--manage", "--host", "::1",
                     "--port", "0", "--core-path", "/opt/core", "--work-dir=/srv/w", "--persist-file", "kv.json",
                     "--password", "", "--web-dir", "-"});
    EXPECT_EQ(a.config, std::filesystem::path("my cfg.json5"));
    EXPECT_TRUE(a.elevate && a.elevate_no_show_window && a.manage);
    EXPECT_EQ(a.host, "::1");
    EXPECT_EQ(a.port, 0);
    EXPECT_EQ(a.core_path, "/opt/core");
    EXPECT_EQ(a.work_dir, std::filesystem::path("/srv/w"));
    EXPECT_EQ(a.persist_file, "kv.json");
    EXPECT_EQ(a.password, "");
    EXPECT_EQ(a.web_dir, std::filesystem::path("-"));
}

// In the attached short form everything after -c is the value, except that one leading "=" is
// dropped: -c=a.json gives a.json, not =a.json.
TEST(Args, ShortConfigTakesItsValueInEveryUsualForm) {
    for (auto form : std::vector<std::vector<std::string>>{{"-c", "a.json"}, {"-ca.json"}, {"-c=a.json"},
                                                           {"--config", "a.json"}, {"--config=a.json"}}) {
        EXPECT_EQ(parsed(form).config, std::filesystem::path("a.json")) << form[0];
    }
    // The largest port that fits; 65536 is among the malformed cases below.
    EXPECT_EQ(parsed({"--port", "65535"}).port, 65535);
}

// Short and long spellings count as one option, so -c a --config b is a repeat and is reported
// under the long name. A word that starts with a dash and a letter is not swallowed as a value: -c
// --manage reports a missing value. Short flags are not bundled, so -hV is one unknown argument.
TEST(Args, MalformedCommandLinesEndWithTwoAndAMessage) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"--elevate", "--elevate"}, "error: the argument '--elevate' cannot be used multiple times"},
        {{"-c", "a", "--config", "b"}, "error: the argument '--config <CONFIG>' cannot be used multiple times"},
        {{"--config=a", "-cb"}, "error: the argument '--config <CONFIG>' cannot be used multiple times"},
        {{"stray"}, "error: unexpected argument 'stray' found"},
        {{"--"}, "error: unexpected argument '--' found"},
        {{"--nope=1"}, "error: unexpected argument '--nope' found"},
        {{"-x"}, "error: unexpected argument '-x' found"},
        {{"-hV"}, "error: unexpected argument '-hV' found"},
        {{"--manage=1"}, "error: unexpected value '1' for '--manage' found; no more were expected"},
        {{"--help=yes"}, "error: unexpected value 'yes' for '--help' found; no more were expected"},
        {{"--config"}, "error: a value is required for '--config <CONFIG>' but none was supplied"},
        {{"-c", "--manage"}, "error: a value is required for '--config <CONFIG>' but none was supplied"},
        {{"--port", "65536"}, "error: invalid value '65536' for '--port <PORT>': expected an integer from 0 to 65535"},
        {{"--port=x"}, "error: invalid value 'x' for '--port <PORT>': expected an integer from 0 to 65535"},
        {{"--port", ""}, "error: invalid value '' for '--port <PORT>': expected an integer from 0 to 65535"},
        {{"--port", "99999999999"},
         "error: invalid value '99999999999' for '--port <PORT>': expected an integer from 0 to 65535"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        auto* e = std::get_if<ParseExit>(&r);
        // Fatal on purpose: the lines below dereference the pointer, which is null when the parser
        // accepted the input.
        ASSERT_TRUE(e) << c.args[0];
        EXPECT_EQ(e->code, 2) << c.args[0];
        EXPECT_EQ(e->out, "");
        // The usage block is the same after each message, so the table holds just the first line.
        EXPECT_EQ(e->err, c.message + "\n\nUsage: korvane [OPTIONS]\n\nFor more information, try '--help'.\n");
    }
}

TEST(Args, VersionPrintsNameAndVersion) {
    for (const char* flag : {"-V", "--version"}) {
        auto r = parse({flag});
        auto* e = std::get_if<ParseExit>(&r);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, 0);
        EXPECT_EQ(e->out, "korvane 0.1.52\n");
        EXPECT_EQ(e->err, "");
    }
}

// Compares the whole text, so a new option, a changed default or a shifted column must be repeated
// here. An option without a description ends its line right after the name, and the empty default
// password is shown as a pair of quotes.
TEST(Args, HelpListsEveryOptionInOrderWithDefaults) {
    auto r = parse({"-h"});
    auto* e = std::get_if<ParseExit>(&r);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 0);
    // Both spellings must give identical output. std::get throws if the long form did not end the
    // parse, which fails the test.
    EXPECT_EQ(std::get<ParseExit>(parse({"--help"})).out, e->out);
    EXPECT_EQ(e->out,
              "Usage: korvane [OPTIONS]\n"
              "\n"
              "Options:\n"
              "  -c, --config <CONFIG>              配置文件路径（核心模式）\n"
              "      --elevate                      提权运行\n"
              "      --elevate-no-show-window\n"
              "      --manage                       以管理服务器模式运行\n"
              "      --host <HOST>                  管理服务器监听地址 [default: 0.0.0.0]\n"
              "      --port <PORT>                  管理服务器监听端口 [default: 8080]\n"
              "      --core-path <CORE_PATH>        korvane 核心可执行文件路径（默认自身）\n"
              "      --work-dir <WORK_DIR>          工作目录\n"
              "      --persist-file <PERSIST_FILE>  持久化数据文件名 [default: persist.json]\n"
              "      --password <PASSWORD>          API 密码 [default: \"\"]\n"
              "      --web-dir <WEB_DIR>            Flutter Web 构建产物目录\n"
              "  -h, --help                         Print help\n"
              "  -V, --version                      Print version\n"
              "\n"
              "The configuration file, its keys and examples: docs/configuration.md\n");
}

}  // namespace
}  // namespace korvane::bootstrap
