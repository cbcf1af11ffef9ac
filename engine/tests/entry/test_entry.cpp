// The engine program as its parent sees it: exit codes, the parent watch, the data-folder lock, request lines.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "access_token/access_token.hpp"
#include "fake_google.hpp"
#include "http_client/http_client.hpp"
#include "engine_process.hpp"
#include "entry/entry.hpp"
#include "testing/memory_reader.hpp"

namespace kelvo::entry {
namespace {

namespace fs = std::filesystem;
using namespace harness;

TEST(PortSetting, IsADecimalWholeNumber) {
    const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
        {"8776", 8776}, {" 8776 ", 8776}, {"\t+80\n", 80}, {"\u3000" "8776" "\u00a0", 8776}, {"-1", -1}, {"1_000", 1000}, {"0", 0},
        {"", std::nullopt}, {"abc", std::nullopt}, {"80a", std::nullopt}, {"_80", std::nullopt},
        {"8__0", std::nullopt}, {"80_", std::nullopt}, {"+", std::nullopt}, {"0x50", std::nullopt},
        {"8 0", std::nullopt}, {"1.0", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE("'" + text + "'");
        EXPECT_EQ(parse_port(text), expected);
    }
}

TEST_F(EngineProcess, BadPortsEndWithCodeOne) {
    for (const char* port : {"abc", "", "70000", "-5"}) {
        SCOPED_TRACE(std::string("PORT='") + port + "'");
        Engine e(dir_, {{"PORT", port}});
        EXPECT_EQ(e.wait(), 1);
        EXPECT_NE(e.all_stderr().find(port), std::string::npos);
    }
}

TEST_F(EngineProcess, ServesAndWritesOneRequestLineWithoutQuery) {
    Engine e(dir_, {{"PORT", " 0 "}, {"KRS_PARENT_WATCH", "1"}});
    auto port = e.wait_until_serving();
    ASSERT_TRUE(port);
    std::string answer = http_get(*port, "/api/?token=secret");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    EXPECT_TRUE(answer.ends_with(R"({"message":"Veltrane API"})")) << answer;
    EXPECT_TRUE(fs::is_directory(dir_ / "storage"));
    // Only the IPv4 loopback address listens.
    int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr6{};
    addr6.sin6_family = AF_INET6;
    addr6.sin6_port = htons(static_cast<uint16_t>(*port));
    addr6.sin6_addr = in6addr_loopback;
    EXPECT_NE(::connect(v6, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6), 0);
    ::close(v6);
    std::string line = e.stdout_line();
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(INFO:     127\.0\.0\.1:\d+ - "GET /api/ HTTP/1\.1" 200 OK)")))
        << line;
    e.close_stdin();
    EXPECT_EQ(e.wait(), 0);
}

// The parent's end of the pipe closes while a request is still being received: the engine ends at once.
TEST_F(EngineProcess, ParentWatchEndsTheEngineMidRequest) {
    Engine e(dir_, {{"PORT", "0"}, {"KRS_PARENT_WATCH", "1"}});
    auto port = e.wait_until_serving();
    ASSERT_TRUE(port);
    int fd = connect_to(*port);
    std::string partial = "PUT /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"a\":";
    ASSERT_EQ(::write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
    e.close_stdin();
    EXPECT_EQ(e.wait(), 0);
    ::close(fd);
}

TEST_F(EngineProcess, ParentWatchWithStdinAlreadyEndedExitsZero) {
    Engine e(dir_, {{"PORT", "0"}, {"KRS_PARENT_WATCH", "1"}});
    e.close_stdin();
    EXPECT_EQ(e.wait(), 0);
}

// Only exactly "1" turns the watch on; otherwise the engine outlives its standard input, and an interrupt
// ends it normally.
TEST_F(EngineProcess, WithoutTheWatchTheEngineOutlivesStdinAndStopsOnInterrupt) {
    for (const char* value : {"<unset>", "0", "true", " 1", "1 "}) {
        SCOPED_TRACE(value);
        Engine e(dir_, {{"PORT", "0"}, {"KRS_PARENT_WATCH", value}});
        e.close_stdin();
        auto port = e.wait_until_serving();
        ASSERT_TRUE(port);
        EXPECT_TRUE(http_get(*port, "/api/").starts_with("HTTP/1.1 200 OK"));
        ::kill(e.pid(), SIGINT);
        EXPECT_EQ(e.wait(), 0);
    }
}

// What service managers and the desktop send ends the engine as an interrupt does: its shutdown runs and is
// logged, and the exit code is 0.
TEST_F(EngineProcess, StopsInOrderOnInterruptAndOnTermination) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        Engine e(dir_, {{"PORT", "0"}});
        ASSERT_TRUE(e.wait_until_serving());
        ::kill(e.pid(), signal);
        EXPECT_EQ(e.wait(), 0);
        const std::string& err = e.all_stderr();
        EXPECT_NE(err.find("INFO:     Shutting down"), std::string::npos) << err;
        EXPECT_NE(err.find("Finished server process [" + std::to_string(e.pid()) + "]"), std::string::npos) << err;
    }
}

// The launch token lives in the engine's memory; no other program of the user may read it from there.
TEST_F(EngineProcess, OtherProgramsOfTheUserCannotReadItsMemory) {
    const std::string token = access_token::make_token();
    const auto reading = testing::read_memory_as_same_user(
        {ENGINE_PROGRAM},
        {"PATH=/usr/bin:/bin", "PORT=0", "APP_DATA_DIR=" + dir_.string(), "HOME=" + dir_.string(),
         std::string(access_token::environment_variable) + "=" + token},
        "Serving on", {dir_});
    if (reading.setup_error.starts_with("the tests run as root")) GTEST_SKIP() << reading.setup_error;
    ASSERT_EQ(reading.setup_error, "") << reading.output;
    EXPECT_EQ(reading.control_errno, 0) << "a plain program's memory should be readable here";
    EXPECT_EQ(reading.target_errno, EACCES) << reading.output;
}

TEST_F(EngineProcess, SecondEngineOnTheSameFolderExitsOne) {
    Engine first(dir_, {{"PORT", "0"}, {"KRS_PARENT_WATCH", "1"}});
    ASSERT_TRUE(first.wait_until_serving());
    Engine second(dir_, {{"PORT", "0"}});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.all_stderr().find(dir_.string()), std::string::npos);
    first.close_stdin();
    EXPECT_EQ(first.wait(), 0);
}

