#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "export/save_export.hpp"
#include "lib/commands.hpp"
#include "temp_dir.hpp"

using namespace kelvo::shell;
using kelvo::shell::testing::TempDir;
namespace fs = std::filesystem;

namespace {

class FakeDesktop final : public DesktopServices {
public:
    std::optional<std::string> open_in_browser(const std::string&) override { return std::nullopt; }
    std::optional<std::string> open_path(const std::string&) override { return std::nullopt; }
    void run_blocking(std::function<CommandResult()> job, Reply reply) override { reply(job()); }
};

// Keeps the dialog open until the test answers it, as the user would.
class FakeDialog final : public exports::SaveDialog {
public:
    std::vector<exports::SaveDialogRequest> requests;
    std::function<void(exports::DialogAnswer)> pending;
    void ask(const exports::SaveDialogRequest& request, std::function<void(exports::DialogAnswer)> done) override {
        requests.push_back(request);
        pending = std::move(done);
    }
    void choose(const fs::path& path) { std::exchange(pending, nullptr)(exports::DialogAnswer{path, {}}); }
    void cancel() { std::exchange(pending, nullptr)(exports::DialogAnswer{}); }
};

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool leftover_temporary(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(".tmp", 0) == 0) return true;
    }
    return false;
}

const std::string script_name = "script_0123456789ab.txt";
const std::string mp4_name = "vaduz_0123456789ab.mp4";

struct SaveFixture : ::testing::Test {
    TempDir temp;
    fs::path storage = temp.path / "storage";
    fs::path exports_dir = storage / "p1" / "exports";
    fs::path out = temp.path / "out";
    FakeDesktop desktop;
    FakeDialog dialog;
    exports::SaveSetup setup{storage, dialog, "main"};
    std::optional<CommandResult> answer;

    void SetUp() override {
        write_file(exports_dir / script_name, "Line one.\nLine two.\n");
        write_file(exports_dir / mp4_name, std::string(100000, 'v'));
        fs::create_directories(out);
    }
    void TearDown() override { EXPECT_FALSE(exports::SAVE_DIALOG_OPEN.load()) << "a test left the Save As flag set"; }

    void call(const std::string& name, const nlohmann::json& args) {
        answer.reset();
        ASSERT_TRUE(dispatch_command(name, args.dump(), [this](CommandResult r) { answer = std::move(r); }, desktop,
                                     "/d/logs/engine.log", "http://127.0.0.1:8776", &setup));
    }
    void save_script(const std::string& pid, const std::string& filename, const std::string& suggested = "s.txt") {
        call("save_script", {{"projectId", pid}, {"filename", filename}, {"suggestedName", suggested}});
    }
    std::string error() const { return answer && !answer->ok ? answer->value : "(no error)"; }
};

TEST_F(SaveFixture, RefusesReferencesThatAreNotExportsOfThisWorkspace) {
    const std::pair<std::string, std::string> invalid[] = {
        {std::string(129, 'p'), script_name},
        {"p.1", script_name},
        {"p 1", script_name},
        {"", script_name},
        {"p1", "script_0123456789ab.TXT"},
        {"p1", "exports/" + script_name},
        {"p1", "script_0123456789a.txt"},
        {"p1", "script_0123456789ag.txt"},
    };
    for (const auto& [pid, filename] : invalid) {
        save_script(pid, filename);
        EXPECT_EQ(error(), "Invalid script export reference.") << pid << " " << filename;
    }
    call("save_mp4", {{"projectId", "p1"}, {"filename", "vaduz_0123456789ab.MP4"}});
    EXPECT_EQ(error(), "Invalid MP4 export reference.");
    EXPECT_TRUE(dialog.requests.empty());

    // A well-formed name of a file that is not there: the system's text.
    save_script("p1", "script_ffffffffffff.txt");
    EXPECT_EQ(error(), "No such file or directory (os error 2)");

    // An exports folder that is a link to somewhere else.
    write_file(temp.path / "elsewhere" / script_name, "x");
    write_file(temp.path / "elsewhere" / mp4_name, "x");
    fs::create_directories(storage / "p2");
    fs::create_directory_symlink(temp.path / "elsewhere", storage / "p2" / "exports");
    save_script("p2", script_name);
    EXPECT_EQ(error(), "Choose a prepared script export from this workspace.");
    call("save_mp4", {{"projectId", "p2"}, {"filename", mp4_name}});
    EXPECT_EQ(error(), "The video must be a completed export in this workspace.");

    // Upper-case digits are accepted when such a file exists.
    write_file(exports_dir / "script_0123456789AB.txt", "upper");
    save_script("p1", "script_0123456789AB.txt");
    ASSERT_TRUE(dialog.pending);
    dialog.cancel();
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(answer->value, "null");
}

