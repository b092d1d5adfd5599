/*
 * Turns the outcome of a command into its standard output or one error, over whatever runner the
 * caller passes in; the list form goes through the single form and drops the outputs.
 */
#include "platform/system_command.hpp"

#include <fmt/format.h>

#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace korvane::platform {

CommandRunner system_command_runner() {
    return [](const SystemCommand& c) { return run_command(c.program, c.args); };
}

Result<std::string> run_checked(const CommandRunner& run, const SystemCommand& command) {
    KV_TRY_ASSIGN(CommandOutput out, run(command));
    if (out.succeeded()) return std::move(out.out);
    std::string err(trim_ascii_space(utf8_lossy(out.err)));
    if (!err.empty()) return Error(std::move(err));
    // Any code seen here is nonzero, since 0 returned above: code 3 with nothing on standard error
    // gives "gsettings exited with code 3".
    if (out.exit_code) return Error(fmt::format("{} exited with code {}", command.program, *out.exit_code));
    return Error(fmt::format("{} was ended by a signal", command.program));
}

Result<void> run_all_checked(const CommandRunner& run, const std::vector<SystemCommand>& commands) {
    for (const auto& c : commands) KV_TRY(run_checked(run, c));
    return {};
}

}  // namespace korvane::platform
