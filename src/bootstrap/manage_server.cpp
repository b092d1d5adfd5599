#include "bootstrap/manage_server.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/rand.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "api/management.hpp"
#include "bootstrap/logging.hpp"
#include "bootstrap/run_core.hpp"
#include "net/socket_helpers.hpp"
#include "platform/elevation.hpp"
#include "platform/fresh_file.hpp"
#include "proxy/target_addr.hpp"
#include "utils/log.hpp"
#include "utils/log_pipeline.hpp"
#include "utils/runtime.hpp"
#include "utils/utf8.hpp"

namespace korvane::bootstrap {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLog = "korvane";

void init_manage_logging() {
    std::string filter = "korvane=info";
    if (const char* env = std::getenv(kLogFilterVar); env && valid_utf8(env)) filter = env;
    log::PipelineConfig pipeline;
    pipeline.filter = log::Filter::parse_lenient(filter, stderr);
    const char* no_color = std::getenv("NO_COLOR");
    pipeline.color = !(no_color && *no_color);
    pipeline.stamped = true;
    pipeline.console = stdout_sink();
    // Kept for the rest of the process: manage mode has no shutdown of its own.
    static log::WriterHandle writer;
    writer = log::install(std::move(pipeline));
}

std::string display(const fs::path& p) { return utf8_lossy(p.native()); }

constexpr std::string_view kPasswordFile = "manage-password";

// The way to hand the manager its password unseen: a process's environment is readable by its
// own user alone, its command line by every account.
constexpr const char* kManagePasswordVar = "KORVANE_MANAGE_PASSWORD";

// The password the user chose: --password, else the variable. The variable leaves the
// environment, so the core's process does not carry it too.
std::string user_password(const Args& args) {
    std::string password = args.password;
    if (!password.empty()) {
        KLOG_WARN(kLog,
                  "--password was visible to every account of this machine in the process list until korvane "
                  "took it off at start; pass the password in {} instead",
                  kManagePasswordVar);
    } else if (const char* env = std::getenv(kManagePasswordVar)) {
        password = env;
    }
    ::unsetenv(kManagePasswordVar);
    return password;
}

// 32 random bytes in hex, on one line of a fresh owner-only file that replaces any earlier one.
Result<std::string> write_run_password(const fs::path& file) {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return Error("could not draw a password for this run from the random generator");
    std::string password = fmt::format("{:02x}", fmt::join(bytes, ""));
    auto written = platform::replace_with_fresh_file(file, password + "\n");
    if (!written.ok())
        return std::move(written).error().context(fmt::format("failed to write the password file {}", display(file)));
    return password;
}

// Options that mean nothing here, or name what is not there, said before anything else.
void warn_of_options(const Args& args) {
    if (args.config)
        KLOG_WARN(kLog,
                  "--config (-c) {} is not used in manage mode: the core runs with the configuration set through "
                  "PUT /api/core/config",
                  display(*args.config));
    if (args.web_dir) {
        std::error_code ec;
        auto kind = fs::status(*args.web_dir, ec).type();
        if (kind == fs::file_type::not_found)
            KLOG_WARN(kLog, "--web-dir {}: no such directory; the web application's files are not found until it exists",
                      display(*args.web_dir));
        else if (!ec && kind != fs::file_type::directory)
            KLOG_WARN(kLog, "--web-dir {} is not a directory; the web application's files are not found there",
                      display(*args.web_dir));
        else if (ec)
            KLOG_WARN(kLog, "--web-dir {}: {}", display(*args.web_dir), ec.message());
    }
}

}  // namespace

