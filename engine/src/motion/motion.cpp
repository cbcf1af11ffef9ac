#include "motion/motion.hpp"

#include <cmath>
#include <mutex>
#include <random>
#include <unordered_map>

#include "motion/index.hpp"
#include "text/dumps.hpp"

namespace kelvo::motion {

using detail::append_new;

namespace {

bool truthy(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_null()) return false;
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return true;
}

const Json& field(const Json& defaults, std::string_view name) {
    auto it = defaults.find(std::string(name));
    if (it == defaults.end()) throw std::out_of_range("The export defaults have no " + std::string(name) + ".");
    return *it;
}

// One name for a scene: the fallback when not drawing, else a pool entry unlike the previous scene's.
Json draw(const Json& randomize, const Json& pool, const Json& fallback, const Json& previous, const Rand& rand) {
    if (!truthy(randomize) || !pool.is_array() || pool.empty()) return fallback;
    std::vector<const Json*> choices;
    if (pool.size() > 1) {
        for (const auto& entry : pool)
            if (entry != previous) choices.push_back(&entry);
    } else {
        choices.push_back(&pool[0]);
    }
    if (choices.empty())
        for (const auto& entry : pool) choices.push_back(&entry);
    const double r = rand ? rand() : default_rand();
    auto index = static_cast<std::size_t>(std::floor(r * static_cast<double>(choices.size())));
    return *choices[std::min(index, choices.size() - 1)];
}

}  // namespace

const Json& EMPTY_PLAN() {
    static const Json plan{{"overrides", Json::object()}, {"planned_with", ""},        {"edited", Json::array()},
                           {"kept_edits", 0},             {"reviewed", false},         {"project_name", ""},
                           {"output_folder", ""},         {"allow_missing_audio", false}};
    return plan;
}

double default_rand() {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard lock(mutex);
    return static_cast<double>(engine() >> 11) * 0x1.0p-53;
}

std::string orientation(std::string_view aspect) { return aspect == "9:16" || aspect == "4:5" ? "9_16" : "16_9"; }

std::string motion_key(const Json& defaults) {
    Json values = Json::array();
    for (auto name : MOTION_FIELDS) {
        auto it = defaults.find(std::string(name));
        values.push_back(it == defaults.end() ? Json(nullptr) : *it);
    }
    return text::dumps(values, text::compact_dumps(false));
}

Json _value_of(const Json& catalog, std::string_view kind, const Json& name) {
    if (name.is_null() || (name.is_string() && name.get_ref<const std::string&>().empty())) return nullptr;
    auto list = catalog.find(std::string(kind));
    if (list == catalog.end() || !list->is_array()) return nullptr;
    for (const auto& entry : *list) {
        auto label = entry.find("label");
        if (label != entry.end() && *label == name) return entry.value("value", Json(nullptr));
    }
    return nullptr;
}

Json plan_motion(const Json& items, const Json& defaults, const Json& catalog, const Rand& rand) {
    const std::string suffix = orientation(field(defaults, "aspect_ratio").get<std::string>());
    Json plan = Json::object();
    std::unordered_map<std::string, std::size_t> position;
    auto& members = plan.get_ref<Json::object_t&>();
    Json move, intro, outro, transition;  // the previous scene's names
    for (const auto& item : items) {
        const std::string key = item.at("scene_key").get<std::string>();
        move = draw(field(defaults, "randomize_camera"), field(defaults, "camera_pool"), field(defaults, "camera_default"),
                    move, rand);
        Json record = Json::object();
        const bool has_move = move.is_string() && !move.get_ref<const std::string&>().empty();
        record["keyframe"] = has_move ? Json(move.get<std::string>() + "_" + suffix) : Json(nullptr);
        const Json& randomize = field(defaults, "randomize_animation");
        if (field(defaults, "target") == "capcut") {
            intro = draw(randomize, field(defaults, "intro_pool"), field(defaults, "intro_default"), intro, rand);
            outro = draw(randomize, field(defaults, "outro_pool"), field(defaults, "outro_default"), outro, rand);
            record["intro"] = _value_of(catalog, "intro", intro);
            record["outro"] = _value_of(catalog, "outro", outro);
        } else {
            transition = draw(randomize, field(defaults, "transition_pool"), field(defaults, "transition_default"),
                              transition, rand);
            record["transition"] = _value_of(catalog, "resolve_transitions", transition);
        }
        if (auto it = position.find(key); it != position.end()) {
            static_cast<Json::object_t::Container&>(members)[it->second].second = std::move(record);
        } else {
            position.emplace(key, members.size());
            append_new(plan, key, std::move(record));
        }
    }
    return plan;
}

}  // namespace kelvo::motion
