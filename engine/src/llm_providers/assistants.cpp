// The command-line assistants: finding, running and reading Claude Code and Codex.

#include "llm_providers/assistants.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "async/pools.hpp"
#include "llm_providers/provider_http.hpp"
#include "process/process.hpp"
#include "sys/work_folder.hpp"
#include "text/dumps.hpp"
#include "text/text.hpp"

namespace kelvo::llm_providers {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Finds, starts and reads the two command-line assistants. A completion goes from _cli_complete,
// which resolves the program, to a blocking run on the I/O pool that builds the arguments, feeds
// the prompt through standard input and turns the captured output into an answer or a
// ProviderError. Both runs work in a temporary folder that must exist until the output has been
// read, and both go through _run_cli_sync, which normalises line ends and reports a timeout as
// CliTimeout. The settings test takes the same lookup and run path but sends no prompt.
constexpr const char* kNoWorkFolder = "Could not create a temporary folder for the assistant.";

// Shortens each run of slashes to one, so "/opt//bin///codex" becomes "/opt/bin/codex". Other
// parts of the path, such as "..", stay as they are.
std::string collapse_slashes(std::string path) {
    std::string out;
    for (char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    return out;
}

// CR LF and a lone CR both end a line.
std::string unix_line_ends(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\r') {
            out += s[i];
        } else {
            out += '\n';
            // Skips the line feed of a CR LF pair, which has just been written: "a\r\nb\rc" gives
            // "a\nb\nc", and "\r\r\n" gives two line feeds, not three.
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        }
    }
    return out;
}

// The model option: none for an empty choice or the assistant's own default.
std::string model_option(const models::Settings& settings) {
    std::string model(text::strip(settings.llm_model));
    // The comparison is exact and comes after trimming, so " default " counts as no choice while
    // "Default" is passed on as a model name.
    return model == "default" ? std::string() : model;
}

// Reads a JSON value as a yes or no: null, false, 0, and an empty string, array or object are
// false. A non-empty string is true whatever it says, so "false" as text counts as true.
bool truthy(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value != 0;
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return false;
}

// Prefers the record's own "result" text; standard error is quoted only when that is empty.
std::string claude_error(const Json& record, std::string_view err) {
    std::string result = text_member(record, "result");
    return "Claude Code error: " + (result.empty() ? _tail(err) : result);
}

