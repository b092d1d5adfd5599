#include "utils/constant_time_equal.hpp"

#include <openssl/crypto.h>

namespace korvane {

bool constant_time_equal(std::span<const uint8_t> given, std::span<const uint8_t> expected) {
    // Of another length, `given` is compared with itself: the same work, and nothing read past
    // the end of `expected`.
    const bool same_length = given.size() == expected.size();
    const uint8_t* other = same_length ? expected.data() : given.data();
    const bool same_bytes = CRYPTO_memcmp(given.data(), other, given.size()) == 0;
    return same_length & same_bytes;
}

bool constant_time_equal(std::string_view given, std::string_view expected) {
    return constant_time_equal(std::span(reinterpret_cast<const uint8_t*>(given.data()), given.size()),
                               std::span(reinterpret_cast<const uint8_t*>(expected.data()), expected.size()));
}

}  // namespace korvane
