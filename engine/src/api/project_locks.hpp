#pragma once
// The per-project write locks: the request pipeline holds a project's lock around each change to it, and a
// job that must change a project as one request takes the same lock.

#include <functional>
#include <string>

#include "async/keyed_mutex.hpp"

namespace kelvo::api {

/// One FIFO lock per project id.
using ProjectLocks = async::KeyedMutex<std::string, std::less<>>;

}  // namespace kelvo::api
