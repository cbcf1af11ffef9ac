#include "suwayomi_host/suwayomi_host.hpp"

#include <poll.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/platform.hpp"
#include "process/process.hpp"
#include "suwayomi_host/server_process.hpp"
#include "text/text.hpp"

namespace kelvo::suwayomi_host {
namespace {

using nlohmann::ordered_json;

ordered_json initial_state() {
    return ordered_json{{"phase", "idle"}, {"done", 0}, {"total", 0}, {"error", ""}, {"version", ""}};
}

bool packaged_build() {
#if defined(KELVO_PACKAGED) && KELVO_PACKAGED
    return true;
#else
    return false;
#endif
}

// A developer build may point a service at a fake through the environment; the shipped program never.
std::string env_override(const char* name) {
    if (packaged_build()) return {};
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace

const Platform& platform(std::string_view system) {
    static const Platform table[] = {
        {"-linux-x64.tar.gz", std::filesystem::path("jre") / "bin" / "java", "Linux"},
        {"-windows-x64.zip", std::filesystem::path("jre") / "bin" / "java.exe", "Windows"},
    };
    for (const auto& entry : table)
        if (entry.system_name == system) return entry;
    throw std::invalid_argument("No server release is made for " + std::string(system) + ".");
}

const Platform& platform() {
    static const Platform& here = platform(kelvo::platform::texts().system_name);
    return here;
}

std::string RELEASES_URL() {
    std::string base = env_override("KELVO_GITHUB_URL");
    if (base.empty()) base = "https://api.github.com";
    if (!base.starts_with("https://"))
        throw SetupError("The release service address in KELVO_GITHUB_URL must be an https address.");
    while (base.ends_with('/')) base.pop_back();
    return base + "/repos/Suwayomi/Suwayomi-Server/releases/latest";
}

std::string DEFAULT_REPO() {
    std::string repo = env_override("KELVO_SUWAYOMI_REPO");
    if (repo.starts_with("https://")) return repo;
    return "https://raw.githubusercontent.com/keiyoushi/extensions/repo/index.min.json";
}

ordered_json Release::to_json() const {
    return ordered_json{{"version", version}, {"name", name}, {"url", url}, {"size", size}, {"sha256", sha256}};
}

Timing Timing::real() {
    Timing t;
    t.now = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    t.sleep = [](std::chrono::milliseconds pause) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
        co_await timer.async_wait(boost::asio::use_awaitable);
    };
    return t;
}

Host::Host(std::filesystem::path root_path, Timing timing)
    : root(std::move(root_path)), timing_(std::move(timing)), state_(initial_state()) {}

Host::~Host() = default;

std::pair<std::filesystem::path, std::filesystem::path> Host::java_and_jar(const std::filesystem::path& path) {
    return {path / platform().java, path / "bin" / "Suwayomi-Server.jar"};
}

std::optional<ordered_json> Host::installed() const {
    std::ifstream in(server_dir() / "installed.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string content = buffer.str();
    if (!text::is_valid_utf8(content)) return std::nullopt;
    ordered_json record = ordered_json::parse(content, nullptr, false);
    if (record.is_discarded() || !record.is_object()) return std::nullopt;
    std::string path;
    if (auto it = record.find("path"); it != record.end() && it->is_string()) path = it->get<std::string>();
    auto [java, jar] = java_and_jar(path);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(java, ec) || !std::filesystem::is_regular_file(jar, ec)) return std::nullopt;
    return record;
}

std::shared_ptr<Host::ServerProcess> Host::current_process() const {
    std::lock_guard lock(proc_mutex_);
    return proc_;
}

bool Host::running() const {
    auto process = current_process();
    return process && !process->ended();
}

bool Host::busy() const { return task && !task->load(); }

void Host::_set(const ordered_json& changes) {
    std::lock_guard lock(state_mutex_);
    for (const auto& [key, value] : changes.items()) state_[key] = value;
    if (on_state) on_state(state_);
}

ordered_json Host::state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

ordered_json Host::status() const {
    auto inst = installed();
    ordered_json out = state();
    out["installed"] = inst && inst->contains("version") ? (*inst)["version"] : ordered_json("");
    bool live = running();
    out["running"] = live;
    out["port"] = live && port ? ordered_json(*port) : ordered_json(nullptr);
    out["busy"] = busy();
    out["log"] = log_path().string();
    return out;
}

}  // namespace kelvo::suwayomi_host
