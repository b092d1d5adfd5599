/*
 * Reads, sets and gives back one link's DNS servers by building resolvectl command lines and
 * passing them to the caller's runner. An override asks for the current servers first, because
 * they are what a restore sets again. Whether this route applies at all is decided separately,
 * from the resolver file's real path and the network namespace.
 */
#include "platform/linux/resolvectl.hpp"

#include <filesystem>

#include <unistd.h>

#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace korvane::platform::resolvectl {

namespace ip = boost::asio::ip;

namespace {

std::optional<std::string> net_namespace(const char* path) {
    char buf[128];
    ssize_t n = ::readlink(path, buf, sizeof buf);
    // The link's text names the namespace, so equal texts mean the same one. readlink adds no
    // terminator, so the length comes from its result.
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

bool manages_dns() {
    std::error_code ec;
    auto real = std::filesystem::canonical("/etc/resolv.conf", ec);
    if (ec || !real.string().starts_with("/run/systemd/resolve/")) return false;
    auto own = net_namespace("/proc/self/ns/net");
    auto init = net_namespace("/proc/1/ns/net");
    // Only two known and different namespaces rule resolved out; when either link cannot be read,
    // as PID 1's may not be without privilege, they are taken to be the same.
    return !(own && init && *own != *init);
}

// With no servers the command is the reading form, so an empty list cannot be used to clear a
// link.
SystemCommand dns_command(const std::string& link, const std::vector<ip::address>& servers) {
    SystemCommand c{"resolvectl", {"dns", link}};
    for (const auto& s : servers) c.args.push_back(s.to_string());
    return c;
}

SystemCommand revert_command(const std::string& link) { return {"resolvectl", {"revert", link}}; }

std::vector<ip::address> parse_dns(std::string_view raw) {
    // `rest` and `word` are views into this copy, which therefore has to stay alive through the
    // loop.
    std::string text = utf8_lossy(raw);
    std::string_view rest = text;
    // The servers follow the link's name: "Link 2 (eth0):".
    size_t close = rest.find("):");
    if (close == std::string_view::npos) return {};
    rest = rest.substr(close + 2);
    rest = rest.substr(0, rest.find('\n'));
    std::vector<ip::address> out;
    while (!(rest = trim_ascii_space(rest)).empty()) {
        size_t end = rest.find_first_of(" \t");
        std::string_view word = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        // "2001:db8::1%2#dns.example" is cut to "2001:db8::1%2", which parses with its scope;
        // words that are no address are skipped.
        word = word.substr(0, word.find('#'));  // a server name for DNS over TLS
        boost::system::error_code ec;
        auto a = ip::make_address(std::string(word), ec);
        if (!ec) out.push_back(a);
    }
    return out;
}

Result<std::vector<ip::address>> read_servers(const CommandRunner& run, const std::string& link) {
    KV_TRY_ASSIGN(std::string out, run_checked(run, dns_command(link)));
    return parse_dns(out);
}

Result<Change> override_servers(const CommandRunner& run, const std::string& link,
                                const std::vector<ip::address>& servers,
                                const std::function<Result<void>(const Change&)>& before_set) {
    KV_TRY_ASSIGN(auto before, read_servers(run, link));
    Change change{link, std::move(before)};
    // A failure here returns before the setting command is run.
    if (before_set) KV_TRY(before_set(change));
    KV_TRY(run_checked(run, dns_command(link, servers)));
    return change;
}

Result<void> restore(const CommandRunner& run, const Change& change) {
    // Servers that were there, set by hand or not, come back as they were; revert would drop
    // those set by hand.
    auto command = change.before.empty() ? revert_command(change.link) : dns_command(change.link, change.before);
    KV_TRY(run_checked(run, command));
    return {};
}

}  // namespace korvane::platform::resolvectl
