#pragma once

#include <string>
#include <string_view>

namespace korvane {

// Kind names, header names and interface names compare in ASCII lower case.
std::string ascii_lower(std::string_view text);

// Without ASCII white space (blank, tab, CR, LF, VT, FF) at either end.
std::string_view trim_ascii_space(std::string_view text);

}  // namespace korvane
