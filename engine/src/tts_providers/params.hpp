#pragma once
// Reading a request's speech parameters.

#include <cstdint>
#include <string>
#include <string_view>

#include "tts_providers/tts_providers.hpp"

namespace kelvo::tts_providers {

/// The parameter `name`, or null when it is absent or the parameters are no object.
inline const Params::value_type* find_param(const Params& p, std::string_view name) {
    if (!p.is_object()) return nullptr;
    auto it = p.find(name);
    return it == p.end() ? nullptr : &*it;
}

/// The parameter `name` as text, or `fallback` when it is absent.
inline std::string text_or(const Params& p, std::string_view name, std::string fallback = {}) {
    const Params::value_type* v = find_param(p, name);
    return v ? as_text(*v) : fallback;
}

/// The parameter `name` as a number (`as_float`), or `fallback` when it is absent.
inline double float_or(const Params& p, std::string_view name, double fallback) {
    const Params::value_type* v = find_param(p, name);
    return v ? as_float(*v) : fallback;
}

/// The parameter `name` as a whole number (`as_int`), or `fallback` when it is absent.
inline int64_t int_or(const Params& p, std::string_view name, int64_t fallback) {
    const Params::value_type* v = find_param(p, name);
    return v ? as_int(*v) : fallback;
}

}  // namespace kelvo::tts_providers
