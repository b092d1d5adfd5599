#pragma once
// The values the caches keep, and their compact JSON text as the database stores it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "utils/error.hpp"

namespace korvane::cache {

using IpList = std::vector<boost::asio::ip::address>;

// A value with its absolute expiry in whole Unix seconds; valid while now < expiry.
template <class T>
struct ExpiringValue {
    T value;
    uint64_t expiry = 0;
    bool operator==(const ExpiringValue&) const = default;
};

// Compact JSON, no whitespace; an ExpiringValue is {"value":…,"expiry":…} in that order.
// Fails only for text that is not valid UTF-8.
template <class V>
Result<std::string> encode_value(const V& value);

// The reverse; the error carries the JSON reader's message.
template <class V>
Result<V> decode_value(std::string_view json);

template <> Result<std::string> encode_value(const uint64_t&);
template <> Result<std::string> encode_value(const std::string&);
template <> Result<std::string> encode_value(const ExpiringValue<bool>&);
template <> Result<std::string> encode_value(const ExpiringValue<IpList>&);
template <> Result<uint64_t> decode_value(std::string_view);
template <> Result<std::string> decode_value(std::string_view);
template <> Result<ExpiringValue<bool>> decode_value(std::string_view);
template <> Result<ExpiringValue<IpList>> decode_value(std::string_view);

// RFC 5952 text: lower-case, longest zero run (first on a tie) as "::", IPv4-mapped dotted.
std::string ip_to_text(const boost::asio::ip::address& addr);

}  // namespace korvane::cache
