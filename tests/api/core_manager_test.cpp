// The core process manager with real child processes (python3 scripts as cores): the stored
// configuration and its port, the output queue, start, and a stop that ends a core which
// ignores the quit request and SIGTERM.

#include "api/core_manager.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <tuple>

#include "support/async.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace korvane::api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// No listener on this port: the quit request fails at once.
constexpr std::string_view kNoCoreConfig = R"({"api":{"port":9}})";
// Limits of at most half a second, so that a stop that runs into them still ends quickly. Tests
// that need a longer one copy this and change single fields.
constexpr CoreStopTimes kQuick{std::chrono::milliseconds(500), std::chrono::milliseconds(50),
                               std::chrono::milliseconds(400)};

// Gives each test a work directory of its own, named after the process and the test, so that test
// programs running side by side do not share files.
class CoreDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kv-core-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run may have left under the same name. The directory is not
        // created here: script() or the manager does that, and tests that need it sooner do it
        // themselves.
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // An executable script in the work directory.
    std::string script(const std::string& name, const std::string& body) {
        fs::create_directories(dir_);
        fs::path p = dir_ / name;
        // The temporary stream closes at the end of the statement, so the whole script is written
        // before anything runs it.
        std::ofstream(p) << "#!/usr/bin/python3\n" << body;
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    }

    fs::path dir_;
};

TEST_F(CoreDir, ConfigurationAndPort) {
    asio::io_context io;
    auto m = CoreManager::create("core", dir_ / "w", io.get_executor(), kQuick);
    EXPECT_TRUE(fs::is_directory(dir_ / "w"));
    CoreStatus s = m->status();
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.pid);
    // The port that holds until a configuration names another.
    EXPECT_EQ(s.config_api_port, 1235);
    EXPECT_EQ(s.core_path, "core");

    test::LogCapture logs;
    // The rows run in order on one manager, so the port carries over. JSON without a usable port
    // (70000, -1, 1235.0, a string, an array) is accepted and leaves 9090 in place, while 0 is
    // taken as given. Text that is not JSON is refused and changes nothing.
    struct Case {
        std::string_view text;
        bool ok;
        uint16_t port_after;
    } cases[] = {
        {R"({"api":{"port":9090}})", true, 9090},
        {R"({"inbounds":[]})", true, 9090},
        {R"({"api":{"port":70000}})", true, 9090},
        {R"({"api":{"port":1235.0}})", true, 9090},
        {R"({"api":{"port":-1}})", true, 9090},
        {R"({"api":"x"})", true, 9090},
        {R"([1,2])", true, 9090},
        {"{/* c */}", false, 9090},
        {R"({"api":{"port":0}})", true, 0},
    };
    for (const auto& c : cases) {
        auto r = m->set_config(std::string(c.text));
        EXPECT_EQ(r.ok(), c.ok) << c.text;
        if (!r.ok()) {
            EXPECT_TRUE(r.error().message().starts_with("Invalid config JSON: ")) << r.error().message();
        }
        EXPECT_EQ(m->status().config_api_port, c.port_after) << c.text;
    }
    // Only the first row names 9090; the rows that merely keep it must not report it again.
    EXPECT_EQ(logs.count("Config api.port detected: 9090"), 1u);
    EXPECT_EQ(logs.count("Config api.port 70000 is above 65535"), 1u);
    // 200 nested arrays are well-formed JSON, so the refusal comes from a limit on depth, not from
    // the syntax.
    std::string deep(200, '[');
    EXPECT_FALSE(m->set_config(deep + std::string(200, ']')).ok());
}

