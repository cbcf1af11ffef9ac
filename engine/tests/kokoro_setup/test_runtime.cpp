// The runtime folder, its path forms, the verification, the line reader and the voice names.

#include <signal.h>

#include "kokoro_fixture.hpp"

namespace kelvo::testing {
namespace {

TEST(KokoroPaths, WindowsFormsGoBothWays) {
    struct Case {
        const char* plain;
        const char* extended;
    };
    const Case cases[] = {
        {R"(C:\Users\ann\AppData\Local\KelvoVaduzStudioVaraveda\voice-runtimes\kokoro-1.0.0)",
         R"(\\?\C:\Users\ann\AppData\Local\KelvoVaduzStudioVaraveda\voice-runtimes\kokoro-1.0.0)"},
        {R"(\\server\share\data\voice-runtimes\kokoro-1.0.0)", R"(\\?\UNC\server\share\data\voice-runtimes\kokoro-1.0.0)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kokoro::extended_length_path(c.plain), c.extended);
        EXPECT_EQ(kokoro::extended_length_path(c.extended), c.extended);
        EXPECT_EQ(kokoro::_process_path(c.extended), c.plain);
    }
    EXPECT_EQ(kokoro::_process_path("/home/ann/.kelvo/voice-runtimes"), "/home/ann/.kelvo/voice-runtimes");
}

TEST_F(KokoroEnv, RuntimeFolderLiesInTheDataFolderWithoutPrefix) {
    EXPECT_EQ(kokoro::runtime_dir(), fs::weakly_canonical(data) / "voice-runtimes" / "kokoro-1.0.0");
}

TEST_F(KokoroEnv, QuickAndFullChecks) {
    const fs::path root = install_runtime();
    EXPECT_NO_THROW(kokoro::verify(root, true));
    const std::string repair = "Kokoro files need repair. Click Set up Kokoro again.";
    const std::string damaged = "Kokoro files are missing or damaged. Click Set up Kokoro again.";
    auto failure = [&](bool full) -> std::string {
        try {
            kokoro::verify(root, full);
            return "";
        } catch (const kokoro::InvalidValue& e) {
            return e.what();
        }
    };
    // Same size, other bytes: only the full check reads them.
    spit(root / "voices/af_heart.bin", "HEART VOICE");
    EXPECT_EQ(failure(false), "");
    EXPECT_EQ(failure(true), damaged);
    fs::remove(root / "voices/af_heart.bin");
    EXPECT_EQ(failure(false), damaged);
    spit(root / "voices/af_heart.bin", "heart voice");
    // A link in place of a listed file, even to the right bytes.
    spit(tmp.path() / "elsewhere.bin", "santa voice");
    fs::remove(root / "voices/am_santa.bin");
    fs::create_symlink(tmp.path() / "elsewhere.bin", root / "voices/am_santa.bin");
    EXPECT_EQ(failure(false), "Invalid Kokoro runtime path.");
    // The manifest itself changed by one byte.
    std::string changed = manifest;
    changed.back() = changed.back() == '}' ? ' ' : '}';
    spit(root / "runtime-manifest.json", changed);
    EXPECT_EQ(failure(false), repair);
    EXPECT_EQ(failure(true), repair);
}

TEST_F(KokoroEnv, ManifestLeadingOutOfTheFolderIsRefused) {
    const fs::path root = kokoro::runtime_dir();
    spit(root.parent_path() / "outside.bin", "x");
    const std::string m = R"({"files": {"../outside.bin": {"size": 1, "sha256": "0"}}, "voices": []})";
    spit(root / "runtime-manifest.json", m);
    ::setenv("KELVO_KOKORO_MANIFEST_SHA256", sha256_of(m, tmp.path() / "scratch").c_str(), 1);
    try {
        kokoro::verify(root, false);
        FAIL();
    } catch (const kokoro::InvalidValue& e) {
        EXPECT_STREQ(e.what(), "Invalid Kokoro runtime path.");
    }
    const std::string empty = R"({"files": {}, "voices": []})";
    spit(root / "runtime-manifest.json", empty);
    ::setenv("KELVO_KOKORO_MANIFEST_SHA256", sha256_of(empty, tmp.path() / "scratch").c_str(), 1);
    EXPECT_NO_THROW(kokoro::verify(root, true));
}

TEST(KokoroLines, EndAtLfCrlfOrLoneCrAcrossReads) {
    struct Case {
        std::vector<std::string> reads;
        std::vector<std::string> lines;
        std::string rest;
    };
    const Case cases[] = {
        {{"a\nb\n"}, {"a\n", "b\n"}, ""},
        {{"a\r\nb\r\n"}, {"a\n", "b\n"}, ""},
        {{"a\rb\r"}, {"a\n", "b\n"}, ""},
        {{"a\r", "\nb\r", "c"}, {"a\n", "b\n"}, "c"},
        {{"{\"ok\":", " true}\r", "\r\n"}, {"{\"ok\": true}\n", "\n"}, ""},
    };
    for (const auto& c : cases) {
        kokoro::LineSplitter splitter;
        std::vector<std::string> lines;
        for (const auto& r : c.reads)
            for (auto& l : splitter.feed(r)) lines.push_back(l);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(splitter.finish(), c.rest);
    }
}

TEST_F(KokoroEnv, VoicesComeFromTheManifestWithTheirNames) {
    install_runtime();
    const auto voices = kokoro::voices();
    ASSERT_EQ(voices.size(), 2u);
    EXPECT_EQ(voices[0].id, "af_heart");
    EXPECT_EQ(voices[0].name, "Af Heart");
    EXPECT_EQ(voices[1].name, "Am Santa");
    EXPECT_EQ(kokoro::display_name("v2voice_x"), "V2Voice X");
}

}  // namespace
}  // namespace kelvo::testing
