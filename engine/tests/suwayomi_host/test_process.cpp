// The server process: start, its port, its failures, stop, and its end together with the engine.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include "async/pools.hpp"
#include "fixtures.hpp"
#include "process/process.hpp"
#include "testing/temp_dir.hpp"

namespace kelvo::suwayomi_host::test {
namespace {

namespace fs = std::filesystem;

pid_t java_pid(const Host& host) { return std::stoi(read_file(host.data_dir() / "java.pid")); }

std::string start_error(Host& host) {
    try {
        run(host.start(free_port()));
    } catch (const SetupError& e) {
        return e.what();
    }
    return "started";
}

TEST(ServerProcess, StartWithNothingInstalledChangesNothing) {
    testing::TempDir dir;
    Host host(dir.path());
    write_file(host.log_path(), "earlier log");
    EXPECT_EQ(start_error(host), "The library server isn't installed yet.");
    EXPECT_EQ(host.state()["phase"], "idle");
    EXPECT_EQ(read_file(host.log_path()), "earlier log");
}

TEST(ServerProcess, StartsOnTheNextPortWhenThePreferredIsHeldAndStops) {
    testing::TempDir dir;
    FakeTime time;
    Host host(dir.path(), time.timing());
    install(host, "v1");
    write_file(host.log_path(), "earlier log");
    HeldPort held;
    int port = run(host.start(held.port));
    EXPECT_EQ(port, held.port + 1);
    EXPECT_TRUE(host.running());
    auto status = host.status();
    EXPECT_EQ(status["phase"], "running");
    EXPECT_EQ(status["port"], port);
    EXPECT_EQ(status["version"], "v1");
    EXPECT_EQ(status["total"], START_TIMEOUT);
    std::string log = read_file(host.log_path());
    EXPECT_EQ(log.find("earlier log"), std::string::npos);
    EXPECT_NE(log.find("arg 3: -Dsuwayomi.tachidesk.config.server.ip=127.0.0.1"), std::string::npos);
    EXPECT_NE(log.find("arg 8: " + (host.server_dir() / "v1" / "bin" / "Suwayomi-Server.jar").string()),
              std::string::npos);

    // A running server is not started again, whatever port is asked for.
    EXPECT_EQ(run(host.start(1234)), port);

    pid_t pid = java_pid(host);
    host.stop();
    EXPECT_FALSE(host.running());
    EXPECT_FALSE(still_alive_after(pid, 1000));
    status = host.status();
    EXPECT_EQ(status["phase"], "stopped");
    EXPECT_EQ(status["port"], nullptr);
    EXPECT_EQ(host.port, port);
}

TEST(ServerProcess, StopLeavesOtherPhasesAlone) {
    testing::TempDir dir;
    Host host(dir.path());
    for (const char* phase : {"idle", "error", "ready"}) {
        host._set({{"phase", phase}});
        host.stop();
        EXPECT_EQ(host.state()["phase"], phase);
    }
}

TEST(ServerProcess, ServerThatEndsWhileStartingShowsItsLog) {
    testing::TempDir dir;
    FakeTime time;
    Host host(dir.path(), time.timing());
    install(host, "v1", "exit");
    std::string error = start_error(host);
    EXPECT_TRUE(error.starts_with("The library server stopped while starting. Its log ends: ")) << error;
    EXPECT_TRUE(error.ends_with(" | Starting the library | Fatal: could not boot")) << error;
    EXPECT_EQ(host.state()["phase"], "starting");
    EXPECT_FALSE(host.running());
}

TEST(ServerProcess, ServerThatNeverAnswersIsStoppedAfterTheTimeLimit) {
    testing::TempDir dir;
    FakeTime time;
    time.step = 1;
    std::vector<long long> done;
    Host host(dir.path(), time.timing());
    host.on_state = [&](const nlohmann::ordered_json& s) {
        if (s["phase"] == "starting") done.push_back(s["done"].get<long long>());
    };
    install(host, "v1", "silent");
    std::string error = start_error(host);
    EXPECT_TRUE(error.starts_with("The library server didn't answer within 5 minutes. Its log ends: arg 3: ")) << error;
    EXPECT_EQ(host.state()["phase"], "stopped");
    EXPECT_FALSE(host.running());
    ASSERT_GE(done.size(), 301u);
    EXPECT_EQ(done[1], 0);
    EXPECT_EQ(done[2], 1);
    EXPECT_EQ(done.back(), 300);
}

TEST(ServerProcess, StopDuringTheWaitEndsTheStart) {
    testing::TempDir dir;
    FakeTime time;
    Host host(dir.path(), time.timing());
    install(host, "v1", "silent");
    int pauses = 0;
    time.on_pause = [&]() -> boost::asio::awaitable<void> {
        if (++pauses == 3) co_await async::run_on(async::io_pool(), [&] { host.stop(); });
    };
    EXPECT_EQ(start_error(host), "The library server was stopped while starting.");
    EXPECT_EQ(host.state()["phase"], "stopped");
    EXPECT_FALSE(host.running());
}

TEST(ServerProcess, StopKillsAServerThatIgnoresTheRequest) {
    testing::TempDir dir;
    FakeTime time;
    Host host(dir.path(), time.timing());
    install(host, "v1", "ignore-term");
    run(host.start(free_port()));
    pid_t pid = java_pid(host);
    host.stop();
    EXPECT_FALSE(still_alive_after(pid, 1000));
    EXPECT_FALSE(host.running());
}

TEST(ServerProcess, ServerEndsWithTheProcessThatStartedIt) {
    testing::TempDir dir;
    process::SpawnOptions options;
    options.stdin_pipe = true;
    options.stdout_sink = process::Sink::pipe();
    auto launcher = process::Child::spawn({HOST_LAUNCHER, dir.path().string()}, options);
    std::string line;
    char c;
    while (::read(launcher.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    ASSERT_FALSE(line.empty());
    pid_t pid = std::stoi(read_file(dir.path() / "data" / "java.pid"));
    EXPECT_TRUE(still_alive_after(pid, 0));
    ::kill(launcher.pid(), SIGKILL);
    launcher.wait();
    EXPECT_FALSE(still_alive_after(pid, 1000));
}

}  // namespace
}  // namespace kelvo::suwayomi_host::test