// GCC 12 at -O2 pairs the aligned_alloc of Asio's frame allocator with the frame's member
// operator delete, which hands the block back to that allocator, and warns of a mismatch
// (-Wmismatched-new-delete) at this coroutine's end: false.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<Result<void>> run_manage_server(Args args) {
    init_manage_logging();
    args.password = user_password(args);
    warn_of_options(args);
    // Ended from outside (a service manager, a closed terminal, Ctrl-C), the manager stops its
    // core as a stop request does before it goes; a core outlives no manager in any case, as
    // each is started to end with it.
    auto& io = Runtime::current().io();
    StopSignals stop(io.get_executor());
    if (auto installed = stop.install(); !installed) {
        KLOG_ERROR(kLog, "Error waiting for signal: {}", installed.error().one_line());
        co_return std::move(installed).error();
    }

    auto exe = platform::current_exe_path();
    fs::path work_dir;
    if (args.work_dir) {
        work_dir = *args.work_dir;
    } else if (exe.ok() && exe->has_parent_path()) {
        work_dir = exe->parent_path();
    } else {
        work_dir = ".";
    }
    std::string core_path;
    if (args.core_path) {
        core_path = *args.core_path;
    } else if (exe.ok() && valid_utf8(exe->string())) {
        core_path = exe->string();
    } else {
        core_path = "./korvane";
    }
    fs::path persist_path = work_dir / args.persist_file;

    auto store = api::PersistStore::load(persist_path);
    auto manager = api::CoreManager::create(core_path, work_dir, io.get_executor());
    manager->restore_config();
    api::CoreStatus first = manager->status();
    auto client = std::make_shared<api::LoopbackHttpClient>();

    // A loopback peer may be any account of the machine: without a password of the user's, the
    // routes ask for one made for this run, which only this user's files tell.
    const bool own_password = args.password.empty();
    std::string password = args.password;
    fs::path password_file = work_dir / kPasswordFile;
    if (own_password) {
        KV_CO_TRY_ASSIGN(password, write_run_password(password_file));
    }

    api::RouteGuard changes = [user_password = args.password](api::Service inner) {
        return api::loopback_unless_password(user_password, std::move(inner));
    };
    // The health answer is open under --password only. The forwarded control API asks none of
    // ours either way: its requests carry the core's own password, and the core's API is on
    // loopback for every account to reach without us.
    api::RouteGuard health = [own_password, password](api::Service inner) {
        return own_password ? api::password_first(password, std::move(inner)) : inner;
    };
    auto routes = std::make_shared<api::RouteTable>();
    api::add_forwarded_routes(*routes, api::ForwardState{manager, client}, changes);
    api::add_management_routes(*routes, api::ManagementState{password, manager}, changes);
    api::add_persist_routes(*routes, password, store, changes);
    api::add_system_info_routes(*routes, password);
    api::add_health_route(*routes, manager, store, health);
    if (args.web_dir) {
        // The application's own files: a browser loads them before the user has logged in.
        routes->fallback([web_dir = *args.web_dir](const api::HttpRequest& req) {
            return api::serve_static_file(web_dir, req);
        });
    }
    api::Service inner = [routes](const api::HttpRequest& req) { return routes->dispatch(req); };
    // Requests of other sites are refused as before unless the user chose the password, the
    // forwarded control API's too: the forwarder checks no password of its own.
    api::Service service = [inner, user_password = args.password](const api::HttpRequest& req) {
        return api::cors_layer(req, inner, user_password);
    };

    auto address = proxy::SocketAddr::parse(proxy::join_host_port(args.host, args.port));
    if (!address) co_return Error(std::string(proxy::kInvalidSocketAddress));
    auto bound = net::bind_tcp_listener(io.get_executor(), address->tcp());
    if (!bound.ok())
        co_return std::move(bound).error().context(fmt::format("cannot listen on {} (--host, --port)", *address));
    tcp::acceptor acceptor = std::move(bound).value();

    KLOG_INFO(kLog, "Manage server listening on {}", *address);
    KLOG_INFO(kLog, "  core_path: {}", first.core_path);
    KLOG_INFO(kLog, "  work_dir: {}", first.work_dir);
    KLOG_INFO(kLog, "  persist file: {}", display(persist_path));
    if (args.web_dir) KLOG_INFO(kLog, "  web_dir: {}", display(*args.web_dir));
    if (own_password)
        KLOG_WARN(kLog,
                  "No --password given: the password made for this run is in {} (readable by this user only), "
                  "and every route but the forwarded control API asks for it; only peers on a loopback address "
                  "may change the core's path or configuration, start or stop it, write settings or reach its "
                  "control API, and requests that web pages of other sites send are refused",
                  display(password_file));

    auto outcome = co_await (api::serve_http(acceptor, std::move(service), kLog) || stop.wait());
    if (outcome.index() == 0) co_return Error("manage server stopped serving");
    KLOG_INFO(kLog, "Received external signal, shutting down...");
    co_await manager->stop_if_running();
    KLOG_INFO(kLog, "Manage server stopped.");
    co_return Result<void>{};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace korvane::bootstrap
