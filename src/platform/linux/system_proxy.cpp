#include "platform/system_proxy.hpp"

namespace korvane::platform {

// Linux has no per-user proxy setting that every program honours; desktop environments keep
// their own. Until one of them is supported, asking for it fails and the inbound serves on.
Result<void> set_system_proxy(bool, const std::string&, uint16_t) {
    return Error("no system proxy setting is supported on this platform");
}

}  // namespace korvane::platform
