// The whole set-up against a fake release service and the fake server it installs.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "fixtures.hpp"
#include "suwayomi_host/library_link.hpp"
#include "testing/temp_dir.hpp"

namespace kelvo::suwayomi_host::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const std::string kRepo = "https://example.invalid/index.min.json";

class Setup : public ::testing::Test {
protected:
    Setup() {
        host.on_state = [this](const ordered_json& s) {
            std::string phase = s["phase"];
            if (phases.empty() || phases.back() != phase) phases.push_back(phase);
        };
    }

    void publish(const std::string& version, const std::string& mode = "") {
        github.publish(version, make_archive(release_members("Suwayomi-Server-" + version, mode), false));
    }
    void setup(std::string repo = kRepo, int preferred = free_port()) {
        phases.clear();
        connected.clear();
        run(host.setup(repo, [this](int port) -> boost::asio::awaitable<void> {
            connected.push_back(port);
            if (fail_connected) throw std::runtime_error("settings are read-only");
            co_return;
        }, preferred));
    }
    std::vector<std::string> graphql() {
        std::vector<std::string> lines = {};
        std::istringstream in(read_file(host.data_dir() / "graphql.log"));
        for (std::string line; std::getline(in, line);)
            if (line != "about") lines.push_back(line);
        return lines;
    }
    std::vector<std::string> server_folders() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(host.server_dir()))
            if (e.is_directory()) names.push_back(e.path().filename().string());
        return names;
    }
    std::string error() { return host.state()["error"]; }

    FakeGitHub github;
    testing::TempDir dir;
    FakeTime time;
    Host host{dir.path(), time.timing()};
    std::vector<std::string> phases;
    std::vector<int> connected;
    bool fail_connected = false;
};

using Phases = std::vector<std::string>;

TEST_F(Setup, FreshSetupPassesEveryPhaseAndAnswersBesideAHeldPort) {
    publish("v1");
    // Another program holds the preferred port.
    HeldPort held;
    int preferred = held.port;
    setup(kRepo, preferred);
    EXPECT_EQ(phases, (Phases{"checking", "downloading", "verifying", "unpacking", "starting", "running", "repository",
                              "ready"}))
        << error();
    EXPECT_EQ(connected, std::vector<int>{preferred + 1});
    EXPECT_EQ(host.status()["port"], preferred + 1);
    EXPECT_EQ(host.state()["version"], "v1");
    EXPECT_EQ(server_folders(), std::vector<std::string>{"v1"});
    std::string record = read_file(host.server_dir() / "installed.json");
    EXPECT_EQ(ordered_json::parse(record).size(), 3u);
    EXPECT_EQ(record.find('\n'), std::string::npos);
    EXPECT_EQ(graphql(), (std::vector<std::string>{"stores", "add " + kRepo, "extensions"}));
}

TEST_F(Setup, CurrentRunningServerIsKeptAndAKnownRepositoryNotAddedTwice) {
    publish("v1");
    setup();
    ASSERT_EQ(host.state()["phase"], "ready") << error();
    pid_t pid = std::stoi(read_file(host.data_dir() / "java.pid"));
    int port = *host.port;

    setup();
    EXPECT_EQ(phases, (Phases{"checking", "repository", "ready"}));
    EXPECT_EQ(connected, std::vector<int>{port});
    EXPECT_EQ(std::stoi(read_file(host.data_dir() / "java.pid")), pid);
    EXPECT_EQ(graphql(), (std::vector<std::string>{"stores", "add " + kRepo, "extensions", "stores", "extensions"}));
}

TEST_F(Setup, NewVersionReplacesTheRunningOneOnItsPort) {
    publish("v1");
    setup("");
    ASSERT_EQ(host.state()["phase"], "ready") << error();
    EXPECT_EQ(phases, (Phases{"checking", "downloading", "verifying", "unpacking", "starting", "running", "ready"}));
    pid_t old_pid = std::stoi(read_file(host.data_dir() / "java.pid"));
    int port = *host.port;

    publish("v2");
    setup("");
    EXPECT_EQ(phases, (Phases{"checking", "downloading", "verifying", "unpacking", "starting", "running", "ready"}));
    EXPECT_FALSE(still_alive_after(old_pid, 1000));
    EXPECT_EQ(*host.port, port);
    EXPECT_EQ(host.state()["version"], "v2");
    EXPECT_EQ(server_folders(), std::vector<std::string>{"v2"});
}

