#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include "lib/launcher.hpp"

namespace fs = std::filesystem;
using namespace kelvo::shell;
using kelvo::shell::testing::TempDir;

namespace {

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}


class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        resources_ = tmp_.path / "app";
        data_ = tmp_.path / "data";
        fifo_ = tmp_.path / "pids";
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        ::setenv("KELVO_TEST_FIFO", fifo_.c_str(), 1);
        fifo_fd_ = ::open(fifo_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // read-write: never sees EOF
        ASSERT_GE(fifo_fd_, 0);
    }
    void TearDown() override { ::close(fifo_fd_); }

    void install_engine() {
        fs::create_directories(resources_ / "engine");
        fs::copy_file(KELVO_FAKE_ENGINE, resources_ / "engine/kelvo-engine");
    }

    // The pid the fake engine reported; the poll time-out only guards against a hang.
    pid_t reported_pid() {
        pollfd p{fifo_fd_, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) return -1;
        char buffer[32] = {};
        ssize_t n = ::read(fifo_fd_, buffer, sizeof buffer - 1);
        return n > 0 ? static_cast<pid_t>(std::atoi(buffer)) : -1;
    }

    std::unique_ptr<EngineState> start() { return start_engine({resources_, data_, "8776", "t0ken"}); }

    TempDir tmp_;
    fs::path resources_, data_, fifo_;
    int fifo_fd_ = -1;
};

TEST_F(Launcher, StartsTheEngineWithItsEnvironmentLogAndLifeLine) {
    install_engine();
    auto state = start();
    ASSERT_TRUE(state->child);
    pid_t pid = reported_pid();
    ASSERT_EQ(pid, state->child->pid());

    const fs::path log = data_ / "logs/engine.log";
    const fs::path program = resources_ / "engine/kelvo-engine";
    // Nothing but its three streams: standard input is the life line, both outputs go into the log.
    EXPECT_EQ(slurp(log), "[shell] starting engine: \"" + program.string() + "\"\n" +
                              "fake engine PORT=8776 WATCH=1 DATA=" + data_.string() + " CWD=" +
                              (resources_ / "engine").string() + " own-group=yes token-length=5\n" +
                              "descriptors: 0=pipe 1=" + log.string() + " 2=" + log.string() + "\n" +
                              "fake engine error stream\n");
    EXPECT_EQ(fs::status(data_ / "logs").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(data_ / "logs/engine.previous.log"));
    EXPECT_EQ(::fcntl(state->child->stdin_fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    // The engine reads its input to the end once the shell's end of the pipe is gone.
    state->child->close_stdin();
    EXPECT_EQ(state->child->wait(), 0);
}

// At exit the engine is asked to stop, so it can end in order; one that does not is killed after the grace.
TEST_F(Launcher, AsksTheEngineToStopAtExitAndKillsItWhenItDoesNot) {
    install_engine();
    // The grace only bounds a broken run of the first case; the second's outcome does not depend on it.
    const std::tuple<const char*, int, std::chrono::milliseconds> cases[] = {
        {"stop", 0, std::chrono::seconds(60)}, {"ignore", -SIGKILL, std::chrono::milliseconds(100)}};
    for (const auto& [on_term, code, grace] : cases) {
        SCOPED_TRACE(on_term);
        ::setenv("KELVO_TEST_ON_TERM", on_term, 1);
        auto state = start();
        ::unsetenv("KELVO_TEST_ON_TERM");
        ASSERT_EQ(reported_pid(), state->child->pid());
        stop_engine_on_exit(*state, grace);
        EXPECT_EQ(state->child->try_wait(), code);  // over by the time the shell goes on
        stop_engine_on_exit(*state);  // a second exit event finds nothing to do
        EXPECT_EQ(slurp(data_ / "logs/engine.log").find("fake engine stopping") != std::string::npos, code == 0);
    }

    EngineState empty;
    stop_engine_on_exit(empty);
}

TEST_F(Launcher, KeepsThePreviousRunsLog) {
    install_engine();
    auto first = start();
    pid_t first_pid = reported_pid();
    stop_engine_on_exit(*first);
    first->child->wait();
    auto second = start();
    pid_t second_pid = reported_pid();
    stop_engine_on_exit(*second);
    EXPECT_NE(first_pid, second_pid);
    EXPECT_NE(slurp(data_ / "logs/engine.previous.log").find("starting engine"), std::string::npos);
    EXPECT_EQ(slurp(data_ / "logs/engine.log").rfind("[shell] starting engine: ", 0), 0u);
    EXPECT_EQ(fs::status(data_ / "logs/engine.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Launcher, RunsOnWithoutAnEngine) {
    fs::create_directories(resources_ / "engine/kelvo-engine");  // a folder is not a program
    for (std::optional<fs::path> resources : {std::optional(resources_), std::optional<fs::path>()}) {
        auto state = start_engine({resources, data_, "8776"});
        EXPECT_FALSE(state->child);
        EXPECT_EQ(slurp(data_ / "logs/engine.log"),
                  "[shell] No engine found: this build has no bundled engine/ folder and no source tree to fall back "
                  "to. Build installers with scripts/build-installer.\n");
        stop_engine_on_exit(*state);
    }
}

TEST_F(Launcher, ReportsAProgramThatCannotStart) {
    fs::create_directories(resources_ / "engine");
    std::ofstream(resources_ / "engine/kelvo-engine") << "not a program";
    fs::permissions(resources_ / "engine/kelvo-engine", fs::perms::owner_read | fs::perms::owner_write);
    auto state = start();
    EXPECT_FALSE(state->child);
    std::string log = slurp(data_ / "logs/engine.log");
    EXPECT_NE(log.find("\n[shell] failed to start engine: Permission denied (os error 13)\n"), std::string::npos) << log;
}

TEST_F(Launcher, AllowsOneShellPerDataFolder) {
    auto first = ShellInstance::try_acquire(data_);
    ASSERT_TRUE(first);
    EXPECT_FALSE(ShellInstance::try_acquire(data_));
    EXPECT_TRUE(ShellInstance::try_acquire(tmp_.path / "other"));
    first.reset();
    EXPECT_TRUE(ShellInstance::try_acquire(data_));
}

TEST(ShellPaths, FollowTheDataFolderRule) {
    ::setenv("APP_DATA_DIR", "/srv/studio", 1);
    ::setenv("LOCALAPPDATA", "/ignored", 1);
    EXPECT_EQ(engine_log_file_path(), fs::path("/srv/studio/logs/engine.log"));
    ::setenv("APP_DATA_DIR", "", 1);
    EXPECT_EQ(shell_data_dir(), fs::path("/ignored/KelvoVaduzStudioVaraveda"));
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("APPDATA");
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(shell_data_dir(), fs::path("/home/u/.kelvo-vaduz-studio-varaveda"));
    ::unsetenv("HOME");
    EXPECT_EQ(shell_data_dir(), fs::path(".kelvo-vaduz-studio-varaveda"));
}

TEST(ShellPaths, QuoteTheProgramPath) {
    EXPECT_EQ(quoted_path("/opt/app/engine/kelvo-engine"), "\"/opt/app/engine/kelvo-engine\"");
    EXPECT_EQ(quoted_path("/a\\b/\"c\""), "\"/a\\\\b/\\\"c\\\"\"");
}

}  // namespace
