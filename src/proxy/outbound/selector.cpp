/*
 * Builds a group of outbounds and forwards connections through its members, tracked by one atomic
 * index into two parallel vectors, the members and their names. create resolves the members,
 * restores a cached choice and, when a runtime exists, starts the background loop. A plain group
 * uses the selected member alone; a url-test group goes on to the others in ring order after a
 * failure and moves the index to the one that worked. The loop probes the members round by round
 * and, for a url-test group, may move the index too. Changes after creation are written to the
 * cache, if there is one, under "selected".
 */
#include "proxy/outbound/selector.hpp"
#include "utils/text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "proxy/outbound/registry.hpp"
#include "utils/countdown_latch.hpp"
#include "utils/log.hpp"
#include "utils/log_task_end.hpp"
#include "utils/parse_duration.hpp"
#include "utils/runtime.hpp"
#include "utils/shutdown.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "korvane::proxy::outbound::selector";

// Guards g_prober, which can be replaced while a round on another thread copies it.
std::mutex g_prober_mutex;
MemberProber g_prober;

// Hands out a copy made under the lock, so a round keeps the prober it started with even if
// another is installed meanwhile, and no lock is held while a coroutine waits.
MemberProber current_prober() {
    std::lock_guard lock(g_prober_mutex);
    return g_prober;
}

// Multiplies without wrapping: factor is compared with kMax / n before the product is formed, and
// the n != 0 test keeps that division defined. 3 with factor 1000 gives 3000 ms, while a product
// beyond the range gives the largest duration.
std::chrono::milliseconds saturating_ms(uint64_t n, uint64_t factor) {
    using Rep = std::chrono::milliseconds::rep;
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<Rep>::max());
    if (n != 0 && factor > kMax / n) return std::chrono::milliseconds(std::numeric_limits<Rep>::max());
    return std::chrono::milliseconds(static_cast<Rep>(n * factor));
}

// Zero comes first because it would also pass the whole-second test and print as "0s". 10800000 ms
// gives "10800s" and 1500 ms gives "1500ms".
std::string interval_text(std::chrono::milliseconds d) {
    if (d.count() == 0) return "0ns";
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

}  // namespace

void install_member_prober(MemberProber prober) {
    std::lock_guard lock(g_prober_mutex);
    g_prober = std::move(prober);
}

Result<OutboundPtr> SelectorOutbound::create(std::string tag, const config::OutboundConfig& cfg,
                                             OutboundRegistry& registry) {
    // KLOG_FATAL ends the process, so both optionals hold a value where they are dereferenced
    // below.
    if (!cfg.default_outbound) {
        KLOG_FATAL(kLog, "selector '{}' requires default_outbound", tag);
    }
    if (!cfg.outbounds) {
        KLOG_FATAL(kLog, "selector '{}' requires outbounds", tag);
    }
    // The constructor is private, so std::make_shared could not call it. The object has to be
    // owned by a shared_ptr for as_selector, which calls shared_from_this.
    std::shared_ptr<SelectorOutbound> group(new SelectorOutbound(tag));
    if (cfg.cache) {
        auto made = cache::TieredCache<std::string>::create(*cfg.cache, tag);
        if (!made) {
            KLOG_FATAL(kLog, "selector '{}' failed to new cache: {}", tag, made.error().one_line());
        }
        group->cache_ = std::move(made).value();
    }

    std::string wanted = *cfg.default_outbound;
    const auto& names = *cfg.outbounds;
    if (group->cache_) {
        // The read has three outcomes: an error is logged and leaves the default, no stored value
        // leaves it silently, and a stored name replaces it only if it is still among the
        // configured outbounds.
        auto stored = group->cache_->get("selected");
        if (!stored) {
            KLOG_WARN(kLog, "selector [{}] failed to read cached selection: {}", tag, stored.error().one_line());
        } else if (stored.value()) {
            const std::string& name = stored.value()->value;
            if (std::find(names.begin(), names.end(), name) != names.end()) {
                KLOG_INFO(kLog, "selector [{}] restored cached selection: {}", tag, name);
                wanted = name;
            } else {
                KLOG_WARN(kLog, "selector [{}] cached selection '{}' not found in current outbounds, using default '{}'",
                          tag, name, *cfg.default_outbound);
            }
        }
    }

    // Stays 0 when no name matches, which makes the first member the fallback for an unknown
    // default.
    size_t selected = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        // A group holding itself would pass its connections back to itself without end.
        if (names[i] == tag)
            return Error(fmt::format("outbounds.servers.{}.outbounds[{}]: the group names itself as a member", tag, i),
                         {"a group's members are other outbounds"});
        // A member that the registry cannot give fails the whole group, so members_ and the names
        // keep the same length and order and one index serves both.
        KV_TRY_ASSIGN(OutboundPtr member, registry.get(names[i]));
        group->members_.push_back(std::move(member));
        if (names[i] == wanted) selected = i;
    }
    // Must come before names[0] is read below. The other methods take the index modulo the member
    // count, which therefore must not be zero.
    if (names.empty()) return Error("has no outbound");
    // A restored selection is always a member, so a missing one is the configured default.
    if (std::find(names.begin(), names.end(), wanted) == names.end())
        KLOG_WARN(kLog, "selector [{}] default_outbound '{}' is not one of its outbounds, using the first, '{}'", tag,
                  wanted, names[0]);

    std::string type = ascii_lower(cfg.type);
    group->is_urltest_ = type == "urltest";
    group->member_names_ = names;
    group->selected_.store(selected);
    group->dns_ = cfg.dns;
    group->interval_ = cfg.interval ? saturating_ms(*cfg.interval, 1000) : parse_duration("3h");
    // Kept in microseconds, the unit in which a round compares latencies, so the default of 50'000
    // is 50 ms. A plain group gets 0 because its rounds pick nothing.
    group->tolerance_us_ = group->is_urltest_ ? (cfg.tolerance ? *cfg.tolerance * 1000 : 50'000) : 0;

    // Started last, since the loop may run on another thread and reads the fields set above. It
    // holds its own shared_ptr, which keeps the group alive while it runs. Without a runtime the
    // group still works, only unmeasured.
    if (Runtime::exists())
        asio::co_spawn(Runtime::current().io(), latency_test_loop(group), LogTaskEnd{kLog, "latency test"});
    return OutboundPtr(group);
}

