// Unpacking a release archive into its version folder, refusing unsafe members, and tidying up.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include <nlohmann/json.hpp>

#include "fixtures.hpp"
#include "process/process.hpp"
#include "testing/temp_dir.hpp"

namespace kelvo::suwayomi_host::test {
namespace {

namespace fs = std::filesystem;
using Kind = Member::Kind;

class Unpack : public ::testing::Test {
protected:
    fs::path archive(const std::vector<Member>& members, bool zip = false) {
        auto path = host.server_dir() / (zip ? "r.zip" : "r.tar.gz");
        write_file(path, make_archive(members, zip));
        return path;
    }
    std::vector<std::string> server_folders() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(host.server_dir()))
            if (e.is_directory()) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    testing::TempDir dir;
    Host host{dir.path()};
};

TEST_F(Unpack, TopFolderBecomesTheVersionFolderInBothFormats) {
    for (bool zip : {false, true}) {
        SCOPED_TRACE(zip ? "zip" : "tar.gz");
        auto members = release_members("Suwayomi-Server-v1");
        auto path = archive(members, zip);
        auto dest = host.unpack(path, "v1");
        EXPECT_EQ(dest, host.server_dir() / "v1");
        EXPECT_TRUE(fs::is_regular_file(dest / "bin" / "Suwayomi-Server.jar"));
        EXPECT_EQ(read_file(dest / "README.md"), "readme");
        EXPECT_FALSE(fs::exists(dest / "electron"));
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(server_folders(), std::vector<std::string>{"v1"});
        struct stat st {};
        ASSERT_EQ(::stat((dest / "jre" / "bin" / "java").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        ASSERT_EQ(::stat((dest / "README.md").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);

        std::int64_t expected = 0;
        for (const auto& m : members)
            if (m.name.find("electron") == std::string::npos) expected += static_cast<std::int64_t>(m.content.size());
        EXPECT_EQ(host.state()["phase"], "unpacking");
        EXPECT_EQ(host.state()["total"], expected);
        EXPECT_EQ(host.state()["done"], expected);

        std::string record = read_file(host.server_dir() / "installed.json");
        EXPECT_EQ(record.find('\n'), std::string::npos);
        EXPECT_TRUE(record.starts_with(R"({"version": "v1", "path": ")" + dest.string() + R"(", "installed_at": ")"));
        EXPECT_EQ(nlohmann::ordered_json::parse(record).size(), 3u);
        EXPECT_EQ(host.installed().value()["version"], "v1");
    }
}

TEST_F(Unpack, WithoutATopFolderTheWorkFolderIsTheVersionFolder) {
    host.unpack(archive(release_members("")), "v2");
    EXPECT_TRUE(fs::is_regular_file(host.server_dir() / "v2" / "jre" / "bin" / "java"));
    EXPECT_EQ(server_folders(), std::vector<std::string>{"v2"});
}

TEST_F(Unpack, UnsafeMembersAreRefusedAndTheInstalledVersionStays) {
    install(host, "v1");
    const std::string outside = "The download contains a file outside its folder, so it wasn't unpacked.";
    struct Case {
        const char* what;
        Member member;
    };
    const Case cases[] = {
        {"parent folder", {"../evil", "x"}},
        {"deeper parent folder", {"top/../../evil", "x"}},
        {"absolute name", {"/etc/x", "x"}},
        {"sibling with the same prefix", {"../v2.unpacking2/evil", "x"}},
        {"link to /etc", {"top/etc", "", Kind::symlink, "/etc"}},
        {"link up and out", {"top/up", "", Kind::symlink, "../../evil"}},
        {"hard link outside", {"top/h", "", Kind::hardlink, "../evil"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto members = release_members("top");
        members.insert(members.begin() + 2, c.member);
        try {
            host.unpack(archive(members), "v2");
            ADD_FAILURE() << "unpacked";
        } catch (const SetupError& e) {
            EXPECT_EQ(std::string(e.what()), outside);
        }
        EXPECT_FALSE(fs::exists(host.server_dir() / "evil"));
        EXPECT_FALSE(fs::exists(host.server_dir() / "v2.unpacking2"));
        EXPECT_FALSE(fs::exists(host.server_dir() / "v2.unpacking"));
        EXPECT_FALSE(fs::exists(host.server_dir() / "v2"));
        EXPECT_EQ(host.installed().value()["version"], "v1");
    }
}

TEST_F(Unpack, LinksInsideAreSkippedAndDotDotInsideIsAccepted) {
    auto members = release_members("top");
    members.push_back({"top/lib/readme-link", "", Kind::symlink, "../README.md"});
    members.push_back({"top/lib/hard", "", Kind::hardlink, "top/README.md"});
    members.push_back({"top/bin/../notes.txt", "notes"});
    members.push_back({"top/setuid", "s", Kind::file, "", 04755});
    auto dest = host.unpack(archive(members), "v1");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "lib" / "readme-link")));
    EXPECT_FALSE(fs::exists(dest / "lib" / "hard"));
    EXPECT_EQ(read_file(dest / "notes.txt"), "notes");
    struct stat st {};
    ASSERT_EQ(::stat((dest / "setuid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(Unpack, MissingPiecesAreNamed) {
    struct Case {
        const char* what;
        std::vector<Member> members;
        std::string sentence;
    };
    const Case cases[] = {
        {"no server program", {{"top/jre/bin/java", "j"}}, "The download has no Suwayomi-Server.jar in it."},
        {"server program outside a bin folder",
         {{"top/lib/Suwayomi-Server.jar", "j"}, {"top/jre/bin/java", "j"}},
         "The download has no Suwayomi-Server.jar in it."},
        {"no Java runtime", {{"top/bin/Suwayomi-Server.jar", "j"}}, "The download has no Java runtime in it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            host.unpack(archive(c.members), "v1");
            ADD_FAILURE() << "unpacked";
        } catch (const SetupError& e) {
            EXPECT_EQ(std::string(e.what()), c.sentence);
        }
        EXPECT_FALSE(host.installed());
        EXPECT_FALSE(fs::exists(host.server_dir() / "v1.unpacking"));
    }
}

// Bytes that do not compress, so an archive holding them is about as large as they are.
std::string noise(std::size_t size) {
    std::mt19937 draw(7);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(draw());
    return out;
}

// A member that claims far more than a release of the archive's size holds is refused before anything is
// written, in both formats.
TEST_F(Unpack, AnArchiveThatWouldUnpackFarBeyondItsSizeIsRefusedAndLeavesNothing) {
    install(host, "v1");
    for (bool zip : {false, true}) {
        SCOPED_TRACE(zip ? "zip" : "tar.gz");
        auto members = release_members("top");
        members.insert(members.begin() + 2, {"top/lib/filler", std::string(std::size_t{32} << 20, '\0')});
        const auto path = archive(members, zip);
        ASSERT_LT(fs::file_size(path), std::uintmax_t{1} << 20);
        try {
            host.unpack(path, "v2");
            ADD_FAILURE() << "unpacked";
        } catch (const SetupError& e) {
            const std::string sentence = e.what();
            EXPECT_TRUE(sentence.starts_with("The download would unpack to more than ")) << sentence;
            EXPECT_TRUE(sentence.ends_with(" MB, far more than a release of its size holds, so it wasn't unpacked."))
                << sentence;
        }
        EXPECT_EQ(server_folders(), std::vector<std::string>{"v1"});
        EXPECT_EQ(host.installed().value()["version"], "v1");
    }
}

// A disk that fills midway (here a limit on the size of any file written, in a child of the test) stops the
// unpacking with the system's reason and leaves no partial unpack; the installed version stays.
TEST_F(Unpack, AFullDiskMidwayLeavesNoPartialUnpack) {
    install(host, "v1");
    auto members = release_members("top");
    members.push_back({"top/lib/bulk", noise(std::size_t{4} << 20)});
    const auto path = archive(members);
    const auto result = process::run({UNPACK_LIMITED, dir.path().string(), path.string(), "v2",
                                      std::to_string(std::size_t{2} << 20)});
    EXPECT_EQ(result.returncode, 1) << result.out << result.err;
    EXPECT_EQ(result.out, "Could not write bulk: File too large.\n");
    EXPECT_EQ(server_folders(), std::vector<std::string>{"v1"});
    EXPECT_EQ(host.installed().value()["version"], "v1");
    EXPECT_TRUE(fs::is_regular_file(host.server_dir() / "v1" / "bin" / "Suwayomi-Server.jar"));
}

TEST_F(Unpack, SameVersionIsReplacedWholeAndAStaleWorkFolderCleared) {
    install(host, "v1");
    write_file(host.server_dir() / "v1" / "old-only.txt", "old");
    write_file(host.server_dir() / "v1.unpacking" / "stale.txt", "stale");
    auto dest = host.unpack(archive(release_members("top")), "v1");
    EXPECT_FALSE(fs::exists(dest / "old-only.txt"));
    EXPECT_TRUE(fs::exists(dest / "README.md"));
    EXPECT_EQ(server_folders(), std::vector<std::string>{"v1"});
}

TEST_F(Unpack, RemoveOldKeepsOneFolderAndEveryFile) {
    install(host, "v1");
    install(host, "v2");
    fs::create_directories(host.server_dir() / "v3.unpacking");
    write_file(host.server_dir() / "x.tar.gz.part", "p");
    host.remove_old("v2");
    EXPECT_EQ(server_folders(), std::vector<std::string>{"v2"});
    EXPECT_TRUE(fs::exists(host.server_dir() / "x.tar.gz.part"));
    EXPECT_TRUE(fs::exists(host.server_dir() / "installed.json"));
}

TEST(InstallLatest, InstalledLatestDownloadsNothingUntilItsRuntimeIsGone) {
    FakeGitHub github;
    github.publish("v1", make_archive(release_members("top"), false));
    testing::TempDir dir;
    Host host(dir.path());
    install(host, "v1");
    EXPECT_EQ(run(host.install_latest()).version, "v1");
    EXPECT_EQ(host.state()["phase"], "checking");
    EXPECT_TRUE(github.downloads().empty());

    fs::remove(Host::java_and_jar(host.server_dir() / "v1").first);
    run(host.install_latest());
    EXPECT_EQ(github.downloads().size(), 1u);
    EXPECT_EQ(host.state()["phase"], "unpacking");
    EXPECT_TRUE(host.installed());
}

}  // namespace
}  // namespace kelvo::suwayomi_host::test
