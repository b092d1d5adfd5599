#include "geoip_test_util.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cache/disk_store.hpp"
#include "utils/log_pipeline.hpp"
#include "utils/shutdown.hpp"

namespace korvane::proxy::router::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The writer script, found from the test binary or the working directory upwards (the build
// directory lies inside the source tree).
fs::path writer_script() {
    const fs::path relative = "tests/geoip/write_mmdb.pl";
    for (fs::path start : {fs::read_symlink("/proc/self/exe").parent_path(), fs::current_path()}) {
        for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
            if (fs::exists(dir / relative)) return dir / relative;
            if (dir == dir.root_path()) break;
        }
    }
    return {};
}

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::mutex g_log_mutex;
std::string g_log;

std::map<std::string, std::shared_ptr<Downloader>, std::less<>> g_downloaders;

Result<std::shared_ptr<Downloader>> lookup_downloader(std::string_view tag) {
    if (auto it = g_downloaders.find(tag); it != g_downloaders.end()) return it->second;
    return Error(fmt::format("can not find outbound: {}", tag));
}

}  // namespace

void write_mmdb(const fs::path& out, int ip_version, const std::vector<std::string>& entries) {
    // Each distinct database is written once per run; starting perl is the slow part.
    static std::mutex mutex;
    static std::map<std::string, std::string> written;
    std::string args = std::to_string(ip_version);
    for (const auto& e : entries) args += " " + quote(e);
    std::lock_guard lock(mutex);
    auto it = written.find(args);
    if (it == written.end()) {
        const fs::path script = writer_script();
        ASSERT_FALSE(script.empty()) << "tests/geoip/write_mmdb.pl not found";
        const std::string cmd = "perl " + quote(script) + " " + quote(out) + " " + args;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        it = written.emplace(args, read_file(out)).first;
    }
    write_file(out, it->second);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

asio::awaitable<Result<DownloadAnswer>> FakeDownloader::get(const std::string& url) {
    ++calls_;
    if (on_get) on_get();
    bool stall = false;
    std::optional<Result<DownloadAnswer>> answer;
    {
        std::lock_guard lock(mutex_);
        stall = stalled_[url];
        if (auto it = answers_.find(url); it != answers_.end()) answer = it->second;
    }
    if (stall) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(asio::use_awaitable);
    }
    if (!answer) co_return Error("connection refused");
    co_return *answer;
}

void FakeDownloader::serve(const std::string& url, uint16_t status, std::string body) {
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(url, DownloadAnswer{status, std::move(body)});
    stalled_[url] = false;
}

void FakeDownloader::stall(const std::string& url) {
    std::lock_guard lock(mutex_);
    stalled_[url] = true;
}

LogRecorder::LogRecorder() {
    {
        std::lock_guard lock(g_log_mutex);
        g_log.clear();
    }
    log::PipelineConfig config;
    config.filter = log::Filter::parse("trace").value();
    config.console = [](std::string_view line) {
        std::lock_guard lock(g_log_mutex);
        g_log += line;
    };
    log::install(std::move(config));
}

LogRecorder::~LogRecorder() { log::reset_pipeline(); }

std::string LogRecorder::text() const {
    std::lock_guard lock(g_log_mutex);
    return g_log;
}

bool LogRecorder::wait_for(const std::string& needle, int seconds) const {
    for (int i = 0; i < seconds * 50; ++i) {
        if (text().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

size_t LogRecorder::count(const std::string& needle) const {
    const std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
}

void GeoipDbTest::SetUp() {
    runtime_ = std::move(Runtime::build(2)).value();
    std::string tmpl = (fs::temp_directory_path() / "korvane-geoip-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    downloads_ = std::make_shared<FakeDownloader>("default_server");
    g_downloaders.clear();
    g_downloaders.emplace("default_server", downloads_);
    g_downloaders.emplace("mirror", std::make_shared<FakeDownloader>("mirror"));
    install_downloader_lookup(lookup_downloader);
}

void GeoipDbTest::abort_tracked() {
    auto f = asio::co_spawn(runtime_->io(), abort_tracked_tasks(), asio::use_future);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    f.get();
}

void GeoipDbTest::TearDown() {
    abort_tracked();
    clear_geoip_dbs();
    cache::close_disk_stores();
    runtime_.reset();
    g_downloaders.clear();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

config::GeoipDBConfig GeoipDbTest::db_config(const std::string& name, std::optional<std::string> url) const {
    config::GeoipDBConfig cfg;
    cfg.type = "mmdb";
    cfg.path = file(name).string();
    cfg.url = std::move(url);
    return cfg;
}

}  // namespace korvane::proxy::router::testing
