/*
 * Checks how an Error gathers causes through context and prints them, on one line or as a report.
 */
#include "utils/error.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(Error, ContextPutsTheNewMessageInFront) {
    Error e = Error("dns servers can not be empty").context("Failed to init dns");
    EXPECT_EQ(e.message(), "Failed to init dns");
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_EQ(e.one_line(), "Failed to init dns: dns servers can not be empty");
}

TEST(Error, ReportFormWithOneCauseIndentsItByFourSpaces) {
    Error e = Error("inner").context("outer");
    EXPECT_EQ(e.report(), "outer\n\nCaused by:\n    inner");
}

TEST(Error, ReportFormNumbersTwoOrMoreCauses) {
    // Each context call moves the previous message to the front of the causes, so "middle" is
    // cause 0 and "root" cause 1.
    Error e = Error("root\nsecond line").context("middle").context("top");
    // The second line is indented by seven spaces, four plus the width of "1: ", to line up with
    // its cause's text.
    EXPECT_EQ(e.report(), "top\n\nCaused by:\n    0: middle\n    1: root\n       second line");
}

TEST(Error, ReportWithoutCausesIsTheMessageAlone) { EXPECT_EQ(Error("alone").report(), "alone"); }

}  // namespace
}  // namespace korvane
