/*
 * Pins the netsh and PowerShell commands for interface metrics and DNS, and how the output of
 * those programs is read. No process is started: builders return SystemCommand values to compare,
 * parsers get literal text, and functions that execute take a CommandRunner, for which the tests
 * pass a lambda that records each command and returns a prepared answer. The tests go from single
 * commands to the list for one operation, then to parsing, and last to running. Later tests build
 * their expected lists with the builders that the first table checks against literal arguments.
 */
#include "platform/windows_net_commands.hpp"

#include <gtest/gtest.h>

namespace korvane::platform::windows {
namespace {

namespace ip = boost::asio::ip;

// Keeps the order given. make_address throws on malformed text, so a typing error in a table ends
// the test instead of shortening the list.
std::vector<ip::address> windows_addrs(std::initializer_list<const char*> texts) {
    std::vector<ip::address> out;
    for (const char* t : texts) out.push_back(ip::make_address(t));
    return out;
}

// Without a friendly name, command_name falls back to `name`; with one, the friendly name is used
// in the commands.
net::NetInterface windows_iface(std::string name, std::optional<std::string> friendly = std::nullopt) {
    net::NetInterface i;
    i.name = std::move(name);
    i.friendly_name = std::move(friendly);
    return i;
}

// The name holds a space and still has to stay one argument, unquoted for netsh; just the
// PowerShell script puts it in quotes. Metric and DHCP commands take the family as a flag, while
// the DNS server commands choose "ip" or "ipv6" by the address. 4294967295 is the largest uint32_t
// and must not come out negative.
TEST(WindowsNetCommands, EachCommandIsItsExactArgumentVector) {
    const std::string n = "Ethernet 2";
    struct Case {
        const char* form;
        SystemCommand command;
        SystemCommand expected;
    } cases[] = {
        {"C1", netsh_set_metric(n, false, 1), {"netsh", {"interface", "ip", "set", "interface", n, "metric=1"}}},
        {"C2", netsh_set_metric(n, true, 4294967295u),
         {"netsh", {"interface", "ipv6", "set", "interface", n, "metric=4294967295"}}},
        {"C3", netsh_dns_from_dhcp(n, false), {"netsh", {"interface", "ip", "set", "dns", n, "dhcp"}}},
        {"C4", netsh_dns_from_dhcp(n, true), {"netsh", {"interface", "ipv6", "set", "dns", n, "dhcp"}}},
        {"C5", netsh_set_static_dns(n, ip::make_address("8.8.8.8")),
         {"netsh", {"interface", "ip", "set", "dns", n, "static", "8.8.8.8"}}},
        {"C6", netsh_add_dns(n, ip::make_address("1.1.1.1"), 2),
         {"netsh", {"interface", "ip", "add", "dns", n, "1.1.1.1", "index=2"}}},
        {"C7", netsh_set_static_dns(n, ip::make_address("2001:4860:4860::8888")),
         {"netsh", {"interface", "ipv6", "set", "dns", n, "static", "2001:4860:4860::8888"}}},
        {"C8", netsh_add_dns(n, ip::make_address("2606:4700::1111"), 3),
         {"netsh", {"interface", "ipv6", "add", "dns", n, "2606:4700::1111", "index=3"}}},
        {"C9", netsh_set_static_dns(n, ip::make_address("::1")),
         {"netsh", {"interface", "ipv6", "set", "dns", n, "static", "::1"}}},
        {"C10", powershell_read_dns(n),
         {"powershell",
          {"-NoProfile", "-Command",
           "(Get-DnsClientServerAddress -InterfaceAlias 'Ethernet 2').ServerAddresses | ConvertTo-Json -Compress"}}},
        {"C11", netsh_show_config(n), {"netsh", {"interface", "ip", "show", "config", n}}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.command, c.expected) << c.form;
}

// Inside a single-quoted PowerShell string a quote is written twice, or it would end the string
// early. netsh gets the name as an argument of its own, where doubling would name another
// interface.
TEST(WindowsNetCommands, QuotesReachPowerShellDoubledAndNetshUnchanged) {
    auto iface = windows_iface("{8C2B}", "O'Brien's LAN");
    EXPECT_EQ(command_name(iface), "O'Brien's LAN");
    // Index 2 is the script itself, behind -NoProfile and -Command.
    EXPECT_EQ(powershell_read_dns(command_name(iface)).args[2],
              "(Get-DnsClientServerAddress -InterfaceAlias 'O''Brien''s LAN').ServerAddresses | ConvertTo-Json "
              "-Compress");
    EXPECT_EQ(netsh_show_config(command_name(iface)).args[4], "O'Brien's LAN");
    EXPECT_EQ(command_name(windows_iface("eth0")), "eth0");
    // Two quotes in, four out: the function doubles them and leaves the enclosing pair to its
    // caller.
    EXPECT_EQ(powershell_single_quoted("''"), "''''");
}

TEST(WindowsNetCommands, OperationsRunTheirCommandsInOrder) {
    auto lan = windows_iface("{1}", "LAN");
    // Both families get the metric, IPv4 first; the DNS reset below keeps the same order.
    EXPECT_EQ(set_metric_commands(lan, 1), (std::vector{netsh_set_metric("LAN", false, 1), netsh_set_metric("LAN", true, 1)}));
    EXPECT_EQ(reset_dns_commands(lan),
              (std::vector{netsh_dns_from_dhcp("LAN", false), netsh_dns_from_dhcp("LAN", true)}));

    // The first server of a family is set as static, and the others are added from index 2 on, so
    // 2001:db8::3 as the third gets index=3. With IPv4 servers alone, the IPv6 side is set to ::1
    // at the end.
    struct Case {
        std::vector<ip::address> servers;
        std::vector<SystemCommand> expected;
    } cases[] = {
        {windows_addrs({"8.8.8.8", "1.1.1.1"}),
         {netsh_set_static_dns("LAN", ip::make_address("8.8.8.8")), netsh_add_dns("LAN", ip::make_address("1.1.1.1"), 2),
          netsh_set_static_dns("LAN", ip::make_address("::1"))}},
        // Only IPv6: nothing for IPv4.
        {windows_addrs({"2001:db8::1", "2001:db8::2", "2001:db8::3"}),
         {netsh_set_static_dns("LAN", ip::make_address("2001:db8::1")),
          netsh_add_dns("LAN", ip::make_address("2001:db8::2"), 2), netsh_add_dns("LAN", ip::make_address("2001:db8::3"), 3)}},
        // Families are split, each keeping its order and its own positions.
        {windows_addrs({"2001:db8::1", "9.9.9.9", "2001:db8::2", "8.8.4.4"}),
         {netsh_set_static_dns("LAN", ip::make_address("9.9.9.9")), netsh_add_dns("LAN", ip::make_address("8.8.4.4"), 2),
          netsh_set_static_dns("LAN", ip::make_address("2001:db8::1")),
          netsh_add_dns("LAN", ip::make_address("2001:db8::2"), 2)}},
    };
    for (const auto& c : cases) EXPECT_EQ(set_dns_commands(lan, c.servers), c.expected);
}

TEST(WindowsNetCommands, PowerShellOutputGivesAddressesOrSendsToNetsh) {
    struct Case {
        const char* out;
        std::optional<std::vector<ip::address>> expected;
    } cases[] = {
        {"[\"192.168.1.1\",\"8.8.8.8\"]\r\n", windows_addrs({"192.168.1.1", "8.8.8.8"})},
        {"\"192.168.1.1\"", windows_addrs({"192.168.1.1"})},
        {"[\"8.8.8.8\",\"router\"]", windows_addrs({"8.8.8.8"})},
        {"  [\"fe80::1\", \"::1\"]  ", windows_addrs({"fe80::1", "::1"})},
        {"", std::nullopt},
        {" \r\n", std::nullopt},
        {"[\"router\"]", std::nullopt},
        {"[]", std::nullopt},
        {"\"router\"", std::nullopt},
        {"[\"8.8.8.8\"] trailing", std::nullopt},
        {"[\"8.8.8.8\", 53]", std::nullopt},
        {"{\"a\":\"8.8.8.8\"}", std::nullopt},
        {"Get-DnsClientServerAddress : No MSFT_DNSClientServerAddress objects found", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_powershell_dns(c.out), c.expected) << c.out;
}

TEST(WindowsNetCommands, NetshDnsBlockIsReadLineByLine) {
    struct Case {
        const char* name;
        const char* out;
        std::vector<ip::address> expected;
    } cases[] = {
        {"dhcp servers and a continuation line",
         "Configuration for interface \"Wi-Fi\"\r\n"
         "    DHCP enabled:                         Yes\r\n"
         "    IP Address:                           192.168.1.20\r\n"
         "    DNS servers configured through DHCP:  192.168.1.1\r\n"
         "                                          8.8.8.8\r\n"
         "    Register with which suffix:           Primary only\r\n"
         "    WINS servers configured through DHCP: None\r\n"
         "                                          10.0.0.9\r\n",
         windows_addrs({"192.168.1.1", "8.8.8.8"})},
        {"None opens the block without an address",
         "    Statically Configured DNS Servers:    None\n"
         "                                          1.1.1.1\n"
         "\n"
         "                                          9.9.9.9\n",
         windows_addrs({"1.1.1.1"})},
        {"several on the line, words dropped", "DNS: 1.0.0.1 bogus 8.8.4.4\n", windows_addrs({"1.0.0.1", "8.8.4.4"})},
        {"(null) and no colon", "DNS (null)\nDNS servers: (null)\n4.4.4.4\n", windows_addrs({"4.4.4.4"})},
        {"nothing", "", {}},
        {"invalid utf-8 is no fault", "DNS servers: \xff 8.8.8.8\n", windows_addrs({"8.8.8.8"})},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_netsh_dns(c.out), c.expected) << c.name;
}

TEST(WindowsNetCommands, DnsIsReadFromPowerShellElseFromNetsh) {
    auto lan = windows_iface("{1}", "LAN");
    const std::string netsh_out = "DNS servers configured through DHCP:  192.168.1.1\n";
    struct Case {
        const char* name;
        std::optional<CommandOutput> powershell;  // none: it cannot start
        std::optional<CommandOutput> netsh;
        // An empty list differs from none: netsh that succeeds without naming a server gives a
        // valid, empty result.
        std::optional<std::vector<ip::address>> expected;  // none: an error
        // Shows that netsh is not run needlessly: 1 when PowerShell has answered, otherwise 2.
        size_t commands;
    } cases[] = {
        {"powershell answers", CommandOutput{0, "[\"1.1.1.1\"]", ""}, std::nullopt, windows_addrs({"1.1.1.1"}), 1},
        {"no powershell", std::nullopt, CommandOutput{0, netsh_out, ""}, windows_addrs({"192.168.1.1"}), 2},
        {"powershell fails", CommandOutput{1, "[\"1.1.1.1\"]", "no cmdlet"}, CommandOutput{0, netsh_out, ""},
         windows_addrs({"192.168.1.1"}), 2},
        {"powershell tells nothing", CommandOutput{0, "", ""}, CommandOutput{0, "", ""}, std::vector<ip::address>{}, 2},
        {"netsh fails too", std::nullopt, CommandOutput{1, "", "The filename is incorrect."}, std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SystemCommand> asked;
        // Answers by program name. A missing answer becomes an error, as for a program that does
        // not start, which is distinct from one that ran and returned a non-zero code.
        CommandRunner run = [&](const SystemCommand& cmd) -> Result<CommandOutput> {
            asked.push_back(cmd);
            const auto& answer = cmd.program == "powershell" ? c.powershell : c.netsh;
            if (!answer) return Error("failed to start " + cmd.program);
            return *answer;
        };
        auto r = read_interface_dns(run, lan);
        EXPECT_EQ(asked.size(), c.commands);
        if (c.expected) {
            ASSERT_TRUE(r) << r.error().one_line();
            EXPECT_EQ(r.value(), *c.expected);
        } else {
            ASSERT_FALSE(r);
            // The error reported is what netsh wrote to its error output; the earlier PowerShell
            // failure does not show.
            EXPECT_EQ(r.error().one_line(), "The filename is incorrect.");
        }
        if (asked.size() == 2) {
            EXPECT_EQ(asked[1], netsh_show_config("LAN"));
        }
    }
}

TEST(WindowsNetCommands, AFailedCommandEndsItsOperation) {
    std::vector<SystemCommand> asked;
    CommandRunner run = [&](const SystemCommand& cmd) -> Result<CommandOutput> {
        asked.push_back(cmd);
        // The family is the second argument, behind "interface", so both IPv4 commands succeed and
        // the IPv6 one fails.
        if (cmd.args[1] == "ipv6") return CommandOutput{1, "", "The parameter is incorrect.\r\n"};
        return CommandOutput{0, "Ok.", ""};
    };
    auto r = run_all_checked(run, set_dns_commands(windows_iface("{1}", "LAN"), windows_addrs({"8.8.8.8", "1.1.1.1"})));
    ASSERT_FALSE(r);
    // The message comes from the command's error output, without the line break at its end.
    EXPECT_EQ(r.error().one_line(), "The parameter is incorrect.");
    // Two IPv4 commands and the ::1 one; no command to take back the first two follows the
    // failure.
    EXPECT_EQ(asked.size(), 3u);  // C5, C6, then C9 fails
}

}  // namespace
}  // namespace korvane::platform::windows
