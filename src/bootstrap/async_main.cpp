#include "bootstrap/async_main.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "bootstrap/args.hpp"
#include "bootstrap/manage_server.hpp"
#include "bootstrap/run_core.hpp"
#include "config/config.hpp"
#include "platform/command_line.hpp"
#include "platform/elevation.hpp"
#include "platform/restore_file.hpp"
#include "platform/signals.hpp"
#include "utils/log.hpp"
#include "utils/runtime.hpp"
#include "utils/shutdown.hpp"

namespace korvane::bootstrap {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "korvane";

void print_stderr(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

[[noreturn]] void internal_fault(const char* what) {
    print_stderr(fmt::format("korvane: unexpected internal fault: {}\n", what));
    exit_now(101);
}

}  // namespace

// GCC 12 at -O2 pairs the aligned_alloc of Asio's frame allocator with the frame's member
// operator delete, which hands the block back to that allocator, and warns of a mismatch
// (-Wmismatched-new-delete) at this coroutine's end: false.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<Result<void>> async_main(std::vector<std::string> argv) {
    Args args = Args::parse(argv);

    if (args.manage) {
        auto served = co_await run_manage_server(std::move(args));
        co_return served;
    }

    if (args.elevate && !platform::is_elevated()) {
        print_stderr("Requesting administrator privileges...\n");
        platform::ElevationOptions options{.show_window = !args.elevate_no_show_window};
        auto arguments = platform::current_args();
        auto exe = platform::current_exe_path();
        if (!exe.ok()) co_return Error("Failed to get current executable path", {exe.error().one_line()});
        auto failure = platform::run_elevated(exe->string(), arguments, options);
        print_stderr(fmt::format("Failed to elevate privileges: {}\n", failure.display()));
        exit_now(1);
    }

    auto config = config::load_config(args.config);
    if (!config.ok()) {
        print_stderr(fmt::format("Error loading configuration:\n  {}\n", config.error().one_line()));
        exit_now(1);
    }

    // Beside the configuration: where a user looks, and the same place whatever directory or
    // link the next start goes through.
    platform::set_restore_file(platform::restore_file_for(args.config.value_or("config.json")));

    if (platform::is_elevated()) {
        KLOG_INFO(kLog, "Running with elevated privileges");
    } else {
        KLOG_DEBUG(kLog, "Running without elevated privileges");
    }

    auto outcome = co_await run_core(std::move(config).value());
    // Everything is given back (or left in the file for the next start): the claim goes.
    platform::set_restore_file({});
    if (!outcome.ok()) {
        print_stderr(fmt::format("Application error: {}\n", outcome.error().one_line()));
        exit_now(1);
    }
    co_return Result<void>{};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

int program_main(int argc, char** argv) {
    // Every account of the machine reads the process list: the password leaves it before
    // anything else runs.
    std::vector<std::string> arguments(argv, argv + argc);
    platform::hide_option_value(argc, argv, "password");
    platform::ignore_broken_pipe();
    std::set_terminate([] {
        const char* what = "terminate called";
        try {
            if (auto e = std::current_exception()) std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            what = ex.what();
        } catch (...) {
        }
        internal_fault(what);
    });

    auto runtime = Runtime::build();
    if (!runtime.ok()) {
        print_stderr(fmt::format("Error: {}\n", runtime.error().report()));
        return 1;
    }

    Result<void> outcome;
    try {
        auto future = asio::co_spawn((*runtime)->io(), async_main(std::move(arguments)), asio::use_future);
        outcome = future.get();
    } catch (const std::exception& e) {
        internal_fault(e.what());
    }

    // Tasks still running (connections) are dropped with the process.
    (*runtime)->io().stop();
    if (!outcome.ok()) {
        print_stderr(fmt::format("Error: {}\n", outcome.error().report()));
        exit_now(1);
    }
    exit_now(0);
}

}  // namespace korvane::bootstrap
