#pragma once
// Shared pieces of the GeoIP tests: a scratch directory served over HTTP on loopback by a
// python3 file server, database files written by the perl writer beside these tests, a
// recorded log, and direct outbounds to download through.

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "dns/dns_test_util.hpp"
#include "proxy/router/geoip_db.hpp"
#include "utils/runtime.hpp"

namespace korvane::proxy::router::testing {

// Writes a country database: entries such as "1.0.0.0/24=CN" ("-": a record without country,
// ".": a country without iso_code). Fails the test when the writer fails.
void write_mmdb(const std::filesystem::path& out, int ip_version, const std::vector<std::string>& entries);
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

using dns::test::LogCapture;

// Waits up to `seconds` for `path` to exist.
bool wait_for_file(const std::filesystem::path& path, int seconds = 10);
// Waits up to `seconds` for a line holding `needle`.
bool wait_for_line(const LogCapture& log, const std::string& needle, int seconds = 10);

// A runtime, a scratch directory behind `url`, and the direct outbounds "default_server" and
// "mirror" in the outbound registry.
class GeoipDbTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        auto f = boost::asio::co_spawn(runtime_->io(), std::move(task), boost::asio::use_future);
        EXPECT_EQ(f.wait_for(std::chrono::seconds(90)), std::future_status::ready);
        return f.get();
    }
    void abort_tracked();
    std::filesystem::path file(const std::string& name) const { return dir_ / name; }
    // The file `name` of the scratch directory over HTTP; "status/404" answers that status with
    // no body, "stall" never answers and leaves file("stalled") once the request is in.
    std::string url(const std::string& name) const;
    config::GeoipDBConfig db_config(const std::string& name, std::optional<std::string> url = std::nullopt) const;

    // Made before SetUp and gone after TearDown, which ends the tasks that may still log (a
    // scheduled update): a capture of a test's own would go while they write to it.
    LogCapture log;
    std::unique_ptr<Runtime> runtime_;
    std::filesystem::path dir_;
};

}  // namespace korvane::proxy::router::testing
