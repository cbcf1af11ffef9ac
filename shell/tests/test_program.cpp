// The shell program itself, started as the user starts it, with a stand-in engine beside it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/process.hpp"
#include "temp_dir.hpp"
#include "testing/memory_reader.hpp"

namespace fs = std::filesystem;
using kelvo::shell::testing::TempDir;

namespace {

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Waits until the descriptor is readable; the time-out only keeps a broken run from hanging.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 30000) == 1;
}

class ShellProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "the shell program needs a display";
        fs::create_directories(tmp_.path / "app/engine");
        fs::copy_file(KELVO_SHELL_PROGRAM, program_);
        fs::copy_file(KELVO_FAKE_ENGINE, tmp_.path / "app/engine/kelvo-engine");
        fifo_ = tmp_.path / "pids";
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        fifo_fd_ = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fifo_fd_, 0);
    }
    void TearDown() override { ::close(fifo_fd_); }

    kelvo::process::Child start_shell() {
        kelvo::process::SpawnOptions options;
        options.env = {{"APP_DATA_DIR", data_.string()},
                       {"KELVO_ENGINE_PORT", engine_port_},
                       {"KELVO_TEST_FIFO", fifo_.string()},
                       {"XDG_DATA_HOME", (tmp_.path / "xdg-data").string()},
                       {"XDG_CACHE_HOME", (tmp_.path / "xdg-cache").string()}};
        return kelvo::process::Child::spawn({program_.string()}, options);
    }

    // The pid the stand-in engine reported, or -1.
    pid_t engine_pid() {
        if (!readable(fifo_fd_)) return -1;
        char buffer[32] = {};
        ssize_t n = ::read(fifo_fd_, buffer, sizeof buffer - 1);
        return n > 0 ? static_cast<pid_t>(std::atoi(buffer)) : -1;
    }

    TempDir tmp_;
    fs::path program_ = tmp_.path / "app/kelvo_vaduz_studio_varaveda";
    fs::path data_ = tmp_.path / "data";
    fs::path fifo_;
    int fifo_fd_ = -1;
    // Nothing listens there: the shell waits for its stand-in engine, which never answers.
    std::string engine_port_ = "47123";
};

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

TEST_F(ShellProgram, EngineEndsWhenTheShellIsKilled) {
    auto shell = start_shell();
    pid_t engine = engine_pid();
    ASSERT_GT(engine, 0);
    int engine_exit = open_pidfd(engine);
    ASSERT_GE(engine_exit, 0);
    const std::string log = slurp(data_ / "logs/engine.log");
    EXPECT_EQ(log.rfind("[shell] starting engine: \"" + (tmp_.path / "app/engine/kelvo-engine").string() + "\"\n", 0), 0u);
    EXPECT_NE(log.find("fake engine PORT=" + engine_port_ + " "), std::string::npos) << log;

    // No exit handler runs after SIGKILL: only the life line can tell the engine.
    shell.kill_group(SIGKILL);
    EXPECT_EQ(shell.wait(), -SIGKILL);
    EXPECT_TRUE(readable(engine_exit));
    ::close(engine_exit);
}

TEST_F(ShellProgram, ASecondShellLeavesTheFirstOneAlone) {
    auto first = start_shell();
    pid_t engine = engine_pid();
    ASSERT_GT(engine, 0);
    int engine_exit = open_pidfd(engine);
    std::string log = slurp(data_ / "logs/engine.log");

    auto second = start_shell();
    EXPECT_EQ(second.wait(), 0);
    EXPECT_FALSE(fs::exists(data_ / "logs/engine.previous.log"));
    EXPECT_EQ(slurp(data_ / "logs/engine.log"), log);
    char extra[8];
    EXPECT_EQ(::read(fifo_fd_, extra, sizeof extra), -1);  // no second engine reported in

    // Asked to end, the first shell ends its engine on the way out.
    ::kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.wait(), 0);
    EXPECT_TRUE(readable(engine_exit));
    ::close(engine_exit);
}

// The shell holds the launch token; no other program of the user may read it from the shell's memory.
TEST_F(ShellProgram, OtherProgramsOfTheUserCannotReadItsMemory) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "DISPLAY=" + std::string(std::getenv("DISPLAY")),
                                    "HOME=" + (tmp_.path / "home").string(), "APP_DATA_DIR=" + data_.string(),
                                    "KELVO_ENGINE_PORT=" + engine_port_,
                                    "XDG_DATA_HOME=" + (tmp_.path / "xdg-data").string(),
                                    "XDG_CACHE_HOME=" + (tmp_.path / "xdg-cache").string(),
                                    "XDG_CONFIG_HOME=" + (tmp_.path / "xdg-config").string()};
    // The display's key, where the user the reading runs as can read it.
    if (const char* key = std::getenv("XAUTHORITY")) {
        fs::copy_file(key, tmp_.path / "Xauthority");
        env.push_back("XAUTHORITY=" + (tmp_.path / "Xauthority").string());
    }
    const auto reading =
        kelvo::testing::read_memory_as_same_user({program_.string()}, env, "starting engine: ", {tmp_.path});
    if (reading.setup_error.starts_with("the tests run as root")) GTEST_SKIP() << reading.setup_error;
    ASSERT_EQ(reading.setup_error, "") << reading.output;
    EXPECT_EQ(reading.control_errno, 0) << "a plain program's memory should be readable here";
    EXPECT_EQ(reading.target_errno, EACCES) << reading.output;
}

}  // namespace
