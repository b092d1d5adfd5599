#pragma once
// A dual-stack socket reports IPv4 peers as IPv4-mapped IPv6 addresses (::ffff:a.b.c.d); code that
// compares addresses from both kinds of socket compares them unmapped.

#include <boost/asio/ip/address.hpp>

namespace korvane {

inline boost::asio::ip::address unmapped(const boost::asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return a;
}

}  // namespace korvane