void write_private_file(const fs::path& path, std::string_view bytes) {
    // O_EXCL makes the call fail if the name is already taken, so each picture needs a fresh name;
    // mode 0600 leaves the file to its owner, and O_CLOEXEC keeps the descriptor out of programs
    // started meanwhile.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("Could not write a picture for the assistant.");
    std::string_view left = bytes;
    // A write may take only part of the bytes, so the loop drops what was taken and goes on with
    // the rest. EINTR only means a signal came in, and the same piece is tried again. An empty
    // picture leaves an empty file.
    while (!left.empty()) {
        ssize_t n = ::write(fd, left.data(), left.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            throw std::runtime_error("Could not write a picture for the assistant.");
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

std::string not_found_sentence(std::string_view provider) {
    if (provider == "claude_code")
        return "Claude Code CLI not found. Install it and run `claude` once to log in, or set its path in Settings.";
    return "Codex CLI not found. Install it (npm i -g @openai/codex) and run `codex login`, or set its path in "
           "Settings.";
}

}  // namespace

std::string _cli_override(std::string_view provider, const models::Settings& settings) {
    if (provider == "claude_code") return settings.claude_cli_path;
    if (provider == "codex") return settings.codex_cli_path;
    return {};
}

std::optional<std::string> _resolve_cli(std::string_view name, const std::string& override_path) {
    if (!override_path.empty()) {
        // Taken as stored: no trimming, no "~" or variable expansion.
        std::error_code ec;
        fs::path path(override_path);
        // With the error code overload, a path that cannot be examined counts as absent instead of
        // throwing, and the search falls through to PATH. Existence is the whole test here;
        // whether the file can be executed shows only at the start.
        if (fs::exists(path, ec)) {
            // The completion runs start the program in a temporary folder, where a relative path
            // would no longer mean the same file. With the engine in "/srv", "tools/claude"
            // becomes "/srv/tools/claude".
            if (path.is_relative()) path = fs::current_path(ec) / path;
            return collapse_slashes(path.string());
        }
    }
    // Absolute PATH entries only: a program planted in the working folder must never win.
    if (auto found = process::find_program(name)) return found->string();
    return std::nullopt;
}

bool cli_available(std::string_view provider, const std::string& override_path) {
    std::string_view name = _CLI_BIN(provider);
    // The name is checked first: without that, an override naming an existing file would make a
    // provider that has no assistant look available.
    return !name.empty() && _resolve_cli(name, override_path).has_value();
}

std::vector<std::string> _cli_argv(const std::string& exe, const std::vector<std::string>& args) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

CliRun _run_cli_sync(const std::vector<std::string>& argv, std::optional<std::string> stdin_text,
                     const std::string& cwd, std::chrono::milliseconds timeout,
                     std::vector<std::pair<std::string, std::string>> env) {
    process::RunOptions options;
    options.env = std::move(env);
    options.cwd = cwd;
    options.input = std::move(stdin_text);
    options.timeout = timeout;
    options.die_with_parent = true;
    process::RunResult result = process::run(argv, options);
    if (result.timed_out) {
        // Whole seconds, rounded down: a limit of 1500 ms is reported as 1 s. The message names
        // only the file, so "/usr/local/bin/codex" appears as "codex".
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        throw CliTimeout(fs::path(argv.at(0)).filename().string() + " did not finish within " +
                         std::to_string(seconds) + " s and was stopped.");
    }
    // A non-zero exit code is returned, not thrown; the callers decide from the output whether the
    // run failed.
    return {result.returncode, unix_line_ends(result.out), unix_line_ends(result.err)};
}

std::string _tail(std::string_view s, std::size_t n) {
    std::string_view trimmed = text::strip(s);
    if (trimmed.empty()) return {};
    // A negative start counts from the end, in code points and not bytes, so a multi-byte
    // character is not cut in half.
    return text::cp_slice(trimmed, -static_cast<long long>(n));
}

boost::asio::awaitable<TestResult> cli_test(std::string provider, std::string override_path,
                                            std::chrono::milliseconds status_timeout) {
    const std::string label(provider_label(provider));
    std::string_view name = _CLI_BIN(provider);
    std::optional<std::string> exe;
    // A provider without a program name leaves `exe` empty and ends in the same error as a program
    // that was not found.
    if (!name.empty()) exe = _resolve_cli(name, override_path);
    if (!exe) throw ProviderError(label + " CLI not found on PATH. Install it (and log in), or set its path.");

    // Only two providers have a program name, so what is not Codex here is Claude Code. Finding
    // its program is enough to pass; it is not started, and its login is not checked.
    if (provider != "codex") {
        co_return TestResult{.ok = true,
                             .model_count = CLAUDE_CODE_MODELS.size(),
                             .detail = "Claude Code CLI found — will use your logged-in Claude subscription."};
    }
    // The lambda owns its argument vector and time limit, so it depends on nothing in this
    // coroutine while it blocks a pool thread.
    auto status_run = [argv = _cli_argv(*exe, {"login", "status"}), status_timeout] {
        return _run_cli_sync(argv, std::nullopt, {}, status_timeout);
    };
    const CliRun run = co_await async::run_on(async::io_pool(), std::move(status_run));
    // The status sentence may come on either output, so both are joined before the search;
    // `folded` serves the matching, while `status` keeps its capitals for the user.
    const std::string status(text::strip(run.out + run.err));
    const std::string folded = text::lower(status);
    // "Not logged in" contains "logged in"; it is the one answer that must not pass.
    bool signed_in = folded.find("not logged in") == std::string::npos &&
                     (folded.find("logged in") != std::string::npos || folded.find("chatgpt") != std::string::npos);
    if (!signed_in) {
        throw ProviderError("Codex is installed but not logged in. Run: codex login  (" + text::cp_slice(status, 0, 150) +
                            ")");
    }
    co_return TestResult{.ok = true, .model_count = CODEX_MODELS.size(), .detail = text::cp_slice(status, 0, 200)};
}

// Reads the single JSON object of a run without pictures. The checks go from no output, to output
// that is not an object, to a reported failure; the exit code appears only in the first of these
// messages.
std::string _parse_claude_json(std::string_view out, std::string_view err, int code) {
    std::string_view trimmed = text::strip(out);
    if (trimmed.empty()) throw ProviderError("Claude Code returned no output (exit " + std::to_string(code) + "). " + _tail(err));
    // With exceptions turned off, bad JSON gives a discarded value, which the next check turns
    // into a ProviderError quoting the output.
    const Json reply = Json::parse(trimmed, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) {
        throw ProviderError("Claude Code gave unexpected output: " + text::cp_slice(trimmed, 0, 300));
    }
    // Both signs must agree: a reply passes only if "is_error" is not truthy and "subtype" is
    // exactly "success".
    if (truthy(member(reply, "is_error")) || text_member(reply, "subtype") != "success") {
        throw ProviderError(claude_error(reply, err));
    }
    return text_member(reply, "result");
}

std::string _parse_claude_stream(std::string_view out, std::string_view err, int code) {
    // Records are separated by line feeds only: a raw U+2028 may stand inside a JSON string.
    std::optional<std::string> answer;
    std::size_t start = 0;
    // `start` equal to the size is still a valid, empty last line; one past the size ends the
    // loop. For "a\n" the lines are "a" and "", the second of which is skipped.
    while (start <= out.size()) {
        std::size_t end = out.find('\n', start);
        std::string_view line = out.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? out.size() + 1 : end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = text::strip(line);
        if (line.empty()) continue;
        const Json record = Json::parse(line, nullptr, false);
        // Other record types and lines that are not JSON objects are passed over, so progress
        // records do not disturb the answer.
        if (record.is_discarded() || !record.is_object() || text_member(record, "type") != "result") continue;
        // An error record ends the parse at once, even after an earlier good result. Otherwise the
        // last result record wins.
        if (truthy(member(record, "is_error"))) throw ProviderError(claude_error(record, err));
        answer = text_member(record, "result");
    }
    if (!answer) throw ProviderError("Claude Code returned no result (exit " + std::to_string(code) + "). " + _tail(err));
    return *answer;
}

std::string _codex_error(std::string_view err) {
    for (const std::string& raw : text::splitlines(err)) {
        std::string_view line = text::strip(raw);
        if (!line.starts_with("ERROR:")) continue;
        // Six is the length of "ERROR:". What follows is either plain text, returned as it stands,
        // or JSON, from which error.message is taken; JSON without a message lets the search go on
        // to later lines.
        std::string_view rest = text::strip(line.substr(6));
        const Json value = Json::parse(rest, nullptr, false);
        if (value.is_discarded()) return std::string(rest);
        std::string message = text_member(member(value, "error"), "message");
        if (!message.empty()) return message;
    }
    return {};
}

std::string _claude_code_run(const std::string& exe, const models::Settings& settings, const std::string& system,
                             const std::string& user_text, const std::vector<std::string>& images,
                             std::chrono::milliseconds deadline) {
    const std::string model = model_option(settings);
    // Must be declared before the run and stay in scope until it ends: it is the program's working
    // folder, and its destructor clears up even when a parser throws.
    const sys::WorkFolder work(fs::temp_directory_path(), "krs_cc_", kNoWorkFolder);
    std::vector<std::string> args{"-p", "--no-session-persistence"};
    if (!system.empty()) args.insert(args.end(), {"--system-prompt", system});
    if (!model.empty()) args.insert(args.end(), {"--model", model});
    std::string input;
    if (images.empty()) {
        args.insert(args.end(), {"--output-format", "json"});
        // The prompt travels on standard input, so its length does not count against the system's
        // limit on arguments; the system prompt, passed as an argument, does.
        input = user_text;
    } else {
        // Pictures can only be sent inside a JSON message, so this branch switches both input and
        // output to the stream format.
        args.insert(args.end(), {"--input-format", "stream-json", "--output-format", "stream-json", "--verbose"});
        Json content = Json::array({Json{{"type", "text"}, {"text", user_text}}});
        for (const auto& image : images) {
            content.push_back(Json{{"type", "image"},
                                   {"source", Json{{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", _b64(image)}}}});
        }
        Json message{{"type", "user"}, {"message", Json{{"role", "user"}, {"content", std::move(content)}}}};
        input = text::dumps(message) + "\n";
    }
    CliRun run = _run_cli_sync(_cli_argv(exe, args), std::move(input), work.path().string(), deadline);
    // The parser must match the output format chosen above: one JSON object without pictures, one
    // record a line with them.
    return images.empty() ? _parse_claude_json(run.out, run.err, run.code)
                          : _parse_claude_stream(run.out, run.err, run.code);
}

std::string _codex_run(const std::string& exe, const models::Settings& settings, const std::string& system,
                       const std::string& user_text, const std::vector<std::string>& images,
                       std::chrono::milliseconds deadline) {
    const std::string model = model_option(settings);
    const sys::WorkFolder work(fs::temp_directory_path(), "krs_codex_", kNoWorkFolder);
    const fs::path answer_file = work.path() / "final.txt";
    // Codex writes its final answer to the file after "-o", inside the work folder, and that file
    // is read back below instead of standard output.
    std::vector<std::string> args{"exec", "--skip-git-repo-check", "-s", "read-only", "-C", work.path().string(),
                                  "-o", answer_file.string()};
    if (!model.empty()) args.insert(args.end(), {"-m", model});
    for (std::size_t i = 0; i < images.size(); ++i) {
        fs::path picture = work.path() / ("img_" + std::to_string(i) + ".jpg");
        // Each picture must be on disk before the run, since Codex receives only its path. The
        // index keeps the names distinct: img_0.jpg, img_1.jpg and so on.
        write_private_file(picture, images[i]);
        args.insert(args.end(), {"-i", picture.string()});
    }
    // The lone dash stands in the prompt's place and makes Codex read it from standard input.
    args.push_back("-");
    // No separate system option is passed to Codex, so the system text goes in front, parted by a
    // blank line: "S" and "U" are sent as "S\n\nU".
    std::string prompt = system.empty() ? user_text : system + "\n\n" + user_text;
    CliRun run = _run_cli_sync(_cli_argv(exe, args), std::move(prompt), work.path().string(), deadline);

    std::error_code ec;
    // The answer file decides the outcome: any text in it is returned whatever the exit code, and
    // a missing or blank file is the failure.
    if (fs::exists(answer_file, ec)) {
        std::ifstream in(answer_file, std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), {}};
        std::string answer(text::strip(text::decode_lossy(bytes)));
        if (!answer.empty()) return answer;
    }
    std::string reason = _codex_error(run.err);
    if (reason.empty()) reason = _tail(run.err);
    throw ProviderError("Codex produced no output (exit " + std::to_string(run.code) + "). " + reason);
}

boost::asio::awaitable<std::string> _cli_complete(const models::Settings& settings, std::string provider,
                                                  std::string system, std::string user_text,
                                                  std::vector<std::string> images, std::chrono::milliseconds deadline) {
    std::optional<std::string> exe = _resolve_cli(_CLI_BIN(provider), _cli_override(provider, settings));
    if (!exe) throw ProviderError(not_found_sentence(provider));
    // The work moves to another thread, so the lambda holds its own copies, including one of
    // `settings`, which came in by reference.
    auto assistant_run = [exe = *exe, settings, provider, system = std::move(system), user_text = std::move(user_text),
                          images = std::move(images), deadline] {
        // Any provider other than "claude_code" is run as Codex, so a new assistant needs its own
        // branch here.
        if (provider == "claude_code") return _claude_code_run(exe, settings, system, user_text, images, deadline);
        return _codex_run(exe, settings, system, user_text, images, deadline);
    };
    co_return co_await async::run_on(async::io_pool(), std::move(assistant_run));
}

}  // namespace kelvo::llm_providers
