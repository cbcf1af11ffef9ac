#include "api/project_docs.hpp"

#include <algorithm>
#include <vector>

#include "models/ids.hpp"

namespace kelvo::api {

namespace {

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return std::find(set.begin(), set.end(), text) != set.end();
}

const Json& member(const Json& object, std::string_view key) {
    static const Json null;
    if (!object.is_object()) return null;
    auto it = object.find(key);
    return it == object.end() ? null : *it;
}

bool text_equals(const Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

// A stable ascending order of items by their number, as indices into `items`.
template <class T, class Key>
std::vector<T*> stable_sorted(std::vector<T>& items, Key key) {
    std::vector<T*> order;
    order.reserve(items.size());
    for (auto& item : items) order.push_back(&item);
    std::stable_sort(order.begin(), order.end(), [&](const T* a, const T* b) { return key(*a) < key(*b); });
    return order;
}

}  // namespace

std::string default_chapter_title(std::int64_t number) { return "Chapter " + std::to_string(number); }

bool is_project_write(std::string_view method, std::span<const std::string_view> segments) {
    const bool changing = method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
    return changing && segments.size() >= 3 && segments[0] == "api" && segments[1] == "projects";
}

bool busy(const Json& doc) {
    if (one_of(BUSY_PROJECT, member(doc, "production_status"))) return true;
    const Json& chapters = member(doc, "chapters");
    if (!chapters.is_array()) return false;
    return std::any_of(chapters.begin(), chapters.end(), [](const Json& chapter) {
        return one_of(PROCESSING, member(chapter, "status")) || text_equals(member(chapter, "match_state"), "matching");
    });
}

bool under_review(const Json& doc, std::string_view method, std::span<const std::string_view> segments) {
    const Json& waiting = member(member(doc, "autopilot"), "waiting");
    return method == "PUT" && segments.size() == 6 && segments[3] == "chapters" && segments[5] == "script" &&
           text_equals(member(waiting, "stage"), "script") && text_equals(member(waiting, "chapter_id"), segments[4]);
}

bool names_folder(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\:") == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

Json migrate_doc(const Json& doc) {
    if (doc.contains("chapters")) return doc;
    auto taken = [&](std::string_view key, Json fallback) -> Json {
        auto it = doc.find(key);
        return it == doc.end() ? std::move(fallback) : *it;
    };
    const Json& analysis = member(doc, "analysis");
    const bool seeds = analysis.is_object() && !analysis.empty();
    auto seeded = [&](std::string_view key, Json fallback) -> Json {
        if (!seeds) return fallback;
        const Json& value = member(analysis, key);
        return value.is_null() ? std::move(fallback) : value;
    };

    Json chapter = Json::object();
    chapter["id"] = models::_uid();
    chapter["number"] = 1;
    chapter["title"] = default_chapter_title(1);
    chapter["genre_module"] = taken("genre_module", "A");
    chapter["status"] = taken("status", "draft");
    chapter["progress"] = taken("progress", 0);
    chapter["error"] = taken("error", nullptr);
    chapter["panels"] = taken("panels", Json::array());
    chapter["analysis"] = taken("analysis", nullptr);
    chapter["segments"] = taken("segments", Json::array());
    chapter["video"] = taken("video", nullptr);
    chapter["created_at"] = taken("created_at", models::_now());
    chapter["updated_at"] = taken("updated_at", models::_now());

    Json project = Json::object();
    project["id"] = doc.at("id");
    project["title"] = taken("title", "Untitled");
    project["genre_module"] = taken("genre_module", "A");
    project["voice"] = taken("voice", "onyx");
    project["tts_model"] = taken("tts_model", "tts-1-hd");
    project["cast"] = seeded("characters", Json::array());
    project["story_so_far"] = seeded("story_summary", "");
    project["chapters"] = Json::array({std::move(chapter)});
    project["created_at"] = taken("created_at", models::_now());
    project["updated_at"] = taken("updated_at", models::_now());
    return project;
}

bool is_placeholder(const models::Chapter& chapter) {
    return chapter.panels.empty() && chapter.raw_pages.empty() && !chapter.analysis && chapter.segments.empty() &&
           chapter.status == "draft";
}

void renumber(models::Project& project) {
    auto order = stable_sorted(project.chapters, [](const models::Chapter& c) { return c.number; });
    std::int64_t n = 1;
    for (models::Chapter* chapter : order) {
        if (chapter->title == default_chapter_title(chapter->number)) chapter->title = default_chapter_title(n);
        chapter->number = n++;
    }
}

void resequence(models::Chapter& chapter) {
    std::stable_sort(chapter.panels.begin(), chapter.panels.end(),
                     [](const models::Panel& a, const models::Panel& b) { return a.order < b.order; });
    std::int64_t n = 1;
    for (auto& panel : chapter.panels) panel.order = n++;
}

void resequence_pages(models::Chapter& chapter) {
    std::stable_sort(chapter.raw_pages.begin(), chapter.raw_pages.end(),
                     [](const models::RawPage& a, const models::RawPage& b) { return a.order < b.order; });
    std::int64_t n = 1;
    for (auto& page : chapter.raw_pages) page.order = n++;
}

void forget_matches(models::Chapter& chapter) {
    for (auto& panel : chapter.panels) panel.match.reset();
    chapter.strip_width = 0;
    chapter.match_state = "idle";
    chapter.match_progress = 0;
    chapter.match_error.clear();
    chapter.analysis.reset();
    chapter.analysis_source.clear();
    chapter.cloud_panel_keys.clear();
    chapter.segments.clear();
    chapter.status = "draft";
    chapter.error.reset();
    chapter.video.reset();
    chapter.export_path.clear();
}

std::int64_t seg_order(const models::ScriptSegment& segment) {
    if (segment.panel_order) return *segment.panel_order;
    if (!segment.panel_orders.empty()) return segment.panel_orders.front();
    return 0;
}

}  // namespace kelvo::api
