#pragma once
// Whether a program that this process is asked to run later is one that no other account can
// change: otherwise that account chooses what runs with this process's rights.

#include <string>

#include "utils/error.hpp"

namespace korvane::platform {

// Checks `program` (a bare name as the absolute PATH entries give it, a relative path against
// the current directory) and gives what to run: for a bare name the file found (so that a
// directory earlier on PATH cannot offer another one later), else `program`. Or the error that
// says why it may not be run: it does not exist or is not an executable file, or another
// account can change it, that is, the file or a directory on the way to it, links followed, is
// writable by group or others (a directory with the sticky bit excepted, where no one may
// replace another's entries) or owned by someone other than this process's user or root (a
// link so owned too, as its owner may replace it in a sticky directory).
Result<std::string> check_trusted_program(const std::string& program);

}  // namespace korvane::platform
