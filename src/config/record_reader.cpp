/*
 * Fills typed records from a JSON tree, driven by tables of field descriptions. read_record,
 * read_list and read_map push a step on the Reader before they descend into a child, and the guard
 * pops it afterwards, so the stack always spells the place being read. A reader that fails records
 * an error through the Reader and returns false, and its callers pass that false straight up. The
 * column is worked out only at that moment, by measuring the normalised text from the root down.
 * Unknown keys and the paths of maps are collected along the way for use after the read.
 */
#include "config/record_reader.hpp"

#include <algorithm>
#include <climits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/normalize.hpp"
#include "config/quote.hpp"
#include "utils/float_text.hpp"

namespace korvane::config {

using nlohmann::json;

namespace {

// What an error found, in the words of the messages.
std::string found_text(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
        case json::value_t::string: return "string " + quote_text(v.get_ref<const std::string&>());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "unknown";
    }
}

// Must use the same writer as normalize, or the columns in errors would no longer fit the
// normalised text. Sizes, and so columns, count bytes.
size_t written_size(const json& v) {
    std::string s;
    write_normalized(s, v);
    return s.size();
}

// Counts the quotes and escapes too: the three-character key a"b measures 6.
size_t key_size(const std::string& key) {
    std::string s;
    write_json_string(s, key);
    return s.size();
}

// The unsigned test comes first because is_number_integer is also true for unsigned values, and
// one above INT64_MAX would turn negative if fetched as int64_t. Negative or too large is an
// invalid value; anything but an integer, 1.0 included, is an invalid type.
bool read_unsigned(Reader& r, const json& v, std::string_view expected, uint64_t max, uint64_t& out) {
    if (v.is_number_unsigned()) {
        out = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
        const auto s = v.get<int64_t>();
        if (s < 0) return r.invalid_value(v, expected);
        out = static_cast<uint64_t>(s);
    } else {
        return r.invalid_type(v, expected);
    }
    return out <= max || r.invalid_value(v, expected);
}

std::string expected_names(std::span<const std::string_view> names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", names[i]);
    return out;
}

}  // namespace

std::string ReadError::text() const { return fmt::format("{} at line 1 column {}", message, column); }

// Only the key's address is stored, so the string must outlive the guard; the callers here pass
// keys that live in the JSON tree. Step cannot be copied and is returned without a copy, so each
// push is matched by exactly one pop.
Reader::Step Reader::enter(const std::string& key) {
    steps_.push_back({&key, 0});
    return Step(*this);
}

Reader::Step Reader::enter(size_t index) {
    steps_.push_back({nullptr, index});
    return Step(*this);
}

bool Reader::fail(std::string message) { return fail_impl(std::move(message), std::nullopt, End::Value); }

// The extra step moves only the column; the reported path stays that of the enclosing object.
bool Reader::fail_at_key(std::string message, const std::string& key) {
    return fail_impl(std::move(message), PathStep{&key, 0}, End::Key);
}

bool Reader::fail_at_member(std::string message, const std::string& key) {
    return fail_impl(std::move(message), PathStep{&key, 0}, End::Value);
}

bool Reader::fail_at_element(std::string message, size_t index) {
    return fail_impl(std::move(message), PathStep{nullptr, index}, End::Value);
}

bool Reader::invalid_type(const json& found, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", found_text(found), expected));
}

bool Reader::invalid_value(const json& found, std::string_view expected) {
    return fail(fmt::format("invalid value: {}, expected {}", found_text(found), expected));
}

// Joins keys with dots and appends indices without one: steps a, b, 2, c give "a.b[2].c". Keys go
// in unescaped.
std::string Reader::path_text(const std::string* last_key) const {
    std::string path;
    auto add_key = [&](const std::string& key) {
        if (!path.empty()) path += '.';
        path += key;
    };
    for (const auto& s : steps_) {
        if (s.key)
            add_key(*s.key);
        else
            path += fmt::format("[{}]", s.index);
    }
    if (last_key) add_key(*last_key);
    return path.empty() ? "." : path;
}