TEST_F(SaveFixture, OneDialogAtATimeAndTheFlagIsReleasedOnEveryPath) {
    save_script("p1", script_name);
    ASSERT_TRUE(dialog.pending);
    EXPECT_FALSE(answer);
    call("save_mp4", {{"projectId", "p1"}, {"filename", mp4_name}});
    EXPECT_EQ(error(), "A Save As dialog is already open.");
    dialog.cancel();
    EXPECT_EQ(answer->value, "null");

    // Accepted again after the dialog closed; the window then goes away mid-dialog (the answer is dropped).
    call("save_mp4", {{"projectId", "p1"}, {"filename", mp4_name}});
    ASSERT_TRUE(dialog.pending);
    EXPECT_TRUE(exports::SAVE_DIALOG_OPEN.load());
    dialog.pending = nullptr;
    EXPECT_FALSE(exports::SAVE_DIALOG_OPEN.load());

    // A refusal before the dialog releases the flag too, and a window other than the main one never takes it.
    save_script("p1", "script_ffffffffffff.txt");
    EXPECT_FALSE(exports::SAVE_DIALOG_OPEN.load());
    setup.window_label = "other";
    save_script("p1", script_name);
    EXPECT_EQ(error(), "Saving scripts is only available in the workspace.");
    call("save_mp4", {{"projectId", "p1"}, {"filename", mp4_name}});
    EXPECT_EQ(error(), "Saving exports is only available in the studio.");
}

TEST_F(SaveFixture, ProposesTheCleanedSuggestionOnlyWhenItKeepsItsEnding) {
    const std::pair<std::string, std::string> cases[] = {
        {"My: Series?_chapter_1_script.txt", "My_ Series__chapter_1_script.txt"},
        {std::string(196, 'a') + ".txt", script_name},
        {std::string(156, 'a') + ".txt", std::string(156, 'a') + ".txt"},
        {"tab\there\u0085.txt", "tab_here_.txt"},
        {"notes.TXT", script_name},
        {"no ending", script_name},
    };
    for (const auto& [suggested, proposed] : cases) {
        save_script("p1", script_name, suggested);
        ASSERT_TRUE(dialog.pending) << suggested;
        EXPECT_EQ(dialog.requests.back().proposed_name, proposed) << suggested;
        dialog.cancel();
    }
    EXPECT_EQ(dialog.requests.back().title, "Save narration script");
    EXPECT_EQ(dialog.requests.back().filter_label, "Text script");
    EXPECT_EQ(dialog.requests.back().extension, "txt");
    call("save_mp4", {{"projectId", "p1"}, {"filename", mp4_name}});
    EXPECT_EQ(dialog.requests.back().proposed_name, mp4_name);
    EXPECT_EQ(dialog.requests.back().title, "Save vaduz MP4");
    EXPECT_EQ(dialog.requests.back().filter_label, "MP4 video");
    dialog.cancel();
}

