#pragma once
// A stand-in for the elapsed-time text of the DNS subsystem, until that is part of this build.

#include <chrono>
#include <string>

namespace korvane::proxy::router {

std::string format_duration(std::chrono::nanoseconds d);

}  // namespace korvane::proxy::router
