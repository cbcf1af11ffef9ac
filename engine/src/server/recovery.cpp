#include "server/recovery.hpp"

#include <algorithm>
#include <vector>

#include "api/project_docs.hpp"
#include "log/log.hpp"
#include "models/ids.hpp"
#include "store/store.hpp"
#include "text/text.hpp"

namespace kelvo::server {

using api::Json;

namespace {

constexpr std::string_view kProductionText =
    "The previous job was interrupted. Retry to resume completed narration or rebuild the export.";
constexpr std::string_view kAutopilotText =
    "The app closed while the autopilot was running. Run it again to carry on; finished work is kept.";
constexpr std::string_view kMatchText = "Matching was interrupted by a restart. Match the panels again.";
constexpr std::string_view kChapterText = "The previous run was interrupted by a restart. Please run it again.";
constexpr std::string_view kPublishText = "The app closed during the upload. Upload it again.";

const Json& member(const Json& object, std::string_view key) {
    static const Json null;
    auto it = object.find(key);
    return it == object.end() ? null : *it;
}

// Present, not null and not empty: "", [], {}, false and 0 count as not set.
bool is_set(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return value.get<long long>() != 0;
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        default: return true;
    }
}

bool text_in(const Json& value, std::initializer_list<std::string_view> set) {
    return value.is_string() && std::find(set.begin(), set.end(), value.get_ref<const std::string&>()) != set.end();
}

template <std::size_t N>
bool text_in(const Json& value, const std::array<std::string_view, N>& set) {
    return value.is_string() && std::find(set.begin(), set.end(), value.get_ref<const std::string&>()) != set.end();
}

// A member that must be an object or a list when it is set; absent, null or another empty value reads as
// `empty`.
const Json& structured(const Json& parent, std::string_view key, Json::value_t type, const Json& empty,
                       std::string_view what) {
    const Json& value = member(parent, key);
    if (value.type() == type) return value;
    if (!is_set(value)) return empty;
    throw MalformedProject(std::string(what) + " is not " + (type == Json::value_t::array ? "a list" : "an object"));
}

// A voiced chapter has audio for every line that has text to speak; a chapter voiced only in part goes
// back to "scripted", so the voice-over is offered again instead of a render with silent gaps.
bool fully_voiced(const Json& segments) {
    bool any_audio = false;
    for (const Json& segment : segments) {
        if (!segment.is_object()) throw MalformedProject("a narration line is not an object");
        const Json& audio = member(segment, "audio_filename");
        if (is_set(audio)) {
            if (!audio.is_string()) throw MalformedProject("an audio file name is not text");
            any_audio = true;
            continue;
        }
        const Json& text = member(segment, "text");
        if (!text.is_null() && !text.is_string()) throw MalformedProject("a narration text is not text");
        if (text.is_string() && !text::is_blank(text.get_ref<const std::string&>())) return false;
    }
    return any_audio;
}

std::string_view fallback_status(const Json& chapter) {
    if (is_set(member(chapter, "video"))) return "rendered";
    static const Json no_list = Json::array();
    const Json& segments = structured(chapter, "segments", Json::value_t::array, no_list, "the narration");
    if (!segments.empty() && fully_voiced(segments)) return "voiced";
    if (!segments.empty()) return "scripted";
    if (is_set(member(chapter, "analysis"))) return "analyzed";
    return "draft";
}

// The chapter's number for ordering: not set counts as 0; anything but a whole number is malformed.
std::int64_t sort_number(const Json& chapter) {
    const Json& number = member(chapter, "number");
    if (number.is_null()) return 0;
    if (number.is_number_integer()) return number.get<std::int64_t>();
    throw MalformedProject("a chapter number is not a whole number");
}

bool renumber_chapters(Json& chapters) {
    std::vector<std::size_t> order(chapters.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<std::int64_t> keys;
    for (const Json& chapter : chapters) keys.push_back(sort_number(chapter));
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

    bool consecutive = true;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Json& number = member(chapters[order[i]], "number");
        if (!number.is_number_integer() || number.get<std::int64_t>() != std::int64_t(i + 1)) consecutive = false;
    }
    if (consecutive) return false;

    Json sorted = Json::array();
    std::int64_t n = 1;
    for (std::size_t index : order) {
        Json chapter = chapters[index];
        const Json& title = member(chapter, "title");
        if (title.is_string() && title.get_ref<const std::string&>() == api::default_chapter_title(keys[index]) &&
            !member(chapter, "number").is_null()) {
            chapter["title"] = api::default_chapter_title(n);
        }
        chapter["number"] = n++;
        sorted.push_back(std::move(chapter));
    }
    chapters = std::move(sorted);
    return true;
}

bool recover_autopilot(Json& doc) {
    static const Json none = Json::object();
    const Json& stored = structured(doc, "autopilot", Json::value_t::object, none, "the autopilot record");
    if (!text_in(member(stored, "state"), {"running", "stopping"})) return false;
    Json record = stored;
    static const Json no_log = Json::array();
    // A copy: the members set below may move the record's storage.
    const Json old_log = structured(record, "log", Json::value_t::array, no_log, "the autopilot log");

    record["state"] = "error";
    record["lanes"] = Json::object();
    record["waiting"] = Json::object();
    record["error"] = kAutopilotText;
    record["finished_at"] = models::_now();
    Json log = Json::array();
    const std::size_t keep = std::min(old_log.size(), api::LOG_LIMIT - 1);
    for (std::size_t i = old_log.size() - keep; i < old_log.size(); ++i) log.push_back(old_log[i]);
    Json entry = Json::object();
    entry["at"] = models::_now();
    entry["chapter"] = nullptr;
    entry["stage"] = "run";
    entry["level"] = "error";
    entry["text"] = kAutopilotText;
    log.push_back(std::move(entry));
    record["log"] = std::move(log);

    doc["autopilot"] = std::move(record);
    doc["production_error"] = kAutopilotText;
    return true;
}

void recover_chapter(Json& chapter, bool& changed) {
    if (!chapter.is_object()) throw MalformedProject("a chapter is not an object");
    if (text_in(member(chapter, "match_state"), {"matching"})) {
        chapter["match_state"] = "error";
        chapter["match_progress"] = 0;
        chapter["match_error"] = kMatchText;
        changed = true;
    }
    if (text_in(member(chapter, "status"), api::PROCESSING)) {
        chapter["status"] = fallback_status(chapter);
        chapter["progress"] = 0;
        chapter["error"] = kChapterText;
        changed = true;
    }
}

}  // namespace