TEST_F(CoreDir, AMalformedConfigurationIsReportedWithoutItsText) {
    asio::io_context io;
    auto m = CoreManager::create("core", dir_ / "w", io.get_executor(), kQuick);
    const std::string secret = "Qx7Zv9Kw2Jp";
    // Each breaks off where the reader has just read part of the secret.
    for (const std::string& text : {R"({"api":{"password":")" + secret,
                                    R"({"api":{"password":")" + secret + "\n\"}}",
                                    R"({"api":{"password":")" + secret + R"(\q"}})",
                                    R"({"api":{"password":)" + secret + "}}",
                                    R"({"api":{"password":"x"} )" + secret,
                                    R"({"api":{"port":1)" + secret + "}}",
                                    R"({"api":{"port":1e9)" + std::string(400, '9') + "}}"}) {
        auto r = m->set_config(text);
        ASSERT_FALSE(r.ok()) << text;
        std::string message = r.error().one_line();
        EXPECT_TRUE(message.starts_with("Invalid config JSON: ")) << message;
        // Looks for every run of three characters, nine of them in the eleven of the secret, so a
        // message that quotes only a fragment is caught too.
        for (size_t i = 0; i + 3 <= secret.size(); ++i)
            EXPECT_EQ(message.find(secret.substr(i, 3)), std::string::npos) << message;
        // The digits of the oversized number in the last text must not be quoted either.
        EXPECT_EQ(message.find("999"), std::string::npos) << message;
    }
    // What the reader says of where and why stays.
    auto r = m->set_config(R"({"api":{"password":")" + secret);
    // The text up to the opening quote of the password is 20 characters long and the secret adds
    // 11, so the input ends after column 31 and the error stands at column 32.
    EXPECT_EQ(r.error().message(),
              "Invalid config JSON: [json.exception.parse_error.101] parse error at line 1, column 32: syntax error "
              "while parsing value - invalid string: missing closing quote");
}

TEST_F(CoreDir, OutputLinesAreSplitAndBounded) {
    std::vector<std::string> got;
    std::string pending;
    auto take = [&](std::string l) { got.push_back(std::move(l)); };
    // The unfinished "b" waits in pending until the next call completes it as "bc", and the "\r"
    // before a line end is dropped. With a limit of 8, the eleven characters "0123456789x" come
    // out as pieces of 8 and 3.
    split_output_lines(pending, "a\r\nb", 8, take);
    split_output_lines(pending, "c\n\n0123456789x\n", 8, take);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "bc", "", "01234567", "89x"}));
    EXPECT_EQ(pending, "");

    asio::io_context io;
    auto m = CoreManager::create("core", dir_, io.get_executor());
    for (int i = 0; i < 600; ++i) m->push_log_line("line " + std::to_string(i));
    auto all = m->logs(1000);
    ASSERT_EQ(all.size(), 500u);
    EXPECT_EQ(all.front().message, "line 100");
    EXPECT_EQ(all.back().message, "line 599");
    EXPECT_TRUE(std::all_of(all.front().timestamp.begin(), all.front().timestamp.end(), ::isdigit));
    EXPECT_EQ(m->logs(0).size(), 0u);
    EXPECT_EQ(m->logs(2).front().message, "line 598");
}

