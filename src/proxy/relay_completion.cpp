/*
 * Carries stop requests into a handler-driven relay and its one outcome back out. Both kinds of
 * stop are dispatched onto ex_, where they meet the relay's own handlers, and deliver uses up the
 * completion.
 */
#include "proxy/relay_completion.hpp"

#include "proxy/stream.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;

void HandlerRelayOutcome::attach_stops(const std::shared_ptr<HandlerRelayOutcome>& self) {
    auto slot = completion_->slot();
    if (slot.is_connected()) {
        slot.assign([self](asio::cancellation_type) {
            asio::dispatch(self->ex_, [self] {
                self->cancelled_ = true;
                self->stop_all();
            });
        });
    }
    if (stop_) stop_->attach([self] { asio::dispatch(self->ex_, [self] { self->stop_all(); }); });
}

void HandlerRelayOutcome::note(Result<void> r) {
    if (r || failure_) return;
    failure_ = std::move(r).error();
    stop_all();
}

void HandlerRelayOutcome::deliver(RelayCounts counts) {
    if (stop_) stop_->detach();
    auto completion = std::move(completion_);
    // The slot's handler shares ownership of this outcome, so it is cleared before the completion
    // runs and that hold ends here.
    if (auto slot = completion->slot(); slot.is_connected()) slot.clear();
    if (cancelled_) return completion->complete(io_error(asio::error::operation_aborted));
    if (failure_) return completion->complete(std::move(*failure_));
    completion->complete(counts);
}

}  // namespace korvane::proxy
