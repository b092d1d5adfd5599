#pragma once
// Two ends of an in-memory QUIC connection on one io_context: streams of both kinds, datagrams,
// close reasons, and a record of every byte written on each stream, for the protocol tests.

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "proxy/quic_wrap/quic.hpp"

namespace korvane::test {

// Wakes the one task that waits on it; a ring with nobody waiting is kept for the next wait.
class FakeBell {
public:
    explicit FakeBell(const boost::asio::any_io_executor& ex) : ch_(ex, 1) {}
    void ring() { ch_.try_send(boost::system::error_code{}); }
    boost::asio::awaitable<void> wait();

private:
    boost::asio::experimental::channel<void(boost::system::error_code)> ch_;
};

struct FakePipe {
    explicit FakePipe(const boost::asio::any_io_executor& ex) : bell(ex) {}
    std::deque<uint8_t> data;
    std::vector<uint8_t> written;  // everything ever written, for the tests to look at
    bool fin = false;
    bool reset = false;
    FakeBell bell;
};

class FakeQuicConnection;

struct FakeLink {
    bool closed = false;
    std::optional<Error> reason;
    std::weak_ptr<FakeQuicConnection> a;
    std::weak_ptr<FakeQuicConnection> b;
    void close(Error why);
};

class FakeQuicConnection final : public quic::QuicConnection, public std::enable_shared_from_this<FakeQuicConnection> {
public:
    // Client first, server second.
    static std::pair<std::shared_ptr<FakeQuicConnection>, std::shared_ptr<FakeQuicConnection>> pair(
        const boost::asio::any_io_executor& ex);
    FakeQuicConnection(boost::asio::any_io_executor ex, std::shared_ptr<FakeLink> link, uint64_t id);

    boost::asio::awaitable<Result<quic::QuicStreamPtr>> open_bi() override;
    boost::asio::awaitable<Result<quic::QuicStreamPtr>> open_uni() override;
    boost::asio::awaitable<Result<quic::QuicStreamPtr>> accept_bi() override;
    boost::asio::awaitable<Result<quic::QuicStreamPtr>> accept_uni() override;
    boost::asio::awaitable<Result<void>> send_datagram(std::span<const uint8_t> data) override;
    boost::asio::awaitable<Result<std::vector<uint8_t>>> read_datagram() override;
    size_t max_datagram_size() const override { return max_datagram; }
    uint64_t held_receive_bytes() const override { return 0; }
    bool receive_stalled() const override { return stalled; }
    void close(uint64_t code, std::string_view reason) override;
    std::optional<Error> close_reason() const override { return link_->reason; }
    boost::asio::ip::udp::endpoint remote_address() const override { return remote; }
    uint64_t stable_id() const override { return id_; }
    quic::QuicPathStats path_stats() const override { return stats; }
    bool jls_authenticated() const override { return jls; }
    std::string alpn() const override { return {}; }
    boost::asio::any_io_executor executor() const override { return ex_; }

    // Test knobs and records.
    size_t max_datagram = 1200;
    boost::asio::ip::udp::endpoint remote{boost::asio::ip::make_address("127.0.0.1"), 40000};
    quic::QuicPathStats stats;
    bool jls = false;
    bool fail_open_bi = false;
    bool stalled = false;
    std::optional<uint64_t> closed_with;
    // The pipes this side writes into, per stream it opened or accepted, in order.
    std::vector<std::shared_ptr<FakePipe>> bi_out;
    std::vector<std::shared_ptr<FakePipe>> uni_out;
    std::vector<std::vector<uint8_t>> datagrams_sent;
    void wake_all();

private:
    friend struct FakeLink;
    std::shared_ptr<FakeQuicConnection> peer() const;
    boost::asio::awaitable<Result<quic::QuicStreamPtr>> accept_from(std::deque<quic::QuicStreamPtr>& queue);

    boost::asio::any_io_executor ex_;
    std::shared_ptr<FakeLink> link_;
    uint64_t id_;
    std::deque<quic::QuicStreamPtr> incoming_bi_;
    std::deque<quic::QuicStreamPtr> incoming_uni_;
    std::deque<std::vector<uint8_t>> datagrams_;
    FakeBell incoming_bell_;
    FakeBell uni_bell_;
    FakeBell datagram_bell_;
    std::vector<std::weak_ptr<FakePipe>> pipes_;  // to wake on close
    int64_t next_stream_id_ = 0;
};

}  // namespace korvane::test
