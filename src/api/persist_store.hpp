#pragma once
// The web user interface's own settings in manage mode: text keys to text values, served from
// memory and kept in one JSON file of [key, value] pairs that every change rewrites.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/sharded_map.hpp"

namespace korvane::api {

using PersistPairs = std::vector<std::pair<std::string, std::string>>;

// The stored text of a value: its normalised JSON (config/normalize.hpp).
std::string compact_json_text(const nlohmann::json& value);

// The file's written form: [["key","value"],...] without any blank, strings as the normalised
// JSON writes them.
std::string encode_persist_file(const PersistPairs& pairs);
// The pairs of a persist file in file order, or why it is malformed.
std::variant<PersistPairs, std::string> parse_persist_file(std::string_view text);


class PersistStore {
public:
    // Never fails: a missing, unreadable or malformed file gives an empty store (the last two
    // with a warning, and the file is moved aside at the first save instead of overwritten).
    static std::shared_ptr<PersistStore> load(std::filesystem::path path);

    std::optional<std::string> get(const std::string& key) const;
    void set(std::string key, std::string value);
    std::optional<std::string> remove(const std::string& key);
    // Removes the present keys, then saves, always.
    void remove_keys(const std::vector<std::string>& keys);
    // Writes every pair to the file through its temporary sibling; failures are logged. Blocks:
    // saves run one at a time, each taking its snapshot once it has its turn.
    void save();
    size_t len() const { return entries_.size(); }

    const std::filesystem::path& path() const { return path_; }

private:
    explicit PersistStore(std::filesystem::path path) : path_(std::move(path)) {}
    void keep_aside_malformed();

    std::filesystem::path path_;
    ShardedMap<std::string, std::string> entries_;
    std::mutex save_mutex_;
    // The file found at load could not be read as a store; it is kept under another name
    // before the first save replaces it.
    bool keep_aside_ = false;
};

}  // namespace korvane::api
