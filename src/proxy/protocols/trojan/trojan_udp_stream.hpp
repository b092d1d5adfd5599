#pragma once
// UDP datagrams as Trojan records on one stream, shared by the task that sends and the task that
// receives: each direction takes its own turn for a whole record, so records never interleave
// and are never read by halves. The Trojan inbound and outbound sessions both sit on it.

#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proxy/stream.hpp"
#include "proxy/target_addr.hpp"
#include "proxy/udp_session.hpp"
#include "utils/async_mutex.hpp"
#include "utils/error.hpp"

namespace korvane::proxy {

class TrojanUdpStream {
public:
    explicit TrojanUdpStream(ProxyStream stream) : stream_(std::move(stream)) {}

    // One record for `addr` and the payload, in one write; a payload over 65535 bytes is refused.
    boost::asio::awaitable<Result<size_t>> send(const TargetAddr& addr, const Payload& payload);
    // The next whole record.
    boost::asio::awaitable<Result<std::pair<TargetAddr, Payload>>> receive();

private:
    ProxyStream stream_;
    AsyncMutex reader_;
    AsyncMutex writer_;
};

}  // namespace korvane::proxy
