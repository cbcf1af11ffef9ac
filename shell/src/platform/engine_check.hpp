#pragma once
// Asks the engine's address, on the GTK main loop, whether the engine this shell started answers there.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/engine_gate.hpp"

namespace kelvo::shell::platform {

class EngineCheck {
public:
    using Done = std::function<void(EngineVerdict)>;

    /// Sends GET `engine_origin`/api/ with a fresh challenge (and never the token) every 400 ms until
    /// something answers, then calls `done` once on the main loop with the verdict; `silent` when nothing
    /// answered within `patience`. No proxy, no redirects.
    EngineCheck(std::string engine_origin, std::string token, Done done,
                std::chrono::milliseconds patience = std::chrono::seconds(40));
    /// Stops asking; `done` is not called after this.
    ~EngineCheck();
    EngineCheck(const EngineCheck&) = delete;
    EngineCheck& operator=(const EngineCheck&) = delete;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kelvo::shell::platform
