#pragma once
// Module loggers. Every line goes to standard error as
// "2026-01-02 03:04:05,678 - <module> - INFO - message", at INFO and above.

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace kelvo::log {

/// The logger named after `module`, created on first use. Thread-safe.
std::shared_ptr<spdlog::logger> get(std::string_view module);

/// Lines logged so far are flushed at once; call after a fatal message before leaving the process.
void flush_all();

}  // namespace kelvo::log