std::optional<std::string> SelectorOutbound::dns() const {
    if (dns_) return dns_;
    return selected()->dns();
}

std::chrono::steady_clock::duration SelectorOutbound::connect_timeout() const { return selected()->connect_timeout(); }

// Goes to the selected member alone, even in a url-test group; failover exists only in connect and
// connect_udp.
asio::awaitable<Result<ProxyStream>> SelectorOutbound::open_stream() { return selected()->open_stream(); }

asio::awaitable<Result<ProxyStream>> SelectorOutbound::handshake(ProxyStream stream, const TargetAddr& target) {
    return selected()->handshake(std::move(stream), target);
}

// A plain group returns whatever its selected member returns, error included. A url-test group
// walks the ring once from the selected member and stops at the first success: with 3 members and
// start 2 the order is 2, 0, 1.
asio::awaitable<Result<ProxyStream>> SelectorOutbound::connect(const TargetAddr& target) {
    // Read once, so the order of tries and the name logged as the origin stay fixed even if
    // another task moves the selection during a wait.
    size_t start = selected_.load() % members_.size();
    if (!is_urltest_) {
        KLOG_INFO(kLog, "Selector [{}] using [{}] to connect_stream", tag(), member_names_[start]);
        co_return co_await members_[start]->connect(target);
    }
    for (size_t n = 0; n < members_.size(); ++n) {
        size_t i = (start + n) % members_.size();
        auto stream = co_await members_[i]->connect(target);
        if (!stream) {
            KLOG_DEBUG(kLog, "urltest [{}] handler [{}] failed: {}, trying next...", tag(), member_names_[i],
                       stream.error().one_line());
            continue;
        }
        if (i == start) {
            KLOG_INFO(kLog, "Urltest [{}] using [{}] to connect_stream", tag(), member_names_[i]);
        } else {
            KLOG_INFO(kLog, "urltest [{}] fallback from [{}] to [{}]", tag(), member_names_[start], member_names_[i]);
            // Later connections then begin with the member that worked instead of trying the
            // failed one first again.
            update_selected_index(i);
        }
        co_return stream;
    }
    // Reached once each member has failed; their own errors appear only in the debug log.
    co_return Error(fmt::format("urltest [{}] all outbounds failed", tag()));
}

