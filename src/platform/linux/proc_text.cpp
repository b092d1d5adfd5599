/*
 * Cuts text into views without copying it, so the results are valid only while the caller's text
 * lives.
 */
#include "platform/linux/proc_text.hpp"

namespace korvane::platform::linux_proc {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        // An empty line in the middle is kept: "a\n\nb\n" gives "a", "" and "b".
        lines.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        // Blanks at the end of the line leave start equal to its size, and must not add an empty
        // field.
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace korvane::platform::linux_proc
