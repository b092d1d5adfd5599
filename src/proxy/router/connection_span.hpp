#pragma once
// The span a routed connection or UDP flow logs in. Its inbound opens it with the inbound's tag
// (`i`) and the client's address (`s`); the router fills in the routed target (`d`), the rule
// (`r`: its index, or "d" for the default) and the outbound's tag (`o`) once it has decided.

#include <string>

#include "utils/log_span.hpp"

namespace korvane::proxy {

// `name` is the span's name: "tcp" or "udp".
log::SpanPtr connection_span(std::string name, std::string inbound_tag, std::string source);

void record_route(log::LiveSpan& span, std::string target, std::string rule, std::string outbound);

}  // namespace korvane::proxy
