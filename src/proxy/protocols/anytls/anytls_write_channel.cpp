#include "proxy/protocols/anytls/anytls_write_channel.hpp"

namespace korvane::proxy {

bool AnytlsWriteChannel::push(AnytlsFrame frame) {
    size_t n = frame.size();
    backlog.add(n);
    if (frames.push(std::move(frame))) return true;
    backlog.remove(n);
    return false;
}

}  // namespace korvane::proxy