bool recover_document(Json& doc) {
    if (!doc.is_object()) throw MalformedProject("the project is not an object");
    const bool migrate = !doc.contains("chapters");
    Json work = migrate ? api::migrate_doc(doc) : doc;
    bool changed = migrate;

    if (text_in(member(work, "production_status"), api::BUSY_PROJECT)) {
        work["production_status"] = "error";
        work["production_progress"] = 0;
        work["production_error"] = kProductionText;
        changed = true;
    }
    if (recover_autopilot(work)) changed = true;

    Json& chapters = work["chapters"];
    if (chapters.is_array()) {
        for (Json& chapter : chapters) recover_chapter(chapter, changed);
        if (renumber_chapters(chapters)) changed = true;
    } else if (is_set(chapters)) {
        throw MalformedProject("the chapter list is not a list");
    }

    static const Json none = Json::object();
    const Json& publish = structured(work, "publish", Json::value_t::object, none, "the publish record");
    if (text_in(member(publish, "state"), {"queued", "uploading"})) {
        Json& record = work["publish"];
        record["state"] = "error";
        record["error"] = kPublishText;
        changed = true;
    }

    if (changed && !member(work, "id").is_string()) throw MalformedProject("the project has no text id");
    if (changed) doc = std::move(work);
    return changed;
}

boost::asio::awaitable<void> migrate_and_recover(store::Store& store) {
    auto logger = log::get("server");
    for (Json& doc : store.all_projects()) {
        const Json id = doc.is_object() ? member(doc, "id") : Json();
        const std::string name = id.is_string() ? id.get<std::string>() : id.dump();
        bool changed = false;
        try {
            changed = recover_document(doc);
        } catch (const std::exception& e) {
            // One damaged document must not keep the engine from starting; it stays as stored for the user
            // (or a later version) to repair, and every other project is still recovered.
            logger->warn("Project {} could not be recovered and was left as stored: {}", name, e.what());
            continue;
        }
        if (!changed) continue;
        co_await store.save_project(doc).durable();
        logger->info("Migrated/recovered project {}", name);
    }
}

}  // namespace kelvo::server
