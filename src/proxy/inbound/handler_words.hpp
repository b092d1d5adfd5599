#pragma once
// How a connection handler reports its failures: the words of its own inbound, or the mixed
// inbound's, which runs the HTTP and SOCKS5 handlers with words of its own.

#include <string_view>

#include "utils/error.hpp"

namespace korvane::log {
class LiveSpan;
}

namespace korvane::proxy {

// How one kind of connection failure is logged: "{line}: {error}".
struct FailureWords {
    std::string_view line{};
    std::string_view context{};  // put in front of the error first; empty for none
    bool with_causes = false;  // the report form, else the message alone
};

// The words a connection handler logs with: those of its own inbound, or the mixed inbound's,
// which runs the same handlers for both protocols.
struct HandlerWords {
    std::string_view log_target{};
    std::string_view parsed{};             // "{parsed}: {target} cost: {elapsed}"
    std::string_view handshake_timeout{};  // logged on the handshake failure's line, without context
    FailureWords handshake_failure{};
    FailureWords routing_failure{};
    std::string_view protocol{};  // SOCKS5: "{protocol} UDP ASSOCIATE from {}. Routing packets..."
};

// Logs `error` as a failure of that kind, inside `span` (none: outside any span).
void log_connection_failure(const log::LiveSpan* span, const HandlerWords& words, const FailureWords& failure,
                            Error error);

}  // namespace korvane::proxy
