#pragma once
// A system command as data (program and argument vector), and running it where a failure is an
// error: the settings commands of TUN mode take their runner as a parameter, so tests can record
// the commands and answer them.

#include <functional>
#include <string>
#include <vector>

#include "platform/run_command.hpp"
#include "utils/error.hpp"

namespace korvane::platform {

struct SystemCommand {
    std::string program;  // a bare name, looked up on PATH
    std::vector<std::string> args;
    bool operator==(const SystemCommand&) const = default;
};

using CommandRunner = std::function<Result<CommandOutput>(const SystemCommand&)>;

// run_command.
CommandRunner system_command_runner();

// The command's standard output when it started and exited with code 0. Otherwise an error: why
// it could not start, or its standard error output (UTF-8, invalid bytes replaced, trimmed), or,
// when it wrote none, how it ended.
Result<std::string> run_checked(const CommandRunner& run, const SystemCommand& command);

// Runs the commands in order; the first that fails ends the walk with its error.
Result<void> run_all_checked(const CommandRunner& run, const std::vector<SystemCommand>& commands);

}  // namespace korvane::platform
