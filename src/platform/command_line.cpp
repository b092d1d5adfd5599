#include "platform/command_line.hpp"

#include <cstring>
#include <string>

namespace korvane::platform {

namespace {

// The kernel shows the bytes of the argument area as they are now: the value's bytes go, its
// length stays (the area cannot be shortened).
void overwrite(char* text) {
    for (; *text; ++text) *text = '*';
}

}  // namespace

bool hide_option_value(int argc, char** argv, std::string_view name) {
    const std::string flag = "--" + std::string(name);
    bool hidden = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == flag && i + 1 < argc) {
            hidden = hidden || argv[i + 1][0] != '\0';
            overwrite(argv[++i]);
        } else if (arg.size() > flag.size() && arg.starts_with(flag) && arg[flag.size()] == '=') {
            hidden = true;
            overwrite(argv[i] + flag.size() + 1);
        }
    }
    return hidden;
}

}  // namespace korvane::platform
