#pragma once
// Reading a request's speech parameters.

#include <string_view>

#include "tts_providers/tts_providers.hpp"

namespace kelvo::tts_providers {

/// The parameter `name`, or null when it is absent or the parameters are no object.
inline const Params::value_type* find_param(const Params& p, std::string_view name) {
    if (!p.is_object()) return nullptr;
    auto it = p.find(name);
    return it == p.end() ? nullptr : &*it;
}

}  // namespace kelvo::tts_providers
