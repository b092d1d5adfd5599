/*
 * Answers four GET routes under /api/system with JSON about the host, its processors, its memory
 * and its disks. add_system_info_routes makes one shared state block and wraps each plain handler
 * in a coroutine that checks the API password before calling it. The handlers read platform
 * figures, holding a mutex while they use the sampler or the disk list, and build an ordered JSON
 * object from them.
 */
#include <charconv>
#include <cmath>
#include <mutex>

#include "api/management.hpp"
#include "platform/system_info.hpp"

namespace korvane::api {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;

namespace {

// Two mutexes keep a slow disk refresh from holding up the processor and memory answers. The
// password takes no lock because it is written before the routes are registered and only read
// afterwards.
struct SystemInfoState {
    std::string password;
    std::mutex system_mutex;
    platform::CpuSampler cpus;
    std::mutex disks_mutex;
    platform::DiskList disks;
};

json text_or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// A 32-bit figure in its own shortest form (12.5, not 12.5000002384), null when not finite.
json float32_json(float v) {
    if (!std::isfinite(v)) return nullptr;
    char buf[32];
    // Without a precision, to_chars writes the fewest digits that read back as the same float.
    // Parsing those as a double turns 0.1f into 0.1, where a plain widening would show
    // 0.10000000149011612.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    double shortest = 0;
    std::from_chars(buf, end, shortest);
    return shortest;
}

// Stops at zero where unsigned subtraction would wrap: minus(3, 5) is 0, not a number near 2^64.
uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

std::string kind_text(const platform::DiskFigure& d) {
    switch (d.kind) {
        case platform::DiskKind::Hdd: return "HDD";
        case platform::DiskKind::Ssd: return "SSD";
        // Leaves the switch, so that a value outside the named kinds also gets the text with its
        // code, such as Unknown(7) when kind_code is 7.
        case platform::DiskKind::Unknown: break;
    }
    return fmt::format("Unknown({})", d.kind_code);
}

HttpResponse system_info(SystemInfoState& state) {
    size_t cpu_count;
    {
        std::lock_guard lock(state.system_mutex);
        cpu_count = state.cpus.cpus().size();
    }
    auto os = platform::os_info();
    return json_response(json{{"os_name", text_or_null(os.os_name)},
                              {"os_version", text_or_null(os.os_version)},
                              {"kernel_version", text_or_null(os.kernel_version)},
                              {"host_name", text_or_null(os.host_name)},
                              {"cpu_count", cpu_count},
                              {"uptime_secs", platform::uptime_secs()}});
}

HttpResponse system_cpu(SystemInfoState& state) {
    json cpus = json::array();
    float sum = 0;
    size_t n = 0;
    {
        // One lock spans the refresh and the loop, so another request cannot refresh the sampler
        // while its entries are being read.
        std::lock_guard lock(state.system_mutex);
        state.cpus.refresh_usage();
        for (const auto& cpu : state.cpus.cpus()) {
            cpus.push_back(json{{"name", cpu.name}, {"usage", float32_json(cpu.usage)}, {"frequency", cpu.frequency_mhz}});
            sum += cpu.usage;
            ++n;
        }
    }
    // An empty list reports 0, since dividing 0 by 0 would give NaN and so null. Usages of 10, 20
    // and 60 average to 30.
    float overall = n == 0 ? 0.0f : sum / static_cast<float>(n);
    return json_response(json{{"cpus", std::move(cpus)}, {"overall_usage", float32_json(overall)}});
}

HttpResponse system_memory(SystemInfoState& state) {
    platform::MemoryFigures m;
    {
        std::lock_guard lock(state.system_mutex);
        m = platform::memory_figures();
    }
    // Figures read at slightly different moments never make a negative count.
    uint64_t available = std::min(m.available, m.total);
    // With 5 used of a total of 4, the answer says 4 used and 0 free, so the two still add up to
    // the total.
    uint64_t swap_used = std::min(m.swap_used, m.swap_total);
    return json_response(json{{"total", m.total},
                              {"used", minus(m.total, available)},
                              {"available", available},
                              {"free", available},
                              {"swap_total", m.swap_total},
                              {"swap_used", swap_used},
                              {"swap_free", minus(m.swap_total, swap_used)}});
}

HttpResponse system_disks(SystemInfoState& state) {
    json disks = json::array();
    std::lock_guard lock(state.disks_mutex);
    state.disks.refresh();
    for (const auto& d : state.disks.disks()) {
        uint64_t available = std::min(d.available, d.total);
        disks.push_back(json{{"name", d.name},
                             {"mount_point", d.mount_point},
                             {"total", d.total},
                             {"available", available},
                             {"used", minus(d.total, available)},
                             {"kind", kind_text(d)},
                             {"file_system", d.file_system}});
    }
    return json_response(json{{"disks", std::move(disks)}});
}

}  // namespace

void add_system_info_routes(RouteTable& routes, std::string password) {
    auto state = std::make_shared<SystemInfoState>();
    state->password = std::move(password);
    auto bind = [state](HttpResponse (*h)(SystemInfoState&)) -> Service {
        // The captures live in this closure and not in the coroutine frame, and an awaitable
        // starts only when awaited, so both the closure and the request must outlive the call.
        return [state, h](const HttpRequest& req) -> asio::awaitable<HttpResponse> {
            if (auto denied = check_api_password(req.msg, state->password)) co_return status_response(*denied);
            // The handler is an ordinary function, so its locks are released before the coroutine
            // ends and are not held across a suspension.
            co_return h(*state);
        };
    };
    routes.add(http::verb::get, "/api/system/info", bind(&system_info));
    routes.add(http::verb::get, "/api/system/cpu", bind(&system_cpu));
    routes.add(http::verb::get, "/api/system/memory", bind(&system_memory));
    routes.add(http::verb::get, "/api/system/disks", bind(&system_disks));
}

}  // namespace korvane::api
