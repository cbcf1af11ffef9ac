// Editor folders, the Resolve script's name and text, its installation, and the script run by Lua against a
// recording stand-in for Resolve.

#include <stdlib.h>

#include <fstream>
#include <optional>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "editors/editors.hpp"
#include "process/process.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace kelvo::editors {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class Editors : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("HOME", (tmp_.path() / "home").string());
        env_.set("LOCALAPPDATA", (tmp_.path() / "local").string());
        env_.set("APPDATA", (tmp_.path() / "roaming").string());
        env_.set("ProgramFiles", (tmp_.path() / "programs").string());
    }
    fs::path capcut() const { return tmp_.path() / "local" / "CapCut" / "User Data"; }
    fs::path resolve_program() const { return tmp_.path() / "programs" / "Blackmagic Design" / "DaVinci Resolve"; }
    fs::path scripts() const {
        return tmp_.path() / "roaming" / "Blackmagic Design" / "DaVinci Resolve" / "Support" / "Fusion" / "Scripts" / "Utility";
    }

    testing::ScopedEnv env_;
    testing::TempDir tmp_;
};

TEST_F(Editors, AppDataFoldersFallBackToTheHomeFolder) {
    EXPECT_EQ(_local_appdata(), tmp_.path() / "local");
    env_.set("LOCALAPPDATA", "");
    env_.set("APPDATA", std::nullopt);
    EXPECT_EQ(_local_appdata(), tmp_.path() / "home" / "AppData" / "Local");
    EXPECT_EQ(_roaming(), tmp_.path() / "home" / "AppData" / "Roaming");
}

