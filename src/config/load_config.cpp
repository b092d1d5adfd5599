/*
 * Loads the configuration in stages: read the file, check its UTF-8, parse it as JSON5, make sure
 * it can be normalised, then read the typed records. The first stage that fails ends the load with
 * an error carrying the quoted path. Unknown keys and repeated tags do not fail it; they stay in
 * the Config until warn_unknown_keys logs them.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config/json5.hpp"
#include "config/normalize.hpp"
#include "config/quote.hpp"
#include "config/schema.hpp"
#include "platform/read_whole_file.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace korvane::config {

namespace {
constexpr std::string_view kLog = "korvane::config";
}  // namespace

Result<Config> load_config(const std::optional<std::filesystem::path>& path) {
    const std::filesystem::path file = path.value_or("config.json");
    const std::string shown = quote_path(file);

    auto content = platform::read_whole_file(file);
    if (const auto* f = std::get_if<platform::FileFailure>(&content)) {
        // Each case returns, so past the switch the variant holds the text; a stage without a
        // return would reach std::get below, which throws on the wrong alternative.
        switch (f->stage) {
            case platform::FileStage::Metadata:
                return Error(fmt::format("configuration file not found: {}", shown));
            case platform::FileStage::Open:
                return Error::from_os(f->os_error).context(fmt::format("cannot open configuration file {}", shown));
            case platform::FileStage::Read:
                return Error::from_os(f->os_error).context(fmt::format("cannot read configuration file {}", shown));
        }
    }
    const std::string& text = std::get<std::string>(content);
    if (!valid_utf8(text))
        return Error("stream did not contain valid UTF-8").context(fmt::format("cannot read configuration file {}", shown));

    std::vector<json5::DuplicateKey> duplicates;
    auto value = json5::parse(text, &duplicates);
    if (!value) return std::move(value).error().context(fmt::format("JSON5 parse error in {}", shown));
    // The records are read from the value itself; its normalised text gives the error columns.
    if (auto normalized = normalize(*value); !normalized)
        return std::move(normalized).error().context(fmt::format("cannot normalize JSON in {}", shown));

    // Filled as a local, so a schema error does not hand out a half-read Config.
    Config config;
    if (auto e = read_config(*value, config, duplicates))
        return Error(fmt::format("configuration schema error in {}:\n  -> {}: {}", shown, e->path, e->text()));

    KLOG_INFO(kLog, "Successfully loaded config from {}", shown);
    return config;
}

void warn_unknown_keys(const Config& config) {
    for (const auto& path : config.unknown_keys) KLOG_WARN(kLog, "unknown configuration key {}: skipped", path);
    // These entries are finished sentences with user-written tags in them, so each is passed as an
    // argument and its braces are not read as a format.
    for (const auto& warning : config.duplicate_tags) KLOG_WARN(kLog, "{}", warning);
}

}  // namespace korvane::config
