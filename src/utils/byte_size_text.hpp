#pragma once
// Byte counts as the log lines show them, in powers of 1024 ("512 B", "1.5 KiB", "3.0 MiB").

#include <cstdint>
#include <string>

namespace korvane {

std::string format_byte_size(uint64_t bytes);

}  // namespace korvane