TEST_F(CoreDir, StartWithoutConfigurationOrExecutable) {
    auto outcome = test::run_async([&](auto ex) -> asio::awaitable<std::pair<std::string, std::string>> {
        // The executable does not exist. The first start must still fail for want of a
        // configuration, and the second, on the same manager, must get as far as the spawn.
        auto m = CoreManager::create((dir_ / "missing").string(), dir_, ex, kQuick);
        auto first = co_await m->start();
        EXPECT_TRUE(m->set_config(std::string(kNoCoreConfig)).ok());
        auto second = co_await m->start();
        co_return std::pair{first.error().message(), second.error().message()};
    });
    EXPECT_EQ(outcome.first, "No config set. Use PUT /api/core/config first.");
    EXPECT_TRUE(outcome.second.starts_with("Failed to spawn core process: No such file or directory")) << outcome.second;
    // The configuration was written before the spawn failed, for the owner only.
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CoreDir, ACoreThatEndsIsReportedEndedOnce) {
    // Ends at once with code 3 after two lines; or, given "later", once the file "go" appears.
    std::string core = script("ends.py", R"(import os, sys, time
print("first line", flush=True)
print("refused: port taken", file=sys.stderr, flush=True)
if os.path.exists("later"):
    while not os.path.exists("go"):
        time.sleep(0.02)
sys.exit(3)
)");
    test::LogCapture logs;
    // The states are carried out of the coroutine and compared afterwards, since gtest's ASSERT_
    // macros use a plain return, which a coroutine does not allow.
    struct Seen {
        std::string message;
        CoreStatus failed, running, ended, stopped;
    };
    // The same script runs twice: first it ends while start() still watches it, so start() fails,
    // then it ends after a start that succeeded. The script finds "later" and "go" by relative
    // path because the core runs in the work directory.
    auto seen = test::run_async([&](auto ex) -> asio::awaitable<Seen> {
        Seen out;
        auto m = CoreManager::create(core, dir_, ex, kQuick);
        EXPECT_TRUE(m->set_config(std::string(kNoCoreConfig)).ok());
        auto started = co_await m->start();
        out.message = started.ok() ? "started" : started.error().message();
        out.failed = m->status();
        // Must exist before the second start, or the script would end at once again.
        std::ofstream(dir_ / "later") << "";
        auto again = co_await m->start();
        EXPECT_TRUE(again.ok());
        // Taken before "go" is created, while the core is sure to be waiting.
        out.running = m->status();
        std::ofstream(dir_ / "go") << "";
        // No stop() has been called yet: the manager has to notice by itself that the core is
        // gone.
        bool ended = co_await test::eventually([&] { return !m->status().running; });
        EXPECT_TRUE(ended);
        out.ended = m->status();
        // Stopping a core that has already ended only clears the remembered exit code; it must not
        // log the end a second time.
        co_await m->stop();
        out.stopped = m->status();
        co_return out;
    });
    EXPECT_EQ(seen.message,
              "Core process exited right after its start (exit status: 3); its last output:\n"
              "first line\nrefused: port taken")
        << seen.message;
    EXPECT_EQ(std::tuple(seen.failed.running, seen.failed.pid, seen.failed.exit_code),
              std::tuple(false, std::optional<uint32_t>{}, std::optional<int>{3}));
    EXPECT_TRUE(seen.running.running);
    // A new start forgets the exit code 3 of the core before it.
    EXPECT_EQ(seen.running.exit_code, std::nullopt);
    EXPECT_EQ(std::tuple(seen.ended.running, seen.ended.pid, seen.ended.exit_code),
              std::tuple(false, std::optional<uint32_t>{}, std::optional<int>{3}));
    EXPECT_EQ(std::tuple(seen.stopped.running, seen.stopped.exit_code), std::tuple(false, std::optional<int>{}));
    // Once per core, whoever saw the end first; reaped, so no zombie stays.
    EXPECT_EQ(logs.count("Core process already exited: exit status: 3"), 2u);
    ASSERT_TRUE(seen.running.pid);
    // Signal 0 delivers nothing and only asks whether the process exists. A zombie still does, so
    // the failure shows that the core was reaped.
    EXPECT_NE(::kill(static_cast<pid_t>(*seen.running.pid), 0), 0);
}

// A work directory another account may write: a link it planted at config.json, to a file of
// its own or to one of root's, is replaced by the configuration's own file, owner-only.
TEST_F(CoreDir, ALinkPlantedAtTheConfigurationIsReplacedNotFollowed) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "victim") << "keep";
    fs::create_symlink(dir_ / "victim", dir_ / "config.json");
    // The spawn fails on purpose: the configuration is written before it, and that file is all
    // this test looks at.
    auto failed = test::run_async([&](auto ex) -> asio::awaitable<std::string> {
        auto m = CoreManager::create((dir_ / "missing").string(), dir_, ex, kQuick);
        EXPECT_TRUE(m->set_config(std::string(kNoCoreConfig)).ok());
        auto started = co_await m->start();
        co_return started.ok() ? "started" : started.error().message();
    });
    EXPECT_TRUE(failed.starts_with("Failed to spawn core process")) << failed;
    std::ifstream victim(dir_ / "victim");
    // Writing through the link would have changed this file.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep");
    struct stat st {};
    // lstat describes the entry itself, where stat would follow a link; a regular file here means
    // that the link is gone.
    ASSERT_EQ(::lstat((dir_ / "config.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream written(dir_ / "config.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), kNoCoreConfig);
}

