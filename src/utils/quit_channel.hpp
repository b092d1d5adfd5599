#pragma once
// The control API's quit request to the core's lifecycle: one empty message; a closed channel
// counts as a request too. It lives here because the API sends on it and start-up waits on it,
// and neither may include the other.

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace korvane {

using QuitChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace korvane
