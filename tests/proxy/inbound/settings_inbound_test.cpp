/*
 * Checks that a login matches only when a single entry holds exactly that name and password, case
 * included, and that an empty list matches nothing, even empty strings.
 */
#include "proxy/inbound/settings_inbound.hpp"

#include <gtest/gtest.h>

namespace korvane::proxy {
namespace {

TEST(UsersContain, ComparesExactly) {
    UserList users = {{"a", "1"}, {"", ""}};
    EXPECT_TRUE(users_contain(users, "a", "1"));
    EXPECT_TRUE(users_contain(users, "", ""));
    EXPECT_FALSE(users_contain(users, "A", "1"));
    EXPECT_FALSE(users_contain(users, "a", "12"));
    EXPECT_FALSE(users_contain(users, "a", ""));
    EXPECT_FALSE(users_contain(users, "1", "a"));
    EXPECT_FALSE(users_contain({}, "", ""));
}

}  // namespace
}  // namespace korvane::proxy
