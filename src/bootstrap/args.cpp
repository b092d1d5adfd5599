/*
 * Turns the argument vector into Args, or into a ParseExit holding the text and code to end with.
 * The kOptions table drives the lookup of long names, the help listing, the option names in errors
 * and the check for repeats. try_parse walks the arguments once and stops at the first help,
 * version or mistake without printing; parse wraps it, writes the text and ends the process.
 */
#include "bootstrap/args.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "utils/shutdown.hpp"

namespace korvane::bootstrap {

namespace {

constexpr std::string_view kName = "korvane";
constexpr std::string_view kVersion = "0.1.52";

// Ties a table row to its case in store(), so a new option needs an enumerator, a row, a larger
// array size and a case. Help and version have no entry: try_parse matches them by hand and
// help_text appends their rows.
enum class Opt {
    Config,
    Elevate,
    ElevateNoShowWindow,
    Manage,
    Host,
    Port,
    CorePath,
    WorkDir,
    PersistFile,
    Password,
    WebDir,
};

struct OptionDef {
    Opt id;
    std::string_view long_name;
    char short_name;           // 0: none
    std::string_view value;    // empty: a flag
    std::string_view help;     // empty: none
    // Only shown in the help: the values in force are the member initializers of Args, so the two
    // must change together. nullopt prints no default, while an empty string prints [default: ""].
    std::optional<std::string_view> default_text;
};

// The help listing follows this order.
constexpr std::array<OptionDef, 11> kOptions{{
    {Opt::Config, "config", 'c', "CONFIG", "配置文件路径（核心模式）", std::nullopt},
    {Opt::Elevate, "elevate", 0, "", "提权运行", std::nullopt},
    {Opt::ElevateNoShowWindow, "elevate-no-show-window", 0, "", "", std::nullopt},
    {Opt::Manage, "manage", 0, "", "以管理服务器模式运行", std::nullopt},
    {Opt::Host, "host", 0, "HOST", "管理服务器监听地址", "0.0.0.0"},
    {Opt::Port, "port", 0, "PORT", "管理服务器监听端口", "8080"},
    {Opt::CorePath, "core-path", 0, "CORE_PATH", "korvane 核心可执行文件路径（默认自身）", std::nullopt},
    {Opt::WorkDir, "work-dir", 0, "WORK_DIR", "工作目录", std::nullopt},
    {Opt::PersistFile, "persist-file", 0, "PERSIST_FILE", "持久化数据文件名", "persist.json"},
    {Opt::Password, "password", 0, "PASSWORD", "API 密码", ""},
    {Opt::WebDir, "web-dir", 0, "WEB_DIR", "Flutter Web 构建产物目录", std::nullopt},
}};

bool is_flag(const OptionDef& o) { return o.value.empty(); }

// "--config <CONFIG>", as errors name an option.
std::string display_name(const OptionDef& o) {
    if (is_flag(o)) return fmt::format("--{}", o.long_name);
    return fmt::format("--{} <{}>", o.long_name, o.value);
}

std::string usage_line(const std::string& program) { return fmt::format("Usage: {} [OPTIONS]\n", program); }

std::string help_text(const std::string& program) {
    struct Row {
        std::string left;
        std::string right;
    };
    std::vector<Row> rows;
    for (const auto& o : kOptions) {
        // Six spaces are as wide as "  -c, ", which lines up the long names.
        std::string left = o.short_name ? fmt::format("  -{}, ", o.short_name) : std::string(6, ' ');
        left += display_name(o);
        std::string right(o.help);
        if (o.default_text) {
            std::string shown = o.default_text->empty() ? "\"\"" : std::string(*o.default_text);
            right += fmt::format("{}[default: {}]", right.empty() ? "" : " ", shown);
        }
        rows.push_back({std::move(left), std::move(right)});
    }
    rows.push_back({"  -h, --help", "Print help"});
    rows.push_back({"  -V, --version", "Print version"});

    size_t width = 0;
    // The widest left text is that of --persist-file, 35 characters, so descriptions start after
    // 37. size() counts bytes, which equals columns here because the left texts are ASCII.
    for (const auto& r : rows) width = std::max(width, r.left.size());
    std::string out = usage_line(program) + "\nOptions:\n";
    for (const auto& r : rows) {
        // Written without padding, so the line has no trailing blanks.
        if (r.right.empty()) {
            out += r.left + "\n";
        } else {
            out += fmt::format("{:<{}}  {}\n", r.left, width, r.right);
        }
    }
    out += "\nThe configuration file, its keys and examples: docs/configuration.md\n";
    return out;
}

ParseExit help_exit(const std::string& program) { return {0, help_text(program), ""}; }

ParseExit version_exit() { return {0, fmt::format("{} {}\n", kName, kVersion), ""}; }

ParseExit usage_error(const std::string& program, const std::string& message) {
    return {2, "",
            fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message,
                        usage_line(program))};
}

// Matches whole names only, so "--conf" is not taken for "--config". The pointer refers into
// kOptions, and try_parse relies on that to compute the row number.
const OptionDef* find_long(std::string_view name) {
    for (const auto& o : kOptions)
        if (o.long_name == name) return &o;
    return nullptr;
}

std::optional<uint16_t> parse_port(std::string_view text) {
    // Five digits hold at most 99999, so the sum below cannot overflow before the range check.
    // "00080" gives 80 and "0" is accepted, while "+80" fails the digit test and "65536" the final
    // check.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + unsigned(ch - '0');
    }
    if (value > 65535) return std::nullopt;
    return uint16_t(value);
}

