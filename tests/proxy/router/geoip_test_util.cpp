/*
 * Gives each GeoIP test a scratch directory under one root shared by the whole process, together
 * with a runtime, two direct outbounds and a host lookup that parses address literals only. A
 * single python3 server over that root starts when a test first asks for a url, so each url
 * carries the name of the test's own directory. Databases come from a perl script whose output is
 * kept in memory by arguments. TearDown stops background tasks before it drops the databases,
 * stores, runtime and directory they may use.
 */
#include "proxy/router/geoip_test_util.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "support/eventually.hpp"
#include "support/python_peer.hpp"
#include "cache/disk_store.hpp"
#include "proxy/outbound/direct.hpp"
#include "proxy/outbound/registry.hpp"
#include "proxy/outbound/http_fetch.hpp"
#include "utils/shutdown.hpp"

namespace korvane::proxy::router::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Serves the directory argv[1]; "/<dir>/status/NNN" answers NNN, "/<dir>/stall" never answers
// and leaves the file "stalled" in <dir> to say that the request arrived.
constexpr const char* kFileServer = R"(
import functools, http.server, os, sys, time

class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        if len(parts) == 3 and parts[1] == "status":
            self.send_response(int(parts[2]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if len(parts) == 2 and parts[1] == "stall":
            open(os.path.join(sys.argv[1], parts[0], "stalled"), "w").close()
            time.sleep(600)
            return
        super().do_GET()

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=sys.argv[1]))
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
)";

// A file of the source tree, wherever the tests run from and wherever the build lies.
fs::path test_file(const fs::path& relative) {
    // An empty path means that the file is missing, which write_mmdb turns into a test failure.
    fs::path path = fs::path(KORVANE_SOURCE_DIR) / relative;
    return fs::exists(path) ? path : fs::path();
}

// Single-quotes a word for the shell. A quote inside closes the string, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// One root for the whole run that holds each test's directory, and one server over it, started
// by the first test that asks for a url.
struct Served {
    ~Served() {
        // The server goes before the directory it serves. The error_code overload keeps a failed
        // removal from throwing out of a destructor.
        peer.reset();
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
    fs::path root;
    std::unique_ptr<test::PythonPeer> peer;
};

Served& served() {
    static Served s;
    // When mkdtemp fails the root stays empty, so SetUp's assertion fails and the next call tries
    // again.
    if (s.root.empty()) {
        std::string tmpl = (fs::temp_directory_path() / "korvane-geoip-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) return s;
        s.root = tmpl;
    }
    return s;
}

// The tests name hosts by address only.
asio::awaitable<Result<std::vector<asio::ip::address>>> literal_lookup(std::string host, std::optional<std::string>,
                                                                        OutboundPtr) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) co_return Error(fmt::format("no address for {}", host));
    co_return std::vector{ip};
}

}  // namespace

void write_mmdb(const fs::path& out, int ip_version, const std::vector<std::string>& entries) {
    // Each distinct database is written once per run; starting perl is the slow part.
    static std::mutex mutex;
    static std::map<std::string, std::string> written;
    // The key leaves out the target path, so tests wanting the same entries in different places
    // share one perl run. The order of the entries is part of the key.
    std::string args = std::to_string(ip_version);
    for (const auto& e : entries) args += " " + quote(e);
    // Held while perl runs, so a second caller with the same arguments waits and then finds the
    // finished bytes.
    std::lock_guard lock(mutex);
    auto it = written.find(args);
    if (it == written.end()) {
        const fs::path script = test_file("tests/proxy/router/write_mmdb.pl");
        ASSERT_FALSE(script.empty()) << "tests/proxy/router/write_mmdb.pl not found";
        const std::string cmd = "perl " + quote(script) + " " + quote(out) + " " + args;
        // A failed run returns before the emplace, so nothing is cached and the next call runs
        // perl again.
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        it = written.emplace(args, read_file(out)).first;
    }
    write_file(out, it->second);
}

// A file that can't be opened reads as an empty string.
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

bool wait_for_file(const fs::path& path, int seconds) {
    return korvane::test::eventually_blocking([&] { return fs::exists(path); }, std::chrono::seconds(seconds));
}

bool wait_for_line(const LogCapture& log, const std::string& needle, int seconds) {
    return korvane::test::eventually_blocking([&] { return log.count(needle) > 0; }, std::chrono::seconds(seconds));
}

void GeoipDbTest::SetUp() {
    runtime_ = std::move(Runtime::build(2)).value();
    // mkdtemp needs this parent to exist. A fatal failure here leaves dir_ empty.
    const auto& root = served().root;
    ASSERT_FALSE(root.empty());
    std::string tmpl = (root / "t-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    for (const char* tag : {"default_server", "mirror"}) {
        config::OutboundConfig cfg;
        cfg.type = "direct";
        OutboundRegistry::global().insert(tag, std::make_shared<DirectOutbound>(tag, cfg));
    }
    proxy::install_host_lookup(literal_lookup);
}

// Blocks the calling thread while the runtime does the work, so it must not be called from a
// runtime thread.
void GeoipDbTest::abort_tracked() {
    auto f = asio::co_spawn(runtime_->io(), abort_tracked_tasks(), asio::use_future);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    f.get();
}

void GeoipDbTest::TearDown() {
    // Tasks end first, while the runtime that has to run the abort still exists.
    abort_tracked();
    clear_geoip_dbs();
    cache::close_disk_stores();
    runtime_.reset();
    proxy::install_host_lookup(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// The server's root is the parent of dir_, so only the last component of dir_ goes into the url.
// With the name "status/404" the path has three parts, which is what the handler matches on.
std::string GeoipDbTest::url(const std::string& name) const {
    auto& s = served();
    if (!s.peer) s.peer = std::make_unique<test::PythonPeer>(kFileServer, std::vector<std::string>{s.root.string()});
    EXPECT_NE(s.peer->port(), 0) << "python3 file server did not start";
    return fmt::format("http://127.0.0.1:{}/{}/{}", s.peer->port(), dir_.filename().string(), name);
}

config::GeoipDBConfig GeoipDbTest::db_config(const std::string& name, std::optional<std::string> url) const {
    config::GeoipDBConfig cfg;
    cfg.type = "mmdb";
    cfg.path = file(name).string();
    cfg.url = std::move(url);
    return cfg;
}

}  // namespace korvane::proxy::router::testing
