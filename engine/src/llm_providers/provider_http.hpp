#pragma once
// Reading provider replies, shared by this module's sources only. Provider replies are outside input: a
// member that is missing or of another kind reads as empty instead of failing.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvo::llm_providers {

/// `object[key]`, or null when `object` is not an object or lacks the member.
inline const nlohmann::ordered_json& member(const nlohmann::ordered_json& object, std::string_view key) {
    static const nlohmann::ordered_json none;
    if (!object.is_object()) return none;
    auto it = object.find(key);
    return it == object.end() ? none : *it;
}

/// The list `object[key]`, or an empty list when it is missing or not a list.
inline const nlohmann::ordered_json& members(const nlohmann::ordered_json& object, std::string_view key) {
    static const nlohmann::ordered_json empty = nlohmann::ordered_json::array();
    const auto& value = member(object, key);
    return value.is_array() ? value : empty;
}

/// The text `object[key]`, or the empty text when it is missing or not text.
inline std::string text_member(const nlohmann::ordered_json& object, std::string_view key) {
    const auto& value = member(object, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace kelvo::llm_providers
