#include "suwayomi_host/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <fstream>
#include <sstream>

#include "async/pools.hpp"
#include "suwayomi_host/library_link.hpp"
#include "sys/unique_fd.hpp"
#include "text/text.hpp"

namespace kelvo::suwayomi_host {

using nlohmann::ordered_json;

bool port_free(int port) {
    if (port <= 0 || port > 65535) return false;
    sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

int pick_port(int preferred) {
    for (int candidate = preferred; candidate < preferred + 50; ++candidate)
        if (port_free(candidate)) return candidate;
    throw SetupError("No free port for the library server between " + std::to_string(preferred) + " and " +
                     std::to_string(preferred + 49) + ".");
}

std::vector<std::string> Host::command(const std::filesystem::path& path, int server_port) const {
    auto [java, jar] = java_and_jar(path);
    std::vector<std::pair<std::string, std::string>> properties = {{"rootDir", data_dir().string()},
                                                                   {"port", std::to_string(server_port)}};
    for (const auto& [key, value] : OVERRIDES) {
        auto same = std::find_if(properties.begin(), properties.end(), [&](const auto& p) { return p.first == key; });
        if (same != properties.end()) same->second = value;
        else properties.emplace_back(key, value);
    }
    std::vector<std::string> argv{java.string()};
    for (const auto& [key, value] : properties)
        argv.push_back("-Dsuwayomi.tachidesk.config.server." + key + "=" + value);
    argv.push_back("-jar");
    argv.push_back(jar.string());
    return argv;
}

boost::asio::awaitable<int> Host::start(std::optional<int> wanted) {
    if (running()) co_return *port;
    auto inst = installed();
    if (!inst) throw SetupError("The library server isn't installed yet.");
    int chosen = wanted && *wanted != 0 && port_free(*wanted) ? *wanted : pick_port(wanted && *wanted ? *wanted : DEFAULT_PORT);
    std::filesystem::create_directories(data_dir());
    std::filesystem::path folder = (*inst)["path"].get<std::string>();
    _set({{"phase", "starting"}, {"done", 0}, {"total", START_TIMEOUT}, {"error", ""}, {"version", (*inst)["version"]}});

    std::shared_ptr<ServerProcess> mine;
    {
        sys::UniqueFd log(::open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (log.get() < 0)
            throw std::system_error(errno, std::generic_category(), "Could not open " + log_path().string());
        process::SpawnOptions options;
        options.cwd = folder;
        options.stdout_sink = process::Sink::to_fd(log.get());
        options.stderr_sink = process::Sink::to_fd(log.get());
        options.die_with_parent = true;
        try {
            mine = std::make_shared<ServerProcess>(process::Child::spawn(command(folder, chosen), options));
        } catch (const process::SpawnError& e) {
            throw SetupError("The library server didn't start: " + e.code().message());
        }
    }
    {
        std::lock_guard lock(proc_mutex_);
        proc_ = mine;
    }
    port = chosen;

    const std::string base = library::loopback(chosen);
    const double began = timing_.now();
    for (;;) {
        if (current_process() != mine) throw SetupError("The library server was stopped while starting.");
        if (mine->ended()) throw SetupError("The library server stopped while starting. " + log_tail());
        bool answered = false;
        try {
            co_await library::about(base);
            answered = true;
        } catch (...) {
            // Whatever the probe ran into, the server is not up yet.
        }
        if (current_process() != mine) throw SetupError("The library server was stopped while starting.");
        if (answered) {
            _set({{"phase", "running"}});
            co_return chosen;
        }
        double elapsed = timing_.now() - began;
        if (elapsed > START_TIMEOUT) {
            co_await async::run_on(async::io_pool(), [this] { stop(); });
            throw SetupError("The library server didn't answer within " + std::to_string(START_TIMEOUT / 60) +
                             " minutes. " + log_tail());
        }
        _set({{"done", static_cast<long long>(std::floor(std::max(elapsed, 0.0)))}});
        co_await timing_.sleep(std::chrono::seconds(1));
    }
}

void Host::stop() {
    std::lock_guard serial(stop_mutex_);
    auto process = current_process();
    if (process && !process->ended()) {
        process->child.kill_group(SIGTERM);
        if (!process->child.wait_for(timing_.stop_grace)) process->child.kill_group(SIGKILL);
    }
    {
        std::lock_guard lock(proc_mutex_);
        if (proc_ == process) proc_.reset();
    }
    std::lock_guard lock(state_mutex_);
    if (state_["phase"] == "running" || state_["phase"] == "starting") {
        state_["phase"] = "stopped";
        if (on_state) on_state(state_);
    }
}

std::string Host::log_tail(int lines) const {
    std::ifstream in(log_path(), std::ios::binary);
    if (!in) return "";
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string content = text::decode_lossy(buffer.str());
    auto all = text::splitlines(text::strip(content));
    std::size_t from = all.size() > static_cast<std::size_t>(std::max(lines, 0)) ? all.size() - lines : 0;
    std::string joined;
    for (std::size_t i = from; i < all.size(); ++i) {
        std::string_view line = text::strip(all[i]);
        if (line.empty()) continue;
        if (!joined.empty()) joined += " | ";
        joined += line;
    }
    return joined.empty() ? "" : "Its log ends: " + joined;
}

}  // namespace kelvo::suwayomi_host
