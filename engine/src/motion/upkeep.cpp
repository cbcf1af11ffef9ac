#include <algorithm>
#include <set>
#include <unordered_set>

#include "motion/index.hpp"
#include "motion/motion.hpp"

namespace kelvo::motion {

using detail::append_new;

namespace {

// EMPTY_PLAN's keys first, then every stored key laid over them.
Json overlay(const Json& stored) {
    Json plan = EMPTY_PLAN();
    if (stored.is_object())
        for (const auto& [key, value] : stored.items()) plan[key] = value;
    return plan;
}

bool non_empty_text(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

Json only_keys(const Json& overrides, const std::unordered_set<std::string>& keys) {
    Json kept = Json::object();
    for (const auto& [key, record] : overrides.items())
        if (keys.contains(key)) append_new(kept, key, record);
    return kept;
}

}  // namespace

Json clean_overrides(const Json& overrides) {
    Json cleaned = Json::object();
    if (!overrides.is_object()) return cleaned;
    for (const auto& [key, record] : overrides.items()) {
        if (!record.is_object()) continue;
        Json kept = Json::object();
        for (const auto& [name, value] : record.items())
            if (std::find(SCENE_FIELDS.begin(), SCENE_FIELDS.end(), name) != SCENE_FIELDS.end()) kept[name] = value;
        append_new(cleaned, key, std::move(kept));
    }
    return cleaned;
}

Json change_aspect(const Json& overrides, std::string_view aspect, const Json& catalog) {
    const std::string want = orientation(aspect);
    std::unordered_set<std::string> known;
    if (auto presets = catalog.find("keyframe_presets"); presets != catalog.end() && presets->is_array())
        for (const auto& entry : *presets)
            if (auto value = entry.find("value"); value != entry.end() && value->is_string()) known.insert(value->get<std::string>());
    auto swap = [&](const Json& value) -> Json {
        if (!non_empty_text(value)) return value;
        const auto& text = value.get_ref<const std::string&>();
        if (!text.ends_with("_16_9") && !text.ends_with("_9_16")) return value;
        const std::string candidate = text.substr(0, text.size() - 4) + want;
        return known.contains(candidate) ? Json(candidate) : value;
    };
    Json moved = Json::object();
    for (const auto& [key, record] : overrides.items()) {
        if (record.is_object() && record.contains("keyframe")) {
            Json copy = record;
            copy["keyframe"] = swap(record["keyframe"]);
            append_new(moved, key, std::move(copy));
        } else {
            append_new(moved, key, record);
        }
    }
    return moved;
}

Json refresh(const Json& stored, const Json& items, const Json& defaults, const Json& catalog, const Rand& rand) {
    Json plan = overlay(stored);
    const auto keys = detail::scene_keys(items);
    Json overrides = only_keys(clean_overrides(plan["overrides"]), keys);
    Json edited = Json::array();
    std::unordered_set<std::string> edited_set;
    if (plan["edited"].is_array())
        for (const auto& key : plan["edited"])
            if (key.is_string() && keys.contains(key.get<std::string>())) {
                edited.push_back(key);
                edited_set.insert(key.get<std::string>());
            }
    const std::string key = motion_key(defaults);
    bool changed = false;
    const Json& planned_with = plan["planned_with"];
    if (non_empty_text(planned_with) && planned_with.get<std::string>() != key) {
        overrides = only_keys(overrides, edited_set);
        const Json* sample = nullptr;
        for (const auto& [scene, record] : overrides.items())
            if (auto kf = record.find("keyframe"); kf != record.end() && non_empty_text(*kf)) {
                sample = &*kf;
                break;
            }
        const std::string aspect = defaults.at("aspect_ratio").get<std::string>();
        if (sample) {
            const auto& kf = sample->get_ref<const std::string&>();
            if (!kf.ends_with(orientation(aspect)) && !kf.starts_with("two_panel_"))
                overrides = change_aspect(overrides, aspect, catalog);
        }
        plan["kept_edits"] = overrides.size();
        plan["planned_with"] = key;
        changed = true;
    }
    std::unordered_set<std::string> present;
    for (const auto& [scene, record] : overrides.items()) present.insert(scene);
    Json missing = Json::array();
    for (const auto& item : items)
        if (!present.contains(item.at("scene_key").get<std::string>())) missing.push_back(item);
    if (!missing.empty()) {
        const Json planned = plan_motion(missing, defaults, catalog, rand);
        for (const auto& [scene, record] : planned.items())
            if (present.insert(scene).second) append_new(overrides, scene, record);
        changed = true;
    }
    if (changed) plan["reviewed"] = false;
    plan["overrides"] = std::move(overrides);
    plan["edited"] = std::move(edited);
    if (!non_empty_text(plan["planned_with"])) plan["planned_with"] = key;
    return plan;
}

Json& mark_edited(Json& plan, const std::vector<std::string>& scene_keys) {
    std::set<std::string> all(scene_keys.begin(), scene_keys.end());
    if (auto it = plan.find("edited"); it != plan.end() && it->is_array())
        for (const auto& key : *it)
            if (key.is_string()) all.insert(key.get<std::string>());
    plan["edited"] = Json(all);
    return plan;
}

Json reapply(const Json& stored, const Json& items, const Json& defaults, const Json& catalog, const Rand& rand) {
    Json plan = overlay(stored);
    plan["overrides"] = plan_motion(items, defaults, catalog, rand);
    plan["reviewed"] = false;
    plan["planned_with"] = motion_key(defaults);
    plan["edited"] = Json::array();
    plan["kept_edits"] = 0;
    return plan;
}

Json export_request(const Json& defaults, const Json& plan, const Json& items) {
    const auto keys = detail::scene_keys(items);
    Json request = Json::object();
    for (auto name : EXPORT_FIELDS) request[std::string(name)] = defaults.at(std::string(name));
    const Json name = plan.value("project_name", Json(nullptr));
    request["project_name"] = name.is_null() ? Json("") : name;
    const Json folder = plan.value("output_folder", Json(nullptr));
    const Json fallback = defaults.value("output_folder", Json(nullptr));
    request["output_folder"] = non_empty_text(folder) ? folder : non_empty_text(fallback) ? fallback : Json("");
    request["allow_missing_audio"] = plan.value("allow_missing_audio", Json(nullptr)) == true;
    request["scene_overrides"] = only_keys(clean_overrides(plan.value("overrides", Json(nullptr))), keys);
    return request;
}

}  // namespace kelvo::motion