// The same ring walk for UDP. It shares selected_ with connect, so a UDP fallback also changes
// where the next stream connection starts.
asio::awaitable<Result<std::shared_ptr<UdpSession>>> SelectorOutbound::connect_udp(const TargetAddr& target) {
    size_t start = selected_.load() % members_.size();
    if (!is_urltest_) co_return co_await members_[start]->connect_udp(target);
    for (size_t n = 0; n < members_.size(); ++n) {
        size_t i = (start + n) % members_.size();
        auto session = co_await members_[i]->connect_udp(target);
        if (!session) {
            KLOG_DEBUG(kLog, "Urltest [{}] handler [{}] UDP failed: {}, trying next...", tag(), member_names_[i],
                       session.error().one_line());
            continue;
        }
        if (i != start) {
            KLOG_INFO(kLog, "Urltest [{}] UDP fallback from [{}] to [{}]", tag(), member_names_[start],
                      member_names_[i]);
            update_selected_index(i);
        }
        co_return session;
    }
    co_return Error(fmt::format("urltest [{}] all outbounds failed UDP", tag()));
}

void SelectorOutbound::update_selected_index(size_t index) {
    // The exchange stores the new index and yields the old one in a single step. When several
    // connections fall back to the same member at once, only the first sees a change, logs it and
    // writes the cache.
    size_t old = selected_.exchange(index);
    if (old == index) return;
    KLOG_INFO(kLog, "{} [{}] updated selected_index from [{}] to [{}]", kind_name(), tag(),
              member_names_[old % member_names_.size()], member_names_[index % member_names_.size()]);
    if (!cache_) return;
    auto stored = cache_->set("selected", member_names_[index % member_names_.size()]);
    if (!stored)
        KLOG_WARN(kLog, "{} [{}] failed to persist fallback selection: {}", kind_name(), tag(), stored.error().one_line());
}

// Nothing here depends on the kind of group, so a url-test group accepts a choice too, but its
// next round or failover may move it again. An unknown name leaves the selection as it was.
bool SelectorOutbound::select(const std::string& name) {
    auto it = std::find(member_names_.begin(), member_names_.end(), name);
    if (it == member_names_.end()) {
        KLOG_WARN(kLog, "Selector [{}] outbound '{}' not found", tag(), name);
        return false;
    }
    size_t index = static_cast<size_t>(it - member_names_.begin());
    size_t old = selected_.load();
    if (index == old) {
        KLOG_INFO(kLog, "Selector [{}] already selected: {}", tag(), name);
        return true;
    }
    // The switch takes effect before the cache is written. If the write fails, the call still
    // returns true and the choice holds in memory.
    selected_.store(index);
    KLOG_INFO(kLog, "Selector [{}] switched from {} to {}", tag(), member_names_[old % member_names_.size()], name);
    if (cache_) {
        auto stored = cache_->set("selected", name);
        if (stored)
            KLOG_INFO(kLog, "Selector [{}] persisted selection to disk: {}", tag(), name);
        else
            KLOG_WARN(kLog, "Selector [{}] failed to persist selection: {}", tag(), stored.error().one_line());
    }
    return true;
}

std::optional<std::string> SelectorOutbound::selected_name() const {
    size_t i = selected_.load();
    if (i >= member_names_.size()) return std::nullopt;
    return member_names_[i];
}

