#pragma once
// Shared pieces of the cache tests: a scratch directory, cache configuration, and raw
// access to a database file beside the store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::cache::testing {

// A fresh directory per test; the open stores are dropped and the directory removed after.
class CacheDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::filesystem::path file(const std::string& name) const { return dir_ / name; }
    std::filesystem::path dir_;
};

// Records one cache entry under `tag`, replacing an earlier one.
void configure(const std::string& tag, uint64_t memory_size, std::optional<std::filesystem::path> path);

// The stored text of `key` in the cache table `table`, read with a connection of its own.
std::optional<std::string> raw_value(const std::filesystem::path& db, const std::string& table,
                                     const std::string& key);
// Overwrites the stored text as a hand edit would.
void raw_write(const std::filesystem::path& db, const std::string& table, const std::string& key,
               const std::string& text);
// The answer of PRAGMA integrity_check.
std::string raw_integrity(const std::filesystem::path& db);
// Runs SQL of the test's own on the file, as another program would.
void raw_exec(const std::filesystem::path& db, const std::string& sql);
// The cache table names the file's catalog holds, in the order they were made.
std::vector<std::string> raw_tables(const std::filesystem::path& db);

uint64_t unix_now();

}  // namespace korvane::cache::testing
