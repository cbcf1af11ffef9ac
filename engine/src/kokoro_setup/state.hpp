#pragma once
// What the install and the worker share inside this module.

#include <mutex>

namespace kelvo::kokoro_setup {

/// Held for every synthesis (the worker's start included) and for the install's folder swap.
std::mutex& generation_lock();

}  // namespace kelvo::kokoro_setup
