#pragma once
// One entry a previous run left in the restore file, read and found to be one korvane writes.

#include <functional>

#include "utils/error.hpp"

namespace korvane::platform {

// Gives the setting back; answers whether anything had to change (false: it was back already,
// or someone else has changed it since and it stays theirs).
using RestoreEntryReplay = std::function<Result<bool>()>;

}  // namespace korvane::platform