TEST_F(Setup, InterruptedDownloadCarriesOnAtTheNextSetup) {
    std::string archive = make_archive(release_members("Suwayomi-Server-v1"), false);
    github.publish("v1", archive);
    github.cut_next_download_at(archive.size() / 2);
    setup();
    EXPECT_EQ(host.state()["phase"], "error");
    EXPECT_EQ(error(), "The download was interrupted (RemoteProtocolError). Try again: it carries on where it stopped.");

    setup();
    EXPECT_EQ(host.state()["phase"], "ready") << error();
    EXPECT_EQ(github.downloads().at(1).header("Range"), "bytes=" + std::to_string(archive.size() / 2) + "-");
}

TEST_F(Setup, UnsafeArchiveLeavesThePreviousVersionStartable) {
    publish("v1");
    setup("");
    ASSERT_EQ(host.state()["phase"], "ready") << error();
    host.stop();

    for (Member bad : {Member{"../evil", "x"}, Member{"/etc/x", "x"}, Member{"top/etc", "", Member::Kind::symlink, "/etc"}}) {
        SCOPED_TRACE(bad.name);
        auto members = release_members("top");
        members.push_back(bad);
        github.publish("v2", make_archive(members, false));
        setup("");
        EXPECT_EQ(host.state()["phase"], "error");
        EXPECT_EQ(error(), "The download contains a file outside its folder, so it wasn't unpacked.");
        EXPECT_FALSE(fs::exists(host.server_dir() / "evil"));
        EXPECT_FALSE(host.running());
    }
    EXPECT_EQ(host.installed().value()["version"], "v1");
    run(host.start(free_port()));
    EXPECT_TRUE(host.running());
}

TEST_F(Setup, Failures) {
    publish("v1");
    fail_connected = true;
    setup();
    EXPECT_EQ(error(), "Setup failed: settings are read-only");
    EXPECT_EQ(phases.back(), "error");
    EXPECT_TRUE(graphql().empty());
    EXPECT_TRUE(host.running());
    EXPECT_EQ(server_folders().size(), 1u);
    host.stop();

    fail_connected = false;
    write_file(host.server_dir() / "v1" / "jre" / "bin" / "mode", "refuse-repo");
    setup();
    EXPECT_EQ(error(), "The server started, but Suwayomi: repository unavailable");
    EXPECT_TRUE(host.running());
    host.stop();

    github.peer().on("GET", "/repos/Suwayomi/Suwayomi-Server/releases/latest", testing::Reply::json("{}", 503));
    setup();
    EXPECT_EQ(error(), "GitHub answered 503 when asked for the latest Suwayomi release.");
    EXPECT_EQ(phases, (Phases{"checking", "error"}));
    EXPECT_FALSE(host.running());
}

TEST_F(Setup, ReleaseWithoutChecksumIsNeverDownloaded) {
    github.publish("v1", make_archive(release_members("top"), false), FakeGitHub::Digest::none);
    setup();
    EXPECT_EQ(error(), "The latest Suwayomi release has no checksum, so it wasn't installed.");
    EXPECT_TRUE(github.downloads().empty());
    EXPECT_FALSE(host.installed());
}

// The host's own calls to the server it started go nowhere else, whatever the server answers.
TEST(LibraryLink, ARedirectAwayFromTheServerIsNotFollowed) {
    testing::FakePeer server, other;
    other.on("POST", "/api/graphql", testing::Reply::json(R"({"data":{"aboutServer":{"name":"elsewhere"}}})"));
    server.on("POST", "/api/graphql", testing::Reply::redirect(other.base_url() + "/api/graphql", 307));
    try {
        run(library::about(server.base_url()));
        FAIL() << "the redirect was followed";
    } catch (const library::LibraryError& e) {
        EXPECT_STREQ(e.what(), "Suwayomi answered 307: ");
    }
    EXPECT_TRUE(other.requests().empty());
}

}  // namespace
}  // namespace kelvo::suwayomi_host::test
