#include "utils/text.hpp"

#include <array>

namespace korvane {

namespace {

constexpr std::string_view kAsciiSpace = " \t\r\n\v\f";

// The length of the white-space character `s` begins with, or 0.
size_t unicode_space_front(std::string_view s) {
    if (s.empty()) return 0;
    if (kAsciiSpace.find(s.front()) != std::string_view::npos) return 1;
    static constexpr std::array<std::string_view, 19> kWide = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto w : kWide)
        if (s.starts_with(w)) return w.size();
    return 0;
}

// The same at the end. No white-space form is the tail of a longer one (a lead byte or ASCII
// starts each), so the shortest match is the whole character.
size_t unicode_space_back(std::string_view s) {
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (unicode_space_front(s.substr(s.size() - n)) == n) return n;
    return 0;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim_ascii_space(std::string_view text) { return trim_ascii_space_back(trim_ascii_space_front(text)); }

std::string_view trim_ascii_space_front(std::string_view text) {
    size_t begin = text.find_first_not_of(kAsciiSpace);
    return begin == std::string_view::npos ? std::string_view{} : text.substr(begin);
}

std::string_view trim_ascii_space_back(std::string_view text) {
    size_t last = text.find_last_not_of(kAsciiSpace);
    return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

std::string_view trim_unicode_space(std::string_view text) {
    while (size_t n = unicode_space_front(text)) text.remove_prefix(n);
    while (size_t n = unicode_space_back(text)) text.remove_suffix(n);
    return text;
}

}  // namespace korvane