// Walks stop() through all its stages: nothing listens on the configured port, so the quit request
// fails, SIGTERM is ignored, and SIGKILL ends the core.
TEST_F(CoreDir, CapturesOutputAndStopsACoreThatIgnoresEverything) {
    // Prints its arguments, a line that is not UTF-8, then ignores SIGTERM and keeps printing.
    std::string core = script("stubborn.py", R"(import signal, sys, time, os
signal.signal(signal.SIGTERM, signal.SIG_IGN)
print("args", sys.argv[1:], os.getcwd(), flush=True)
sys.stdout.buffer.write(b"bad \xff\xfe bytes\n"); sys.stdout.flush()
print("to stderr", file=sys.stderr, flush=True)
while True:
    print("tick", flush=True)
    time.sleep(0.05)
)");
    test::LogCapture logs;
    auto result = test::run_async([&](auto ex) -> asio::awaitable<std::vector<std::string>> {
        auto m = CoreManager::create(core, dir_, ex, kQuick);
        EXPECT_TRUE(m->set_config(std::string(kNoCoreConfig)).ok());
        auto started = co_await m->start();
        EXPECT_TRUE(started.ok());
        CoreStatus s = m->status();
        EXPECT_TRUE(s.running);
        EXPECT_TRUE(s.pid);
        auto has = [&](std::string_view what) {
            for (const auto& e : m->logs(500))
                if (e.message.find(what) != std::string::npos) return true;
            return false;
        };
        // Waits for a line from each of stdout and stderr, so that both are known to be captured
        // before the stop.
        bool both = co_await test::eventually([&] { return has("tick") && has("to stderr"); });
        EXPECT_TRUE(both);
        co_await m->stop();
        EXPECT_FALSE(m->status().running);
        // Gone: the process id names no process any more (or a zombie nobody keeps).
        bool gone = co_await test::eventually([&] { return ::kill(static_cast<pid_t>(*s.pid), 0) != 0; });
        EXPECT_TRUE(gone);
        std::vector<std::string> messages;
        // Read after the stop, so the lines must outlive the core. At about 20 ticks a second the
        // 500 kept lines span some 25 seconds, which leaves the first line in place for result[0].
        for (const auto& e : m->logs(500)) messages.push_back(e.message);
        co_return messages;
    });
    ASSERT_GE(result.size(), 3u);
    // A position of 0 means that the line starts with this text: the core is given -c and the
    // absolute path of the stored configuration.
    EXPECT_EQ(result[0].find("args ['-c', '" + (fs::absolute(dir_) / "config.json").lexically_normal().string() + "']"),
              0u)
        << result[0];
    // Each of the two invalid bytes becomes a U+FFFD of its own; the rest of the line is kept.
    EXPECT_NE(std::find(result.begin(), result.end(), "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"), result.end());
    EXPECT_EQ(logs.count("Failed to send quit via API"), 1u);
    EXPECT_EQ(logs.count("Killing core process..."), 1u);
    EXPECT_EQ(logs.count("sending SIGKILL"), 1u);
}

