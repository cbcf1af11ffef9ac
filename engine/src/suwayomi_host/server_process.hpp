#pragma once
// The host's handle on its server process, shared between the loop (liveness, the start's wait) and the
// worker that stops it.

#include <poll.h>

#include <utility>

#include "process/process.hpp"
#include "suwayomi_host/suwayomi_host.hpp"

namespace kelvo::suwayomi_host {

struct Host::ServerProcess {
    explicit ServerProcess(process::Child c) : child(std::move(c)) {}

    /// Whether the process has ended, without reaping it: the pidfd turns readable at its end, and polling
    /// it is safe while a stopping worker waits on the same child.
    bool ended() const {
        pollfd p{child.exit_fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    process::Child child;
};

}  // namespace kelvo::suwayomi_host
