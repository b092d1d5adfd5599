/*
 * Gives the GeoIP tests their surroundings: a Python process serving files over loopback HTTP,
 * country databases written by a perl script, downloaders that answer from memory, and a log kept
 * as one string. The fixture's SetUp puts fake downloaders into g_downloaders and installs
 * lookup_downloader, which resolves an outbound tag against that map. Log recorders share g_log
 * under g_log_mutex, and each new one wipes the text of the last. TearDown stops the tracked tasks
 * while the runtime still runs, then drops databases, runtime and scratch directory in turn.
 */
#include "geoip_test_util.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cache/disk_store.hpp"
#include "utils/log_pipeline.hpp"
#include "utils/shutdown.hpp"

extern char** environ;

namespace korvane::proxy::router::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A file beside these tests, found from the test binary or the working directory upwards (the
// build directory lies inside the source tree).
fs::path test_file(const fs::path& relative) {
    for (fs::path start : {fs::read_symlink("/proc/self/exe").parent_path(), fs::current_path()}) {
        for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
            if (fs::exists(dir / relative)) return dir / relative;
            // The parent of the root is the root itself, so without this check the loop would
            // never end.
            if (dir == dir.root_path()) break;
        }
    }
    return {};
}

std::string quote(const std::string& s) {
    std::string out = "'";
    // A shell has no escape inside single quotes, so a quote closes them, adds an escaped one and
    // reopens: it's becomes 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::mutex g_log_mutex;
std::string g_log;

// std::less<> lets find() take the string_view tag without building a std::string.
std::map<std::string, std::shared_ptr<Downloader>, std::less<>> g_downloaders;

Result<std::shared_ptr<Downloader>> lookup_downloader(std::string_view tag) {
    if (auto it = g_downloaders.find(tag); it != g_downloaders.end()) return it->second;
    return Error(fmt::format("can not find outbound: {}", tag));
}

}  // namespace

FileServer::FileServer(const fs::path& dir) {
    const fs::path script = test_file("tests/geoip/file_server.py");
    if (script.empty()) ADD_FAILURE() << "tests/geoip/file_server.py not found";
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child: holding the write end of its
    // own stdin, it would never see end-of-file. The dup2 copies below do not carry the flag.
    if (script.empty() || ::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The distribution's interpreter: a version-manager shim takes seconds to start.
    std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::string script_text = script.string(), dir_text = dir.string();
    char* argv[] = {python.data(), script_text.data(), dir_text.data(), nullptr};
    // posix_spawnp returns an error number and may leave pid_ unspecified on failure; -1 makes the
    // read loop and the destructor skip it.
    if (posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // The script's first output line is its port. As the parent's copy of out[1] is closed, a
    // child that dies early ends the read instead of blocking it.
    std::string line;
    char c;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // atoi gives 0 for an empty or non-numeric line, so 0 doubles as the sign of a failed start.
    port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
    if (port_ == 0) ADD_FAILURE() << "the file server did not start";
}

FileServer::~FileServer() {
    // Closing the pipe is the only stop signal the script gets, so it must come before waitpid,
    // which blocks until the child exits.
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

std::string FileServer::url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}/{}", port_, path);
}

void write_mmdb(const fs::path& out, int ip_version, const std::vector<std::string>& entries) {
    // Each distinct database is written once per run; starting perl is the slow part.
    static std::mutex mutex;
    static std::map<std::string, std::string> written;
    std::string args = std::to_string(ip_version);
    for (const auto& e : entries) args += " " + quote(e);
    std::lock_guard lock(mutex);
    auto it = written.find(args);
    if (it == written.end()) {
        const fs::path script = test_file("tests/geoip/write_mmdb.pl");
        // ASSERT_* returns from this function only; the calling test goes on unless it checks for
        // fatal failures.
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
    // Runs before the lock is taken and the tables are read, so the hook may itself call serve()
    // or stall() and change this very answer.
    if (on_get) on_get();
    bool stall = false;
    std::optional<Result<DownloadAnswer>> answer;
    {
        std::lock_guard lock(mutex_);
        stall = stalled_[url];
        if (auto it = answers_.find(url); it != answers_.end()) answer = it->second;
    }
    if (stall) {
        // The lock is already released here. Cancelling the wait throws out of the coroutine, so a
        // stalled GET gives no answer unless the hour runs out.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(asio::use_awaitable);
    }
    if (!answer) co_return Error("connection refused");
    co_return *answer;
}

void FakeDownloader::serve(const std::string& url, uint16_t status, std::string body) {
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(url, DownloadAnswer{status, std::move(body)});
    // Lifts an earlier stall for later GETs; one already waiting is not woken.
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
    // Captures nothing, since the text is global: a late line never touches a destroyed recorder.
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
    // Fifty checks of 20 ms make a second, so the default 10 means 500 checks. Lines logged before
    // the call count too.
    for (int i = 0; i < seconds * 50; ++i) {
        if (text().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

size_t LogRecorder::count(const std::string& needle) const {
    const std::string all = text();
    size_t n = 0;
    // Moving on by one character counts overlapping matches: "aa" is found twice in "aaa".
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
}

void GeoipDbTest::SetUp() {
    runtime_ = std::move(Runtime::build(2)).value();
    std::string tmpl = (fs::temp_directory_path() / "korvane-geoip-XXXXXX").string();
    // mkdtemp replaces the X's in place, so dir_ can be set only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    downloads_ = std::make_shared<FakeDownloader>("default_server");
    g_downloaders.clear();
    g_downloaders.emplace("default_server", downloads_);
    // Has no answers yet, so a GET through it fails with "connection refused".
    g_downloaders.emplace("mirror", std::make_shared<FakeDownloader>("mirror"));
    install_downloader_lookup(lookup_downloader);
}

void GeoipDbTest::abort_tracked() {
    auto f = asio::co_spawn(runtime_->io(), abort_tracked_tasks(), asio::use_future);
    // On a timeout this returns before f.get(), which would otherwise block without limit.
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
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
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
