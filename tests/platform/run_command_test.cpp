#include "platform/run_command.hpp"

#include <gtest/gtest.h>

namespace korvane::platform {
namespace {

TEST(RunCommand, CapturesBothStreamsAndTheExitCode) {
    // More than a pipe holds on each stream, so reading one while the other fills would stall.
    auto r = run_command("sh", {"-c", "head -c 200000 /dev/zero; head -c 100000 /dev/zero >&2; exit 3"});
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_FALSE(r->succeeded());
    EXPECT_EQ(r->out.size(), 200000u);
    EXPECT_EQ(r->err.size(), 100000u);
}

TEST(RunCommand, ArgumentsStayWholeAndNoShellSeesThem) {
    auto r = run_command("printf", {"%s|", "a b", "$(id)", "'q'"});
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_TRUE(r->succeeded());
    EXPECT_EQ(r->out, "a b|$(id)|'q'|");
}

TEST(RunCommand, AProgramThatCannotStartIsAnError) {
    auto r = run_command("korvane-no-such-program", {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().one_line().find("failed to start korvane-no-such-program"), std::string::npos);
}

}  // namespace
}  // namespace korvane::platform
