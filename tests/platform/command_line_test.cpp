// The password leaves the process's own argument vector, in both spellings, and nothing else does.

#include "platform/command_line.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::platform {
namespace {

TEST(HideOptionValue, OverwritesOnlyTheValueOfThatOption) {
    // The flag hidden is the expected return value: true when the option came with a value, even
    // the empty one of --password=, and false for a trailing --password with nothing after it. The
    // stars keep the length, so PW1 becomes three of them.
    struct Case {
        std::vector<std::string> argv;
        std::vector<std::string> after;
        bool hidden;
    } cases[] = {
        {{"korvane", "--manage", "--password", "PW1"}, {"korvane", "--manage", "--password", "***"}, true},
        {{"korvane", "--password=s3cret", "--port", "1"}, {"korvane", "--password=******", "--port", "1"}, true},
        {{"korvane", "--password="}, {"korvane", "--password="}, true},
        {{"korvane", "--password"}, {"korvane", "--password"}, false},
        {{"korvane", "--passwords", "x", "--password-file=y"}, {"korvane", "--passwords", "x", "--password-file=y"},
         false},
        {{"korvane", "-c", "--password"}, {"korvane", "-c", "--password"}, false},
        {{"korvane", "--password", "a", "--password", "bb"}, {"korvane", "--password", "*", "--password", "**"}, true},
    };
    for (auto& c : cases) {
        std::vector<std::vector<char>> storage;
        std::vector<char*> argv;
        // Each argument gets its own writable, NUL-terminated buffer, because the call overwrites
        // the characters in place.
        for (const auto& a : c.argv) {
            storage.emplace_back(a.begin(), a.end());
            storage.back().push_back('\0');
        }
        for (auto& s : storage) argv.push_back(s.data());
        EXPECT_EQ(hide_option_value(static_cast<int>(argv.size()), argv.data(), "password"), c.hidden) << c.argv[1];
        // Reading back through the same pointers up to each NUL also shows that no argument
        // changed its length.
        std::vector<std::string> after(argv.begin(), argv.end());
        EXPECT_EQ(after, c.after);
    }
}

}  // namespace
}  // namespace korvane::platform
