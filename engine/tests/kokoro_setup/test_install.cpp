// The install: status, start, the pinned download from a fake release server over TLS, the extraction, the
// self-test and the swap.

#include <sys/stat.h>

#include "kokoro_fixture.hpp"
#include "testing/fake_peer.hpp"

namespace kelvo::testing {
namespace {

constexpr const char* ARCHIVE_PATH = "/runtimes/kokoro/1.0.0/Veltrane-Kokoro-Windows-x64.zip";

class KokoroInstall : public KokoroEnv {
protected:
    FakePeer release{FakePeer::Options{.tls = true}};

    /// Serves `zip` and pins it (or `pinned` when given) as the build's archive.
    void publish(const std::string& zip, const std::string& pinned = "") {
        release.on("GET", ARCHIVE_PATH, Reply::text(zip, "application/zip"));
        const std::string& bytes = pinned.empty() ? zip : pinned;
        ::setenv("KELVO_KOKORO_URL", (release.base_url() + ARCHIVE_PATH).c_str(), 1);
        ::setenv("KELVO_KOKORO_ARCHIVE_BYTES", std::to_string(bytes.size()).c_str(), 1);
        ::setenv("KELVO_KOKORO_ARCHIVE_SHA256", sha256_of(bytes, tmp.path() / "scratch").c_str(), 1);
        ::setenv("KELVO_CA_BUNDLE", release.ca_file().c_str(), 1);
    }

    std::string error_after_install() {
        kokoro::_install(free_space);
        return kokoro::status()["error"].get<std::string>();
    }

