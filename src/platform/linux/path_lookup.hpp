#pragma once
// Finding a program by its bare name.

#include <optional>
#include <string>
#include <string_view>

namespace korvane::platform {

// The first executable regular file of that name in a PATH directory. Only absolute entries:
// nothing is taken from the current directory.
std::optional<std::string> find_in_path(std::string_view name);

}  // namespace korvane::platform
