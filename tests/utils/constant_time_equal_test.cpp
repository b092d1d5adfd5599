/*
 * Checks constant_time_equal for its answers and for the memory it touches. A table covers equal,
 * differing and unequal-length inputs through both the text and the byte-span overloads, and a
 * second test puts the secret against an unreadable page.
 */
#include "utils/constant_time_equal.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace korvane {
namespace {

TEST(ConstantTimeEqual, EqualOnlyForTheSameBytesOfTheSameLength) {
    struct Case {
        std::string_view given, expected;
        bool equal;
    };
    // The last pair gives its length of 3 explicitly, so the difference lies behind a NUL byte; a
    // compare that stopped at the NUL would call the two equal.
    const Case cases[] = {
        {"secret", "secret", true},  {"", "", true},
        {"secret", "secreT", false}, {"Secret", "secret", false},
        {"secre", "secret", false},  {"secrets", "secret", false},
        {"", "secret", false},       {"secret", "", false},
        {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(constant_time_equal(c.given, c.expected), c.equal) << c.given << " / " << c.expected;
        std::span given(reinterpret_cast<const uint8_t*>(c.given.data()), c.given.size());
        std::span expected(reinterpret_cast<const uint8_t*>(c.expected.data()), c.expected.size());
        EXPECT_EQ(constant_time_equal(given, expected), c.equal) << c.given << " / " << c.expected;
    }
}

// The secret ends where readable memory ends: a compare that read past it would fault here.
TEST(ConstantTimeEqual, ALongerGuessReadsNothingPastTheSecret) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* mapped = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* base = static_cast<uint8_t*>(mapped);
    // The second page loses all access, so a read of even one byte beyond the first page faults.
    ASSERT_EQ(::mprotect(base + page, page, PROT_NONE), 0);
    const std::string_view secret = "secret";
    // The last byte of the secret is the last byte of the readable page.
    uint8_t* at = base + page - secret.size();
    std::memcpy(at, secret.data(), secret.size());
    // The guess shares its first byte with the secret and is far longer, so a loop over the
    // guess's length would run off the page.
    const std::string guess(4096, 's');
    EXPECT_FALSE(constant_time_equal(guess, std::string_view(reinterpret_cast<const char*>(at), secret.size())));
    EXPECT_TRUE(constant_time_equal(secret, std::string_view(reinterpret_cast<const char*>(at), secret.size())));
    ::munmap(mapped, 2 * page);
}

}  // namespace
}  // namespace korvane
