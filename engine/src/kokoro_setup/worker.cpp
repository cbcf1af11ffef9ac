// Speech through the installed Kokoro worker: one worker at a time, reused from line to line, spoken to in
// JSON lines over its standard input and output.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "kokoro_setup/kokoro_setup.hpp"
#include "kokoro_setup/state.hpp"
#include "log/log.hpp"
#include "tts_providers/tts_providers.hpp"
#include "process/process.hpp"
#include "text/dumps.hpp"
#include "text/text.hpp"

namespace kelvo::kokoro_setup {

using tts_providers::truthy;

namespace {

// The lines of one worker start; the end of its output is an empty line.
struct Replies {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> lines;

    void put(std::string line) {
        {
            std::lock_guard lock(mutex);
            lines.push_back(std::move(line));
        }
        ready.notify_one();
    }
    std::optional<std::string> take(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        if (!ready.wait_for(lock, timeout, [&] { return !lines.empty(); })) return std::nullopt;
        std::string line = std::move(lines.front());
        lines.pop_front();
        return line;
    }
};

struct Worker {
    std::optional<process::Child> child;
    std::shared_ptr<Replies> replies;
};

// Lives as long as the process: detached reader threads and the exit handler may still reach it.
Worker& worker() {
    static Worker* w = new Worker;
    return *w;
}

void reader(int fd, std::shared_ptr<Replies> replies) {
    LineSplitter splitter;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bool bad = false;
        for (std::string& line : splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)))) {
            if (!text::is_valid_utf8(line)) {
                bad = true;
                break;
            }
            replies->put(std::move(line));
        }
        if (bad) {
            ::close(fd);
            replies->put("");
            return;
        }
    }
    std::string last = splitter.finish();
    if (!last.empty() && text::is_valid_utf8(last)) replies->put(std::move(last));
    ::close(fd);
    replies->put("");
}

bool member_true(const Json& reply, const char* name) {
    return reply.is_object() && reply.contains(name) && truthy(reply.at(name));
}

Json reply(std::chrono::milliseconds timeout) {
    auto line = worker().replies->take(timeout);
    if (!line) {
        stop();
        throw InvalidValue("Kokoro took too long. Try a shorter script line or restart the app.");
    }
    if (line->empty()) throw InvalidValue("Kokoro stopped unexpectedly. Try again or run setup in Settings.");
    try {
        return Json::parse(*line);
    } catch (const Json::exception& e) {
        throw InvalidValue(e.what());
    }
}

bool running() {
    auto& w = worker();
    return w.child && !w.child->try_wait();
}

void start_worker() {
    const fs::path root = runtime_dir();
    verify(root, true);
    process::SpawnOptions options;
    options.cwd = _process_path(root.string());
    options.stdin_pipe = true;
    options.stdout_sink = process::Sink::pipe();
    // The worker dies with the engine, however the engine ends.
    options.die_with_parent = true;
    process::Child child = process::Child::spawn({_process_path((root / WORKER).string())}, options);
    const int out = ::dup(child.stdout_fd());
    if (out < 0) throw std::system_error(errno, std::generic_category(), "Cannot read the Kokoro worker");
    auto& w = worker();
    w.child.emplace(std::move(child));
    w.replies = std::make_shared<Replies>();
    std::thread(reader, out, w.replies).detach();
    Json first;
    try {
        first = reply(timings().start);
    } catch (const InvalidValue&) {
        // An ended output or a line that is not JSON leaves nothing worth keeping.
        stop();
        throw;
    }
    if (!member_true(first, "ready")) {
        stop();
        throw InvalidValue("Kokoro could not start. Run setup in Settings.");
    }
}

void write_line(const std::string& line) {
    const int fd = worker().child->stdin_fd();
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = fd < 0 ? -1 : ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(fd < 0 ? EPIPE : errno, std::generic_category(), "Cannot reach the Kokoro worker");
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
    std::vector<std::string> lines;
    for (char c : bytes) {
        if (after_cr_) {
            after_cr_ = false;
            if (c == '\n') continue;  // the LF of a CRLF already ended the line
        }
        if (c == '\n' || c == '\r') {
            pending_ += '\n';
            lines.push_back(std::move(pending_));
            pending_.clear();
            after_cr_ = c == '\r';
        } else {
            pending_ += c;
        }
    }
    return lines;
}

std::string LineSplitter::finish() { return std::exchange(pending_, {}); }

std::string display_name(std::string_view id) {
    std::string out;
    bool after_letter = false;
    for (std::size_t i = 0; i < id.size();) {
        // Letters beyond ASCII are kept as they are; they still count as letters.
        const unsigned char c = static_cast<unsigned char>(id[i]);
        if (c >= 0x80) {
            std::size_t len = (c >= 0xf0) ? 4 : (c >= 0xe0) ? 3 : (c >= 0xc0) ? 2 : 1;
            out.append(id.substr(i, len));
            after_letter = true;
            i += len;
            continue;
        }
        char ch = id[i] == '_' ? ' ' : id[i];
        const bool letter = std::isalpha(static_cast<unsigned char>(ch));
        if (letter) ch = after_letter ? static_cast<char>(std::tolower(ch)) : static_cast<char>(std::toupper(ch));
        after_letter = letter;
        out += ch;
        ++i;
    }
    return out;
}

std::vector<VoiceEntry> voices() {
    const Json manifest = _manifest(runtime_dir());
    std::vector<VoiceEntry> out;
    for (const auto& v : manifest.at("voices")) {
        const std::string id = v.get<std::string>();
        out.push_back({id, display_name(id)});
    }
    return out;
}

std::string synthesize(const std::string& text, const fs::path& output, const Json& params) {
    std::lock_guard hold(generation_lock());
    if (!running()) {
        stop();
        start_worker();
    }
    Json request;
    request["text"] = text;
    request["output"] = output.string();
    request["voice"] = params.contains("voice") ? params.at("voice") : Json("af_heart");
    request["language"] = params.contains("language") ? params.at("language") : Json("a");
    request["speed"] = params.contains("speed") ? params.at("speed") : Json(1);
    try {
        write_line(text::dumps(request) + "\n");
        const Json answer = reply(timings().reply);
        if (member_true(answer, "error")) {
            const Json& e = answer.at("error");
            throw InvalidValue(e.is_string() ? e.get<std::string>() : e.dump());
        }
        std::error_code ec;
        if (!member_true(answer, "ok") || !fs::is_regular_file(output, ec))
            throw InvalidValue("Kokoro did not produce audio. Try again.");
    } catch (const InvalidValue&) {
        stop();
        throw;
    } catch (const std::system_error&) {
        stop();
        throw;
    }
    return output.string();
}

void stop() {
    auto& w = worker();
    if (!w.child) return;
    if (w.child->try_wait()) return;
    w.child->close_stdin();
    if (w.child->wait_for(timings().stop)) return;
    w.child->kill_group(SIGKILL);
    if (!w.child->wait_for(timings().stop)) throw std::runtime_error("The Kokoro worker did not end.");
}

}  // namespace kelvo::kokoro_setup

namespace kelvo::kokoro_setup {
namespace {
// At a normal exit the worker gets its end of input and a moment to finish.
const bool stop_at_exit = (std::atexit([] {
                               try {
                                   stop();
                               } catch (...) {
                               }
                           }),
                           true);
}  // namespace
}  // namespace kelvo::kokoro_setup
