/*
 * Answers A and AAAA queries with made-up addresses and remembers which name each one stands for.
 * Every path ends in fake_ip and fake_address_for, which reuse a name's recorded address or have
 * take_address pick one. The store keeps name-to-address and address-to-name records plus a
 * counter per family; the leases, kept in memory under one mutex, say which addresses may not yet
 * go to another name. A connection extends that promise through hold_fake_address, and
 * reverse_lookup turns its address back into the name.
 */
#include "dns/fakeip_dns.hpp"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "utils/log.hpp"

namespace korvane::dns {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using asio::awaitable;

namespace {

constexpr std::string_view kLog = "korvane::dns";
constexpr std::string_view kIpv4CursorKey = "fakeip_ipv4_cursor_index";
constexpr std::string_view kIpv6CursorKey = "fakeip_ipv6_cursor_index";
constexpr uint32_t kDefaultTtl = 60;

std::string ptr_key(std::string_view addr_text) { return fmt::format("ptr:{}", addr_text); }

// A store error and a missing entry look the same to callers: both mean nothing is recorded.
std::optional<std::string> read_text(cache::TieredCache<std::string>& store, std::string_view key) {
    auto r = store.get(key);
    if (!r.ok() || !r->has_value()) return std::nullopt;
    return (*r)->value;
}

}  // namespace

Result<DnsServerPtr> FakeIPDNS::create(std::string tag, const config::DnsServerConfig& cfg) {
    auto server = std::shared_ptr<FakeIPDNS>(new FakeIPDNS());
    // These defaults stay for a family that the configuration gives no range for.
    server->ipv4_range_ = std::get<FakeRangeV4>(*parse_fake_range("198.18.0.0/16"));
    server->ipv6_range_ = std::get<FakeRangeV6>(*parse_fake_range("fc00::/18"));
    bool have_v4 = false, have_v6 = false;
    const auto ranges = cfg.range.value_or(std::vector<std::string>{});
    // The first range of each family wins. Later ones are ignored, yet still checked for an
    // impossible prefix.
    for (size_t i = 0; i < ranges.size(); ++i) {
        const auto& text = ranges[i];
        auto range = parse_fake_range(text);
        // A network whose prefix no address has would silently leave its family at the default.
        if (auto fault = prefix_beyond_family(text))
            return Error(fmt::format("dns.servers.{}.range[{}]: {}", tag, i, text), {std::move(*fault)});
        if (!range) continue;
        if (auto* v4 = std::get_if<FakeRangeV4>(&*range); v4 && !have_v4) {
            server->ipv4_range_ = *v4;
            have_v4 = true;
        } else if (auto* v6 = std::get_if<FakeRangeV6>(&*range); v6 && !have_v6) {
            server->ipv6_range_ = *v6;
            have_v6 = true;
        }
    }
    if (!cfg.cache) return Error(fmt::format("dns '{}' requires cache", tag));
    auto store = Store::create(*cfg.cache, fmt::format("fakeip:{}", tag));
    if (!store.ok()) return Error(fmt::format("dns '{}' failed to init cache: {}", tag, store.error().one_line()));
    server->store_ = std::move(store).value();
    // The cursors are read from the store, so it has to be in place first.
    server->ipv4_cursor_ = server->read_cursor(kIpv4CursorKey);
    server->ipv6_cursor_ = server->read_cursor(kIpv6CursorKey);
    server->tag_ = std::move(tag);
    server->min_ttl_ = cfg.min_ttl;
    server->reject_ipv6_ = cfg.reject_ipv6;
    return DnsServerPtr(std::move(server));
}

// Used both as the TTL sent to clients and as the length of the lease. The two must agree: with a
// shorter lease an address could move to another name while a client still caches it.
uint32_t FakeIPDNS::answer_ttl() const { return min_ttl_ ? static_cast<uint32_t>(*min_ttl_) : kDefaultTtl; }

// A missing or malformed number starts the count again at 0.
uint64_t FakeIPDNS::read_cursor(std::string_view key) {
    auto text = read_text(*store_, key);
    uint64_t v = 0;
    if (!text) return 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    if (ec != std::errc() || end != text->data() + text->size()) return 0;
    return v;
}

// Picks an address not promised to any name: a fresh one while the range has some, else the one
// handed out longest ago whose lease is over. The caller must hold the lease mutex.
std::optional<std::string> FakeIPDNS::take_address(bool ipv6, FakeLeases::Clock::time_point now) {
    FakeLeases& leases = ipv6 ? leases_->v6 : leases_->v4;
    const uint64_t capacity = ipv6 ? ipv6_range_.capacity() : ipv4_range_.capacity();
    if (leases.size() < capacity) {
        // Addresses of one round of the counter are distinct, so one more step than there are
        // known addresses meets one never handed out in this run.
        auto& cursor = ipv6 ? ipv6_cursor_ : ipv4_cursor_;
        std::optional<std::string> fresh;
        for (size_t step = 0; step <= leases.size() && !fresh; ++step) {
            uint64_t n = cursor.fetch_add(1);
            std::string addr = ipv6 ? ipv6_range_.at(n).to_string() : ipv4_range_.at(n).to_string();
            if (!leases.known(addr)) fresh = std::move(addr);
        }
        // A failed counter write only costs reuse after a restart.
        (void)store_->set(ipv6 ? kIpv6CursorKey : kIpv4CursorKey, std::to_string(cursor.load()));
        if (fresh) return fresh;
    }
    // The address may still be recorded for its old name; fake_address_for notices that when the
    // old name is asked for again.
    return leases.oldest_free(now);
}

Result<std::string> FakeIPDNS::fake_address_for(const std::string& name, bool ipv6) {
    std::string key = name + (ipv6 ? ":AAAA" : ":A");
    const auto now = FakeLeases::Clock::now();
    const auto until = now + std::chrono::seconds(answer_ttl());
    // Held from the first read to the last write, so that two queries at once cannot give one name
    // two addresses or one address to two names.
    std::lock_guard lock(leases_->mutex);
    FakeLeases& leases = ipv6 ? leases_->v6 : leases_->v4;
    if (auto recorded = read_text(*store_, key)) {
        if (read_text(*store_, ptr_key(*recorded)) == name) {
            boost::system::error_code ec;
            auto a = ip::make_address(*recorded, ec);
            // One outside the range (configured before) takes no place in it.
            if (!ec && is_fake_ip(a)) leases.renew(*recorded, until);
            return *recorded;
        }
    }
    bool& told = ipv6 ? leases_->v6_full_told : leases_->v4_full_told;
    std::optional<std::string> addr = take_address(ipv6, now);
    const std::string range = ipv6 ? ipv6_range_.text() : ipv4_range_.text();
    if (!addr) {
        // Once until an address is free again, not for every query of a busy client.
        if (!std::exchange(told, true))
            KLOG_WARN(kLog,
                      "FakeIP range {} of '{}' is full: every address is still within the TTL of its answer or "
                      "used by a connection; queries for new names get SERVFAIL",
                      range, tag_);
        return Error(fmt::format("FakeIP range {} is full", range));
    }
    // An address was found, so the next time the range fills up is reported again.
    told = false;
    // Leased before the records are written: if a write fails, the address stays out of use until
    // the lease ends.
    leases.renew(*addr, until);
    // The forward record goes first. If the reverse write then fails, the mismatch check above
    // rejects the forward record unless the reverse one already names this name.
    KV_TRY(store_->set(key, *addr));
    KV_TRY(store_->set(ptr_key(*addr), name));
    return std::move(*addr);
}

Result<ip::address> FakeIPDNS::fake_ip(const std::string& name, bool ipv6) {
    // Local names stay local: a fake address would route them elsewhere.
    if (is_localhost_name(name)) {
        if (ipv6) return ip::address(ip::address_v6::loopback());
        return ip::address(ip::address_v4::loopback());
    }
    KV_TRY_ASSIGN(std::string text, fake_address_for(name, ipv6));
    boost::system::error_code ec;
    auto a = ip::make_address(text, ec);
    // A recorded address of the wrong family becomes an error here, so callers can use to_v4 or
    // to_v6 on the result without an exception.
    if (!ec && a.is_v6() != ipv6) ec = asio::error::invalid_argument;
    if (ec) return Error("parse string ip failed", {ec.message()});
    return a;
}

// The inherited lookup lands here too, so with prefer_ipv6 one name takes an address from each
// range. Nothing is sent upstream, hence the unused outbound.
awaitable<Result<IpList>> FakeIPDNS::cached_query(std::string name, uint16_t type, proxy::OutboundPtr,
                                                  const log::LiveSpan*) {
    if (type != kTypeA && type != kTypeAAAA) co_return IpList{};
    KV_CO_TRY_ASSIGN(auto a, fake_ip(name, type == kTypeAAAA));
    co_return IpList{a};
}

awaitable<Result<std::optional<ip::address_v4>>> FakeIPDNS::lookup_ipv4_first(std::string name, proxy::OutboundPtr) {
    KV_CO_TRY_ASSIGN(auto a, fake_ip(name, false));
    // Either an address or an error comes back; the optional is never empty.
    co_return std::optional(a.to_v4());
}

awaitable<Result<std::optional<ip::address_v6>>> FakeIPDNS::lookup_ipv6_first(std::string name, proxy::OutboundPtr) {
    KV_CO_TRY_ASSIGN(auto a, fake_ip(name, true));
    co_return std::optional(a.to_v6());
}

awaitable<Result<Bytes>> FakeIPDNS::answer_query(Bytes query) {
    auto parsed = parse_message(query);
    if (!parsed.ok()) co_return Error(fmt::format("Failed to parse DNS packet: {}", parsed.error().one_line()));
    if (parsed->questions.empty()) co_return Error("DNS packet has no questions");
    // Only the first question is answered, and the reply repeats that one alone.
    const Question& q = parsed->questions.front();
    if (q.type != kTypeA && q.type != kTypeAAAA)
        co_return Error(fmt::format("FakeIP DNS only supports A and AAAA queries, got {}", describe_query_type(q.type)));

    Message reply;
    reply.id = parsed->id;
    reply.flags = kFlagResponse;
    reply.questions.push_back(q);
    std::string name = q.name.to_text();
    const uint32_t ttl = answer_ttl();
    if (auto a = fake_ip(name, q.type == kTypeAAAA); a.ok()) {
        RecordData data;
        // The record data has to match the question's type, which fake_ip ensures by checking the
        // family.
        if (a->is_v4()) data = a->to_v4();
        else data = a->to_v6();
        reply.answers.push_back(Record{q.name, q.type, kClassIN, ttl, std::move(data)});
    }
    // No address could be recorded: the client is told so rather than handed an empty success.
    if (reply.answers.empty()) reply.flags |= kRcodeServFail;
    auto wire = encode_message(reply);
    if (!wire.ok()) co_return std::move(wire).error().context("Failed to build reply");
    co_return std::move(wire).value();
}

// Lets the inherited query and raw lookups work without an upstream: they end in the same locally
// built reply.
awaitable<Result<Bytes>> FakeIPDNS::exchange(Bytes query, proxy::OutboundPtr) {
    return answer_query(std::move(query));
}

Result<proxy::OutboundPtr> FakeIPDNS::outbound() const {
    return Error("not implemented: FakeIPDNS don't need a outbound.");
}

// Leases are not consulted: an address whose TTL has run still gives its name while the store has
// the record. A store failure and an unknown address both return none and differ only in the log.
awaitable<std::optional<std::string>> FakeIPDNS::reverse_lookup(ip::address addr) {
    std::string text = addr.to_string();
    auto r = store_->get(ptr_key(text));
    if (!r.ok()) {
        KLOG_ERROR(kLog, "{}", r.error().one_line());
        co_return std::nullopt;
    }
    if (!r->has_value()) {
        KLOG_INFO(kLog, "Reverse lookup failed for {}", text);
        co_return std::nullopt;
    }
    KLOG_INFO(kLog, "Reverse lookup success: {} -> {}", text, (*r)->value);
    co_return (*r)->value;
}

std::shared_ptr<const void> FakeIPDNS::hold_fake_address(const ip::address& addr) {
    if (!is_fake_ip(addr)) return nullptr;
    const bool ipv6 = addr.is_v6();
    // The network address is never handed out, and has no place to hold.
    if (ipv6 ? addr.to_v6() == ipv6_range_.network_address() : addr.to_v4() == ipv4_range_.network_address())
        return nullptr;
    std::string text = addr.to_string();
    {
        // The lock ends with this block because the deleter below takes the same mutex, and it
        // runs at once if creating the shared_ptr fails.
        std::lock_guard lock(leases_->mutex);
        (ipv6 ? leases_->v6 : leases_->v4).hold(text);
    }
    // The handle keeps its own reference to the leases, so a connection that outlives the server
    // can still release its address.
    auto book = leases_;
    // Just a non-null marker for the caller; the deleter frees nothing through it and only gives
    // the hold back.
    const void* token = book.get();
    return std::shared_ptr<const void>(token, [book, ipv6, text = std::move(text)](const void*) {
        std::lock_guard lock(book->mutex);
        (ipv6 ? book->v6 : book->v4).release(text);
    });
}

bool FakeIPDNS::is_fake_ip(const ip::address& addr) const {
    // Decided by the configured ranges alone, so an address that was never handed out counts as
    // fake too.
    if (addr.is_v4()) return ipv4_range_.contains(addr.to_v4());
    return ipv6_range_.contains(addr.to_v6());
}

}  // namespace korvane::dns