// A next argument that looks like an option is not taken as a value, so that "-c --manage"
// reports the missing value instead of reading a configuration file named "--manage".
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

// Flags arrive with an empty value, which their cases ignore.
void store(Args& args, Opt id, std::string value) {
    switch (id) {
        case Opt::Config: args.config = std::filesystem::path(std::move(value)); break;
        case Opt::Elevate: args.elevate = true; break;
        case Opt::ElevateNoShowWindow: args.elevate_no_show_window = true; break;
        case Opt::Manage: args.manage = true; break;
        case Opt::Host: args.host = std::move(value); break;
        case Opt::Port: break;  // stored after its check
        case Opt::CorePath: args.core_path = std::move(value); break;
        case Opt::WorkDir: args.work_dir = std::filesystem::path(std::move(value)); break;
        case Opt::PersistFile: args.persist_file = std::move(value); break;
        case Opt::Password: args.password = std::move(value); break;
        case Opt::WebDir: args.web_dir = std::filesystem::path(std::move(value)); break;
    }
}

}  // namespace

std::variant<Args, ParseExit> Args::try_parse(const std::vector<std::string>& argv) {
    std::string program(kName);
    if (!argv.empty() && !argv[0].empty()) {
        // Only the last path component is shown, so /usr/bin/korvane prints as korvane. A path
        // ending in a slash has no file name and keeps the default.
        auto name = std::filesystem::path(argv[0]).filename().string();
        if (!name.empty()) program = std::move(name);
    }

    Args args;
    std::array<bool, kOptions.size()> seen{};
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        const OptionDef* def = nullptr;
        // Unset and empty differ: "--password=" supplies an empty value, while "--password" takes
        // the next argument.
        std::optional<std::string> attached;
        std::string given;  // the option as the user wrote it, for messages

        // A bare "--" matches neither branch, so it ends as an unexpected argument.
        if (arg.size() > 2 && arg.starts_with("--")) {
            std::string_view body = std::string_view(arg).substr(2);
            auto eq = body.find('=');
            // Splits at the first '=', so "--password=a=b" carries the value "a=b". Without one,
            // eq is npos and the name is the whole body.
            std::string_view name = body.substr(0, eq);
            if (eq != std::string_view::npos) attached = std::string(body.substr(eq + 1));
            // For "--=x" the name is empty, so the message quotes the whole argument.
            given = name.empty() ? arg : fmt::format("--{}", name);
            if (name == "help" || name == "version") {
                if (attached)
                    return usage_error(program, fmt::format("unexpected value '{}' for '{}' found; no more "
                                                            "were expected", *attached, given));
                return name == "help" ? help_exit(program) : version_exit();
            }
            def = find_long(name);
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
            std::string_view rest = std::string_view(arg).substr(2);
            given = arg[1] == 'c' ? "-c" : arg;
            if (arg[1] == 'c') {
                // Row 0 must stay the configuration option, because -c is bound to it by position
                // and not through short_name.
                def = &kOptions[0];
                if (rest.starts_with('=')) rest.remove_prefix(1);
                // Both "-cfile" and "-c=file" give "file", and "-c=" gives an empty value. A plain
                // "-c" leaves attached unset, so the next argument is read.
                if (arg.size() > 2) attached = std::string(rest);
            } else if (rest.empty() && arg[1] == 'h') {
                return help_exit(program);
            } else if (rest.empty() && arg[1] == 'V') {
                return version_exit();
            }
        }
        // Positional words, empty arguments and unknown options all end here.
        if (!def) {
            return usage_error(program, fmt::format("unexpected argument '{}' found", given.empty() ? arg : given));
        }

        // The pointer's distance from the start of the table is the option's slot in seen.
        auto index = size_t(def - kOptions.data());
        if (seen[index])
            return usage_error(program,
                               fmt::format("the argument '{}' cannot be used multiple times", display_name(*def)));
        seen[index] = true;

        std::string value;
        if (is_flag(*def)) {
            if (attached)
                return usage_error(program, fmt::format("unexpected value '{}' for '{}' found; no more were "
                                                        "expected", *attached, given));
        } else if (attached) {
            // An attached value is taken as it stands, even with a leading dash: "--password=-x"
            // is accepted, where "--password -x" reports a missing value.
            value = std::move(*attached);
        } else if (i + 1 < argv.size() && !looks_like_option(argv[i + 1])) {
            // Advancing i consumes the value, so the loop does not parse it as an option. A lone
            // "-" may be a value.
            value = argv[++i];
        } else {
            return usage_error(program, fmt::format("a value is required for '{}' but none was supplied",
                                                    display_name(*def)));
        }

        // The port is checked and written here because store() has no way to report a failure.
        if (def->id == Opt::Port) {
            auto port = parse_port(value);
            if (!port)
                return usage_error(program, fmt::format("invalid value '{}' for '{}': expected an integer "
                                                        "from 0 to 65535", value, display_name(*def)));
            args.port = *port;
        }
        store(args, def->id, std::move(value));
    }
    return args;
}

Args Args::parse(const std::vector<std::string>& argv) {
    auto parsed = try_parse(argv);
    if (auto* args = std::get_if<Args>(&parsed)) return std::move(*args);
    const auto& ending = std::get<ParseExit>(parsed);
    std::fwrite(ending.out.data(), 1, ending.out.size(), stdout);
    std::fwrite(ending.err.data(), 1, ending.err.size(), stderr);
    // No return follows, so this path relies on exit_now not coming back.
    exit_now(ending.code);
}

}  // namespace korvane::bootstrap