void Reader::note_unknown(const std::string& key) { unknown_keys_.push_back(path_text(&key)); }

// Finds the column by adding up what the normalised text holds before the target. For {"a":[1,22]}
// failing at a[1]: 1 for the brace, 3 for the key and 1 for the colon make 5; the bracket makes 6,
// the element 1 with its comma 8, and the two digits of 22 end at column 10. End::Key would give 4
// for key a.
bool Reader::fail_impl(std::string message, std::optional<PathStep> extra, End end) {
    ReadError e;
    e.path = path_text(nullptr);
    e.message = std::move(message);

    // Walk the normalised text of the root down to the offending value.
    std::vector<PathStep> steps = steps_;
    if (extra) steps.push_back(*extra);
    const json* node = &root_;
    size_t offset = 0, key_end = 0;
    for (const auto& s : steps) {
        if (s.key && node->is_object()) {
            ++offset;
            for (const auto& [k, item] : node->get_ref<const json::object_t&>()) {
                const size_t ks = key_size(k);
                if (k == *s.key) {
                    key_end = offset + ks;
                    offset += ks + 1;
                    node = &item;
                    break;
                }
                // A member before the wanted one takes its key, a colon, its value and a comma.
                offset += ks + 1 + written_size(item) + 1;
            }
        } else if (!s.key && node->is_array() && s.index < node->size()) {
            ++offset;
            for (size_t j = 0; j < s.index; ++j) offset += written_size((*node)[j]) + 1;
            node = &(*node)[s.index];
        }
    }
    e.column = end == End::Key ? key_end : offset + written_size(*node);
    // Replaces an earlier error, which lets the LogConfig reader put its own message over the one
    // from inside the object.
    error_ = std::move(e);
    return false;
}

bool Reader::is_null(const json& v) { return v.is_null(); }

bool Reader::read_list(const json& v, void* out, ElementFn element) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    const auto& items = v.get_ref<const json::array_t&>();
    for (size_t i = 0; i < items.size(); ++i) {
        // Scoped to one iteration, so the index is popped before the next element, and on failure
        // only after the error has taken its path.
        Step step = enter(i);
        if (!element(*this, items[i], out)) return false;
    }
    return true;
}

bool Reader::read_map(const json& v, void* out, EntryFn entry) {
    if (!v.is_object()) return invalid_type(v, "a map");
    // Noted after the type check and before any entry is entered, so this is the path of the map
    // itself. read_config compares it with the objects in which the parser saw repeated keys.
    map_paths_.push_back(path_text(nullptr));
    for (const auto& [key, item] : v.get_ref<const json::object_t&>()) {
        Step step = enter(key);
        if (!entry(*this, key, item, out)) return false;
    }
    return true;
}

// The object form matches keys by name or alias in whatever order they come; the array form gives
// element i to field i. Fields that are not given are left untouched, so the record keeps the
// values it was constructed with.
bool read_record(Reader& r, const json& v, const RecordDesc& desc, void* record) {
    const auto& fields = desc.fields;
    const size_t n = fields.size();
    if (v.is_object()) {
        uint64_t filled = 0;  // descriptions hold at most 64 keys
        for (const auto& [key, item] : v.get_ref<const json::object_t&>()) {
            size_t i = 0;
            while (i < n && key != fields[i].key && (fields[i].alias.empty() || key != fields[i].alias)) ++i;
            if (i == n) {
                r.note_unknown(key);
                continue;
            }
            // The tree holds a key only once, so this happens when a field's key and its alias are
            // both present. With "server_name" and "sni" in one object, "sni" sorts later and is
            // where the error points, while the message names `server_name`.
            if (filled >> i & 1) return r.fail_at_key(fmt::format("duplicate field `{}`", fields[i].key), key);
            filled |= uint64_t{1} << i;
            Reader::Step step = r.enter(key);
            if (!fields[i].read(r, item, record)) return false;
        }
        // Checked in declaration order, so with several required keys absent the first one
        // declared is reported.
        for (size_t i = 0; i < n; ++i) {
            if (fields[i].presence == Presence::Required && !(filled >> i & 1))
                return r.fail(fmt::format("missing field `{}`", fields[i].key));
        }
        return true;
    }
    if (v.is_array()) {
        const auto& items = v.get_ref<const json::array_t&>();
        for (size_t i = 0; i < std::min(items.size(), n); ++i) {
            Reader::Step step = r.enter(i);
            if (!fields[i].read(r, items[i], record)) return false;
        }
        // Looks at every position the array did not reach. The number in the message is the first
        // one that may not be left out, which can exceed the array's length: [] for fields
        // Default, Optional reports length 1.
        for (size_t i = items.size(); i < n; ++i) {
            const Presence p = fields[i].presence;
            if (p == Presence::Required || p == Presence::Optional)
                return r.fail(fmt::format("invalid length {}, expected struct {} with {} elements", i, desc.name, n));
        }
        // Reported only after the first n elements were read, so a fault inside one of them comes
        // first. Index n is the first surplus element.
        if (items.size() > n) return r.fail_at_element("trailing characters", n);
        return true;
    }
    return r.invalid_type(v, fmt::format("struct {}", desc.name));
}

