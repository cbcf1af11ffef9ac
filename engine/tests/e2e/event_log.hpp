#pragma once
// One JSON line per request a fake receives, appended to a file in the log folder and flushed at once, so a
// run that reads the log while the fakes still serve sees every request answered so far.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvo::e2e {

class EventLog {
public:
    explicit EventLog(const std::filesystem::path& file) : out_(file, std::ios::app) {}

    /// Writes `event` with "time" (UTC, milliseconds) put first.
    void write(const nlohmann::ordered_json& event) {
        nlohmann::ordered_json line{{"time", now()}};
        for (const auto& [key, value] : event.items()) line[key] = value;
        std::lock_guard lock(mutex_);
        out_ << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        out_.flush();
    }

private:
    static std::string now() {
        using namespace std::chrono;
        const auto t = floor<milliseconds>(system_clock::now());
        const std::time_t seconds = system_clock::to_time_t(t);
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
        const long ms = static_cast<long>(t.time_since_epoch().count() % 1000);
        char full[40];
        std::snprintf(full, sizeof full, "%s.%03ldZ", text, ms);
        return full;
    }

    std::mutex mutex_;
    std::ofstream out_;
};

}  // namespace kelvo::e2e