TEST_F(CoreDir, StopWaitsForAQuitAnswerThenFindsTheCoreGone) {
    // A core with a quit endpoint: it answers, then exits with code 3.
    std::string core = script("quits.py", R"(import http.server, json, sys
port = json.load(open(sys.argv[2]))["api"]["port"]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.send_header("Content-Length", "0"); self.end_headers()
        self.wfile.flush()
        if self.path == "/quit":
            import os; os._exit(3)
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", port), H)
print("listening", flush=True)
s.serve_forever()
)");
    int port = 0;
    {
        // Binding port 0 lets the system choose a free port. The acceptor closes at the end of
        // this block, which frees the port for the core to bind.
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
        port = a.local_endpoint().port();
    }
    test::LogCapture logs;
    const bool finished = test::run_async([&](auto ex) -> asio::awaitable<bool> {
        CoreStopTimes times = kQuick;
        // Longer than in kQuick, so that the Python process has time to exit after its answer and
        // stop() finds it gone.
        times.quit_pause = std::chrono::milliseconds(600);
        auto m = CoreManager::create(core, dir_, ex, times);
        EXPECT_TRUE(m->set_config(fmt::format(R"({{"api":{{"port":{}}}}})", port)).ok());
        auto started = co_await m->start();
        EXPECT_TRUE(started.ok());
        // The script prints only once its server socket listens, so the quit request of the stop
        // below can connect.
        bool printed = co_await test::eventually([&] { return !m->logs(1).empty(); });
        EXPECT_TRUE(printed);
        co_await m->stop();
        co_return true;
    });
    EXPECT_TRUE(finished);
    EXPECT_EQ(logs.count(fmt::format("Sent quit signal to core via API port {}", port)), 1u);
    // Code 3 comes from the script's own exit in its quit handler; a core ended by a signal would
    // not report it.
    EXPECT_EQ(logs.count("Core process already exited: exit status: 3"), 1u);
    EXPECT_EQ(logs.count("Killing core process"), 0u);
}

TEST_F(CoreDir, StopWaitsLongerForACoreStillGivingTheSettingsBack) {
    // Keeps its restore file beside its configuration until `restoring` seconds after SIGTERM,
    // then removes it and ends by itself; one that never finishes is killed after the longer limit.
    std::string core = script("restoring.py", R"(import os, signal, sys, time
restore = os.path.realpath(sys.argv[2]) + ".korvane-restore.json"
restoring = float(os.environ["KV_RESTORING"])
open(restore, "w").write("{}")
asked = []
signal.signal(signal.SIGTERM, lambda *a: asked.append(time.monotonic()))
print("up", flush=True)
while not asked or time.monotonic() - asked[0] < restoring:
    time.sleep(0.02)
os.unlink(restore)
sys.exit(0)
)");
    // Both cases outlast the ordinary wait of 300 ms. Restoring for 1 second fits into the longer
    // limit of 3 seconds, so that core ends by itself; 30 seconds does not, so that one is killed.
    struct Case {
        const char* restoring;
        bool killed;
    };
    // The core inherits the environment and reads KV_RESTORING as it starts, so the variable is
    // set before the start and removed after the run.
    for (const Case& c : {Case{"1.0", false}, Case{"30", true}}) {
        SCOPED_TRACE(c.restoring);
        ::setenv("KV_RESTORING", c.restoring, 1);
        test::LogCapture logs;
        auto pid = test::run_async([&](auto ex) -> asio::awaitable<std::optional<uint32_t>> {
            CoreStopTimes times = kQuick;
            times.exit_wait = std::chrono::milliseconds(300);
            times.restore_wait = std::chrono::milliseconds(3000);
            auto m = CoreManager::create(core, dir_, ex, times);
            EXPECT_TRUE(m->set_config(std::string(kNoCoreConfig)).ok());
            auto started = co_await m->start();
            EXPECT_TRUE(started.ok());
            // "up" is printed after the restore file is written and the SIGTERM handler is set. A
            // stop before that could end the core by the signal's default action or find no
            // restore file.
            bool up = co_await test::eventually([&] { return !m->logs(1).empty(); });
            EXPECT_TRUE(up);
            auto pid = m->status().pid;
            co_await m->stop();
            co_return pid;
        });
        ::unsetenv("KV_RESTORING");
        ASSERT_TRUE(pid);
        EXPECT_EQ(logs.count("Core is still giving the system its settings back"), 1u);
        EXPECT_EQ(logs.count("sending SIGKILL"), c.killed ? 1u : 0u);
        // A killed core never reaches its unlink, so the file stays behind exactly in that case.
        EXPECT_EQ(fs::exists(dir_ / "config.json.korvane-restore.json"), c.killed);
        // Removed so that no round leaves a restore file to the next.
        fs::remove(dir_ / "config.json.korvane-restore.json");
    }
}

}  // namespace
}  // namespace korvane::api
