#pragma once
// The typed records of the configuration file. Plain data, read once by load_config.
// A key with a default is a plain value, an optional key a std::optional.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "utils/error.hpp"

namespace korvane::config {

// The maps of the file are keyed by tag; std::map gives every consumer byte order of tags.
template <class T>
using TagMap = std::map<std::string, T>;

struct TransportConfig {
    std::string type;
    std::optional<std::string> path;
    std::optional<std::string> host;
    std::optional<std::string> service_name;
    bool operator==(const TransportConfig&) const = default;
};

struct InboundTlsConfig {
    bool enable = false;
    std::optional<std::string> server_name;  // also "sni"
    std::optional<std::string> cert;
    std::optional<std::string> key;
    std::optional<std::vector<std::string>> alpn;
    bool enable_jls = false;
    std::optional<std::string> jls_username;
    std::optional<std::string> jls_password;
    bool operator==(const InboundTlsConfig&) const = default;
};

struct InboundConfig {
    std::string type;
    std::optional<std::string> address;
    std::optional<uint16_t> port;
    bool set_system_proxy = false;
    std::optional<InboundTlsConfig> tls;
    std::optional<TransportConfig> transport;
    std::optional<uint64_t> idle_timeout;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> udp_mod;
    std::optional<std::string> congestion_controller;
    bool gso = false;
    bool mtu_discoveriy = true;
    std::optional<uint16_t> mtu;
    uint16_t min_mtu = 1400;
    uint16_t initial_mtu = 1400;
    std::optional<bool> auto_route;
    bool block_ipv6 = false;
    std::optional<std::string> tun_name;
    std::optional<std::vector<std::string>> tun_address;
    std::optional<int32_t> tun_fd;
    bool operator==(const InboundConfig&) const = default;
};

struct OutboundTlsConfig {
    bool enable = false;
    std::optional<bool> insecure;
    std::optional<std::string> server_name;  // also "sni"
    std::optional<std::string> ca;
    std::optional<std::vector<std::string>> alpn;
    bool enable_jls = false;
    std::optional<std::string> jls_username;
    std::optional<std::string> jls_password;
    bool operator==(const OutboundTlsConfig&) const = default;
};

struct OutboundConfig {
    std::string type;
    std::optional<std::string> address;
    std::optional<uint16_t> port;
    std::optional<uint64_t> connect_timeout;  // seconds
    std::optional<std::string> bind_interface;
    std::optional<std::string> dns;
    std::optional<uint64_t> idle_timeout;  // seconds
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> uuid;
    std::optional<std::string> udp_mod;
    std::optional<std::string> congestion_controller;
    std::optional<uint16_t> pool_size;
    bool gso = false;
    bool mtu_discoveriy = true;
    uint16_t min_mtu = 1400;
    uint16_t initial_mtu = 1400;
    std::optional<std::vector<std::string>> outbounds;
    std::optional<std::string> default_outbound;
    std::optional<std::string> url;
    std::optional<uint64_t> interval;   // seconds
    std::optional<uint64_t> tolerance;  // milliseconds
    std::optional<bool> prefer_ipv6;
    std::optional<std::string> cache;
    std::optional<OutboundTlsConfig> tls;
    std::optional<TransportConfig> transport;
    bool disable_mux = true;
    bool operator==(const OutboundConfig&) const = default;
};

struct Outbounds {
    TagMap<OutboundConfig> servers;
    std::optional<std::string> final_outbound;
    bool operator==(const Outbounds&) const = default;
};

enum class RouterMode { Rule, Proxy, Direct };

struct RuleConfig {
    std::optional<std::vector<std::string>> mode;
    std::optional<std::vector<std::string>> domain;
    std::optional<std::vector<std::string>> domain_suffix;
    std::optional<std::vector<std::string>> inbounds;
    std::optional<std::vector<std::string>> ip_cidr;
    std::optional<std::vector<uint16_t>> port;
    std::optional<std::vector<std::string>> port_range;
    std::optional<std::vector<std::string>> network;
    std::optional<std::vector<std::string>> protocol;
    std::optional<std::vector<std::string>> query_type;
    std::optional<std::string> outbound;
    std::optional<std::string> dns;
    std::optional<std::vector<std::string>> geoip;
    std::optional<std::string> reverse;
    bool operator==(const RuleConfig&) const = default;
};

struct GeoipDBConfig {
    std::string type;
    std::string path;
    std::optional<std::string> url;
    std::optional<std::string> download_outbound;
    std::optional<std::string> update_interval;
    std::optional<std::string> cache;
    bool operator==(const GeoipDBConfig&) const = default;
};

struct GeoipConfig {
    std::string db;
    std::vector<std::string> ip_country;
    std::optional<std::string> dns;
    uint64_t ttl = 0;
    std::optional<std::string> cache;
    bool operator==(const GeoipConfig&) const = default;
};

struct RouterConfig {
    RouterMode default_mode = RouterMode::Rule;  // also "mode"
    std::vector<RuleConfig> rules;
    TagMap<GeoipDBConfig> db;
    TagMap<GeoipConfig> geoip;
    bool operator==(const RouterConfig&) const = default;
};

struct DnsServerConfig {
    std::string type;
    std::optional<std::string> address;
    std::optional<uint16_t> port;
    std::optional<uint64_t> min_ttl;
    std::optional<uint64_t> max_ttl;
    std::optional<std::string> outbound;
    std::optional<std::string> cache;
    std::optional<std::string> dns;
    std::optional<std::vector<std::string>> range;
    bool reject_ipv6 = false;
    bool operator==(const DnsServerConfig&) const = default;
};

struct DnsConfig {
    TagMap<DnsServerConfig> servers;
    std::optional<std::string> default_server;
    bool operator==(const DnsConfig&) const = default;
};

struct CacheConfig {
    uint64_t memory_size = 100;  // also "menmory_size"
    std::optional<std::string> path;
    bool operator==(const CacheConfig&) const = default;
};

struct ObserveConfig {
    bool enabled = false;
    uint64_t log_interval = 30;  // seconds
    bool operator==(const ObserveConfig&) const = default;
};

struct ApiConfig {
    std::string address;
    uint16_t port = 0;
    std::string password;
    std::optional<std::string> persist_path;
    bool operator==(const ApiConfig&) const = default;
};

enum class BacktraceMode { Off, On, Full };

// The detailed object form of the log record.
struct LogDetailed {
    bool enable = true;
    std::string level;
    std::optional<std::string> path;
    bool color = true;
    bool stdout_copy = true;  // key "stdout"
    std::optional<uint64_t> max_size = 10485760;  // null: no limit
    BacktraceMode backtrace = BacktraceMode::On;
    bool operator==(const LogDetailed&) const = default;
};

// The plain-string form: the filter text alone.
struct LogLevel {
    std::string level;
    bool operator==(const LogLevel&) const = default;
};

using LogConfig = std::variant<LogLevel, LogDetailed>;

// The level of a file without `log`, and of one whose level gives no directive at all.
inline constexpr std::string_view kDefaultLogLevel = "info";

struct Config {
    TagMap<InboundConfig> inbounds;
    Outbounds outbounds;
    RouterConfig router;
    DnsConfig dns;
    TagMap<CacheConfig> cache;
    std::optional<ObserveConfig> observe;
    LogConfig log = LogLevel{std::string(kDefaultLogLevel)};
    std::optional<ApiConfig> api;
    // Not a key: the key paths of the file's keys that no record reads ("inbounds.m.usrname"),
    // in the order they were read. Loading skips them; start-up warns of each.
    std::vector<std::string> unknown_keys;
    // Not a key either: one warning per tag written twice in one map of the file.
    std::vector<std::string> duplicate_tags;
    bool operator==(const Config&) const = default;
};

// Reads the configuration file (JSON5) at `path`, or "config.json" when absent.
Result<Config> load_config(const std::optional<std::filesystem::path>& path);

// One WARN line per unknown key and per tag written twice; called once the log is set up.
void warn_unknown_keys(const Config& config);

// Observation is on only when `observe` is present with `enabled` true.
inline bool observation_enabled(const Config& c) { return c.observe && c.observe->enabled; }

}  // namespace korvane::config