TEST_F(SaveFixture, CopiesToTheChosenNameAndChecksItsEnding) {
    save_script("p1", script_name);
    dialog.choose(out / "out.TXT");
    ASSERT_TRUE(answer && answer->ok) << error();
    EXPECT_EQ(answer->value, nlohmann::json((out / "out.TXT").string()).dump());
    EXPECT_EQ(read_file(out / "out.TXT"), read_file(exports_dir / script_name));
    EXPECT_EQ(std::system(("cmp -s '" + (out / "out.TXT").string() + "' '" + (exports_dir / script_name).string() + "'").c_str()), 0);

    save_script("p1", script_name);
    dialog.choose(out / "out");
    EXPECT_EQ(error(), "Choose a filename ending in .txt.");

    // An existing destination is replaced whole; picking the export itself copies nothing.
    write_file(out / "video.mp4", "old");
    call("save_mp4", {{"projectId", "p1"}, {"filename", mp4_name}});
    dialog.choose(out / "video.mp4");
    ASSERT_TRUE(answer && answer->ok) << error();
    EXPECT_EQ(read_file(out / "video.mp4"), std::string(100000, 'v'));
    call("save_mp4", {{"projectId", "p1"}, {"filename", mp4_name}});
    dialog.choose(exports_dir / mp4_name);
    ASSERT_TRUE(answer && answer->ok) << error();
    EXPECT_FALSE(leftover_temporary(out));
    EXPECT_FALSE(leftover_temporary(exports_dir));
}

TEST_F(SaveFixture, AnswersTheSystemTextAndLeavesNothingBehind) {
    // A destination folder that does not exist: the temporary file's path is named.
    save_script("p1", script_name);
    dialog.choose(out / "missing" / "out.txt");
    std::regex expected(R"re(No such file or directory \(os error 2\) at path ".*/out/missing/\.tmp[A-Za-z0-9]{6}")re");
    EXPECT_TRUE(std::regex_match(error(), expected)) << error();

    // The export deleted while the dialog is open.
    save_script("p1", script_name);
    fs::remove(exports_dir / script_name);
    dialog.choose(out / "gone.txt");
    EXPECT_EQ(error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(out / "gone.txt"));

    // The export replaced by a link to another file while the dialog is open.
    write_file(exports_dir / "vaduz_aaaaaaaaaaaa.mp4", "other");
    call("save_mp4", {{"projectId", "p1"}, {"filename", mp4_name}});
    fs::remove(exports_dir / mp4_name);
    fs::create_symlink(exports_dir / "vaduz_aaaaaaaaaaaa.mp4", exports_dir / mp4_name);
    dialog.choose(out / "changed.mp4");
    EXPECT_EQ(error(), "The export changed while choosing a folder.");

    // A source that fails after the temporary file exists: the temporary file goes again.
    auto failure = exports::copy_export_to(temp.path / "absent.txt", out / "copy.txt");
    EXPECT_EQ(failure, std::optional<std::string>("No such file or directory (os error 2)"));
    EXPECT_FALSE(fs::exists(out / "copy.txt"));
    EXPECT_FALSE(leftover_temporary(out));

    // A folder the user may not write (skipped as root, who may write anywhere).
    if (::geteuid() != 0) {
        fs::create_directories(out / "locked");
        fs::permissions(out / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        auto refused = exports::copy_export_to(exports_dir / "vaduz_aaaaaaaaaaaa.mp4", out / "locked" / "x.mp4");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->rfind("Permission denied (os error 13) at path \"", 0), 0u) << *refused;
        fs::permissions(out / "locked", fs::perms::owner_all);
        EXPECT_FALSE(leftover_temporary(out / "locked"));
    }
    EXPECT_EQ(exports::copy_export_to(temp.path / "a.txt", "/"), std::optional<std::string>("Choose a filename ending in .txt."));
}

TEST_F(SaveFixture, TheCopyIsCreatedWithTheUsualModeAndArgumentsAreChecked) {
    mode_t previous = ::umask(022);
    save_script("p1", script_name);
    dialog.choose(out / "mode.txt");
    ::umask(previous);
    struct stat info {};
    ASSERT_EQ(::stat((out / "mode.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    call("save_script", {{"projectId", "p1"}, {"filename", script_name}});
    EXPECT_EQ(error(), "The command save_script needs the argument suggestedName as text.");
    call("save_mp4", {{"projectId", 5}, {"filename", mp4_name}});
    EXPECT_EQ(error(), "The command save_mp4 needs the argument projectId as text.");
}

}  // namespace
