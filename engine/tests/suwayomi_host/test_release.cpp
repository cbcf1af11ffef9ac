// The release lookup against a fake release service, and the resumable, verified download.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace kelvo::suwayomi_host::test {
namespace {

using testing::Reply;

const std::string kLatest = "/repos/Suwayomi/Suwayomi-Server/releases/latest";

std::string setup_error(const std::function<void()>& f) {
    try {
        f();
    } catch (const SetupError& e) {
        return e.what();
    }
    return "no error";
}

std::string archive_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) % 251);
    return bytes;
}

TEST(ReleaseLookup, PicksThisSystemsAssetAndCachesForAnHour) {
    FakeGitHub github;
    github.publish("v2.1", "archive", FakeGitHub::Digest::field);
    testing::TempDir dir;
    FakeTime time;
    Host host(dir.path(), time.timing());
    Release r = run(host.latest());
    EXPECT_EQ(r.version, "v2.1");
    EXPECT_EQ(r.name, "Suwayomi-Server-v2.1-linux-x64.tar.gz");
    EXPECT_EQ(r.sha256, sha256_hex("archive"));
    EXPECT_EQ(r.size, 7);
    auto asked = [&] { return github.peer().requests_to(kLatest).size(); };
    auto sent = github.peer().requests_to(kLatest).at(0);
    EXPECT_EQ(sent.header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(sent.header("User-Agent"), "KelvoVaduzStudioAuto");

    time.clock += 3599;
    run(host.latest());
    EXPECT_EQ(asked(), 1u);
    time.clock -= 10000;  // a clock set back still counts as fresh
    run(host.latest());
    EXPECT_EQ(asked(), 1u);
    run(host.latest(true));
    EXPECT_EQ(asked(), 2u);
    time.clock += 3600;
    run(host.latest());
    EXPECT_EQ(asked(), 3u);
}

TEST(ReleaseLookup, DigestFromAChecksumsFileWhenTheAssetHasNone) {
    FakeGitHub github;
    github.publish("v3", "bytes", FakeGitHub::Digest::checksums_file);
    testing::TempDir dir;
    Host host(dir.path());
    EXPECT_EQ(run(host.latest()).sha256, sha256_hex("bytes"));
}

TEST(ReleaseLookup, UpperCaseDigestIsLowerCased) {
    FakeGitHub github;
    github.peer().on("GET", kLatest,
                     Reply::json(R"({"tag_name":"v1","assets":[{"name":"s-linux-x64.tar.gz",
                       "browser_download_url":"https://127.0.0.1/x","size":3,"digest":"sha256:ABCDEF"}]})"));
    testing::TempDir dir;
    Host host(dir.path());
    EXPECT_EQ(run(host.latest()).sha256, "abcdef");
}

