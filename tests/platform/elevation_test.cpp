/*
 * Covers starting a program again with higher rights: quoting arguments for Windows, splitting a
 * command line, running a child and reading its end, and building and running the command that
 * goes through pkexec or sudo. Ordinary programs such as sh and env play the child and the
 * authoriser and answer through exit codes, so no authorisation prompt appears. The run_elevated
 * tests are skipped unless the process is already elevated.
 */
#include "platform/elevation.hpp"

#include <filesystem>

#include <gtest/gtest.h>

namespace korvane::platform {
namespace {

TEST(QuoteWindowsArgs, QuotesOnlyWhatTheRuntimeWouldSplitOrStrip) {
    struct Case {
        std::string arg;
        std::string quoted;
    };
    const std::vector<Case> cases{
        {"--elevate", "--elevate"},
        {R"(C:\dir\cfg.json)", R"(C:\dir\cfg.json)"},
        {R"(C:\dir\)", R"(C:\dir\)"},
        {R"(C:\My Files\cfg.json)", R"("C:\My Files\cfg.json")"},
        {"a\tb", "\"a\tb\""},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a"b)", R"("a\"b")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {R"(a\\"b)", R"("a\\\\\"b")"},
        {R"(C:\My Files\)", R"("C:\My Files\\")"},
        {R"(x y\\)", R"("x y\\\\")"},
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_windows_args({c.arg}), c.quoted) << c.arg;
}

TEST(QuoteWindowsArgs, JoinsWithOneSpaceAndKeepsEmptyArguments) {
    // No arguments give an empty string, whereas one empty argument gives a pair of quotes, so the
    // two stay distinct.
    EXPECT_EQ(quote_windows_args({}), "");
    EXPECT_EQ(quote_windows_args({"--elevate", "-c", R"(C:\My Files\cfg.json)", "", "--password", ""}),
              R"(--elevate -c "C:\My Files\cfg.json" "" --password "")");
}

TEST(SplitCmdline, DropsTheProgramAndKeepsEmptyArguments) {
    using namespace std::string_literals;
    // The s suffix keeps the whole literal; without it the string would end at the first NUL. Two
    // NULs in a row enclose an empty argument, and the last one ends an argument without starting
    // another.
    EXPECT_EQ(split_cmdline("korvane\0--password\0\0-c\0a b\0"s),
              (std::vector<std::string>{"--password", "", "-c", "a b"}));
    EXPECT_EQ(split_cmdline("korvane\0"s), std::vector<std::string>{});
    EXPECT_EQ(split_cmdline(""), std::vector<std::string>{});
}

TEST(CurrentExePath, IsTheRunningBinary) {
    auto path = current_exe_path();
    ASSERT_TRUE(path.ok()) << path.error().one_line();
    EXPECT_TRUE(path->is_absolute());
    // Compares the files themselves, not the spelling of their paths.
    EXPECT_TRUE(std::filesystem::equivalent(*path, "/proc/self/exe"));
}

TEST(RunAndWait, PassesTheChildsExitCodeOn) {
    auto code = run_and_wait("/bin/sh", {"-c", "exit 7"});
    ASSERT_TRUE(code.ok()) << code.error().one_line();
    EXPECT_EQ(*code, 7);
}

TEST(RunAndWait, ASignalBecomes128PlusItsNumber) {
    // The shell expands $$ to its own process id, so it ends itself with SIGTERM, number 15, and
    // the result is 143.
    auto code = run_and_wait("/bin/sh", {"-c", "kill -TERM $$"});
    ASSERT_TRUE(code.ok()) << code.error().one_line();
    EXPECT_EQ(*code, 128 + 15);
}

TEST(RunAndWait, AMissingExecutableIsAnOsError) {
    // The failed start is reported as an error, not as the exit code 127 that a shell would give.
    auto code = run_and_wait("/nonexistent/korvane", {});
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(code.error().one_line(), "No such file or directory (os error 2)");
}

TEST(ElevationError, DisplayTexts) {
    EXPECT_EQ(ElevationError::io("boom").display(), "IO error: boom");
    EXPECT_EQ(ElevationError::platform("no").display(), "Platform error: no");
    EXPECT_EQ(ElevationError::cancelled_by_user().display(), "Elevation cancelled by user");
}

TEST(RunElevated, WhenElevatedAMissingExecutableIsAnIoError) {
    if (!is_elevated()) GTEST_SKIP() << "needs root";
    // The error comes back directly, not in a result: when elevated, the call returns if the child
    // could not be started, and otherwise ends the process, as the next test shows.
    auto e = run_elevated("/nonexistent/korvane", {"--elevate"}, {});
    EXPECT_EQ(e.display(), "IO error: No such file or directory (os error 2)");
}

TEST(RunElevated, WhenElevatedEndsWithTheChildsExitCode) {
    if (!is_elevated()) GTEST_SKIP() << "needs root";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The call ends its own process with the child's code, so it has to run in a death test.
    EXPECT_EXIT((void)run_elevated("/bin/sh", {"-c", "exit 9"}, {}), testing::ExitedWithCode(9), "");
}

// A stand-in authoriser that runs its command as it is shows what the elevated instance gets:
// the caller's directory and every argument unchanged, empty and spaced ones included.
TEST(RelaunchCommand, KeepsTheDirectoryAndEveryArgument) {
    auto dir = std::filesystem::temp_directory_path().string();
    // The script's $0 is the word check, so $1 is the directory and $2 to $4 are the arguments
    // under test. It exits with 5 when all of them arrived intact and with 1 otherwise. Both sides
    // use pwd -P, so a temporary directory reached through a link still compares equal.
    const std::string check =
        R"sh(test "$(pwd -P)" = "$(cd "$1" && pwd -P)" && test $# -eq 4 && test "$2" = "" && )sh"
        R"sh(test "$3" = "a b" && test "$4" = '$(id); x=1' && exit 5; exit 1)sh";
    auto cmd = relaunch_command(Authoriser::Pkexec, "/usr/bin/env", dir, "/bin/sh",
                                {"-c", check, "check", dir, "", "a b", "$(id); x=1"});
    ASSERT_EQ(cmd[0], "/usr/bin/env");
    // The first element is the program to start, and the rest are its arguments.
    auto code = run_and_wait(cmd[0], {cmd.begin() + 1, cmd.end()});
    ASSERT_TRUE(code.ok()) << code.error().one_line();
    EXPECT_EQ(*code, 5);
}

TEST(RelaunchCommand, SudoKeepsTheDirectoryItselfAndEndsItsOptions) {
    // The directory does not appear in the sudo command at all. The two dashes keep sudo from
    // reading what follows as its own options.
    EXPECT_EQ(relaunch_command(Authoriser::Sudo, "/usr/bin/sudo", "/srv", "/opt/korvane", {"--elevate", ""}),
              (std::vector<std::string>{"/usr/bin/sudo", "--", "/opt/korvane", "--elevate", ""}));
    EXPECT_EQ(relaunch_command(Authoriser::Pkexec, "/usr/bin/pkexec", std::nullopt, "/opt/korvane", {""}),
              (std::vector<std::string>{"/usr/bin/pkexec", "/opt/korvane", ""}));
}

// env stands in for the authoriser: it runs the command it is given, so the command's exit
// plays the authoriser's own.
TEST(RelaunchThrough, ReadsPkexecsOwnExitsAndPassesOtherCodesOn) {
    // The outcome holds either the error's text or the exit code in digits, so one column covers
    // both alternatives of the result. Code 126 is a cancellation from pkexec but an ordinary code
    // from sudo.
    struct Case {
        Authoriser kind;
        std::string script;
        std::string outcome;
    };
    const std::vector<Case> cases{
        {Authoriser::Pkexec, "exit 126", "Elevation cancelled by user"},
        {Authoriser::Pkexec, "exit 127", "Platform error: pkexec did not obtain authorization (exit code 127)"},
        {Authoriser::Pkexec, "exit 3", "3"},
        {Authoriser::Sudo, "exit 126", "126"},
        {Authoriser::Sudo, "exit 0", "0"},
    };
    for (const auto& c : cases) {
        auto r = relaunch_through(c.kind, "/usr/bin/env", "/bin/sh", {"-c", c.script});
        auto* e = std::get_if<ElevationError>(&r);
        EXPECT_EQ(e ? e->display() : std::to_string(std::get<int>(r)), c.outcome) << c.script;
    }
    // An authoriser that cannot be started is a platform error naming its path, unlike the IO
    // error for a missing program in run_elevated.
    auto r = relaunch_through(Authoriser::Pkexec, "/nonexistent/pkexec", "/bin/sh", {});
    ASSERT_TRUE(std::holds_alternative<ElevationError>(r));
    EXPECT_EQ(std::get<ElevationError>(r).display(),
              "Platform error: Failed to start /nonexistent/pkexec: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace korvane::platform
