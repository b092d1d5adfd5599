#pragma once
// Reading a whole file with blocking calls, telling apart where it stopped.

#include <filesystem>
#include <string>
#include <variant>

namespace korvane::platform {

enum class FileStage { Metadata, Open, Read };

struct FileFailure {
    FileStage stage;
    int os_error;  // errno
};

// The file's bytes. A directory passes the metadata query and fails at Open (EISDIR).
std::variant<std::string, FileFailure> read_whole_file(const std::filesystem::path& path);

}  // namespace korvane::platform
