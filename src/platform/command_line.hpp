#pragma once
// What every account of the machine can read of this process's command line.

#include <string_view>

namespace korvane::platform {

// Overwrites the value of the long option `name` ("--name VALUE" or "--name=VALUE") in the
// process's own argument vector, so that the process list no longer shows it; the caller has
// copied the arguments before. Answers whether a value was there to hide.
bool hide_option_value(int argc, char** argv, std::string_view name);

}  // namespace korvane::platform
