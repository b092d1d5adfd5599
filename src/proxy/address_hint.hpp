#pragma once
// What a message adds for an address the user wrote in a form that cannot work.

#include <optional>
#include <string>
#include <string_view>

namespace korvane::proxy {

// For a host that is an IPv6 address written without its brackets, which joining it with a port
// makes unreadable: "an IPv6 address is written in brackets: \"[::1]\"". Else none.
std::optional<std::string> ipv6_bracket_hint(std::string_view host);

}  // namespace korvane::proxy