// The round reads the group's private fields as the group's own code would.
struct LatencyRound {
    // Starts one probe for each member, waits for them all, gathers the successes and then picks.
    // The shared_ptr parameter keeps the group alive across the waits.
    static asio::awaitable<void> run(std::shared_ptr<SelectorOutbound> g) {
        std::string_view kind = g->kind_name();
        MemberProber prober = current_prober();
        if (!prober) {
            KLOG_DEBUG(kLog, "{} [{}] skipped outbound info check: observer not ready", kind, g->tag());
            co_return;
        }
        KLOG_DEBUG(kLog, "{} [{}] starting latency check...", kind, g->tag());

        auto ex = co_await asio::this_coro::executor;
        size_t n = g->members_.size();
        // Shared with the completion handlers, because this coroutine may end by an exception
        // while probes are still running and their handlers must still have somewhere to write.
        auto slots = std::make_shared<std::vector<std::optional<ProbeOutcome>>>(n);
        auto done = std::make_shared<CountdownLatch>(n);
        for (size_t i = 0; i < n; ++i) {
            // The group's own dns takes precedence over the member's, as it does in dns().
            std::optional<std::string> dns = g->dns_ ? g->dns_ : g->members_[i]->dns();
            asio::co_spawn(ex, prober(g->member_names_[i], std::move(dns), i),
                           [slots, done, i](std::exception_ptr failure, ProbeOutcome outcome) {
                               // The count goes down after a failure as well, or the wait below
                               // would not finish. A probe that threw leaves its slot empty, and
                               // the gathering loop skips it.
                               log_task_exception(kLog, "latency probe", failure);
                               if (!failure) (*slots)[i] = std::move(outcome);
                               done->count_down();
                           });
        }
        const bool all_ended = co_await done->wait();
        // Without this a cut-short wait would go on to judge members by slots that are only partly
        // filled.
        if (!all_ended) throw_wait_cancelled();

        std::vector<std::pair<size_t, uint64_t>> results;
        // Goes by member index and not by order of completion, so results keep the configured
        // order that the choice below relies on.
        for (size_t i = 0; i < n; ++i) {
            const auto& slot = (*slots)[i];
            if (!slot) continue;
            if (!slot->result) {
                KLOG_DEBUG(kLog, "{} [{}] outbound [{}] trace failed: {}", kind, g->tag(), slot->tag,
                           slot->result.error().one_line());
                continue;
            }
            const MemberTrace& t = slot->result.value();
            uint64_t us = t.latency_ms > UINT64_MAX / 1000 ? UINT64_MAX : t.latency_ms * 1000;
            results.emplace_back(slot->index, us);
            KLOG_DEBUG(kLog, "{} [{}] outbound [{}] trace ip={} loc={} latency={} ms", kind, g->tag(), slot->tag, t.ip,
                       t.loc, t.latency_ms);
        }
        // A plain group is measured for the log only; its selection is left alone.
        if (!g->is_urltest_) co_return;
        // With nothing to compare, the current selection stays.
        if (results.empty()) {
            KLOG_WARN(kLog, "UrlTest [{}] all outbounds failed latency test", g->tag());
            co_return;
        }
        uint64_t best = UINT64_MAX;
        for (const auto& r : results) best = std::min(best, r.second);
        // Picks the earliest configured member within the tolerance of the best, not the fastest
        // one, so small differences do not cause switches. Latencies of 200, 90 and 80 ms with 50
        // ms tolerance give a limit of 130 ms and choose the second member. The best result itself
        // is within the limit, so find_if always finds one.
        uint64_t limit = best > UINT64_MAX - g->tolerance_us_ ? UINT64_MAX : best + g->tolerance_us_;
        size_t chosen = std::find_if(results.begin(), results.end(), [&](const auto& r) { return r.second <= limit; })
                            ->first;
        size_t current = g->selected_.load();
        if (chosen == current) {
            KLOG_DEBUG(kLog, "UrlTest [{}] keeping {} (min latency: {} us)", g->tag(), g->member_names_[chosen], best);
            co_return;
        }
        KLOG_INFO(kLog, "UrlTest [{}] switching from {} to {} (min latency: {} us, tolerance: {} us)", g->tag(),
                  g->member_names_[current % n], g->member_names_[chosen], best, g->tolerance_us_);
        g->selected_.store(chosen);
        if (g->cache_) {
            auto stored = g->cache_->set("selected", g->member_names_[chosen]);
            if (!stored) KLOG_WARN(kLog, "UrlTest [{}] failed to persist selection: {}", g->tag(), stored.error().one_line());
        }
    }
};

asio::awaitable<void> latency_round(std::shared_ptr<SelectorOutbound> group) {
    co_await LatencyRound::run(std::move(group));
}

asio::awaitable<void> latency_test_loop(std::shared_ptr<SelectorOutbound> group) {
    KLOG_INFO(kLog, "{} [{}] started latency test loop with interval {}", group->protocol(), group->tag(),
              interval_text(group->interval()));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(3));
    co_await timer.async_wait(asio::use_awaitable);
    // A zero interval would turn the loop into a busy spin.
    auto pause = std::max<std::chrono::milliseconds>(group->interval(), std::chrono::seconds(1));
    for (;;) {
        // Rounds do not overlap: the pause is counted from the end of one round, so slow probes
        // lengthen the cycle. An exception from a round or a timer wait ends the loop.
        co_await latency_round(group);
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace korvane::proxy
