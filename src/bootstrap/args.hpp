#pragma once
// The command line: options only, no positional arguments.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvane::bootstrap {

// What the parser ends the process with instead of returning: help and version (0) or a
// malformed command line (2), with the text for each stream.
struct ParseExit {
    int code = 0;
    std::string out;
    std::string err;
};

struct Args {
    std::optional<std::filesystem::path> config;
    bool elevate = false;
    bool elevate_no_show_window = false;
    bool manage = false;
    std::string host = "0.0.0.0";
    uint16_t port = 8080;
    std::optional<std::string> core_path;
    std::optional<std::filesystem::path> work_dir;
    std::string persist_file = "persist.json";
    std::string password;
    std::optional<std::filesystem::path> web_dir;

    // Parses the process's arguments; prints and ends the process on help, version or error.
    static Args parse(const std::vector<std::string>& argv);

    // `argv` holds the program name first, as the process got it.
    static std::variant<Args, ParseExit> try_parse(const std::vector<std::string>& argv);
};

}  // namespace korvane::bootstrap
