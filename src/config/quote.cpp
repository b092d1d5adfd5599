/*
 * Escapes text for messages one UTF-8 sequence at a time, keeping printable characters as their
 * original bytes.
 */
#include "config/quote.hpp"

#include <fmt/format.h>

#include "utils/utf8.hpp"

namespace korvane::config {

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const size_t len = utf8_sequence(text, i, cp);
        if (len == 0) {
            // A zero length marks a byte that starts no valid sequence; only that byte is
            // consumed, so decoding resumes at the next one: 0xFF becomes \xFF.
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
                    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
                else
                    out.append(text, i, len);
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string quote_path(const std::filesystem::path& path) { return quote_text(path.native()); }

}  // namespace korvane::config
