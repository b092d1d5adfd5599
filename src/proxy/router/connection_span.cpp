/*
 * Builds the log span of a routed flow in two stages: creation declares all five fields, three of
 * them still without a value, and a later call records those three once the route is known.
 */
#include "proxy/router/connection_span.hpp"

namespace korvane::proxy {

log::SpanPtr connection_span(std::string name, std::string inbound_tag, std::string source) {
    return std::make_shared<log::LiveSpan>(
        std::move(name), std::initializer_list<log::LiveSpan::Declared>{{"i", std::move(inbound_tag)},
                                                                        {"s", std::move(source)},
                                                                        {"d", std::nullopt},
                                                                        {"r", std::nullopt},
                                                                        {"o", std::nullopt}});
}

// Uses the keys connection_span declares without a value; change both lists together.
void record_route(log::LiveSpan& span, std::string target, std::string rule, std::string outbound) {
    span.record("d", std::move(target));
    span.record("r", std::move(rule));
    span.record("o", std::move(outbound));
}

}  // namespace korvane::proxy
