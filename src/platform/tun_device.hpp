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
    uint16_t ipv6_mtu = 1500;  // at least 1280, IPv6's minimum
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
    // The bytes of offload information in front of every packet read or written (0: none). An
    // adapter this process creates carries it, so that the system takes TCP super-segments of
    // up to 64 KiB from us, their checksums left to it, and hands us its own the same way.
    size_t header_size() const { return header_size_; }
    // A descriptor of its own on the same adapter, for a loop that closes it when it ends.
    Result<int> duplicate_fd() const;
    // None when the system cannot tell.
    std::optional<std::string> name() const;
    std::optional<uint32_t> index() const;

    // Whether the adapter carries IPv6 at all (Linux switches it off below a link MTU of 1280, or
    // by the administrator's setting).
    bool carries_ipv6() const;
    // The IPv4 MTU when it is below the link's, 0 when it is the link's. Linux has one MTU per
    // link, which IPv6 needs at 1280 at least: a lower IPv4 MTU is held by the MTU of the IPv4
    // routes into the adapter, and this is what they carry.
    uint16_t ipv4_route_mtu() const { return ipv4_route_mtu_; }

    // Up again; the routes that came with the adapter's addresses are back.
    Result<void> enable();
    Result<void> disable();

private:
    explicit TunDevice(int fd) : fd_(fd) {}
    Result<void> add_ipv4_prefix_route() const;
    // `anew`: deleted first, so that the kernel sets it up whole. A failure is only logged.
    void add_ipv6_address(bool anew) const;

    int fd_;
    size_t header_size_ = 0;
    // Of an adapter this process created.
    std::optional<net::Ipv4Net> ipv4_;
    std::optional<net::Ipv6Net> ipv6_;
    uint16_t ipv4_route_mtu_ = 0;
};

using TunDevicePtr = std::shared_ptr<TunDevice>;

// What an adapter with offloads says of one packet besides its bytes.
struct TunOffload {
    enum class Gso : uint8_t { none, tcp4, tcp6 };
    // A TCP super-segment: to be cut (by whoever needs it cut) into segments of `gso_size`
    // payload bytes behind copies of its first `hdr_len` bytes of headers.
    Gso gso = Gso::none;
    uint16_t hdr_len = 0;
    uint16_t gso_size = 0;
    // The checksum at `csum_start + csum_offset` holds only the pseudo-header's sum: the
    // ones'-complement sum from `csum_start` to the end completes it.
    bool needs_csum = false;
    uint16_t csum_start = 0;
    uint16_t csum_offset = 0;
};

// One step on a non-blocking TUN descriptor, retried when a signal interrupts it. A read gives
// the packet's size (0: the descriptor has ended), a write whether it took the packet; none and
// false when it would block. Errors are the system's.
Result<std::optional<size_t>> read_tun_packet(int fd, std::span<uint8_t> buf);
Result<bool> write_tun_packet(int fd, std::span<const uint8_t> packet);
// The same with the adapter's `header_size` bytes of offload information in front of the packet.
Result<std::optional<size_t>> read_tun_packet(int fd, size_t header_size, std::span<uint8_t> buf,
                                              TunOffload& offload);
Result<bool> write_tun_packet(int fd, size_t header_size, const TunOffload& offload,
                              std::span<const uint8_t> packet);

}  // namespace korvane::platform
