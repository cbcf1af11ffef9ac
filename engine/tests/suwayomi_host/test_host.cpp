// The state record, the status, the installed version and the log tail.

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace kelvo::suwayomi_host::test {
namespace {

using nlohmann::ordered_json;

TEST(HostState, FreshStatusListsEveryKeyInOrder) {
    testing::TempDir dir;
    Host host(dir.path() / "suwayomi");
    ordered_json expected{{"phase", "idle"}, {"done", 0},        {"total", 0},     {"error", ""},
                          {"version", ""},   {"installed", ""},   {"running", false}, {"port", nullptr},
                          {"busy", false},   {"log", (dir.path() / "suwayomi" / "server.log").string()}};
    EXPECT_EQ(host.status().dump(), expected.dump());
}

TEST(HostState, SetChangesOnlyWhatItNamesAndAddsNewKeysBeforeTheHostsOwn) {
    testing::TempDir dir;
    Host host(dir.path());
    host._set({{"error", "x"}});
    host._set({{"extra", 5}});
    auto status = host.status();
    EXPECT_EQ(status["phase"], "idle");
    EXPECT_EQ(status["error"], "x");
    std::vector<std::string> keys;
    for (const auto& [k, v] : status.items()) keys.push_back(k);
    EXPECT_EQ(keys[5], "extra");
    EXPECT_EQ(keys[6], "installed");
}

TEST(HostState, BusyFollowsTheTaskFlag) {
    testing::TempDir dir;
    Host host(dir.path());
    EXPECT_FALSE(host.busy());
    host.task = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(host.busy());
    *host.task = true;
    EXPECT_FALSE(host.busy());
}

TEST(HostState, InstalledNeedsARecordAndBothFiles) {
    testing::TempDir dir;
    Host host(dir.path());
    auto record = host.server_dir() / "installed.json";
    auto folder = host.server_dir() / "v1";
    const std::string good = R"({"version": "v1", "path": ")" + folder.string() + R"(", "installed_at": "x"})";
    struct Case {
        const char* what;
        std::optional<std::string> content;
        bool java, jar, java_is_folder;
        bool usable;
    };
    const Case cases[] = {
        {"missing record", std::nullopt, true, true, false, false},
        {"empty record", "", true, true, false, false},
        {"not UTF-8", "{\"version\": \"\xff\"}", true, true, false, false},
        {"not JSON", "{version", true, true, false, false},
        {"no Java runtime", good, false, true, false, false},
        {"no server program", good, true, false, false, false},
        {"Java runtime is a folder", good, false, true, true, false},
        {"complete", good, true, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(host.server_dir());
        std::filesystem::create_directories(folder);
        if (c.content) write_file(record, *c.content);
        auto [java, jar] = Host::java_and_jar(folder);
        if (c.java) write_file(java, "j");
        if (c.java_is_folder) std::filesystem::create_directories(java);
        if (c.jar) write_file(jar, "j");
        EXPECT_EQ(host.installed().has_value(), c.usable);
        EXPECT_EQ(host.status()["installed"], c.usable ? "v1" : "");
    }
}

TEST(HostState, ReleaseTableHasARowPerSystem) {
    EXPECT_EQ(platform().asset_suffix, "-linux-x64.tar.gz");
    EXPECT_EQ(platform("Windows").asset_suffix, "-windows-x64.zip");
    EXPECT_EQ(platform("Windows").java, std::filesystem::path("jre/bin/java.exe"));
    EXPECT_THROW(platform("Plan 9"), std::invalid_argument);
}

TEST(HostState, JavaAndJarArePathsOnly) {
    auto [java, jar] = Host::java_and_jar("/nowhere/v9");
    EXPECT_EQ(java, std::filesystem::path("/nowhere/v9/jre/bin/java"));
    EXPECT_EQ(jar, std::filesystem::path("/nowhere/v9/bin/Suwayomi-Server.jar"));
}

TEST(HostState, LogTail) {
    testing::TempDir dir;
    Host host(dir.path());
    EXPECT_EQ(host.log_tail(), "");
    struct Case {
        std::string log;
        std::string tail;
    };
    const Case cases[] = {
        {"\n  \n\t\n", ""},
        {"a\nb\nc\nd\ne\nf\ng\nh\n", "Its log ends: c | d | e | f | g | h"},
        {"a\nb\nc\n\nd\n  \ne\n", "Its log ends: b | c | d | e"},
        {"one\r\ntwo\rthree\r\n", "Its log ends: one | two | three"},
        {"bad \xff byte\n", "Its log ends: bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) {
        write_file(host.log_path(), c.log);
        EXPECT_EQ(host.log_tail(), c.tail);
    }
}

TEST(HostProcess, CommandLineHoldsTheNineArguments) {
    testing::TempDir dir;
    Host host(dir.path());
    auto argv = host.command("/srv/v1", 4567);
    std::vector<std::string> expected{
        "/srv/v1/jre/bin/java",
        "-Dsuwayomi.tachidesk.config.server.rootDir=" + (dir.path() / "data").string(),
        "-Dsuwayomi.tachidesk.config.server.port=4567",
        "-Dsuwayomi.tachidesk.config.server.ip=127.0.0.1",
        "-Dsuwayomi.tachidesk.config.server.initialOpenInBrowserEnabled=false",
        "-Dsuwayomi.tachidesk.config.server.systemTrayEnabled=false",
        "-Dsuwayomi.tachidesk.config.server.webUIEnabled=false",
        "-jar",
        "/srv/v1/bin/Suwayomi-Server.jar"};
    EXPECT_EQ(argv, expected);
}

}  // namespace
}  // namespace kelvo::suwayomi_host::test
