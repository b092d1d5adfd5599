#include "platform/system_proxy.hpp"

#include <fmt/format.h>

#include "utils/log.hpp"

namespace korvane::platform {

namespace {

constexpr std::string_view kLog = "korvane::utils::system_proxy";

}  // namespace

std::string proxy_server_text(std::string_view host, uint16_t port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

Result<void> SystemProxySwitch::set(bool enable, const std::string& host, uint16_t port) {
    std::lock_guard lock(mutex_);
    if (!enable) {
        KLOG_INFO(kLog, "Disabling system proxy");
        KV_TRY(store_->write(saved_ ? *saved_ : store_->disabled()));
        saved_.reset();
        return {};
    }
    KLOG_INFO(kLog, "Enabling system proxy");
    KV_TRY_ASSIGN(ProxySettings before, store_->read());
    if (auto written = store_->write(store_->enabled(host, port)); !written) {
        // Nothing stays half-written: what was there before goes back.
        if (auto back = store_->write(before); !back)
            return Error(fmt::format("{}; putting the previous settings back failed too: {}",
                                     written.error().one_line(), back.error().one_line()));
        return written;
    }
    // A later "on" finds our own settings: only the first one saw the user's.
    if (!saved_) saved_ = std::move(before);
    return {};
}

Result<void> set_system_proxy(bool enable, const std::string& host, uint16_t port) {
    static SystemProxySwitch the_switch(make_proxy_settings_store());
    return the_switch.set(enable, host, port);
}

}  // namespace korvane::platform
