#pragma once
// Helpers shared by the configuration tests.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/json5.hpp"
#include "config/schema.hpp"

namespace korvane::config::testing {

// A file with the given bytes in a fresh directory, removed with the object.
class TempFile {
public:
    explicit TempFile(std::string_view bytes, std::string_view name = "config.json") {
        static std::atomic<int> counter{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("korvane_config_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(dir_);
        path_ = dir_ / name;
        std::ofstream(path_, std::ios::binary) << bytes;
    }
    ~TempFile() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_, path_;
};

// Reads a record of type T from JSON5 text; fails the test on a parse error.
template <class T>
std::optional<ReadError> read_text(std::string_view text, T& out) {
    auto value = json5::parse(text);
    EXPECT_TRUE(value.ok()) << text;
    if (!value.ok()) return ReadError{".", "parse error", 0};
    return read_json(*value, out);
}

template <class T>
T read_ok(std::string_view text) {
    T out{};
    if (auto e = read_text(text, out)) ADD_FAILURE() << text << "\n  -> " << e->path << ": " << e->text();
    return out;
}

// "path: message at line 1 column N", or "ok".
template <class T>
std::string read_error(std::string_view text) {
    T out{};
    auto e = read_text(text, out);
    return e ? e->path + ": " + e->text() : "ok";
}

}  // namespace korvane::config::testing