TEST_F(Editors, CapcutDraftsFolder) {
    EXPECT_EQ(capcut_drafts_folder(), "");
    const fs::path custom = tmp_.path() / "my drafts";
    fs::create_directories(custom);
    std::string doubled = custom.string();
    write(capcut() / "Config" / "globalSetting",
          " currentCustomDraftPath=" + custom.string() + "\n" +
          "currentCustomDraftPath=" + (tmp_.path() / "missing").string() + "\r\n" +
          "currentCustomDraftPath=  " + custom.string() + "\\\\x\xff \n");
    // The spaced line is ignored, the missing folder skipped; "\\\\x" names no folder either.
    EXPECT_EQ(capcut_drafts_folder(), "");
    fs::create_directories(custom.string() + "\\x");
    EXPECT_EQ(capcut_drafts_folder(), custom.string() + "\\x");
    fs::remove(capcut() / "Config" / "globalSetting");
    fs::create_directories(capcut() / "Projects" / "com.lveditor.draft");
    EXPECT_EQ(capcut_drafts_folder(), (capcut() / "Projects" / "com.lveditor.draft").string());
    EXPECT_EQ(default_output_folder("capcut"), capcut_drafts_folder());
    EXPECT_EQ(default_output_folder("CapCut"), "");
    EXPECT_EQ(default_output_folder("resolve"), "");
    // Without the Windows variable CapCut has no folder here.
    env_.set("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(capcut_drafts_folder(), "");
}

TEST_F(Editors, ResolveFoldersWithoutTheWindowsVariables) {
    env_.set("APPDATA", std::nullopt);
    env_.set("ProgramFiles", std::nullopt);
    EXPECT_EQ(resolve_scripts_folder(), tmp_.path() / "home" / ".local" / "share" / "DaVinciResolve" / "Fusion" / "Scripts" / "Utility");
    EXPECT_EQ(resolve_installed(), fs::is_directory("/opt/resolve"));
    fs::create_directories(tmp_.path() / "home" / ".local" / "share" / "DaVinciResolve");
    EXPECT_TRUE(resolve_installed());
}

TEST(ResolveScriptName, CleansTheLabelAndHashesTheIdentity) {
    const std::string digest = resolve_script_name("x", "p:project").substr(11, 8);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(resolve_script_name("", "id"), resolve_script_name(" .. ", "id"));
    EXPECT_TRUE(resolve_script_name(" . ", "id").starts_with("Import Vaduz - "));
    EXPECT_TRUE(resolve_script_name("What? A/B. ", "id").starts_with("Import What_ A_B - "));
    EXPECT_EQ(resolve_script_name(std::string(200, 'a'), "id").size(), std::string("Import  - 12345678.lua").size() + 90);
    EXPECT_NE(resolve_script_name("Solo", "a"), resolve_script_name("Solo", "b"));
    EXPECT_EQ(resolve_script_name("Solo", "a"), resolve_script_name("Solo", "a"));
    // SHA-256("abc") begins ba7816bf.
    EXPECT_EQ(resolve_script_name("Solo", "abc"), "Import Solo - ba7816bf.lua");
}

TEST(LuaString, LevelGrowsPastClosingBrackets) {
    EXPECT_EQ(_lua_string("C:\\Exports\\a.xml"), "[===[C:\\Exports\\a.xml]===]");
    EXPECT_EQ(_lua_string("x]===]y"), "[====[x]===]y]====]");
    EXPECT_EQ(_lua_string("]===]]====]"), "[=====[]===]]====]]=====]");
}

TEST_F(Editors, InstallWritesBesideAndIntoTheScriptsMenu) {
    const fs::path timeline = tmp_.path() / "out" / "Solo.XML";
    write(timeline, "<xmeml/>");
    write(tmp_.path() / "out" / "Other.json", "{}");
    EXPECT_EQ(install_resolve_import((tmp_.path() / "out" / "Other.json").string(), "S", "i"), "");
    EXPECT_FALSE(fs::exists(tmp_.path() / "out" / "Other.lua"));

    // Not installed: the script stays beside the timeline.
    EXPECT_EQ(install_resolve_import(timeline.string(), "Solo", "p:project"), "");
    const std::string beside = read(tmp_.path() / "out" / "Solo.lua");
    EXPECT_NE(beside.find("\nlocal captions_file = nil\n"), std::string::npos);

    fs::create_directories(resolve_program());
    const std::string installed = install_resolve_import(timeline.string(), "Solo", "p:project");
    EXPECT_EQ(fs::path(installed), scripts() / resolve_script_name("Solo", "p:project"));
    EXPECT_EQ(read(installed), beside);
    const std::string other = install_resolve_import(timeline.string(), "Solo", "p:c1");
    EXPECT_NE(other, installed);
    EXPECT_TRUE(fs::exists(installed));
    // Without a series or identity: the file's name and its resolved path.
    EXPECT_EQ(fs::path(install_resolve_import(timeline.string(), "", "")).filename(),
              resolve_script_name("Solo", fs::canonical(timeline).string()));
    // A folder in the way of the copy is no error, only no install.
    fs::remove_all(scripts());
    write(scripts(), "a file where the folder belongs");
    EXPECT_EQ(install_resolve_import(timeline.string(), "Solo", "p:project"), "");
}

TEST_F(Editors, TheScriptImportsThroughResolve) {
    const fs::path folder = tmp_.path() / "it's [a] ]===] folder";
    const fs::path timeline = folder / "Solo_full_vaduz.xml";
    write(timeline, "<xmeml/>");
    const std::string stub = std::string(KELVO_SOURCE_DIR) + "/engine/tests/editors/resolve_stub.lua";
    const auto lua = process::find_program("lua5.4");
    ASSERT_TRUE(lua) << "lua5.4 is not installed";
    const std::string imported = "ImportTimelineFromFile " + timeline.string() +
                                 " importSourceClips=true sourceClipsPath=" +
                                 (folder / "Solo_full_vaduz_media").string() + "\nSetCurrentTimeline true\n";
    // The captions land on a new subtitle track over the whole timeline, not only in the media pool.
    const std::string subtitles = "ImportMedia " + (folder / "Solo_full_vaduz.srt").string() +
                                  "\nGetTrackCount subtitle\nAddTrack subtitle\n"
                                  "AppendToTimeline captions startFrame=0 endFrame=150 trackIndex=1 recordFrame=86400\n";
    for (const bool with_captions : {true, false}) {
        if (with_captions) write(folder / "Solo_full_vaduz.srt", "1\n");
        else fs::remove(folder / "Solo_full_vaduz.srt");
        install_resolve_import(timeline.string(), "Solo", "p:project");
        const auto run = process::run({lua->string(), stub, (folder / "Solo_full_vaduz.lua").string()}, {});
        ASSERT_EQ(run.returncode, 0) << run.err;
        EXPECT_EQ(run.out, imported + (with_captions ? subtitles : "") + "OpenPage edit\n") << with_captions;
    }
}

TEST(ResolveImportScript, CallsOnlyThePublishedScriptingApi) {
    // Every method the script calls, each documented in Resolve's scripting README.
    const std::set<std::string> published{"GetProjectManager", "GetCurrentProject", "GetMediaPool",
                                          "ImportTimelineFromFile", "SetCurrentTimeline", "ImportMedia",
                                          "GetTrackCount", "AddTrack", "GetStartFrame", "GetEndFrame",
                                          "AppendToTimeline", "OpenPage"};
    const std::string script = resolve_import_script("/x/T.xml", "/x/T.srt");
    std::set<std::string> called;
    const std::regex call(R"(:([A-Za-z_]+)\()");
    for (auto it = std::sregex_iterator(script.begin(), script.end(), call); it != std::sregex_iterator(); ++it)
        called.insert((*it)[1]);
    EXPECT_EQ(called, published);
}

}  // namespace
}  // namespace kelvo::editors
