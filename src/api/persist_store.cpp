/*
 * Holds text pairs in a sharded map and mirrors them to a JSON file. load fills the map and sets
 * keep_aside_ when the file it found could not be used; get, set and remove then work on memory
 * alone. save takes save_mutex_, renames a flagged file out of the way, takes a snapshot, writes
 * it to a temporary file and renames that over the old one. Whoever calls set or remove must call
 * save afterwards for the change to reach the disk, while remove_keys does so itself.
 */
#include "api/persist_store.hpp"

#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <fmt/std.h>

#include "config/normalize.hpp"
#include "platform/read_whole_file.hpp"
#include "platform/write_synced_file.hpp"
#include "utils/error.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace korvane::api {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "korvane::api::persist_store";

// A name no older copy has: the malformed file stays as it was found, next to its replacement.
fs::path aside_path(const fs::path& path) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    fs::path candidate = path;
    // Appended to the whole file name, so the copy stays in the same directory and the rename
    // never has to cross file systems.
    candidate += fmt::format(".malformed-{}", ms);
    return candidate;
}

}  // namespace

std::string compact_json_text(const nlohmann::json& value) {
    std::string out;
    config::write_normalized(out, value);
    return out;
}

std::string encode_persist_file(const PersistPairs& pairs) {
    // Two pairs give [["a","1"],["b","2"]]; no pairs give [], which parse_persist_file reads back
    // as an empty list.
    std::string out = "[";
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i) out += ',';
        out += '[';
        config::write_json_string(out, pairs[i].first);
        out += ',';
        config::write_json_string(out, pairs[i].second);
        out += ']';
    }
    out += ']';
    return out;
}

std::variant<PersistPairs, std::string> parse_persist_file(std::string_view text) {
    // The JSON reader skips a byte-order mark; the file format has none.
    if (text.starts_with("\xEF\xBB\xBF")) return std::string("a byte-order mark at line 1 column 1 is not JSON");
    nlohmann::json doc;
    try {
        // Malformed text throws here; the catch turns it into the returned reason, so load needs
        // no handler of its own.
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return std::string(e.what());
    }
    if (!doc.is_array()) return std::string("expected an array of [key, value] pairs at the top level");
    PersistPairs pairs;
    pairs.reserve(doc.size());
    for (size_t i = 0; i < doc.size(); ++i) {
        const auto& e = doc[i];
        // One bad element rejects the whole file, so no partial set of pairs is loaded:
        // [["a","1"],["b"]] gives "element 1 is not a [key, value] pair of strings". The size test
        // comes before e[0] and e[1] are read.
        if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string())
            return fmt::format("element {} is not a [key, value] pair of strings", i);
        pairs.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
    }
    return pairs;
}

std::shared_ptr<PersistStore> PersistStore::load(fs::path path) {
    // The constructor is private, which rules out make_shared. Until load returns nobody else
    // holds the store, so keep_aside_ can be set here without save_mutex_.
    std::shared_ptr<PersistStore> store(new PersistStore(std::move(path)));
    std::error_code ec;
    if (!fs::exists(store->path_, ec)) return store;
    auto read = platform::read_whole_file(store->path_);
    if (const auto* failure = std::get_if<platform::FileFailure>(&read)) {
        KLOG_WARN(kLog, "PersistStore: failed to read persist file: {}", Error::from_os(failure->os_error).one_line());
        store->keep_aside_ = failure->stage != platform::FileStage::Metadata;
        return store;
    }
    const std::string& text = std::get<std::string>(read);
    if (auto bad = utf8_error(text)) {
        KLOG_WARN(kLog, "PersistStore: failed to read persist file: stream did not contain valid UTF-8: {}", *bad);
        store->keep_aside_ = true;
        return store;
    }
    auto parsed = parse_persist_file(text);
    if (const auto* why = std::get_if<std::string>(&parsed)) {
        KLOG_WARN(kLog, "PersistStore: failed to parse persist file: {}", *why);
        store->keep_aside_ = true;
        return store;
    }
    for (auto& [key, value] : std::get<PersistPairs>(parsed)) store->entries_.insert(std::move(key), std::move(value));
    KLOG_INFO(kLog, "PersistStore: loaded {} entries from {}", store->entries_.size(), store->path_.string());
    return store;
}

std::optional<std::string> PersistStore::get(const std::string& key) const { return entries_.get(key); }

void PersistStore::set(std::string key, std::string value) { entries_.insert(std::move(key), std::move(value)); }

std::optional<std::string> PersistStore::remove(const std::string& key) { return entries_.remove(key); }

void PersistStore::remove_keys(const std::vector<std::string>& keys) {
    // Absent keys are passed over, and the save follows even when nothing was removed.
    for (const auto& key : keys) entries_.remove(key);
    save();
}

// Call with save_mutex_ held. The result is keep_aside_ itself: if it is still true on return, the
// old file is still in place and must not be replaced.
void PersistStore::keep_aside_malformed() {
    if (!keep_aside_) return;
    fs::path aside = aside_path(path_);
    std::error_code ec;
    fs::rename(path_, aside, ec);
    // A file that has vanished since load leaves nothing to keep, so that error counts as done and
    // the flag is cleared below.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        // Overwriting it would lose what the user had: the save waits until it can be kept.
        KLOG_WARN(kLog, "PersistStore: could not keep the unreadable persist file as {}: {}; not saving",
                  aside.string(), ec.message());
        return;
    }
    if (!ec) KLOG_WARN(kLog, "PersistStore: kept the unreadable persist file as {}", aside.string());
    keep_aside_ = false;
}

void PersistStore::save() {
    std::lock_guard turn(save_mutex_);
    keep_aside_malformed();
    // The flag stays set, so the next save tries the rename again; until it succeeds, changes live
    // in memory only.
    if (keep_aside_) return;
    // Taken after the lock: with a snapshot from before it, a save that had waited could write
    // older entries over those of a later change.
    PersistPairs snapshot = entries_.snapshot();
    fs::path dir = path_.parent_path();
    // A bare file name has an empty parent and needs no directory. An error in creating one is
    // dropped because the write below then fails and is logged.
    if (!dir.empty()) {
        std::error_code ignored;
        fs::create_directories(dir, ignored);
    }
    // A fresh name beside the file (persist.json.tmp and a random suffix): nothing another
    // account left in the directory is written to.
    auto written = platform::write_synced_temp(path_, encode_persist_file(snapshot), platform::FileAccess::OwnerOnly);
    if (!written.ok()) {
        KLOG_WARN(kLog, "PersistStore: failed to write tmp file: {}", written.error().one_line());
        return;
    }
    // Up to this rename the old file is untouched, so a failed write leaves the last saved
    // contents in place.
    auto renamed = platform::rename_synced(*written, path_);
    if (!renamed.ok()) {
        std::error_code ignored;
        // Each save uses a fresh temporary name, so without this every failed rename would leave
        // one more file behind.
        fs::remove(*written, ignored);
        KLOG_WARN(kLog, "PersistStore: failed to rename tmp file: {}", renamed.error().one_line());
    }
}

}  // namespace korvane::api
