/*
 * Turns cached values into compact JSON text and reads that text back, reporting failures as an
 * Error. The encode_value specializations go through the write overloads, and the decode_value
 * ones parse the text into a tree that the read_ helpers check for type and range. A value with an
 * expiry is written as an object but is read from an object or a two-element array. Nothing here
 * keeps state between calls.
 */
#include "cache/value_codec.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace korvane::cache {

namespace {

using nlohmann::json;
namespace ip = boost::asio::ip;

// type_name gives only the JSON category, so -5 read as u64 reports "invalid type: number,
// expected u64".
Error wrong_type(const json& node, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", node.type_name(), expected));
}

Result<json> parse(std::string_view text, const json::parser_callback_t& callback = nullptr) {
    try {
        // Strict: no comments, and only whitespace may follow the value.
        return json::parse(text.begin(), text.end(), callback);
    } catch (const json::exception& e) {
        return Error(e.what());
    }
}

// dump throws on bytes that are not UTF-8, so such a text fails to encode and is never written.
Result<std::string> dump_string(const std::string& text) {
    try {
        return json(text).dump();
    } catch (const json::exception&) {
        return Error("cache text is not valid UTF-8");
    }
}

// Fractions are refused, even 5.0, and so is an integer above the u64 range, because the parser
// stores it as a floating-point number.
Result<uint64_t> read_u64(const json& node) {
    if (node.is_number_unsigned()) return node.get<uint64_t>();
    // The parser stores a number with a minus sign as signed: -0 passes here as 0, while -1 falls
    // through to the error.
    if (node.is_number_integer() && node.get<int64_t>() >= 0) return static_cast<uint64_t>(node.get<int64_t>());
    return wrong_type(node, "u64");
}

Result<std::string> read_string(const json& node) {
    if (!node.is_string()) return wrong_type(node, "a string");
    return node.get<std::string>();
}

Result<bool> read_bool(const json& node) {
    if (!node.is_boolean()) return wrong_type(node, "a boolean");
    return node.get<bool>();
}

Result<IpList> read_ips(const json& node) {
    if (!node.is_array()) return wrong_type(node, "a list of IP addresses");
    IpList out;
    out.reserve(node.size());
    for (const auto& item : node) {
        if (!item.is_string()) return wrong_type(item, "an IP address string");
        const auto& text = item.get_ref<const std::string&>();
        // The error_code overload reports bad syntax without throwing; one bad item fails the
        // whole list.
        boost::system::error_code ec;
        auto addr = ip::make_address(text, ec);
        // A zone index ("fe80::1%eth0") is not part of a plain address.
        if (ec || text.find('%') != std::string::npos)
            return Error(fmt::format("invalid IP address syntax: {}", text));
        out.push_back(addr);
    }
    return out;
}

// The value member of an ExpiringValue, chosen by its type.
Result<bool> read_member(const json& node, bool*) { return read_bool(node); }
// The pointer only selects the overload and is never read, so callers pass null.
Result<IpList> read_member(const json& node, IpList*) { return read_ips(node); }

Result<std::string> write(uint64_t v) { return fmt::format("{}", v); }
Result<std::string> write(const std::string& v) { return dump_string(v); }
Result<std::string> write(bool v) { return std::string(v ? "true" : "false"); }
Result<std::string> write(const IpList& ips) {
    std::string out = "[";
    for (const auto& a : ips) {
        // A size of 1 means only the bracket is there, so the first item gets no comma and an
        // empty list gives [].
        if (out.size() > 1) out += ',';
        out += '"';
        out += ip_to_text(a);
        out += '"';
    }
    out += ']';
    return out;
}

template <class T>
Result<ExpiringValue<T>> read_expiring(std::string_view text) {
    // The tree keeps one member per name, so repeats are counted while parsing.
    int value_seen = 0;
    int expiry_seen = 0;
    auto count_members = [&](int depth, json::parse_event_t event, json& parsed) {
        // Keys of the outermost object arrive at depth 1; a "value" key nested deeper must not
        // count.
        if (depth == 1 && event == json::parse_event_t::key) {
            if (parsed == "value") ++value_seen;
            if (parsed == "expiry") ++expiry_seen;
        }
        // Returning false would drop the element from the tree.
        return true;
    };
    KV_TRY_ASSIGN(json doc, parse(text, count_members));
    const json* value = nullptr;
    const json* expiry = nullptr;
    if (doc.is_array()) {
        if (doc.size() != 2)
            return Error(fmt::format("invalid length {}, expected an array of 2 elements", doc.size()));
        value = &doc[0];
        expiry = &doc[1];
    } else if (doc.is_object()) {
        // These checks must come before the lookups below, since operator[] on a missing name
        // would insert a null. Members with other names are ignored.
        if (value_seen > 1) return Error("duplicate field `value`");
        if (expiry_seen > 1) return Error("duplicate field `expiry`");
        if (value_seen == 0) return Error("missing field `value`");
        if (expiry_seen == 0) return Error("missing field `expiry`");
        value = &doc["value"];
        expiry = &doc["expiry"];
    } else {
        return wrong_type(doc, "struct ExpiringValue");
    }
    KV_TRY_ASSIGN(T v, read_member(*value, static_cast<T*>(nullptr)));
    KV_TRY_ASSIGN(uint64_t e, read_u64(*expiry));
    return ExpiringValue<T>{std::move(v), e};
}

template <class T>
Result<std::string> write_expiring(const ExpiringValue<T>& ev) {
    KV_TRY_ASSIGN(std::string value, write(ev.value));
    // Doubled braces are literal ones to fmt: true with expiry 60 gives
    // {"value":true,"expiry":60}.
    return fmt::format("{{\"value\":{},\"expiry\":{}}}", value, ev.expiry);
}

}  // namespace