TEST_F(EngineProcess, TakenPortExitsOne) {
    Engine first(dir_ / "a", {{"PORT", "0"}, {"KRS_PARENT_WATCH", "1"}});
    auto port = first.wait_until_serving();
    ASSERT_TRUE(port);
    Engine second(dir_ / "b", {{"PORT", std::to_string(*port)}});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(second.all_stderr().find("error while attempting to bind"), std::string::npos);
    first.close_stdin();
    EXPECT_EQ(first.wait(), 0);
}

TEST_F(EngineProcess, WithATokenOnlyItsHoldersAreServedAndNothingShowsIt) {
    const std::string token = access_token::make_token();
    Engine e(dir_, {{"PORT", "0"}, {"KRS_PARENT_WATCH", "1"}, {access_token::environment_variable, token}});
    auto port = e.wait_until_serving();
    ASSERT_TRUE(port);
    // Refused while the client still holds the body back, inside the API or not: nothing of it is read first.
    for (const char* target : {"/api/projects/p1/panels/distribute", "/x"}) {
        std::string refused = send_raw(*port, std::string("POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                              "Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n");
        EXPECT_TRUE(refused.starts_with("HTTP/1.1 403")) << refused;
        EXPECT_TRUE(refused.ends_with(R"({"detail":"Untrusted local request."})")) << refused;
    }
    EXPECT_TRUE(http_get(*port, "/api/projects").starts_with("HTTP/1.1 403"));
    EXPECT_TRUE(http_get(*port, "/api/projects?token=" + token).starts_with("HTTP/1.1 200"));
    std::string probe = send_raw(*port, "GET /api/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kelvo-Nonce: abc\r\n"
                                        "Connection: close\r\n\r\n");
    EXPECT_NE(probe.find("X-Kelvo-Proof: " + access_token::proof(token, "abc") + "\r\n"), std::string::npos) << probe;
    std::string lines;
    for (int i = 0; i < 5; ++i) lines += e.stdout_line() + "\n";
    std::ifstream environment("/proc/" + std::to_string(e.pid()) + "/environ");
    const std::string block((std::istreambuf_iterator<char>(environment)), std::istreambuf_iterator<char>());
    EXPECT_NE(block.find("APP_DATA_DIR="), std::string::npos);
    EXPECT_EQ(block.find(token), std::string::npos);
    EXPECT_NE(lines.find("\"GET /api/projects HTTP/1.1\" 200"), std::string::npos) << lines;
    e.close_stdin();
    EXPECT_EQ(e.wait(), 0);
    EXPECT_EQ((lines + e.all_stderr()).find(token), std::string::npos);
    EXPECT_EQ(e.all_stderr().find("WARNING"), std::string::npos) << e.all_stderr();
}

TEST_F(EngineProcess, WithATokenTheBrowserCompletesAYouTubeSignIn) {
    youtube::testing::FakeGoogle google(dir_);
    const std::string token = access_token::make_token();
    Engine e(dir_ / "data", {{"PORT", "0"}, {"KRS_PARENT_WATCH", "1"}, {access_token::environment_variable, token},
                             {"KELVO_GOOGLE_URL", google.base_url()}});
    auto port = e.wait_until_serving();
    ASSERT_TRUE(port);
    // The shell's page: every request carries the token.
    const std::string shell = "Host: 127.0.0.1:" + std::to_string(*port) + "\r\nX-Kelvo-Token: " + token +
                              "\r\nConnection: close\r\nContent-Type: application/json\r\n";
    const std::string settings = R"({"youtube":{"client_id":"cid.apps","client_secret":"s3cret"}})";
    const std::string saved = send_raw(*port, "PUT /api/settings HTTP/1.1\r\n" + shell + "Content-Length: " +
                                                  std::to_string(settings.size()) + "\r\n\r\n" + settings);
    ASSERT_TRUE(saved.starts_with("HTTP/1.1 200")) << saved;
    const std::string started =
        send_raw(*port, "POST /api/youtube/auth/start HTTP/1.1\r\n" + shell + "Content-Length: 0\r\n\r\n");
    ASSERT_TRUE(started.starts_with("HTTP/1.1 200")) << started;
    const std::string body = started.substr(started.find("\r\n\r\n") + 4);
    const std::string url = body.substr(body.find("http"), body.rfind('"') - body.find("http"));

    // The system browser: consent at Google, then back to the engine with what Google added, no token.
    http_client::Request consent;
    consent.url = url;
    const std::string back = http_client::perform(consent).header("Location").value_or("");
    const std::string callback = back.substr(back.find("/api/"));
    const std::string wrong = "/api/youtube/oauth/callback?state=not-the-one&code=x";
    EXPECT_TRUE(http_get_at(*port, wrong).starts_with("HTTP/1.1 403"));
    const std::string page = http_get_at(*port, callback);
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
    EXPECT_NE(page.find("Signed in to YouTube as Fake Channel."), std::string::npos) << page;
    EXPECT_TRUE(http_get_at(*port, callback).starts_with("HTTP/1.1 403"));
    const std::string status = http_get_at(*port, "/api/youtube/status?token=" + token);
    EXPECT_NE(status.find("\"signed_in\":true"), std::string::npos) << status;
}

TEST_F(EngineProcess, WithoutATokenItWarnsOnceThatAnyProgramMayUseIt) {
    Engine e(dir_, {{"PORT", "0"}, {"KRS_PARENT_WATCH", "1"}});
    auto port = e.wait_until_serving();
    ASSERT_TRUE(port);
    EXPECT_TRUE(http_get(*port, "/api/projects").starts_with("HTTP/1.1 200"));
    e.close_stdin();
    EXPECT_EQ(e.wait(), 0);
    const std::string& err = e.all_stderr();
    const std::string warning = " - entry - WARNING - No access token was given (KELVO_ENGINE_TOKEN is not set): "
                                "any program on this computer can use this engine.\n";
    ASSERT_NE(err.find(warning), std::string::npos) << err;
    EXPECT_EQ(err.find("WARNING", err.find(warning) + warning.size()), std::string::npos) << err;
}

}  // namespace
}  // namespace kelvo::entry
