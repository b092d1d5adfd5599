#pragma once
// The user's system-wide proxy setting.

#include <cstdint>
#include <string>

#include "utils/error.hpp"

namespace korvane::platform {

// On: points the user's proxy setting at host:port and enables it. Off: disables it.
Result<void> set_system_proxy(bool enable, const std::string& host, uint16_t port);

}  // namespace korvane::platform
