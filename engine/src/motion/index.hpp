#pragma once
// JSON objects of scene keys built and searched in linear time: an ordered JSON object looks keys up one
// by one, so large plans go through these helpers.

#include <string>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace kelvo::motion::detail {

using Json = nlohmann::ordered_json;

/// Appends a member without looking for an existing one: the caller knows `key` is new.
inline void append_new(Json& object, std::string key, Json value) {
    static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>()).emplace_back(std::move(key),
                                                                                             std::move(value));
}

/// The set of the items' scene keys. Throws std::out_of_range when an item has none.
inline std::unordered_set<std::string> scene_keys(const Json& items) {
    std::unordered_set<std::string> keys;
    for (const auto& item : items) keys.insert(item.at("scene_key").get<std::string>());
    return keys;
}

}  // namespace kelvo::motion::detail
