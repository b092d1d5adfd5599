#pragma once
// The process's standard output as a plain descriptor, for the log's console copy.

#include <cstddef>
#include <string_view>

#include "utils/error.hpp"

namespace korvane::platform {

// Writes a prefix of `bytes` to standard output and answers its length. It waits while a pipe
// is full; a reader that has gone is an error (broken pipe), not the end of the process, once
// ignore_broken_pipe() ran.
Result<std::size_t> write_stdout(std::string_view bytes);

// Whether standard output and standard error are one open file (a terminal both are on, or a
// redirection such as 2>&1).
bool stdout_is_stderr();

}  // namespace korvane::platform
