/*
 * Decodes padded base64 in one pass, four characters to three bytes, and gives nothing at the
 * first length, character or leftover bit that does not fit.
 */
#include "utils/base64.hpp"

namespace korvane {

namespace {

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::vector<uint8_t>> base64_decode_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    // Looks only at the last two characters; an '=' anywhere else reaches b64_value, gets -1 and
    // the whole text is refused.
    if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        uint32_t acc = 0;
        for (size_t k = 0; k < 4; ++k) {
            int v = 0;
            if (!(last && k >= 4 - pad)) {
                v = b64_value(text[i + k]);
                if (v < 0) return std::nullopt;
            }
            acc = (acc << 6) | static_cast<uint32_t>(v);
        }
        out.push_back(static_cast<uint8_t>(acc >> 16));
        // One byte is left here: "QQ==" makes acc 0x410000 and gives 0x41, while "QR==" makes
        // 0x411000, whose low bits are set, and is refused.
        if (last && pad == 2) {
            if (acc & 0xFFFF) return std::nullopt;
            break;
        }
        out.push_back(static_cast<uint8_t>(acc >> 8));
        if (last && pad == 1) {
            if (acc & 0xFF) return std::nullopt;
            break;
        }
        out.push_back(static_cast<uint8_t>(acc));
    }
    return out;
}

}  // namespace korvane
