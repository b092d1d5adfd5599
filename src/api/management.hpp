#pragma once
// The routes of the management server in manage mode: the core's configuration and lifecycle,
// the persisted settings, system information, health, the forwarded control API and the web
// application's files.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/core_manager.hpp"
#include "api/http_server.hpp"
#include "api/loopback_http.hpp"
#include "api/persist_store.hpp"

namespace korvane::api {

struct ManagementState {
    std::string password;
    std::shared_ptr<CoreManager> core_manager;
};

// Without a password, what changes or starts anything is for loopback peers only: the server
// can set and start any executable.
Service loopback_unless_password(const std::string& password, Service inner);
// Asks `password` (check_api_password) before `inner` runs: for routes that read nothing first.
Service password_first(std::string password, Service inner);

// Every answer comes through `guard`, which refuses what a peer may not do.
using RouteGuard = std::function<Service(Service)>;

// PUT /api/core/config, /api/core/path; POST start, stop, restart; GET status, workspace, logs.
void add_management_routes(RouteTable& routes, ManagementState state, const RouteGuard& changes);
// GET, PUT, DELETE /api/persist/{key}; DELETE /api/persist.
void add_persist_routes(RouteTable& routes, std::string password, std::shared_ptr<PersistStore> store,
                        const RouteGuard& changes);
// GET /api/system/info, cpu, memory, disks.
void add_system_info_routes(RouteTable& routes, std::string password);
// GET /api/health, through `guard`.
void add_health_route(RouteTable& routes, std::shared_ptr<CoreManager> core_manager,
                      std::shared_ptr<PersistStore> store, const RouteGuard& guard);

// The control API's paths, relayed to the running core on 127.0.0.1.
struct ForwardState {
    std::shared_ptr<CoreManager> core_manager;
    std::shared_ptr<LoopbackHttpClient> client;
};
inline constexpr size_t kForwardBodyLimit = size_t{1} << 20;
boost::asio::awaitable<HttpResponse> reverse_proxy_to_core(const ForwardState& state, const HttpRequest& req);
void add_forwarded_routes(RouteTable& routes, ForwardState state, const RouteGuard& changes);

// The web application's files; the fallback of every path without a route.
boost::asio::awaitable<HttpResponse> serve_static_file(const std::filesystem::path& web_dir, const HttpRequest& req);
std::string_view content_type_for(const std::filesystem::path& file);
bool is_immutable_asset(const std::filesystem::path& file);

}  // namespace korvane::api
