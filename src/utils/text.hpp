#pragma once

#include <string>
#include <string_view>

namespace korvane {

// Kind names, header names and interface names compare in ASCII lower case.
std::string ascii_lower(std::string_view text);

}  // namespace korvane
