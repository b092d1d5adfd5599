#pragma once
// A session's write channel, on either side: its frames in order for the one write loop, and the
// stream payload among them not yet written, which stream writes wait on.

#include "proxy/protocols/anytls/anytls_proto.hpp"
#include "utils/async_queue.hpp"

namespace korvane::proxy {

struct AnytlsWriteChannel {
    AsyncQueue<AnytlsFrame> frames;
    ByteBacklog backlog{kSessionWriteBacklog};

    // Never waits; false once the channel is closed.
    bool push(AnytlsFrame frame);
};

}  // namespace korvane::proxy
