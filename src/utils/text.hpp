#pragma once

#include <string>
#include <string_view>

namespace korvane {

// Kind names, header names and interface names compare in ASCII lower case.
std::string ascii_lower(std::string_view text);

// Without ASCII white space (blank, tab, CR, LF, VT, FF) at either end, or at one end only.
std::string_view trim_ascii_space(std::string_view text);
std::string_view trim_ascii_space_front(std::string_view text);
std::string_view trim_ascii_space_back(std::string_view text);

// Without Unicode white space at either end: the ASCII white space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Only a character's whole UTF-8 form
// goes, so text that is not UTF-8 may be trimmed too: its stray bytes stay.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace korvane
