// The command-line assistants against fake programs: finding them, running them to their deadline,
// argument vectors and standard input, reading their answers, and the key test of the two assistants.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

#include "fake_assistant.hpp"
#include "fake_providers.hpp"
#include "llm_providers/assistants.hpp"
#include "models/settings_records.hpp"
#include "testing/temp_dir.hpp"

namespace kelvo::llm_providers {
namespace {

namespace fs = std::filesystem;
using testing::FakeAssistant;
using testing::run_task;
using testing::TempDir;
using std::chrono::seconds;

std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ProviderError& e) {
        return e.what();
    }
    return "<no error>";
}

// Each test gets its own PATH (a bin folder first), temporary folder and working folder.
class Assistants : public ::testing::Test {
protected:
    void SetUp() override {
        old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
        old_tmp_ = ::getenv("TMPDIR") ? std::optional<std::string>(::getenv("TMPDIR")) : std::nullopt;
        old_cwd_ = fs::current_path();
        fs::create_directories(bin());
        fs::create_directories(tmp());
        ::setenv("PATH", (bin().string() + ":" + old_path_).c_str(), 1);
        ::setenv("TMPDIR", tmp().c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        if (old_tmp_) ::setenv("TMPDIR", old_tmp_->c_str(), 1);
        else ::unsetenv("TMPDIR");
        fs::current_path(old_cwd_);
    }
    fs::path bin() const { return dir_.path() / "bin"; }
    fs::path tmp() const { return dir_.path() / "tmp"; }
    // Work folders left in the temporary folder.
    std::size_t leftovers() const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(tmp())) n += e.path().filename().string().starts_with("krs_");
        return n;
    }
    models::Settings settings(std::string provider, std::string model) const {
        models::Settings s;
        s.llm_provider = std::move(provider);
        s.llm_model = std::move(model);
        return s;
    }

    TempDir dir_;
    std::string old_path_;
    std::optional<std::string> old_tmp_;
    fs::path old_cwd_;
};

TEST_F(Assistants, FindingPrograms) {
    FakeAssistant claude(bin(), "claude");
    EXPECT_EQ(_resolve_cli("claude"), claude.path().string());
    EXPECT_TRUE(cli_available("claude_code"));
    EXPECT_FALSE(cli_available("codex"));
    EXPECT_FALSE(cli_available("gemini", claude.path().string()));

    // An override that exists wins, as stored; a relative one counts from the working folder.
    fs::create_directories(dir_.path() / "own");
    FakeAssistant own(dir_.path() / "own", "codex");
    EXPECT_EQ(_resolve_cli("codex", own.path().string()), own.path().string());
    EXPECT_EQ(_resolve_cli("codex", dir_.path().string() + "//own/codex"), own.path().string());
    fs::current_path(dir_.path());
    EXPECT_EQ(_resolve_cli("codex", "own/codex"), (dir_.path() / "own/codex").string());
    // Folders exist too.
    EXPECT_TRUE(cli_available("codex", (dir_.path() / "own").string()));
    // Nothing there, blanks, "~": taken literally, then the search path.
    for (std::string literal : {" " + own.path().string(), std::string("~/own/codex"), std::string("$HOME")}) {
        EXPECT_EQ(_resolve_cli("claude", literal), claude.path().string()) << literal;
        EXPECT_FALSE(_resolve_cli("codex", literal)) << literal;
    }
}

TEST_F(Assistants, TheWorkingFolderIsNeverSearched) {
    FakeAssistant planted(dir_.path(), "claude");
    fs::current_path(dir_.path());
    ::setenv("PATH", (".:" + bin().string() + ":" + old_path_).c_str(), 1);
    EXPECT_FALSE(_resolve_cli("claude"));
    EXPECT_EQ(failure_of([] { run_task(cli_test("claude_code")); }),
              "Claude Code (subscription) CLI not found on PATH. Install it (and log in), or set its path.");
}

TEST_F(Assistants, RunsToCompletion) {
    FakeAssistant tool(bin(), "tool");
    tool.prints("a\r\nb\rc\xff\n");
    tool.prints_error("e\r\n");
    tool.exits(3);
    CliRun run = _run_cli_sync(_cli_argv(tool.path().string(), {"x y", "\"q\" & %P%"}), std::nullopt, {}, seconds(30));
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.out, "a\nb\nc\xEF\xBF\xBD\n");
    EXPECT_EQ(run.err, "e\n");
    EXPECT_EQ(tool.argv(), (std::vector<std::string>{"x y", "\"q\" & %P%"}));
    EXPECT_EQ(tool.stdin_text(), "");

    FakeAssistant quiet(bin(), "quiet");
    quiet.exits(3);
    run = _run_cli_sync(_cli_argv(quiet.path().string(), {}), std::string("in\n"), tmp().string(), seconds(30));
    EXPECT_EQ(run.code, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(quiet.stdin_text(), "in\n");
    EXPECT_EQ(quiet.cwd(), tmp().string());
}

