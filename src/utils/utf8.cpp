/*
 * Decodes, checks, repairs, encodes and cuts UTF-8. The reading functions share one decoder, step,
 * which judges the sequence at an index and says how many bytes to move on, so validation and
 * lossy repair agree on where each invalid part ends. Encoding and truncation work on their own
 * and expect valid input.
 */
#include "utils/utf8.hpp"

#include <fmt/format.h>

namespace korvane {

namespace {

// One step at `i`: a valid sequence and its code point, or the length of the invalid part there.
struct Step {
    size_t len;
    bool valid;
    bool incomplete;  // the input ends inside a sequence that was valid so far
    char32_t cp;
};

// Needs i < s.size(). The lead byte gives the number of continuation bytes and the top bits of the
// code point, and each further byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC. On a bad byte
// the length covers only the bytes accepted before it, so E2 82 41 yields 2 and the 41 is read
// afresh as a letter.
Step step(std::string_view s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {1, true, false, b};
    size_t need;
    char32_t cp;
    // The second byte's range excludes overlong forms, surrogates and values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2, cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3, cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return {1, false, false, 0};
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return {k, false, true, 0};
        const auto c = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return {k, false, false, 0};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {need + 1, true, false, cp};
}

}  // namespace

// On failure `cp` keeps its old value.
size_t utf8_sequence(std::string_view s, size_t i, char32_t& cp) {
    Step st = step(s, i);
    if (!st.valid) return 0;
    cp = st.cp;
    return st.len;
}

bool valid_utf8(std::string_view s) { return !utf8_error(s); }

std::optional<std::string> utf8_error(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        Step st = step(s, i);
        if (st.valid) {
            i += st.len;
            continue;
        }
        if (st.incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", st.len, i);
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        Step st = step(s, i);
        if (st.valid)
            out.append(s.substr(i, st.len));
        else
            out += "\xEF\xBF\xBD";
        // The length is at least 1 even for an invalid part, so the loop always advances.
        i += st.len;
    }
    return out;
}

// Does not check `cp`: a surrogate or a value above U+10FFFF would be written as bytes that step
// rejects.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void utf8_truncate(std::string& text, size_t max_bytes) {
    if (text.size() <= max_bytes) return;
    // text[cut] is the first byte dropped, and exists because the text is longer than max_bytes.
    // For 61 E2 82 AC and a limit of 3, the cut moves from 3 back to 1, leaving only 61.
    size_t cut = max_bytes;
    // Back over continuation bytes to the start of the character that would be split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
}

}  // namespace korvane
