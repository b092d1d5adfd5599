/*
 * Turns a JSON value into compact text by recursive descent, appending to a string the caller
 * owns. normalize first searches the whole tree for a non-finite number and only then writes, so
 * it yields either a complete text or an error. The two writers can also be called alone, as the
 * record reader does to measure how long a value or key is in that text.
 */
#include "config/normalize.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "utils/float_text.hpp"

namespace korvane::config {

namespace {

// Recursion goes as deep as the value nests; values from json5::parse stop at kMaxDepth. An empty
// container and a scalar that is not a float count as finite.
bool all_finite(const nlohmann::json& v) {
    if (v.is_number_float()) return std::isfinite(v.get<double>());
    if (v.is_structured()) {
        for (const auto& item : v)
            if (!all_finite(item)) return false;
    }
    return true;
}

}  // namespace

void write_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        // As unsigned, a byte of 0x80 or more is not below 0x20 even where char is signed, so
        // UTF-8 sequences pass through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void write_normalized(std::string& out, const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::object: {
            out += '{';
            bool first = true;
            // object_t is a std::map by default, so the loop meets the keys in byte order without
            // sorting; the record reader walks the same order when it counts columns.
            for (const auto& [key, item] : v.get_ref<const nlohmann::json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                write_json_string(out, key);
                out += ':';
                write_normalized(out, item);
            }
            out += '}';
            break;
        }
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v.get_ref<const nlohmann::json::array_t&>()) {
                if (!first) out += ',';
                first = false;
                write_normalized(out, item);
            }
            out += ']';
            break;
        }
        case nlohmann::json::value_t::string: write_json_string(out, v.get_ref<const std::string&>()); break;
        case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case nlohmann::json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
        case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
        case nlohmann::json::value_t::number_float: {
            const double d = v.get<double>();
            out += std::isfinite(d) ? float_text(d) : "null";
            break;
        }
        default: out += "null"; break;
    }
}

Result<std::string> normalize(const nlohmann::json& value) {
    if (!all_finite(value)) return Error("a NaN or infinite number cannot be written as JSON");
    std::string out;
    write_normalized(out, value);
    return out;
}

}  // namespace korvane::config
