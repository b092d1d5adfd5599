#pragma once
// Shared pieces of the GeoIP tests: a scratch directory, database files written by the perl
// writer beside these tests, a recorded log, and a download path served from memory.

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "proxy/router/geoip_db.hpp"
#include "utils/runtime.hpp"

namespace korvane::proxy::router::testing {

// Writes a country database: entries such as "1.0.0.0/24=CN" ("-": a record without country,
// ".": a country without iso_code). Fails the test when the writer fails.
void write_mmdb(const std::filesystem::path& out, int ip_version, const std::vector<std::string>& entries);
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// tests/geoip/file_server.py serving `dir` on a loopback port; stopped when dropped.
class FileServer {
public:
    explicit FileServer(const std::filesystem::path& dir);
    ~FileServer();
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;
    // "http://127.0.0.1:{port}/{path}"
    std::string url(const std::string& path) const;

private:
    int pid_ = -1;
    int stdin_ = -1;
    uint16_t port_ = 0;
};

// Answers GETs from a table of urls; each call sees what `on_get` sees first.
class FakeDownloader : public Downloader {
public:
    explicit FakeDownloader(std::string outbound_tag) : tag_(std::move(outbound_tag)) {}
    const std::string& outbound_tag() const override { return tag_; }
    boost::asio::awaitable<Result<DownloadAnswer>> get(const std::string& url) override;

    void serve(const std::string& url, uint16_t status, std::string body);
    // The next GETs of `url` wait until cancelled.
    void stall(const std::string& url);
    int calls() const { return calls_; }
    std::function<void()> on_get;

private:
    std::string tag_;
    std::mutex mutex_;
    std::map<std::string, Result<DownloadAnswer>> answers_;
    std::map<std::string, bool> stalled_;
    std::atomic<int> calls_{0};
};

// The lines logged while it lives (every level, every target).
class LogRecorder {
public:
    LogRecorder();
    ~LogRecorder();
    std::string text() const;
    // Waits up to `seconds` for a line holding `needle`.
    bool wait_for(const std::string& needle, int seconds = 10) const;
    size_t count(const std::string& needle) const;
};

// A runtime, a scratch directory, the fake download outbounds "default_server" and "slow".
class GeoipDbTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        auto f = boost::asio::co_spawn(runtime_->io(), std::move(task), boost::asio::use_future);
        EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return f.get();
    }
    void abort_tracked();
    std::filesystem::path file(const std::string& name) const { return dir_ / name; }
    config::GeoipDBConfig db_config(const std::string& name, std::optional<std::string> url = std::nullopt) const;

    std::unique_ptr<Runtime> runtime_;
    std::filesystem::path dir_;
    std::shared_ptr<FakeDownloader> downloads_;
};

}  // namespace korvane::proxy::router::testing
