#pragma once
// Reading the configuration records from a generic JSON value (see record_reader.hpp).

#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "config/config.hpp"
#include "config/json5.hpp"
#include "config/record_reader.hpp"

namespace korvane::config {

bool read(Reader& r, const nlohmann::json& v, RouterMode& out);
// "rule", "proxy" or "direct": the name the configuration and the control API use.
std::string_view router_mode_name(RouterMode mode);
bool read(Reader& r, const nlohmann::json& v, BacktraceMode& out);
bool read(Reader& r, const nlohmann::json& v, LogConfig& out);
bool read(Reader& r, const nlohmann::json& v, TransportConfig& out);
bool read(Reader& r, const nlohmann::json& v, InboundTlsConfig& out);
bool read(Reader& r, const nlohmann::json& v, InboundConfig& out);
bool read(Reader& r, const nlohmann::json& v, OutboundTlsConfig& out);
bool read(Reader& r, const nlohmann::json& v, OutboundConfig& out);
bool read(Reader& r, const nlohmann::json& v, Outbounds& out);
bool read(Reader& r, const nlohmann::json& v, RuleConfig& out);
bool read(Reader& r, const nlohmann::json& v, GeoipDBConfig& out);
bool read(Reader& r, const nlohmann::json& v, GeoipConfig& out);
bool read(Reader& r, const nlohmann::json& v, RouterConfig& out);
bool read(Reader& r, const nlohmann::json& v, DnsServerConfig& out);
bool read(Reader& r, const nlohmann::json& v, DnsConfig& out);
bool read(Reader& r, const nlohmann::json& v, CacheConfig& out);
bool read(Reader& r, const nlohmann::json& v, ObserveConfig& out);
bool read(Reader& r, const nlohmann::json& v, ApiConfig& out);
bool read(Reader& r, const nlohmann::json& v, Config& out);

// The root record from the whole configuration value, with the key paths of its unknown keys
// and a warning for each of `duplicates` that is a tag written twice in one of its maps.
std::optional<ReadError> read_config(const nlohmann::json& root, Config& out,
                                     std::span<const json5::DuplicateKey> duplicates = {});

}  // namespace korvane::config
