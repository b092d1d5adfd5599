/*
 * Follows the system's address changes and keeps one default interface up to date. Two broadcasts
 * are at work: the detached thread sends address changes to interface_watcher_task, which lists
 * the interfaces anew, and the tracker announces a changed choice to its own subscribers. The
 * stored choice and the announcing sender each have a shared mutex, and where both are needed the
 * choice's mutex is taken first. start_interface_monitor makes the first choice, installs the
 * sender and then starts the thread and the task; stop_network_monitor ends only the task.
 */
#include "net/default_interface.hpp"
#include "utils/text.hpp"

#include <algorithm>
#include <exception>
#include <cctype>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/interface_dns.hpp"
#include "platform/net.hpp"
#include "utils/log.hpp"
#include "utils/shutdown.hpp"

namespace korvane::net {

namespace {

constexpr std::string_view kLog = "korvane::utils::interface";
constexpr std::string_view kMonitorLog = "korvane::utils::net_monitor::linux";

constexpr std::string_view kTunnelMarkers[] = {"tun", "tap", "ppp", "wg", "ipsec", "awdl", "llw"};

// The marker may stand anywhere in the name: "utun3" matches through "tun", while "eth0" and
// "wlan0" match nothing.
bool looks_like_tunnel(std::string_view name) {
    std::string lower = ascii_lower(name);
    return std::any_of(std::begin(kTunnelMarkers), std::end(kTunnelMarkers),
                       [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

std::string nets_text(const NetInterface& i, bool v6) {
    std::vector<std::string> out;
    if (v6)
        for (const auto& n : i.ipv6) out.push_back(fmt::format("{}/{}", n.addr.to_string(), n.prefix));
    else
        for (const auto& n : i.ipv4) out.push_back(fmt::format("{}/{}", n.addr.to_string(), n.prefix));
    return fmt::format("[{}]", fmt::join(out, ", "));
}

std::string dns_text(const NetInterface& i) {
    auto dns = platform::read_interface_dns(i);
    // The text only fills a log line, so a failed read is shown in place of the list.
    if (!dns) return dns.error().one_line();
    std::vector<std::string> out;
    for (const auto& a : *dns) out.push_back(a.to_string());
    return fmt::format("[{}]", fmt::join(out, ", "));
}

// Body of the detached watcher thread: one notification per address change, until the
// system's notification call fails.
void watch_address_changes(ChangeBroadcast::Sender sender) {
    auto watch = platform::AddressChangeWatch::open();
    if (!watch) {
        KLOG_ERROR(kMonitorLog, "Network monitor failed: {}", watch.error().one_line());
        return;
    }
    for (;;) {
        auto r = watch->wait();
        if (!r) {
            KLOG_ERROR(kMonitorLog, "Network monitor failed: {}", r.error().one_line());
            // Returning destroys this thread's sender. Once start-up has dropped its own copy this
            // is the last one, so the channel closes and the watcher task ends.
            return;
        }
        KLOG_DEBUG(kMonitorLog, "Network change detected (NotifyAddrChange)");
        // The result is ignored: with the watcher task gone there is no receiver, send() returns
        // false and the thread goes on waiting.
        sender.send();
    }
}

// The sender of the address-change broadcast, owned by a detached watcher thread.
ChangeBroadcast::Sender start_network_monitor() {
    auto [sender, first] = ChangeBroadcast::create(kChangeBroadcastCapacity);
    try {
        // The thread gets its own copy of the sender, which keeps the channel open after the
        // caller drops the returned one.
        std::thread(watch_address_changes, sender).detach();
    } catch (const std::system_error& e) {
        // Without the thread the first choice stays for the whole run.
        KLOG_ERROR(kMonitorLog, "Network monitor failed: {}", Error::from_code(e.code()).one_line());
    }
    return std::move(sender);
}

std::mutex g_monitor_mutex;
std::optional<TrackedHandle> g_monitor_task;

}  // namespace

NetInterfacePtr select_default_from(const std::vector<NetInterfacePtr>& ifaces) {
    KLOG_DEBUG(kLog, "found {} ifaces", ifaces.size());
    for (const auto& i : ifaces) {
        KLOG_TRACE(kLog, "ifaces {}", describe_interface(*i));
        // List order decides: of "utun3", "eth0" and "wlan0", all usable, "eth0" is taken.
        if (is_usable(*i) && !looks_like_tunnel(i->name)) return i;
    }
    return nullptr;
}

NetInterfacePtr InterfaceTracker::select_default_interface() const { return select_default_from(list_()); }

void InterfaceTracker::update_default_interface() {
    // Listed before the lock is taken, so readers of the current choice do not wait for the
    // system's answer.
    NetInterfacePtr candidate = select_default_interface();
    std::unique_lock lock(default_mutex_);
    if (candidate) {
        // Only the index counts: other changes to the same interface leave the stored entry in
        // place and announce nothing.
        if (default_ && default_->index == candidate->index) return;
        if (log::enabled(log::Level::Info, kLog))
            KLOG_INFO(kLog, "Selected iface: {} (IPv4: {}, IPv6: {}, DNS: {})", describe_interface(*candidate),
                      nets_text(*candidate, false), nets_text(*candidate, true), dns_text(*candidate));
        // Stored before the announcement, with the lock held through both: a subscriber that wakes
        // and asks for the default waits for the lock and then sees the new choice.
        default_ = std::move(candidate);
        broadcast_interface_change();
        return;
    }
    if (!default_) return;
    KLOG_ERROR(kLog, "Selected iface lost.");
    default_.reset();
    broadcast_interface_change();
}

NetInterfacePtr InterfaceTracker::default_interface() const {
    std::shared_lock lock(default_mutex_);
    return default_;
}

void InterfaceTracker::broadcast_interface_change() const {
    std::shared_lock lock(sender_mutex_);
    if (sender_) sender_->send();
}

void InterfaceTracker::set_change_sender(ChangeBroadcast::Sender sender) {
    std::unique_lock lock(sender_mutex_);
    sender_.reset();
    sender_.emplace(std::move(sender));
}

std::optional<ChangeBroadcast::Receiver> InterfaceTracker::subscribe_interface_changes() const {
    std::shared_lock lock(sender_mutex_);
    if (!sender_) return std::nullopt;
    return sender_->subscribe();
}

Result<NetInterfacePtr> InterfaceTracker::find_interface(std::string_view name,
                                                         std::optional<boost::asio::ip::address_v4> ipv4) const {
    for (const auto& i : list_()) {
        // Name and address are tested together on each entry, so an earlier interface holding
        // `ipv4` wins over a later one with the exact name.
        if (i->name == name) return i;
        if (ipv4 && std::any_of(i->ipv4.begin(), i->ipv4.end(), [&](const Ipv4Net& n) { return n.addr == *ipv4; }))
            return i;
    }
    return Error(fmt::format(" TUN interface not found by name={} or ipv4={}", name, ipv4 ? ipv4->to_string() : ""));
}

boost::asio::awaitable<void> InterfaceTracker::interface_watcher_task(ChangeBroadcast::Receiver changes) {
    for (;;) {
        ChangeBroadcast::Recv r = ChangeBroadcast::Recv::Closed;
        // Kept for after the handler, because co_await is not allowed inside a catch block.
        std::exception_ptr failure;
        try {
            // With room for 8 and 10 changes unseen, this gives Lagged once, skipping two, and
            // then Notified eight times. The extra selections are harmless to subscribers, since
            // an unchanged index is not announced.
            r = co_await changes.recv();
        } catch (const boost::system::system_error&) {
            failure = std::current_exception();
        }
        // Aborted by stop_network_monitor or shutdown, its wait fails as a cancelled channel.
        if (failure && co_await being_cancelled()) co_return;
        if (failure) std::rethrow_exception(failure);
        if (r == ChangeBroadcast::Recv::Closed) co_return;
        // After a lag one fresh selection covers every change that was missed.
        update_default_interface();
    }
}

InterfaceTracker& interface_tracker() {
    static InterfaceTracker tracker(&platform::list_interfaces);
    return tracker;
}

NetInterfacePtr default_interface() { return interface_tracker().default_interface(); }

Result<NetInterfacePtr> find_interface(std::string_view name, std::optional<boost::asio::ip::address_v4> ipv4) {
    return interface_tracker().find_interface(name, ipv4);
}

std::optional<ChangeBroadcast::Receiver> subscribe_interface_changes() {
    return interface_tracker().subscribe_interface_changes();
}

void start_interface_monitor() {
    // Sessions often start with 1024 descriptors, which would cap the relayed connections near 500.
    if (auto lim = platform::raise_open_file_limit())
        KLOG_DEBUG(kLog, "open file limit: {}", *lim);
    else
        KLOG_DEBUG(kLog, "open file limit unchanged: {}", lim.error().one_line());

    auto& tracker = interface_tracker();
    // Runs before a sender is installed, so the first choice is stored without an announcement.
    tracker.update_default_interface();
    {
        auto [sender, first] = ChangeBroadcast::create(kChangeBroadcastCapacity);
        tracker.set_change_sender(std::move(sender));
    }
    ChangeBroadcast::Sender changes = start_network_monitor();
    // The subscription is made here, not when the task first runs, so changes in between are kept
    // for it.
    TrackedHandle watcher = spawn_tracked(tracker.interface_watcher_task(changes.subscribe()));
    std::lock_guard lock(g_monitor_mutex);
    g_monitor_task.emplace(std::move(watcher));
}

void stop_network_monitor() {
    std::lock_guard lock(g_monitor_mutex);
    if (!g_monitor_task) return;
    // The handle is emptied as it is aborted, which makes a second call return early.
    std::exchange(g_monitor_task, std::nullopt)->abort();
    KLOG_INFO(kLog, "Network monitor task aborted.");
}

}  // namespace korvane::net