bool read_enum(Reader& r, const json& v, std::span<const std::string_view> names, size_t& index) {
    auto find = [&](const std::string& name) {
        for (size_t i = 0; i < names.size(); ++i)
            if (name == names[i]) return i;
        return names.size();
    };
    auto unknown = [&](const std::string& name) {
        return fmt::format("unknown variant `{}`, expected {}", name, expected_names(names));
    };
    if (v.is_string()) {
        const auto& name = v.get_ref<const std::string&>();
        // An unknown name leaves index at names.size(), so callers may use it only when the result
        // is true.
        index = find(name);
        return index < names.size() || r.fail(unknown(name));
    }
    // Only an object of exactly one key names a value; a second key fails it whatever the first.
    if (v.is_object() && v.size() == 1) {
        const auto& [name, item] = *v.get_ref<const json::object_t&>().begin();
        index = find(name);
        // The name is checked before its value, so {"x": 1} with an unknown x is reported as an
        // unknown variant.
        if (index == names.size()) return r.fail_at_key(unknown(name), name);
        if (!item.is_null())
            return r.fail_at_member(fmt::format("invalid type: {}, expected unit", found_text(item)), name);
        return true;
    }
    return r.fail("expected value");
}

bool read(Reader& r, const json& v, std::string& out) {
    if (!v.is_string()) return r.invalid_type(v, "a string");
    out = v.get<std::string>();
    return true;
}

bool read(Reader& r, const json& v, bool& out) {
    if (!v.is_boolean()) return r.invalid_type(v, "a boolean");
    out = v.get<bool>();
    return true;
}

bool read(Reader& r, const json& v, uint16_t& out) {
    // Read at full width, so 65536 is refused by the range check before the cast could turn it
    // into 0.
    uint64_t u = 0;
    if (!read_unsigned(r, v, "u16", UINT16_MAX, u)) return false;
    out = static_cast<uint16_t>(u);
    return true;
}

bool read(Reader& r, const json& v, uint64_t& out) { return read_unsigned(r, v, "u64", UINT64_MAX, out); }

bool read(Reader& r, const json& v, int32_t& out) {
    // Unsigned values are compared as unsigned, since a huge one fetched as int64_t could wrap
    // into range. 2147483647 passes and 2147483648 does not.
    const bool in_range = v.is_number_unsigned()  ? v.get<uint64_t>() <= INT32_MAX
                          : v.is_number_integer() ? v.get<int64_t>() >= INT32_MIN && v.get<int64_t>() <= INT32_MAX
                                                  : false;
    if (!v.is_number_integer()) return r.invalid_type(v, "i32");
    if (!in_range) return r.invalid_value(v, "i32");
    out = static_cast<int32_t>(v.get<int64_t>());
    return true;
}

}  // namespace korvane::config
