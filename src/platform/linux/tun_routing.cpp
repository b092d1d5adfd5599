// Linux: the adapter is brought up with its address and the test or the administrator routes
// through it; no route or resolver of the system is changed yet.
#include "platform/tun_routing.hpp"

#include "utils/log.hpp"

namespace korvane::platform {

namespace {

constexpr std::string_view kLog = "korvane::premium::tun::tun";

class LinuxTunRouting final : public TunRouting {
public:
    explicit LinuxTunRouting(TunRoutingParts parts) : parts_(std::move(parts)) {}
    ~LinuxTunRouting() override { restore(); }

    boost::asio::awaitable<Result<void>> setup() override {
        KLOG_INFO(kLog, "Default interface changed, reconfiguring routes...");
        restore();
        if (parts_.ready.has_receivers()) parts_.ready.set(false);
        KLOG_INFO(kLog, "Enbaled TUN interface: {}", parts_.tun_iface->name);
        auto up = parts_.device->enable();
        if (!up) co_return std::move(up).error().context("Failed to enable TUN device");
        if (parts_.ready.has_receivers()) parts_.ready.set(true);
        set_up_ = true;
        co_return Result<void>{};
    }

    void restore() override {
        if (!set_up_) return;
        KLOG_INFO(kLog, "Restoring original routing.");
        set_up_ = false;
    }

private:
    TunRoutingParts parts_;
    bool set_up_ = false;
};

}  // namespace

std::unique_ptr<TunRouting> make_tun_routing(TunRoutingParts parts) {
    return std::make_unique<LinuxTunRouting>(std::move(parts));
}

}  // namespace korvane::platform
