#pragma once
// The resolver configuration file: one server list for the whole system, replaced by a new file
// and given back byte for byte.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "utils/error.hpp"

namespace korvane::platform::resolv_conf {

Result<std::string> read_all(const std::filesystem::path& path);

// `text` with its nameserver lines replaced by one for each of `servers`, where the first one
// stood (at the end when there was none); every other line kept as it was.
std::string with_nameservers(std::string_view text, const std::vector<boost::asio::ip::address>& servers);

// Gives `path` the content `bytes`, keeping its owner and mode: a file written beside it is
// renamed over it, so a reader sees the old or the new content whole. A file that is a mount
// point itself (what `ip netns exec` makes of /etc/netns/NAME/resolv.conf) cannot be renamed
// over and is rewritten in place.
Result<void> replace_contents(const std::filesystem::path& path, std::string_view bytes);

struct Change {
    std::filesystem::path path;  // the file itself, not a link to it
    std::string before;
    std::string written;
};

// Reads `path`, writes it with `servers` as its nameservers and remembers both contents.
// `before_write` sees the change before the file is touched; its failure leaves the file as it is.
Result<Change> override_servers(const std::filesystem::path& path,
                                const std::vector<boost::asio::ip::address>& servers,
                                const std::function<Result<void>(const Change&)>& before_write = {});
// Writes the content back, unless someone else has replaced the file since (a DHCP client on a
// new network): what they wrote is newer than what was saved, and stays. Answers whether it
// wrote the content back.
Result<bool> restore(const Change& change);

}  // namespace korvane::platform::resolv_conf