TEST(ReleaseLookup, Refusals) {
    struct Case {
        const char* what;
        Reply reply;
        std::string sentence;
    };
    const std::string unusable = "The latest Suwayomi release has an unusable name, so it wasn't installed.";
    auto release = [](std::string tag, std::string name) {
        return Reply::json(nlohmann::json{{"tag_name", tag},
                                          {"assets", {{{"name", name}, {"browser_download_url", "https://h/x"}}}}}
                               .dump());
    };
    const Case cases[] = {
        {"status", Reply::json("{}", 500), "GitHub answered 500 when asked for the latest Suwayomi release."},
        {"no assets", Reply::json(R"({"tag_name":"v1"})"), "The latest Suwayomi release has no Linux download."},
        {"suffix in other case", release("v1", "s-LINUX-x64.tar.gz"), "The latest Suwayomi release has no Linux download."},
        {"empty tag", release("", "s-linux-x64.tar.gz"), unusable},
        {"dot-dot tag", release("..", "s-linux-x64.tar.gz"), unusable},
        {"tag with a slash", release("v1/../..", "s-linux-x64.tar.gz"), unusable},
        {"asset name with a slash", release("v1", "../s-linux-x64.tar.gz"), unusable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeGitHub github;
        github.peer().on("GET", kLatest, c.reply);
        testing::TempDir dir;
        Host host(dir.path());
        EXPECT_EQ(setup_error([&] { run(host.latest()); }), c.sentence);
    }
}

TEST(ReleaseLookup, UnreachableServiceAndPlainAddressesAreRefused) {
    std::string closed;
    {
        testing::FakePeer gone({.tls = true});
        closed = gone.base_url();
    }
    testing::TempDir dir;
    Host host(dir.path());
    ::setenv("KELVO_GITHUB_URL", closed.c_str(), 1);
    EXPECT_EQ(setup_error([&] { run(host.latest()); }),
              "Couldn't reach GitHub to find Suwayomi (ConnectError). Check the internet connection.");
    ::setenv("KELVO_GITHUB_URL", "http://127.0.0.1:9", 1);
    EXPECT_EQ(setup_error([&] { run(host.latest()); }),
              "The release service address in KELVO_GITHUB_URL must be an https address.");
}

class Download : public ::testing::Test {
protected:
    Release publish(std::size_t size) {
        bytes = archive_bytes(size);
        github.publish("v1", bytes);
        return run(host.latest());
    }
    std::filesystem::path part() { return host.server_dir() / (github.asset_name() + ".part"); }

    FakeGitHub github;
    testing::TempDir dir;
    Host host{dir.path()};
    std::string bytes;
};

TEST_F(Download, CutTransferResumesWithARange) {
    Release r = publish(3 << 20);
    github.cut_next_download_at(bytes.size() / 2);
    EXPECT_EQ(setup_error([&] { run(host.download(r)); }),
              "The download was interrupted (RemoteProtocolError). Try again: it carries on where it stopped.");
    auto held = std::filesystem::file_size(part());
    EXPECT_EQ(held, bytes.size() / 2);
    EXPECT_EQ(host.state()["phase"], "downloading");

    auto archive = run(host.download(r));
    EXPECT_EQ(read_file(archive), bytes);
    EXPECT_FALSE(std::filesystem::exists(part()));
    auto second = github.downloads().at(1);
    EXPECT_EQ(second.header("Range"), "bytes=" + std::to_string(held) + "-");
    EXPECT_EQ(host.state()["phase"], "verifying");
    EXPECT_EQ(host.state()["done"], bytes.size());
}

TEST_F(Download, PartFileAsLongAsTheArchiveNeedsNoRequest) {
    Release r = publish(1000);
    write_file(part(), bytes);
    EXPECT_EQ(read_file(run(host.download(r))), bytes);
    EXPECT_TRUE(github.downloads().empty());
}

TEST_F(Download, LongerPartFileOrA416StartsAgainFromZero) {
    Release r = publish(1000);
    write_file(part(), bytes + "extra");
    EXPECT_EQ(read_file(run(host.download(r))), bytes);
    EXPECT_FALSE(github.downloads().at(0).header("Range").has_value());

    Reply refused;
    refused.status = 416;
    Reply whole;
    whole.body = bytes;
    github.peer().on("GET", "/dl/" + github.asset_name(), std::vector<Reply>{refused, whole});
    github.peer().clear_requests();
    write_file(part(), "garbage");
    EXPECT_EQ(read_file(run(host.download(r))), bytes);
    auto sent = github.downloads();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("Range"), "bytes=7-");
    EXPECT_FALSE(sent[1].header("Range").has_value());
}

TEST_F(Download, WholeFileAnswerToARangeReplacesThePartFile) {
    Release r = publish(1000);
    Reply whole;
    whole.body = bytes;
    github.peer().on("GET", "/dl/" + github.asset_name(), whole);
    write_file(part(), "garbage");
    EXPECT_EQ(read_file(run(host.download(r))), bytes);
}

TEST_F(Download, Failures) {
    Release r = publish(1000);
    Release wrong = r;
    wrong.sha256 = std::string(64, '0');
    EXPECT_EQ(setup_error([&] { run(host.download(wrong)); }),
              "The download didn't match GitHub's checksum, so it was deleted. Try again.");
    EXPECT_FALSE(std::filesystem::exists(part()));

    Release longer = r;
    longer.size = 2000;
    EXPECT_EQ(setup_error([&] { run(host.download(longer)); }), "The download is incomplete (1000 of 2000 bytes). Try again.");
    EXPECT_TRUE(std::filesystem::exists(part()));
    std::filesystem::remove(part());

    github.peer().on("GET", "/dl/" + github.asset_name(), Reply::text("nope", "text/plain", 404));
    EXPECT_EQ(setup_error([&] { run(host.download(r)); }), "The Suwayomi download failed (404).");
    EXPECT_FALSE(std::filesystem::exists(part()));
}

TEST_F(Download, NoChecksumNoDownload) {
    Release r = publish(1000);
    r.sha256.clear();
    EXPECT_EQ(setup_error([&] { run(host.download(r)); }),
              "The latest Suwayomi release has no checksum, so it wasn't installed.");
    EXPECT_TRUE(github.downloads().empty());
}

TEST_F(Download, PlainHttpIsRefusedAlsoAfterARedirect) {
    Release r = publish(1000);
    Release plain = r;
    plain.url = "http://127.0.0.1:9/x";
    EXPECT_EQ(setup_error([&] { run(host.download(plain)); }),
              "The Suwayomi download isn't offered over https, so it wasn't installed.");
    testing::FakePeer insecure;
    insecure.on("GET", "/x", Reply::text(bytes));
    github.peer().on("GET", "/dl/" + github.asset_name(), Reply::redirect(insecure.base_url() + "/x"));
    EXPECT_EQ(setup_error([&] { run(host.download(r)); }),
              "The download was interrupted (UnsupportedProtocol). Try again: it carries on where it stopped.");
    EXPECT_TRUE(insecure.requests().empty());
}

}  // namespace
}  // namespace kelvo::suwayomi_host::test
