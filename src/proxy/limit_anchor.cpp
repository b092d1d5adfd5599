#include "proxy/limit_anchor.hpp"

#include <mutex>
#include <optional>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include "utils/runtime.hpp"

namespace korvane::proxy::detail {

namespace asio = boost::asio;

namespace {

// The loop sets its one system timer (timerfd_settime) whenever a timer becomes its earliest, and
// a limit that a short exchange cancels at once often is: with nothing else pending, every
// connection's handshake and connect limits each cost a call. A timer of the loop's own, due a
// little ahead and kept going while limits are being set, is earlier than any of them, so none
// sets it. It stops after a period in which no limit was set.
class LimitAnchor final : public asio::execution_context::service {
public:
    using key_type = LimitAnchor;
    static inline asio::execution_context::id id;

    explicit LimitAnchor(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    void limit_set(asio::io_context& io) {
        std::lock_guard lock(mutex_);
        used_ = true;
        if (armed_ || stopped_) return;
        if (!timer_) timer_.emplace(io.get_executor());
        arm();
    }

    bool armed() {
        std::lock_guard lock(mutex_);
        return armed_;
    }

private:
    void arm() {
        armed_ = true;
        used_ = false;
        timer_->expires_after(kLimitAnchorPeriod);
        timer_->async_wait([this](boost::system::error_code ec) {
            std::lock_guard lock(mutex_);
            if (!ec && used_ && !stopped_)
                arm();
            else
                armed_ = false;
        });
    }

    // Before the loop's timer service goes: the timer must leave while that can still take it back.
    void shutdown() override {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        armed_ = false;
        timer_.reset();
    }

    std::mutex mutex_;
    std::optional<asio::steady_timer> timer_;
    bool armed_ = false;
    bool used_ = false;
    bool stopped_ = false;
};

// Only the runtime's workers: they run until the process ends, so a period's lingering costs
// nothing there, where any other loop would be kept from running out of work for up to two.
asio::io_context* anchored_loop(const asio::any_io_executor& ex) {
    if (!Runtime::exists()) return nullptr;
    auto& ctx = asio::query(ex, asio::execution::context);
    auto& rt = Runtime::current();
    for (size_t i = 0; i < rt.worker_count(); ++i)
        if (&rt.worker(i) == &ctx) return &rt.worker(i);
    return nullptr;
}

}  // namespace

bool note_limit_set(const asio::any_io_executor& ex) {
    auto* io = anchored_loop(ex);
    if (io) asio::use_service<LimitAnchor>(*io).limit_set(*io);
    return io != nullptr;
}

bool limit_anchor_armed(asio::io_context& io) {
    if (!asio::has_service<LimitAnchor>(io)) return false;
    return asio::use_service<LimitAnchor>(io).armed();
}

}  // namespace korvane::proxy::detail
