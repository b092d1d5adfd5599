#pragma once
// The virtual network adapter of TUN mode: whole IP packets in and out of one descriptor, and
// the adapter's addresses, MTU and link state.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/net_interface.hpp"
#include "utils/error.hpp"

namespace korvane::platform {

struct TunDeviceSettings {
    std::string name;
    net::Ipv4Net ipv4;
    uint16_t ipv4_mtu = 1500;
    net::Ipv6Net ipv6;
    uint16_t ipv6_mtu = 1500;
};

class TunDevice {
public:
    // Creates the adapter, gives it its addresses and MTU and brings it up.
    static Result<std::shared_ptr<TunDevice>> create(const TunDeviceSettings& settings);
    // Takes over an adapter another process opened and configured; it is used as it is.
    static Result<std::shared_ptr<TunDevice>> adopt(int fd);

    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;
    // Closing the descriptor removes an adapter this process created.
    ~TunDevice();

    // Non-blocking; each read gives one packet, each write takes one.
    int fd() const { return fd_; }
    // None when the system cannot tell.
    std::optional<std::string> name() const;
    std::optional<uint32_t> index() const;

    // Whether the adapter carries IPv6 at all (Linux switches it off below an MTU of 1280, or by
    // the administrator's setting).
    bool carries_ipv6() const;

    Result<void> enable();
    Result<void> disable();

private:
    explicit TunDevice(int fd) : fd_(fd) {}
    int fd_;
};

using TunDevicePtr = std::shared_ptr<TunDevice>;

}  // namespace korvane::platform