TEST_F(Assistants, DeadlineEndsTheWholeGroupAndTheWorkFolder) {
    FakeAssistant claude(bin(), "claude");
    claude.hangs();
    auto s = settings("claude_code", "");
    EXPECT_THROW(run_task(_cli_complete(s, "claude_code", "", "hi", {}, seconds(1))), CliTimeout);
    const pid_t background = std::stoi(claude.read("bgpid"));
    // The background sleep has ended (its pidfd reports the exit) or is gone already.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, background, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 10000), 1);
        ::close(fd);
    }
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Assistants, ClaudeCodeArgumentsAndInput) {
    FakeAssistant claude(bin(), "claude");
    claude.prints(R"({"type":"result","subtype":"success","is_error":false,"result":"  the answer \n"})");
    const std::string user = "Tell me — “quoted” \n\n";
    auto s = settings("claude_code", " sonnet ");
    EXPECT_EQ(run_task(_cli_complete(s, "claude_code", "SYS", user, {})), "  the answer \n");
    EXPECT_EQ(claude.argv(), (std::vector<std::string>{"-p", "--no-session-persistence", "--system-prompt", "SYS",
                                                       "--model", "sonnet", "--output-format", "json"}));
    EXPECT_EQ(claude.stdin_text(), user);
    EXPECT_TRUE(fs::path(claude.cwd()).filename().string().starts_with("krs_cc_"));

    // Images: stream mode, one ASCII line with the text and then the pictures in order. A raw U+2028 in
    // the result is no line boundary.
    claude.prints("{\"type\":\"system\"}\r\nnot json\n{\"type\":\"result\",\"result\":\"one\xE2\x80\xA8two\"}\n");
    s.llm_model = "default";
    EXPECT_EQ(run_task(_cli_complete(s, "claude_code", "", "é", {"\xFF\xD8one", "two"})), "one\xE2\x80\xA8two");
    EXPECT_EQ(claude.argv(), (std::vector<std::string>{"-p", "--no-session-persistence", "--input-format",
                                                       "stream-json", "--output-format", "stream-json", "--verbose"}));
    const std::string line = claude.stdin_text();
    EXPECT_EQ(line,
              R"({"type": "user", "message": {"role": "user", "content": [{"type": "text", "text": "\u00e9"}, )"
              R"({"type": "image", "source": {"type": "base64", "media_type": "image/jpeg", "data": "/9hvbmU="}}, )"
              R"({"type": "image", "source": {"type": "base64", "media_type": "image/jpeg", "data": "dHdv"}}]}})"
              "\n");
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Assistants, ClaudeCodeReplies) {
    struct Case {
        std::string out, err;
        bool stream;
        std::string expected;
    };
    const std::string long_out(400, 'z');
    const std::vector<Case> cases{
        {"", "  boom  ", false, "error:Claude Code returned no output (exit 7). boom"},
        {"", "", false, "error:Claude Code returned no output (exit 7). "},
        {long_out, "", false, "error:Claude Code gave unexpected output: " + long_out.substr(0, 300)},
        {"[1]", "", false, "error:Claude Code gave unexpected output: [1]"},
        {R"({"subtype":"success","is_error":false})", "", false, ""},
        {R"({"subtype":"error_max_turns","is_error":false,"result":"too long"})", "", false,
         "error:Claude Code error: too long"},
        {R"({"is_error":true,"subtype":"success","result":""})", "tail", false, "error:Claude Code error: tail"},
        {R"({"type":"result","result":"a"})" "\n" R"({"type":"result","result":"b"})", "", true, "b"},
        {R"({"type":"result","is_error":true,"result":"bad"})" "\n" R"({"type":"result","result":"b"})", "", true,
         "error:Claude Code error: bad"},
        {"{\"type\":\"assistant\"}\n", "why", true, "error:Claude Code returned no result (exit 7). why"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        std::string got;
        try {
            got = c.stream ? _parse_claude_stream(c.out, c.err, 7) : _parse_claude_json(c.out, c.err, 7);
        } catch (const ProviderError& e) {
            got = std::string("error:") + e.what();
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(Assistants, CodexRunsAndErrors) {
    FakeAssistant codex(bin(), "codex");
    codex.answers_in_file("  hi \n");
    codex.exits(1);
    auto s = settings("codex", "gpt-5.1");
    EXPECT_EQ(run_task(_cli_complete(s, "codex", "SYS", "USER", {"p0", "p1"})), "hi");
    const auto argv = codex.argv();
    const std::string work = codex.cwd();
    EXPECT_TRUE(fs::path(work).filename().string().starts_with("krs_codex_"));
    EXPECT_EQ(argv, (std::vector<std::string>{"exec", "--skip-git-repo-check", "-s", "read-only", "-C", work, "-o",
                                              work + "/final.txt", "-m", "gpt-5.1", "-i", work + "/img_0.jpg", "-i",
                                              work + "/img_1.jpg", "-"}));
    EXPECT_EQ(codex.stdin_text(), "SYS\n\nUSER");

    FakeAssistant empty(bin(), "codex");
    empty.exits(2);
    empty.prints_error("ERROR: {\"error\":{}}\nERROR: rate limited\n");
    s.llm_model = "default";
    EXPECT_EQ(failure_of([&] { run_task(_cli_complete(s, "codex", "", "USER", {})); }),
              "Codex produced no output (exit 2). rate limited");
    EXPECT_EQ(empty.stdin_text(), "USER");
    const auto empty_argv = empty.argv();
    EXPECT_EQ(std::count(empty_argv.begin(), empty_argv.end(), "-m"), 0);
    EXPECT_EQ(leftovers(), 0u);

    EXPECT_EQ(_codex_error("x\n  ERROR: {\"error\":{\"message\":\"quota\"}}\n"), "quota");
    EXPECT_EQ(_codex_error("no errors here"), "");
    EXPECT_EQ(_tail("  " + std::string(1000, 'a') + "b  "), std::string(399, 'a') + "b");
    EXPECT_EQ(_tail(" \n "), "");
}

TEST_F(Assistants, NotFoundSentences) {
    auto s = settings("claude_code", "");
    EXPECT_EQ(failure_of([&] { run_task(_cli_complete(s, "claude_code", "", "x", {})); }),
              "Claude Code CLI not found. Install it and run `claude` once to log in, or set its path in Settings.");
    EXPECT_EQ(failure_of([&] { run_task(_cli_complete(s, "codex", "", "x", {})); }),
              "Codex CLI not found. Install it (npm i -g @openai/codex) and run `codex login`, or set its path in "
              "Settings.");
    EXPECT_EQ(failure_of([] { run_task(cli_test("gemini", "/bin/sh")); }),
              "Google Gemini CLI not found on PATH. Install it (and log in), or set its path.");
}

TEST_F(Assistants, KeyTests) {
    FakeAssistant claude(bin(), "claude");
    auto found = run_task(cli_test("claude_code"));
    EXPECT_EQ(found.model_count, 4u);
    EXPECT_EQ(found.detail, "Claude Code CLI found — will use your logged-in Claude subscription.");
    EXPECT_FALSE(fs::exists(dir_.path() / "bin/claude.d/argv"));  // found, never started

    FakeAssistant codex(bin(), "codex");
    struct Case {
        std::string out, err;
        std::string expected;
    };
    const std::string long_status(400, 's');
    for (const auto& c : std::vector<Case>{
             {"Logged in using ChatGPT\n", "", "ok:Logged in using ChatGPT"},
             {"", "  LOGGED IN as someone  ", "ok:LOGGED IN as someone"},
             {"", "Not logged in\n", "Codex is installed but not logged in. Run: codex login  (Not logged in)"},
             {"Not logged in. Use ChatGPT to sign in.", "", "Codex is installed but not logged in. Run: codex login  "
                                                            "(Not logged in. Use ChatGPT to sign in.)"},
             {"", "", "Codex is installed but not logged in. Run: codex login  ()"},
             {long_status, "", "Codex is installed but not logged in. Run: codex login  (" +
                                   long_status.substr(0, 150) + ")"},
         }) {
        SCOPED_TRACE(c.out + c.err);
        codex.prints(c.out);
        codex.prints_error(c.err);
        codex.exits(1);
        std::string got;
        try {
            auto result = run_task(cli_test("codex"));
            EXPECT_EQ(result.model_count, 5u);
            got = "ok:" + result.detail.value_or("");
        } catch (const ProviderError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(codex.argv(), (std::vector<std::string>{"login", "status"}));
    }
    codex.hangs();
    EXPECT_THROW(run_task(cli_test("codex", "", seconds(1))), CliTimeout);
}

}  // namespace
}  // namespace kelvo::llm_providers
