#pragma once
// The control API of a running core: its route table, its state and its server task.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "api/http_server.hpp"
#include "config/config.hpp"
#include "proxy/observe/observer.hpp"
#include "proxy/outbound/outbound.hpp"
#include "proxy/router/router.hpp"
#include "utils/quit_channel.hpp"

namespace korvane::api {

// The sending end of the quit channel. The channel closes when the last copy goes, which the
// core takes as a quit request too.
class QuitSender {
public:
    explicit QuitSender(std::shared_ptr<QuitChannel> channel);
    ~QuitSender();
    QuitSender(const QuitSender&) = delete;
    QuitSender& operator=(const QuitSender&) = delete;
    // One message; with one already waiting there is nothing more to ask, so it returns at once.
    void send();

private:
    std::shared_ptr<QuitChannel> channel_;
};

struct CoreApiState {
    std::string password;
    proxy::ObserverPtr observer;
    proxy::RouterPtr router;
    std::shared_ptr<QuitSender> quit_sender;
};

// The routes with their handlers bound to `state`, wrapped in the cross-origin layer.
Service core_api_service(CoreApiState state);

// Serves `service` on `acceptor` until cancelled.
boost::asio::awaitable<void> core_api_server_task(boost::asio::ip::tcp::endpoint address,
                                                  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor,
                                                  Service service);

// Opens the listener and starts the server task through spawn_tracked; answers the quit
// receiver for the core's wait.
Result<std::shared_ptr<QuitChannel>> start_core_api(const config::ApiConfig& api,
                                                    const boost::asio::ip::tcp::endpoint& address);

// The registry entry of `tag`, or none; never fails.
proxy::OutboundPtr find_outbound(std::string_view tag);

}  // namespace korvane::api
