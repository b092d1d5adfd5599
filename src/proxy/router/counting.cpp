/*
 * Counts relayed traffic by wrapping streams and UDP sessions. The tracking functions find the
 * counter blocks, register a connection record, raise the connection counts and hand back the
 * wrappers. A wrapper adds bytes once the inner operation has reported them, and lowers the
 * current counts when it is destroyed. The two wrappers of a TCP connection share one tracking
 * object, so the record is finished when the second of them goes.
 */
#include "proxy/router/counting.hpp"

#include "proxy/outbound/selector.hpp"

namespace korvane::proxy {

namespace asio = boost::asio;
using asio::awaitable;

std::string selected_member_tag(Outbound& outbound) {
    auto group = outbound.as_selector();
    if (!group) return outbound.tag();
    // Groups in between are not counted: only the innermost selected member and the outermost.
    size_t index = group->selected_index();
    // An index at or past the member count ends the walk, and the group's own tag is the answer.
    // If group A selects group B and B selects a plain outbound c, the loop steps from A to B,
    // stops because c is no selector, and the name B lists for c is returned.
    while (index < group->members().size()) {
        auto inner = group->members()[index]->as_selector();
        if (!inner) break;
        group = std::move(inner);
        index = group->selected_index();
    }
    auto names = group->member_names();
    return index < names.size() ? names[index] : group->tag();
}

// ---- TCP ----

CountingStream::CountingStream(ProxyStream inner, CountersPtr counters, std::shared_ptr<ConnectionTracking> tracking,
                               CountersPtr extra, bool inbound_side)
    : ForwardingStream(std::move(inner)),
      counters_(std::move(counters)),
      tracking_(std::move(tracking)),
      extra_(std::move(extra)),
      inbound_side_(inbound_side) {}

// The matching increments are made in track_tcp_connection, not in the constructor, so whoever
// builds this stream must raise current_tcp first. The inner stream is released last, after this
// wrapper's share of the record.
CountingStream::~CountingStream() {
    counters_->current_tcp -= 1;
    if (extra_) extra_->current_tcp -= 1;
    tracking_.reset();
    inner_.reset();
}

void CountingStream::add(bool upload, uint64_t n) {
    auto& own = upload ? counters_->upload : counters_->download;
    own += n;
    if (extra_) (upload ? extra_->upload : extra_->download) += n;
    // Both wrappers see the same relayed bytes, so only the outbound side adds to the shared
    // record; otherwise each byte would be counted there twice.
    if (!inbound_side_) {
        auto& rec = tracking_->record();
        (upload ? rec.upload : rec.download) += n;
    }
}

awaitable<Result<size_t>> CountingStream::read_some(asio::mutable_buffer buf) {
    auto r = co_await inner_->read_some(buf);
    if (r && *r > 0) on_read(*r);
    co_return r;
}

awaitable<Result<size_t>> CountingStream::write_some(asio::const_buffer buf) {
    auto r = co_await inner_->write_some(buf);
    if (r && *r > 0) on_written(*r);
    co_return r;
}

awaitable<Result<size_t>> CountingStream::write_some_more(asio::const_buffer buf) {
    auto r = co_await inner_->write_some_more(buf);
    if (r && *r > 0) on_written(*r);
    co_return r;
}

std::optional<Result<size_t>> CountingStream::read_waiting(asio::mutable_buffer buf) {
    auto r = inner_->read_waiting(buf);
    // Three outcomes are told apart: no result, an error, and a byte count. Only a positive count
    // is added.
    if (r && *r && **r > 0) on_read(**r);
    return r;
}

bool CountingStream::direct_path(DirectPath& path) {
    if (path.tap_count == DirectPath::kMaxTaps || !inner_->direct_path(path)) return false;
    // The wrapper joins the taps after the inner stream has accepted, so a refusal adds no tap of
    // its own.
    path.taps[path.tap_count++] = this;
    return true;
}

HandlerEnd* CountingStream::handler_end(DirectPath& path) {
    if (path.tap_count == DirectPath::kMaxTaps) return nullptr;
    HandlerEnd* end = inner_->handler_end(path);
    if (end) path.taps[path.tap_count++] = this;
    return end;
}

bool CountingStream::lends_writes(DirectPath& path) {
    if (path.tap_count == DirectPath::kMaxTaps || !inner_->lends_writes(path)) return false;
    path.taps[path.tap_count++] = this;
    return true;
}

asio::const_buffer CountingStream::held_bytes(DirectPath& path) {
    if (path.tap_count == DirectPath::kMaxTaps) return {};
    auto held = inner_->held_bytes(path);
    // Without held bytes there is nothing to count on this path, so the wrapper stays out of the
    // taps.
    if (held.size() > 0) path.taps[path.tap_count++] = this;
    return held;
}

// The client's bytes travel towards the target; the outbound's come back.
void CountingStream::on_read(size_t n) { add(inbound_side_, n); }

// The mirror of on_read: what is written to the client is download, what is written to the
// outbound is upload.
void CountingStream::on_written(size_t n) { add(!inbound_side_, n); }

TrackedStreams track_tcp_connection(ProxyStream client, ProxyStream outbound_stream, const std::string& inbound_tag,
                                    Outbound& outbound, std::optional<uint64_t> matched_rule_index,
                                    const TargetAddr& dst, const TargetAddr& ip, bool is_fakeip) {
    auto observer = get_observer();
    if (!observer) return {std::move(client), std::move(outbound_stream), std::nullopt};

    const std::string& own_tag = outbound.tag();
    // Resolved once for the whole connection: if the group selects another member later, the bytes
    // still go to this member's block.
    std::string member_tag = selected_member_tag(outbound);
    // A tag without an entry counts into a block that nothing reports, one for all of them.
    static const CountersPtr unreported = std::make_shared<TrafficCounters>();
    auto block_of = [](const TagStatsPtr& stats) { return stats ? stats->counters : unreported; };
    CountersPtr inbound_block = block_of(observer->inbound_counters(inbound_tag));
    CountersPtr member_block = block_of(observer->outbound_counters(member_tag));
    CountersPtr extra;
    // The group gets a block of its own only when its tag differs from the member's; with equal
    // tags the same block would be raised twice for each byte.
    if (member_tag != own_tag) {
        if (auto group = observer->outbound_counters(own_tag)) extra = group->counters;
    }

    auto record = std::make_shared<ConnectionRecord>(inbound_tag, own_tag, matched_rule_index, dst, ip, is_fakeip,
                                                     false);
    // One signal goes to the observer with the record and also back to the caller as close_handle.
    CancelSignal close_handle;
    observer->add_connection(record, close_handle);
    auto tracking = std::make_shared<ConnectionTracking>(observer, record);

    // Raised before the wrapper is built, because its destructor lowers current_tcp. The total is
    // not lowered there.
    inbound_block->current_tcp += 1;
    inbound_block->total_tcp += 1;
    ProxyStream wrapped_client =
        std::make_unique<CountingStream>(std::move(client), inbound_block, tracking, nullptr, true);

    member_block->current_tcp += 1;
    member_block->total_tcp += 1;
    if (extra) {
        extra->current_tcp += 1;
        extra->total_tcp += 1;
    }
    // Moving the last local reference leaves the two wrappers as the holders of tracking on this
    // side, so the record's end depends on them.
    ProxyStream wrapped_outbound = std::make_unique<CountingStream>(std::move(outbound_stream), member_block,
                                                                    std::move(tracking), extra, false);
    return {std::move(wrapped_client), std::move(wrapped_outbound), close_handle};
}

// ---- UDP ----

namespace {

// Only the sign of delta matters: a positive value adds one session to both counts, any other
// takes one off the current count. A tag without an entry is skipped.
void add_sessions(const TagStatsPtr& stats, int64_t delta) {
    if (!stats) return;
    if (delta > 0) {
        stats->counters->current_udp += 1;
        stats->counters->total_udp += 1;
    } else {
        stats->counters->current_udp -= 1;
    }
}

}  // namespace

CountingUdpSession::CountingUdpSession(Blocks blocks, std::shared_ptr<UdpSession> inner,
                                       std::shared_ptr<ConnectionTracking> tracking)
    : blocks_(std::move(blocks)), inner_(std::move(inner)), tracking_(std::move(tracking)) {}

// Undoes the session counts raised in track_udp_session, for the same three blocks, so a session
// built elsewhere must raise them itself.
CountingUdpSession::~CountingUdpSession() {
    add_sessions(blocks_.member, -1);
    add_sessions(blocks_.inbound, -1);
    add_sessions(blocks_.group, -1);
    tracking_.reset();
    inner_.reset();
}

void CountingUdpSession::add(bool upload, uint64_t n) {
    // One wrapper sees both directions here, so unlike the TCP pair it adds to the inbound block,
    // the outbound blocks and the record by itself.
    for (const TagStatsPtr* s : {&blocks_.member, &blocks_.inbound, &blocks_.group})
        if (*s) ((upload ? (*s)->counters->upload : (*s)->counters->download)) += n;
    auto& rec = tracking_->record();
    (upload ? rec.upload : rec.download) += n;
}

awaitable<Result<size_t>> CountingUdpSession::send_to(Payload payload, const TargetAddr& src, const TargetAddr& dst) {
    auto r = co_await inner_->send_to(std::move(payload), src, dst);
    // Counts what the inner session reports as sent; the payload has been moved away by now.
    if (r) add(true, *r);
    co_return r;
}

awaitable<Result<UdpPacket>> CountingUdpSession::recv_from() {
    auto r = co_await inner_->recv_from();
    // A packet without a payload is counted as zero bytes.
    if (r) add(false, r->payload ? r->payload->size() : 0);
    co_return r;
}

CancelSignal CountingUdpSession::close_signal() { return inner_->close_signal(); }

std::optional<UdpSessionStats> CountingUdpSession::traffic_stats() {
    const auto& rec = tracking_->record();
    return UdpSessionStats{rec.upload.load(), rec.download.load(), rec.start_time};
}

std::shared_ptr<UdpSession> track_udp_session(const ObserverPtr& observer, std::shared_ptr<UdpSession> session,
                                              const std::string& inbound_tag, Outbound& outbound,
                                              std::optional<uint64_t> matched_rule_index, const TargetAddr& dst,
                                              const TargetAddr& ip, bool is_fakeip, CancelSignal close_handle) {
    const std::string& own_tag = outbound.tag();
    std::string member_tag = selected_member_tag(outbound);
    CountingUdpSession::Blocks blocks{observer->outbound_counters(member_tag), observer->inbound_counters(inbound_tag),
                                      nullptr};
    add_sessions(blocks.inbound, 1);
    add_sessions(blocks.member, 1);
    auto record =
        std::make_shared<ConnectionRecord>(inbound_tag, own_tag, matched_rule_index, dst, ip, is_fakeip, true);
    observer->add_connection(record, std::move(close_handle));
    // For a plain outbound both tags are equal and blocks.group stays null, which keeps its
    // sessions and bytes from counting twice.
    if (own_tag != member_tag) {
        blocks.group = observer->outbound_counters(own_tag);
        add_sessions(blocks.group, 1);
    }
    auto tracking = std::make_shared<ConnectionTracking>(observer, std::move(record));
    return std::make_shared<CountingUdpSession>(std::move(blocks), std::move(session), std::move(tracking));
}

}  // namespace korvane::proxy