// The text is built from the address bytes, so an IPv6 zone is left out, which read_ips would
// refuse.
std::string ip_to_text(const ip::address& addr) {
    if (addr.is_v4()) return addr.to_v4().to_string();
    const auto v6 = addr.to_v6();
    const auto b = v6.to_bytes();
    if (v6.is_v4_mapped()) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
    std::array<unsigned, 8> groups{};
    // The bytes are in network order: 0x20 and 0x01 make 0x2001.
    for (size_t i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
    // The longest run of two or more zero groups; the first one wins a tie.
    size_t best = 8, best_len = 1;
    // For groups 1 0 0 2 0 0 0 3, the run at 1 sets best_len to 2, then the run at 4 replaces it
    // with 3. If no run qualifies, best stays 8, an index the output loop never reaches.
    for (size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    for (size_t i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            // The loop's own increment takes the last step: with best 4 and best_len 3, i becomes
            // 6 and then 7.
            i += best_len - 1;
            continue;
        }
        // No separator follows "::", so the groups above print as 1:0:0:2::3.
        if (!out.empty() && out.back() != ':') out += ':';
        out += fmt::format("{:x}", groups[i]);
    }
    return out;
}

template <>
Result<std::string> encode_value(const uint64_t& v) { return write(v); }
template <>
Result<std::string> encode_value(const std::string& v) { return write(v); }
template <>
Result<std::string> encode_value(const ExpiringValue<bool>& v) { return write_expiring(v); }
template <>
Result<std::string> encode_value(const ExpiringValue<IpList>& v) { return write_expiring(v); }

template <>
Result<uint64_t> decode_value(std::string_view text) {
    KV_TRY_ASSIGN(json doc, parse(text));
    return read_u64(doc);
}
template <>
Result<std::string> decode_value(std::string_view text) {
    KV_TRY_ASSIGN(json doc, parse(text));
    return read_string(doc);
}
template <>
Result<ExpiringValue<bool>> decode_value(std::string_view text) { return read_expiring<bool>(text); }
template <>
Result<ExpiringValue<IpList>> decode_value(std::string_view text) { return read_expiring<IpList>(text); }

}  // namespace korvane::cache
