#pragma once
// The normalised text of a JSON value: compact JSON on one line, object keys in byte
// order, integers in decimal, floating-point numbers as float_text writes them.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "utils/error.hpp"

namespace korvane::config {

// Fails only for a value JSON cannot hold (a NaN or infinite number).
Result<std::string> normalize(const nlohmann::json& value);

// Appends the normalised text of `value`; a non-finite number is written as null.
void write_normalized(std::string& out, const nlohmann::json& value);

// Appends `text` as a JSON string.
void write_json_string(std::string& out, std::string_view text);

}  // namespace korvane::config
