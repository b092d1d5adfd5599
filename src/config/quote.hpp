#pragma once
// Texts shown inside messages: between double quotes, with backslashes, quotes and
// control characters escaped.

#include <filesystem>
#include <string>
#include <string_view>

namespace korvane::config {

// "a\\b \"c\"\n" style; bytes that are not UTF-8 are shown as \xNN.
std::string quote_text(std::string_view text);

// A file path as configuration messages show it.
std::string quote_path(const std::filesystem::path& path);

}  // namespace korvane::config
