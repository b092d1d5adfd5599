#pragma once
// The virtual network adapter of TUN mode: whole IP packets in and out of one descriptor, and
// the adapter's addresses, MTU and link state.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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
    // A descriptor of its own on the same adapter, for a loop that closes it when it ends.
    Result<int> duplicate_fd() const;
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

// One step on a non-blocking TUN descriptor, retried when a signal interrupts it. A read gives
// the packet's size (0: the descriptor has ended), a write whether it took the packet; none and
// false when it would block. Errors are the system's.
Result<std::optional<size_t>> read_tun_packet(int fd, std::span<uint8_t> buf);
Result<bool> write_tun_packet(int fd, std::span<const uint8_t> packet);

}  // namespace korvane::platform
