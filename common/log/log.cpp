/*
 * Hands out named spdlog loggers that share one standard error sink, so lines from different
 * modules have one format and pass through one lock. get() looks the name up in spdlog's registry
 * and builds and registers a logger when there is none; flush_all() walks that same registry.
 */
#include "log/log.hpp"

#include <ctime>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace kelvo::log {

namespace {

// Level names as the log readers expect them ("WARNING", not "warn").
class LevelName final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = "INFO"; break;
            case spdlog::level::warn: name = "WARNING"; break;
            case spdlog::level::err: name = "ERROR"; break;
            default: name = "CRITICAL"; break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

spdlog::sink_ptr shared_sink() {
    static spdlog::sink_ptr sink = [] {
        auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        auto formatter = std::make_unique<spdlog::pattern_formatter>();
        // The flag has to be added before the pattern is set, because set_pattern compiles the
        // string and resolves %* at that moment.
        formatter->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
        s->set_formatter(std::move(formatter));
        return s;
    }();
    return sink;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view module) {
    // Held across both lookup and registration: otherwise two threads could miss the same name
    // together, and the second register_logger would throw on the duplicate.
    std::lock_guard lock(registry_mutex());
    std::string name(module);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, shared_sink());
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    spdlog::register_logger(logger);
    return logger;
}

void flush_all() {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
}

}  // namespace kelvo::log
