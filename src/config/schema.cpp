/*
 * Describes each configuration record as a table of fields and generates a read overload per
 * record that hands its table to read_record. Nested records, lists and maps come back to these
 * overloads through the member types, so one call on Config reads the whole tree. The enumerations
 * go through read_enum, and LogConfig picks its form by the kind of JSON value. read_config runs
 * the whole, then moves what the Reader collected, unknown keys and repeated tags, into the
 * Config. The order of a table is part of the file format, because the array form assigns values
 * by position.
 */
#include "config/schema.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace korvane::config {

using nlohmann::json;

namespace {

// In an object only Required matters; a key of the other three kinds may be absent. In an array
// that ends early, Required and Optional positions must still be present, while Default and
// OptionalAtEnd ones may be missing. The end can therefore be cut only as far back as the last
// Required or Optional field.
constexpr auto Required = Presence::Required;
constexpr auto Default = Presence::Default;
constexpr auto Optional = Presence::Optional;
constexpr auto OptionalAtEnd = Presence::OptionalAtEnd;

// The descriptions: keys in declaration order, which is also the positional order.
// Defaults are the member initialisers of config.hpp.

constexpr FieldDesc kTransport[] = {
    field<&TransportConfig::type>("type", Required),
    field<&TransportConfig::path>("path", Optional),
    field<&TransportConfig::host>("host", Optional),
    field<&TransportConfig::service_name>("service_name", Optional),
};

// "sni" is a second name for server_name; giving both in one object is a duplicate field error.
// The last field is Optional, so the array form needs all eight values.
constexpr FieldDesc kInboundTls[] = {
    field<&InboundTlsConfig::enable>("enable", Default),
    field<&InboundTlsConfig::server_name>("server_name", Optional, "sni"),
    field<&InboundTlsConfig::cert>("cert", Optional),
    field<&InboundTlsConfig::key>("key", Optional),
    field<&InboundTlsConfig::alpn>("alpn", Optional),
    field<&InboundTlsConfig::enable_jls>("enable_jls", Default),
    field<&InboundTlsConfig::jls_username>("jls_username", Optional),
    field<&InboundTlsConfig::jls_password>("jls_password", Optional),
};

// The strings are what users write: respelling one, mtu_discoveriy included, makes that key
// unknown in existing files, where it is then skipped with a warning instead of failing. A field
// inserted in the middle shifts every later position of the array form. tun_fd is last and
// Optional, so an array needs all 21 values.
constexpr FieldDesc kInbound[] = {
    field<&InboundConfig::type>("type", Required),
    field<&InboundConfig::address>("address", Optional),
    field<&InboundConfig::port>("port", Optional),
    field<&InboundConfig::set_system_proxy>("set_system_proxy", Default),
    field<&InboundConfig::tls>("tls", Optional),
    field<&InboundConfig::transport>("transport", Optional),
    field<&InboundConfig::idle_timeout>("idle_timeout", Optional),
    field<&InboundConfig::username>("username", Optional),
    field<&InboundConfig::password>("password", Optional),
    field<&InboundConfig::udp_mod>("udp_mod", Optional),
    field<&InboundConfig::congestion_controller>("congestion_controller", Optional),
    field<&InboundConfig::gso>("gso", Default),
    field<&InboundConfig::mtu_discoveriy>("mtu_discoveriy", Default),
    field<&InboundConfig::mtu>("mtu", Optional),
    field<&InboundConfig::min_mtu>("min_mtu", Default),
    field<&InboundConfig::initial_mtu>("initial_mtu", Default),
    field<&InboundConfig::auto_route>("auto_route", Optional),
    field<&InboundConfig::block_ipv6>("block_ipv6", Default),
    field<&InboundConfig::tun_name>("tun_name", Optional),
    field<&InboundConfig::tun_address>("tun_address", Optional),
    field<&InboundConfig::tun_fd>("tun_fd", Optional),
};

// Close to the inbound table but not position for position: insecure stands second here, where the
// inbound one has server_name, so array forms cannot be exchanged between the two.
constexpr FieldDesc kOutboundTls[] = {
    field<&OutboundTlsConfig::enable>("enable", Default),
    field<&OutboundTlsConfig::insecure>("insecure", Optional),
    field<&OutboundTlsConfig::server_name>("server_name", Optional, "sni"),
    field<&OutboundTlsConfig::ca>("ca", Optional),
    field<&OutboundTlsConfig::alpn>("alpn", Optional),
    field<&OutboundTlsConfig::enable_jls>("enable_jls", Default),
    field<&OutboundTlsConfig::jls_username>("jls_username", Optional),
    field<&OutboundTlsConfig::jls_password>("jls_password", Optional),
};

// The longest table, with 27 of the 64 fields read_record can track. disable_mux is Default and
// last, so 26 values are enough in an array; with 10, the error is "invalid length 10, expected
// struct OutboundConfig with 27 elements", since udp_mod at index 10 is Optional.
constexpr FieldDesc kOutbound[] = {
    field<&OutboundConfig::type>("type", Required),
    field<&OutboundConfig::address>("address", Optional),
    field<&OutboundConfig::port>("port", Optional),
    field<&OutboundConfig::connect_timeout>("connect_timeout", Optional),
    field<&OutboundConfig::bind_interface>("bind_interface", Optional),
    field<&OutboundConfig::dns>("dns", Optional),
    field<&OutboundConfig::idle_timeout>("idle_timeout", Optional),
    field<&OutboundConfig::username>("username", Optional),
    field<&OutboundConfig::password>("password", Optional),
    field<&OutboundConfig::uuid>("uuid", Optional),
    field<&OutboundConfig::udp_mod>("udp_mod", Optional),
    field<&OutboundConfig::congestion_controller>("congestion_controller", Optional),
    field<&OutboundConfig::pool_size>("pool_size", Optional),
    field<&OutboundConfig::gso>("gso", Default),
    field<&OutboundConfig::mtu_discoveriy>("mtu_discoveriy", Default),
    field<&OutboundConfig::min_mtu>("min_mtu", Default),
    field<&OutboundConfig::initial_mtu>("initial_mtu", Default),
    field<&OutboundConfig::outbounds>("outbounds", Optional),
    field<&OutboundConfig::default_outbound>("default_outbound", Optional),
    field<&OutboundConfig::url>("url", Optional),
    field<&OutboundConfig::interval>("interval", Optional),
    field<&OutboundConfig::tolerance>("tolerance", Optional),
    field<&OutboundConfig::prefer_ipv6>("prefer_ipv6", Optional),
    field<&OutboundConfig::cache>("cache", Optional),
    field<&OutboundConfig::tls>("tls", Optional),
    field<&OutboundConfig::transport>("transport", Optional),
    field<&OutboundConfig::disable_mux>("disable_mux", Default),
};

// {} is accepted, [] is not: servers may be missing, but final_outbound is Optional and fails with
// "invalid length 1".
constexpr FieldDesc kOutbounds[] = {
    field<&Outbounds::servers>("servers", Default),
    field<&Outbounds::final_outbound>("final_outbound", Optional),
};

// No key is required, so {} is a valid rule. As an array, all 14 positions must be there, and []
// fails with "invalid length 0".
constexpr FieldDesc kRule[] = {
    field<&RuleConfig::mode>("mode", Optional),
    field<&RuleConfig::domain>("domain", Optional),
    field<&RuleConfig::domain_suffix>("domain_suffix", Optional),
    field<&RuleConfig::inbounds>("inbounds", Optional),
    field<&RuleConfig::ip_cidr>("ip_cidr", Optional),
    field<&RuleConfig::port>("port", Optional),
    field<&RuleConfig::port_range>("port_range", Optional),
    field<&RuleConfig::network>("network", Optional),
    field<&RuleConfig::protocol>("protocol", Optional),
    field<&RuleConfig::query_type>("query_type", Optional),
    field<&RuleConfig::outbound>("outbound", Optional),
    field<&RuleConfig::dns>("dns", Optional),
    field<&RuleConfig::geoip>("geoip", Optional),
    field<&RuleConfig::reverse>("reverse", Optional),
};

// type and path are required in both forms; an object that has only type fails with "missing field
// `path`".
constexpr FieldDesc kGeoipDB[] = {
    field<&GeoipDBConfig::type>("type", Required),
    field<&GeoipDBConfig::path>("path", Required),
    field<&GeoipDBConfig::url>("url", Optional),
    field<&GeoipDBConfig::download_outbound>("download_outbound", Optional),
    field<&GeoipDBConfig::update_interval>("update_interval", Optional),
    field<&GeoipDBConfig::cache>("cache", Optional),
};

// ttl is Required and comes after the Optional dns, which an object may simply leave out but an
// array must fill. cache is Optional and last, so an array has five values.
constexpr FieldDesc kGeoip[] = {
    field<&GeoipConfig::db>("db", Required),
    field<&GeoipConfig::ip_country>("ip_country", Required),
    field<&GeoipConfig::dns>("dns", Optional),
    field<&GeoipConfig::ttl>("ttl", Required),
    field<&GeoipConfig::cache>("cache", Optional),
};

// Every field is Default, so both {} and [] are accepted, although the router key itself is
// required in Config. "mode" and "default_mode" name the same field and may not appear together.
constexpr FieldDesc kRouter[] = {
    field<&RouterConfig::default_mode>("default_mode", Default, "mode"),
    field<&RouterConfig::rules>("rules", Default),
    field<&RouterConfig::db>("db", Default),
    field<&RouterConfig::geoip>("geoip", Default),
};

// Only reject_ipv6, the last of ten, may be cut from an array; range before it is Optional, so
// nine values are the minimum.
constexpr FieldDesc kDnsServer[] = {
    field<&DnsServerConfig::type>("type", Required),
    field<&DnsServerConfig::address>("address", Optional),
    field<&DnsServerConfig::port>("port", Optional),
    field<&DnsServerConfig::min_ttl>("min_ttl", Optional),
    field<&DnsServerConfig::max_ttl>("max_ttl", Optional),
    field<&DnsServerConfig::outbound>("outbound", Optional),
    field<&DnsServerConfig::cache>("cache", Optional),
    field<&DnsServerConfig::dns>("dns", Optional),
    field<&DnsServerConfig::range>("range", Optional),
    field<&DnsServerConfig::reject_ipv6>("reject_ipv6", Default),
};

// OptionalAtEnd lets [] and a one-value array through. With Optional here, as in kOutbounds, both
// would fail with "invalid length 1".
constexpr FieldDesc kDns[] = {
    field<&DnsConfig::servers>("servers", Default),
    field<&DnsConfig::default_server>("default_server", OptionalAtEnd),
};

// "menmory_size" is accepted as a second name for memory_size, so files that use it still load. An
// array needs both values because path is Optional.
constexpr FieldDesc kCache[] = {
    field<&CacheConfig::memory_size>("memory_size", Default, "menmory_size"),
    field<&CacheConfig::path>("path", Optional),
};

// Having the record at all means giving enabled; an array of that one value is complete, since
// log_interval is Default.
constexpr FieldDesc kObserve[] = {
    field<&ObserveConfig::enabled>("enabled", Required),
    field<&ObserveConfig::log_interval>("log_interval", Default),
};

// Three values make a full array, as persist_path is OptionalAtEnd. The other three are required
// in either form.
constexpr FieldDesc kApi[] = {
    field<&ApiConfig::address>("address", Required),
    field<&ApiConfig::port>("port", Required),
    field<&ApiConfig::password>("password", Required),
    field<&ApiConfig::persist_path>("persist_path", OptionalAtEnd),
};

// Read from an object only; see read(LogConfig).
constexpr FieldDesc kLogDetailed[] = {
    field<&LogDetailed::enable>("enable", Default),
    field<&LogDetailed::level>("level", Required),
    field<&LogDetailed::path>("path", Optional),
    field<&LogDetailed::color>("color", Default),
    field<&LogDetailed::stdout_copy>("stdout", Default),
    field<&LogDetailed::max_size>("max_size", Default),
    field<&LogDetailed::backtrace>("backtrace", Default),
};

// The hint in read_config repeats these keys, their number, their order and which are required, so
// change both together. As an array, all 8 values are needed: with three, dns and cache are passed
// over as Default and observe fails with "invalid length 5".
constexpr FieldDesc kConfig[] = {
    field<&Config::inbounds>("inbounds", Default),
    field<&Config::outbounds>("outbounds", Required),
    field<&Config::router>("router", Required),
    field<&Config::dns>("dns", Default),
    field<&Config::cache>("cache", Default),
    field<&Config::observe>("observe", Optional),
    field<&Config::log>("log", Default),
    field<&Config::api>("api", Optional),
};

// A name's position is cast to the enumerator and back, so RouterMode must number its values 0, 1,
// 2 in this order. "proxy" is read as 1.
constexpr std::string_view kRouterModes[] = {"rule", "proxy", "direct"};
// The same rule binds this list to BacktraceMode: "full" is read as 2.
constexpr std::string_view kBacktraceModes[] = {"off", "on", "full"};

// Sets out only after the name was recognised, so on failure it keeps its earlier value. The array
// is taken by reference so that its length reaches read_enum as a span.
template <class E, size_t N>
bool read_enum_as(Reader& r, const json& v, const std::string_view (&names)[N], E& out) {
    size_t index = 0;
    if (!read_enum(r, v, names, index)) return false;
    out = static_cast<E>(index);
    return true;
}

}  // namespace