    static std::vector<std::string> names_in(const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(KokoroInstall, UnconfiguredBuildReportsAndRefuses) {
    const auto s = kokoro::status();
    EXPECT_EQ(s.dump(),
              R"({"state":"not_installed","progress":0,"error":"","ready":false,"engine":"kokoro","kind":"Local",)"
              R"("download_bytes":0,"hint":"Set up Kokoro to download its voice files. Nothing else needs )"
              R"(installing, and no API key is required."})");
    try {
        kokoro::start_install(free_space);
        FAIL();
    } catch (const kokoro::InvalidValue& e) {
        EXPECT_STREQ(e.what(), "This installation has no Kokoro download configured, so the Kokoro voice cannot be set up here. Choose another voice.");
    }
    EXPECT_EQ(kokoro::status()["state"], "not_installed");
}

TEST_F(KokoroInstall, InstallsVerifiesAndSwapsIntoPlace) {
    fs::create_directories(data / "voice-runtimes" / "kokoro-install-leftover");
    const fs::path old_root = install_runtime();
    fs::remove(old_root / "installed.json");  // a damaged earlier runtime
    spit(old_root / "stale.bin", "old");
    publish(make_zip(runtime_entries()));

    EXPECT_EQ(kokoro::start_install(free_space)["state"], "downloading");
    std::vector<int> progress;
    const auto s = settle(&progress);
    EXPECT_EQ(s["error"], "");
    EXPECT_EQ(s["ready"], true);
    EXPECT_EQ(s["state"], "ready");
    EXPECT_EQ(s["hint"], "");
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(names_in(data / "voice-runtimes"), std::vector<std::string>{"kokoro-1.0.0"});
    const fs::path root = kokoro::runtime_dir();
    EXPECT_FALSE(fs::exists(root / "stale.bin"));
    EXPECT_EQ(slurp(root / "installed.json"), R"({"version": "1.0.0"})");
    struct stat st {};
    ASSERT_EQ(::stat((root / kokoro::WORKER).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((root / "voices/af_heart.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // Ready: a second start downloads nothing.
    release.clear_requests();
    EXPECT_EQ(kokoro::start_install(free_space)["ready"], true);
    EXPECT_TRUE(release.requests().empty());
}

TEST_F(KokoroInstall, FailedInstallsSayWhyAndLeaveNothingBehind) {
    const std::string good = make_zip(runtime_entries());
    std::string changed = good;
    changed[changed.size() / 2] ^= 0x01;
    auto with = [&](std::vector<ZipEntry> extra) {
        auto entries = runtime_entries();
        entries.insert(entries.end(), extra.begin(), extra.end());
        return make_zip(entries);
    };
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"redirect",
         [&] {
             publish(good);
             release.on("GET", ARCHIVE_PATH, Reply::redirect(release.base_url() + "/elsewhere.zip"));
         },
         "Unexpected Kokoro download location."},
        {"changed byte", [&] { publish(changed, good); },
         "Kokoro download was incomplete or damaged. Try setup again."},
        {"dot-dot entry", [&] { publish(with({{"../x", "escaped", ""}})); }, "Unsafe path in Kokoro download."},
        {"backslash dot-dot entry", [&] { publish(with({{"voices\\..\\..\\x", "escaped", ""}})); },
         "Unsafe path in Kokoro download."},
        {"colon entry", [&] { publish(with({{"C:/x", "escaped", ""}})); }, "Unsafe path in Kokoro download."},
        {"link entry", [&] { publish(with({{"x", "", "../../../x"}})); }, "Unsafe path in Kokoro download."},
        {"entry the manifest does not list", [&] { publish(with({{"voices/extra.bin", "extra", ""}})); },
         "Unexpected file in Kokoro download."},
        {"entry inflating past the size it declares and is listed with",
         [&] {
             auto entries = runtime_entries();
             for (auto& e : entries)
                 if (e.name == "voices/af_heart.bin") e.content.assign(3 << 20, '\0');
             publish(declaring(make_zip(entries), "voices/af_heart.bin", files.at("voices/af_heart.bin").size()));
         },
         "Unexpected Kokoro download size."},
        {"worker exits 1",
         [&] {
             publish(good);
             ::setenv("KOKORO_FAKE_MODE", "exit1", 1);
         },
         "Kokoro could not start. Restart your computer and try setup again."},
        {"too little space",
         [&] {
             publish(good);
             free_space = [](const fs::path&) -> std::uint64_t { return 1'999'999'999ULL; };
         },
         "Free at least 2 GB of disk space, then try setup again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unsetenv("KOKORO_FAKE_MODE");
        free_space = [](const fs::path&) -> std::uint64_t { return 2'000'000'000ULL; };
        c.arrange();
        release.clear_requests();
        EXPECT_EQ(error_after_install(), c.error);
        EXPECT_EQ(kokoro::status()["ready"], false);
        EXPECT_TRUE(release.requests_to("/elsewhere.zip").empty());
        EXPECT_FALSE(fs::exists(data / "x"));
        EXPECT_FALSE(fs::exists(data / "voice-runtimes" / "x"));
        EXPECT_FALSE(fs::exists(tmp.path() / "x"));
        const auto left = names_in(data / "voice-runtimes");
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

TEST_F(KokoroInstall, ArchiveLimitsAreCheckedBeforeAnyWrite) {
    TempDir out("kokoro-unpack");
    // The entries with a manifest, pinned as the build's, that lists every file among them.
    auto listed = [&](std::vector<ZipEntry> entries) {
        nlohmann::ordered_json m{{"files", nlohmann::ordered_json::object()}};
        for (const auto& e : entries) {
            std::string name = e.name;
            std::replace(name.begin(), name.end(), '\\', '/');
            if (!name.ends_with("/")) m["files"][name] = {{"size", e.content.size()}};
        }
        const std::string text = m.dump();
        ::setenv("KELVO_KOKORO_MANIFEST_SHA256", sha256_of(text, tmp.path() / "scratch").c_str(), 1);
        entries.insert(entries.begin(), {"runtime-manifest.json", text, ""});
        return make_zip(entries);
    };
    std::vector<ZipEntry> many;
    for (int i = 0; i < 20'000; ++i) many.push_back({"f" + std::to_string(i), "", ""});
    spit(tmp.path() / "many.zip", listed(many));
    try {
        kokoro::extract_archive(tmp.path() / "many.zip", out.path());
        FAIL();
    } catch (const kokoro::InvalidValue& e) {
        EXPECT_STREQ(e.what(), "Unexpected Kokoro download size.");
    }
    EXPECT_TRUE(fs::is_empty(out.path()));
    many.pop_back();
    spit(tmp.path() / "many.zip", listed(many));
    kokoro::extract_archive(tmp.path() / "many.zip", out.path());
    // Backslash folders land where slash folders do; a folder entry makes an empty folder.
    spit(tmp.path() / "folders.zip", listed({{"a\\b\\c.txt", "1", ""}, {"a/d.txt", "2", ""}, {"empty/", "", ""}}));
    kokoro::extract_archive(tmp.path() / "folders.zip", out.path());
    EXPECT_EQ(slurp(out.path() / "a/b/c.txt"), "1");
    EXPECT_EQ(slurp(out.path() / "a/d.txt"), "2");
    EXPECT_TRUE(fs::is_directory(out.path() / "empty"));
    // Without the pinned manifest nothing is unpacked.
    spit(tmp.path() / "bare.zip", make_zip({{"a/e.txt", "3", ""}}));
    try {
        kokoro::extract_archive(tmp.path() / "bare.zip", out.path());
        FAIL();
    } catch (const kokoro::InvalidValue& e) {
        EXPECT_STREQ(e.what(), "Kokoro files need repair. Click Set up Kokoro again.");
    }
    EXPECT_FALSE(fs::exists(out.path() / "a/e.txt"));
}

}  // namespace
}  // namespace kelvo::testing
