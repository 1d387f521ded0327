// A phone in a fresh temporary state folder, and a way to run shell command
// texts on it synchronously, collecting stdout, stderr and the exit status.
#pragma once

#include "phone/phone.hpp"
#include "phone/shell.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace tessaro::sim::testing {

// A run whose coroutine throws gives the caller no ShellRun, because the exception leaves run_on
// first.
struct ShellRun {
    std::string out, err;
    int status = -1;
};

// An empty pin means a phone without a lock screen. Tests compare against these literal values,
// such as SM_G973F and 1080x2400, so a change here has to be matched there.
inline PhoneProfile test_profile(std::string pin = {}) {
    PhoneProfile p;
    p.serial = "emulator-5554";
    p.product = "beyond1ltexx";
    p.model = "SM_G973F";
    p.device = "beyond1";
    p.width = 1080;
    p.height = 2400;
    p.density = 420;
    p.pin = std::move(pin);
    return p;
}

// The random number keeps tests that run at the same time out of each other's folders. The caller
// has to remove the folder.
inline std::filesystem::path fresh_dir(const std::string& tag) {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() / ("tessaro-sim-phone-" + tag + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

// Each call drives its own io_context until the command ends, so no work carries over from one
// call to the next. The callbacks hold references to locals, which is sound because io.run()
// returns before they go.
inline ShellRun run_on(Phone& phone, const std::string& command, std::string stdin_data = {}) {
    boost::asio::io_context io;
    ShellRun result;
    ShellIo shell_io;
    shell_io.out = [&](std::string_view d) -> awaitable<void> {
        result.out.append(d);
        co_return;
    };
    shell_io.err = [&](std::string_view d) -> awaitable<void> {
        result.err.append(d);
        co_return;
    };
    bool given = false;
    // Input arrives as one chunk, then nullopt marks its end. With no stdin_data the command still
    // gets one empty chunk first.
    shell_io.in = [&]() -> awaitable<std::optional<std::string>> {
        if (given) co_return std::nullopt;
        given = true;
        co_return stdin_data;
    };
    auto done = boost::asio::co_spawn(io, run_shell(phone, command, shell_io), boost::asio::use_future);
    io.run();
    // get() must follow run(): no other thread drives io, so waiting earlier would block for good.
    // It also rethrows what the coroutine threw.
    result.status = done.get();
    return result;
}

class PhoneTest : public ::testing::Test {
protected:
    explicit PhoneTest(std::string pin = {}) : state_dir(fresh_dir("state")), phone(test_profile(std::move(pin)), state_dir) {}
    ~PhoneTest() override {
        std::error_code ec;
        std::filesystem::remove_all(state_dir, ec);
    }
    ShellRun sh(const std::string& command, std::string stdin_data = {}) { return run_on(phone, command, std::move(stdin_data)); }

    // Stays declared before phone, because members are built in declaration order and phone's
    // constructor takes this path.
    std::filesystem::path state_dir;
    Phone phone;
};

}  // namespace tessaro::sim::testing