// #Type puts the type's name into messages such as "expected struct DnsConfig", so renaming a type
// changes what users see. The overloads stand outside the unnamed namespace because the templates
// in record_reader.hpp find them by argument-dependent lookup through Reader, which does not look
// inside an unnamed one.
#define KV_RECORD_READER(Type, desc)                                             \
    bool read(Reader& r, const json& v, Type& out) {                             \
        static constexpr RecordDesc kDesc{#Type, desc};                          \
        return read_record(r, v, kDesc, &out);                                   \
    }

KV_RECORD_READER(TransportConfig, kTransport)
KV_RECORD_READER(InboundTlsConfig, kInboundTls)
KV_RECORD_READER(InboundConfig, kInbound)
KV_RECORD_READER(OutboundTlsConfig, kOutboundTls)
KV_RECORD_READER(OutboundConfig, kOutbound)
KV_RECORD_READER(Outbounds, kOutbounds)
KV_RECORD_READER(RuleConfig, kRule)
KV_RECORD_READER(GeoipDBConfig, kGeoipDB)
KV_RECORD_READER(GeoipConfig, kGeoip)
KV_RECORD_READER(RouterConfig, kRouter)
KV_RECORD_READER(DnsServerConfig, kDnsServer)
KV_RECORD_READER(DnsConfig, kDns)
KV_RECORD_READER(CacheConfig, kCache)
KV_RECORD_READER(ObserveConfig, kObserve)
KV_RECORD_READER(ApiConfig, kApi)
KV_RECORD_READER(Config, kConfig)

#undef KV_RECORD_READER

bool read(Reader& r, const json& v, RouterMode& out) { return read_enum_as(r, v, kRouterModes, out); }
// Indexes without a range check, so mode must be one of the values that kRouterModes lists.
std::string_view router_mode_name(RouterMode mode) { return kRouterModes[static_cast<size_t>(mode)]; }

bool read(Reader& r, const json& v, BacktraceMode& out) { return read_enum_as(r, v, kBacktraceModes, out); }

// Untagged: a string is the plain form, an object the detailed one. Every other value, and
// every fault inside the object, gets the one message, followed by what was expected or by the
// fault the object form met.
bool read(Reader& r, const json& v, LogConfig& out) {
    // The text is taken as it stands; whether it names a known level is not checked here.
    if (v.is_string()) {
        out = LogLevel{v.get<std::string>()};
        return true;
    }
    std::string reason = "log is a level text such as \"info\", or a record with at least level";
    // Without this test read_record would accept the positional array form too, which a log record
    // does not have.
    if (v.is_object()) {
        static constexpr RecordDesc kDesc{"LogDetailed", kLogDetailed};
        LogDetailed detailed;
        // Read into a local, so a failed attempt leaves out as it was.
        if (read_record(r, v, kDesc, &detailed)) {
            out = std::move(detailed);
            return true;
        }
        // Copied into the text before fail below replaces the recorded error. For a log object
        // without level, the reason becomes "log: missing field `level`".
        if (const auto& inner = r.error()) reason = fmt::format("{}: {}", inner->path, inner->message);
    }
    return r.fail("data did not match any variant of untagged enum LogConfig: " + reason);
}

// duplicates must come from the parse that produced root, since their object paths are matched
// against paths in this tree. On an error, out may already be partly filled.
std::optional<ReadError> read_config(const json& root, Config& out, std::span<const json5::DuplicateKey> duplicates) {
    Reader r(root);
    if (!read(r, root, out)) {
        // A false result means that an error was recorded, so the optional holds a value here.
        ReadError e = *r.error();
        // A top-level value of the wrong form: say what the file holds.
        if (e.path == "." && !root.is_object())
            e.message += "; a configuration is an object with the keys inbounds, outbounds, router, dns, cache, "
                         "observe, log and api (outbounds and router required), or an array of those 8 values in "
                         "that order";
        return e;
    }
    // Taken only on success, when the whole tree has been visited and the lists are complete.
    out.unknown_keys = r.unknown_keys();
    // Of a key written twice in a record the later simply wins; in a map of tags the earlier
    // entry (an inbound, an outbound, a server) is gone, which the user is told.
    const auto& maps = r.map_paths();
    for (const auto& d : duplicates) {
        // Paths are compared as text, which works because both sides write them in the same form.
        // A repeat inside a record finds no map with its path and is passed over.
        if (std::find(maps.begin(), maps.end(), d.object) == maps.end()) continue;
        // Stored as a finished sentence, because the positions are known only from the parser's
        // list, which does not outlive load_config.
        out.duplicate_tags.push_back(fmt::format(
            "tag {} written twice in {}, at line {} column {} and at line {} column {}: the later one is used and the "
            "first is left out",
            d.key, d.object, d.first_line, d.first_column, d.later_line, d.later_column));
    }
    return std::nullopt;
}

}  // namespace korvane::config
