#pragma once
// Typed reading of records from a generic JSON value.
//
// Each record has one description (its keys in declaration order, with alias and
// presence), from which both its object form and its positional array form are read.
// Errors carry the key path ("a.b[2].c", "." for the root) and a column in the
// normalised text of the root value.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace korvane::config {

struct ReadError {
    std::string path;
    std::string message;
    size_t column = 0;  // line 1 of the normalised text
    // The message with its position: "... at line 1 column N".
    std::string text() const;
};

class Reader {
public:
    explicit Reader(const nlohmann::json& root) : root_(root) {}

    // One step of the key path, left when the guard ends.
    class [[nodiscard]] Step {
    public:
        explicit Step(Reader& r) : r_(r) {}
        ~Step() { r_.steps_.pop_back(); }
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;

    private:
        Reader& r_;
    };
    Step enter(const std::string& key);
    Step enter(size_t index);

    // Each records the error and returns false. The position is the end of: the current
    // value, one key of the current object, one member value, or one array element.
    bool fail(std::string message);
    bool fail_at_key(std::string message, const std::string& key);
    bool fail_at_member(std::string message, const std::string& key);
    bool fail_at_element(std::string message, size_t index);
    bool invalid_type(const nlohmann::json& found, std::string_view expected);
    bool invalid_value(const nlohmann::json& found, std::string_view expected);

    const std::optional<ReadError>& error() const { return error_; }

    // A key of the current object that names no key or alias of its record: skipped, and kept
    // by its key path (the form of an error's path) so that start-up can say so.
    void note_unknown(const std::string& key);
    const std::vector<std::string>& unknown_keys() const { return unknown_keys_; }
    // The key paths of the maps from tag that were read.
    const std::vector<std::string>& map_paths() const { return map_paths_; }

    // Type-erased helpers behind the list and map templates below.
    using ElementFn = bool (*)(Reader&, const nlohmann::json&, void* out);
    using EntryFn = bool (*)(Reader&, const std::string& key, const nlohmann::json&, void* out);
    bool read_list(const nlohmann::json& v, void* out, ElementFn element);
    bool read_map(const nlohmann::json& v, void* out, EntryFn entry);
    static bool is_null(const nlohmann::json& v);

private:
    struct PathStep {
        const std::string* key;  // null for an index
        size_t index;
    };
    enum class End { Value, Key };
    bool fail_impl(std::string message, std::optional<PathStep> extra, End end);
    std::string path_text(const std::string* last_key) const;

    const nlohmann::json& root_;
    std::vector<PathStep> steps_;
    std::optional<ReadError> error_;
    std::vector<std::string> unknown_keys_;
    std::vector<std::string> map_paths_;
};

// What happens to a key that is not given: it is required, takes the record's declared
// default, or stays unset. Unset keys still end a short positional array, except
// OptionalAtEnd ones.
enum class Presence { Required, Default, Optional, OptionalAtEnd };

struct FieldDesc {
    std::string_view key;
    std::string_view alias;  // empty when none
    Presence presence;
    bool (*read)(Reader&, const nlohmann::json&, void* record);
};

struct RecordDesc {
    std::string_view name;  // "InboundConfig": expecting "struct InboundConfig"
    std::span<const FieldDesc> fields;
};

// Reads `record` (of the type `desc` describes) from an object or a positional array.
bool read_record(Reader& r, const nlohmann::json& v, const RecordDesc& desc, void* record);

// An enumerated value: a name as a string, or an object {"name": null}. `names` are in
// declared order; `index` receives the position of the name read.
bool read_enum(Reader& r, const nlohmann::json& v, std::span<const std::string_view> names, size_t& index);

bool read(Reader& r, const nlohmann::json& v, std::string& out);
bool read(Reader& r, const nlohmann::json& v, bool& out);
bool read(Reader& r, const nlohmann::json& v, uint16_t& out);
bool read(Reader& r, const nlohmann::json& v, uint64_t& out);
bool read(Reader& r, const nlohmann::json& v, int32_t& out);

template <class T>
bool read(Reader& r, const nlohmann::json& v, std::optional<T>& out) {
    if (Reader::is_null(v)) {
        out.reset();
        return true;
    }
    return read(r, v, out.emplace());
}

template <class T>
bool read(Reader& r, const nlohmann::json& v, std::vector<T>& out) {
    out.clear();
    return r.read_list(v, &out, [](Reader& r, const nlohmann::json& e, void* o) {
        return read(r, e, static_cast<std::vector<T>*>(o)->emplace_back());
    });
}

template <class T>
bool read(Reader& r, const nlohmann::json& v, std::map<std::string, T>& out) {
    out.clear();
    return r.read_map(v, &out, [](Reader& r, const std::string& key, const nlohmann::json& e, void* o) {
        return read(r, e, (*static_cast<std::map<std::string, T>*>(o))[key]);
    });
}

namespace detail {
template <class C, class M>
C record_of(M C::*);
template <auto Member>
bool read_member(Reader& r, const nlohmann::json& v, void* record) {
    using Record = decltype(record_of(Member));
    return read(r, v, static_cast<Record*>(record)->*Member);
}
}  // namespace detail

// One entry of a record's description: field<&Rec::member>("key", Presence::Default).
template <auto Member>
constexpr FieldDesc field(std::string_view key, Presence presence, std::string_view alias = {}) {
    return {key, alias, presence, &detail::read_member<Member>};
}

// Reads `out` from the whole of `root`; the error, if any.
template <class T>
std::optional<ReadError> read_json(const nlohmann::json& root, T& out) {
    Reader r(root);
    if (read(r, root, out)) return std::nullopt;
    return r.error();
}

}  // namespace korvane::config
