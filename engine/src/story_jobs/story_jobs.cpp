#include "story_jobs/story_jobs.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/project_access.hpp"
#include "api/project_docs.hpp"
#include "async/jobs.hpp"
#include "cloud_client/cloud_client.hpp"
#include "errors/errors.hpp"
#include "log/log.hpp"
#include "models/ids.hpp"
#include "store/settings_access.hpp"
#include "store/store.hpp"
#include "story_jobs/failures.hpp"
#include "text/text.hpp"

namespace kelvo::story_jobs {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using async::error_text;
using store::store_final_state;

namespace {

auto logger() { return log::get("server"); }

constexpr const char* incomplete_analysis = "The model returned incomplete story analysis. Retry with a vision-capable model.";
constexpr const char* lines_per_panel =
    "The model did not return one narration line per panel. Generate the narration again.";

// ---- Reading the service's replies. Any member missing or of the wrong kind is an UnexpectedReply, never a
// parser's or validator's message.

const Json& member(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) throw cloud_client::UnexpectedReply();
    return *it;
}

// A member that may be absent (then `fallback`) but must be of the kind `check` accepts when present.
Json optional_member(const Json& object, std::string_view key, Json fallback, bool (Json::*check)() const noexcept) {
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (!((*it).*check)()) throw cloud_client::UnexpectedReply();
    return *it;
}

template <class Record>
std::vector<Record> records(const Json& list) {
    if (!list.is_array()) throw cloud_client::UnexpectedReply();
    std::vector<Record> out;
    for (const Json& entry : list) {
        try {
            out.push_back(models::model_validate<Record>(entry));
        } catch (const ValidationError&) {
            throw cloud_client::UnexpectedReply();
        }
    }
    return out;
}

std::vector<std::int64_t> sorted(std::vector<std::int64_t> orders) {
    std::sort(orders.begin(), orders.end());
    return orders;
}

struct AnalysisReply {
    models::Analysis analysis;
    std::string receipt;
    Json panel_keys;
    std::vector<models::Character> cast;
};

// The reply as the job stores it. The shape of "analysis" and "receipt_id" is read first, then the
// completeness of the summary and beats against `panel_orders`, then everything else.
AnalysisReply read_analysis_reply(const Json& reply, const std::vector<std::int64_t>& panel_orders) {
    if (!reply.is_object()) throw cloud_client::UnexpectedReply();
    const Json& analysis = member(reply, "analysis");
    if (!analysis.is_object()) throw cloud_client::UnexpectedReply();
    const Json& receipt = member(reply, "receipt_id");
    if (!receipt.is_string()) throw cloud_client::UnexpectedReply();

    const Json summary = optional_member(analysis, "story_summary", "", &Json::is_string);
    const Json beats = optional_member(analysis, "beats", Json::array(), &Json::is_array);
    std::vector<std::int64_t> beat_orders;
    for (const Json& beat : beats) {
        if (!beat.is_object()) throw cloud_client::UnexpectedReply();
        const Json order = optional_member(beat, "panel_order", 0, &Json::is_number_integer);
        beat_orders.push_back(order.get<std::int64_t>());
    }
    if (text::is_blank(summary.get_ref<const std::string&>()) || sorted(beat_orders) != sorted(panel_orders))
        throw UserError(incomplete_analysis);

    AnalysisReply out;
    out.analysis.genre_detected = optional_member(analysis, "genre_detected", "", &Json::is_string).get<std::string>();
    out.analysis.story_summary = summary.get<std::string>();
    out.analysis.characters = records<models::Character>(optional_member(analysis, "characters", Json::array(), &Json::is_array));
    out.analysis.beats = records<models::PanelBeat>(beats);
    out.receipt = receipt.get<std::string>();
    out.panel_keys = member(reply, "panel_keys");
    if (!out.panel_keys.is_array() ||
        !std::all_of(out.panel_keys.begin(), out.panel_keys.end(), [](const Json& k) { return k.is_string(); }))
        throw cloud_client::UnexpectedReply();
    out.cast = records<models::Character>(member(reply, "cast"));
    return out;
}

// One narration line per reply line, in reply order; the per-panel check comes after the shape.
std::vector<models::ScriptSegment> read_script_lines(const Json& lines, const std::vector<std::int64_t>& panel_orders) {
    if (!lines.is_array()) throw cloud_client::UnexpectedReply();
    std::vector<models::ScriptSegment> segments;
    std::vector<std::int64_t> orders;
    for (const Json& line : lines) {
        if (!line.is_object()) throw cloud_client::UnexpectedReply();
        const Json& order = member(line, "panel_order");
        const Json& text = member(line, "text");
        if (!order.is_number_integer() || !text.is_string()) throw cloud_client::UnexpectedReply();
        models::ScriptSegment segment;
        segment.panel_order = order.get<std::int64_t>();
        segment.text = text.get<std::string>();
        orders.push_back(*segment.panel_order);
        segments.push_back(std::move(segment));
    }
    if (sorted(orders) != sorted(panel_orders)) throw UserError(lines_per_panel);
    return segments;
}

// ---- The jobs' steps. Each returns normally when its result is stored and throws on any failure.

// The receipt of the highest-numbered chapter below `number` that was analysed in the cloud (the first of
// equal numbers), or "".
std::string previous_receipt(const models::Project& project, std::int64_t number) {
    const models::Chapter* best = nullptr;
    for (const auto& chapter : project.chapters) {
        if (chapter.number >= number || chapter.cloud_panel_keys.empty()) continue;
        if (!best || chapter.number > best->number) best = &chapter;
    }
    return best ? best->analysis_source : std::string();
}

using store::ChapterChange;

// A job's results are stamped and on disk before the job goes on; a project or chapter that has gone fails
// the job.
asio::awaitable<void> store_results(Context& ctx, const std::string& pid, const std::string& cid,
                                    const ChapterChange& change) {
    co_await ctx.store.write_chapter(pid, cid, change, store::Stamp::now, store::IfMissing::fail).durable();
}

std::vector<std::int64_t> orders_of(const std::vector<models::Panel>& panels) {
    std::vector<std::int64_t> orders;
    for (const auto& panel : panels) orders.push_back(panel.order);
    return orders;
}

// False when the chapter has no panels (nothing sent, nothing stored).
asio::awaitable<bool> analysis_steps(Context& ctx, const std::string& pid, const std::string& cid,
                                     const std::string& authorization, Secrets& secrets) {
    const models::Settings settings = store::current_settings(ctx.store);
    secrets.key = store::_stored_key(settings.llm_provider, settings);
    models::Project project = api::get_project(ctx.store, pid);
    const models::Chapter& chapter = api::get_chapter(project, cid);
    if (chapter.panels.empty()) co_return false;
    const bool regenerate = chapter.analysis.has_value() && !chapter.cloud_panel_keys.empty();
    const std::string previous = previous_receipt(project, chapter.number);

    // Renumbered and stored whatever the outcome, so the beats refer to the orders the panels keep.
    std::vector<models::Panel> panels;
    const ChapterChange renumber = [&](Json&, Json& stored) {
        auto record = models::model_validate<models::Chapter>(stored);
        api::resequence(record);
        Json dumped = Json::array();
        for (const auto& panel : record.panels) dumped.push_back(models::model_dump(panel));
        stored["panels"] = std::move(dumped);
        panels = std::move(record.panels);
    };
    co_await store_results(ctx, pid, cid, renumber);
    Json sent = Json::array();
    for (const auto& panel : panels) {
        sent.push_back(Json{{"file_path", panel.file_path}, {"order", panel.order}, {"context", Json::array()}});
    }

    const Json reply = co_await cloud_client::analyze(settings, std::move(sent), previous, authorization, regenerate);
    const AnalysisReply result = read_analysis_reply(reply, orders_of(panels));

    const ChapterChange store_analysis = [&](Json& doc, Json& stored) {
        stored["analysis"] = models::model_dump(result.analysis);
        stored["analysis_source"] = result.receipt;
        stored["cloud_panel_keys"] = result.panel_keys;
        stored["segments"] = Json::array();
        stored["video"] = nullptr;
        // The export was made from the old story's lines; it goes with the video.
        stored["export_path"] = "";
        stored["status"] = "analyzed";
        stored["progress"] = 100;
        stored["error"] = nullptr;
        Json cast = Json::array();
        for (const auto& character : result.cast) cast.push_back(models::model_dump(character));
        doc["cast"] = std::move(cast);
        doc["story_so_far"] = _rebuild_story_so_far(models::model_validate<models::Project>(doc));
    };
    co_await store_results(ctx, pid, cid, store_analysis);
    logger()->info("Analysis complete {} ch {}", pid, cid);
    co_return true;
}

// False when the chapter has no analysis.
asio::awaitable<bool> script_steps(Context& ctx, const std::string& pid, const std::string& cid,
                                   const std::string& authorization, Secrets& secrets) {
    const models::Settings settings = store::current_settings(ctx.store);
    secrets.key = store::_stored_key(settings.llm_provider, settings);
    models::Project project = api::get_project(ctx.store, pid);
    const models::Chapter chapter = api::get_chapter(project, cid);
    if (!chapter.analysis) co_return false;

    const Json lines = co_await cloud_client::script(settings, chapter, authorization);
    const std::vector<models::ScriptSegment> segments = read_script_lines(lines, orders_of(chapter.panels));

    const ChapterChange store_lines = [&](Json&, Json& stored) {
        Json dumped = Json::array();
        for (const auto& segment : segments) dumped.push_back(models::model_dump(segment));
        stored["segments"] = std::move(dumped);
        stored["status"] = "scripted";
        stored["error"] = nullptr;
        // A video or export of the old lines would no longer match the narration.
        stored["video"] = nullptr;
        stored["export_path"] = "";
    };
    co_await store_results(ctx, pid, cid, store_lines);
    logger()->info("Script complete {} ch {} ({} segs)", pid, cid, segments.size());
    co_return true;
}

using Steps = asio::awaitable<bool> (*)(Context&, const std::string&, const std::string&, const std::string&, Secrets&);

struct JobKind {
    Steps steps;
    const char* name;     // in log lines: "<name> failed <pid> ch <cid>: <reason>"
    const char* prefix;   // before the reason in the chapter's error
    const char* skipped;  // the chapter's error when the steps find nothing to do
};

constexpr JobKind analysis_job{&analysis_steps, "Analysis", analysis_prefix, "No panels to analyze"};
constexpr JobKind script_job{&script_steps, "Script", script_prefix, "Run analysis first"};

asio::awaitable<void> run_job(const JobKind& kind, Context& ctx, std::string pid, std::string cid,
                              std::string authorization) {
    Secrets secrets{.token = authorization};
    std::exception_ptr failure;
    bool done = false;
    try {
        done = co_await kind.steps(ctx, pid, cid, authorization, secrets);
    } catch (...) {
        failure = std::current_exception();
    }
    if (done) co_return;
    Json fields{{"status", "error"}, {"error", kind.skipped}};
    if (failure) {
        const std::string reason = secrets.redact(error_text(failure));
        logger()->error("{} failed {} ch {}: {}", kind.name, pid, cid, reason);
        fields["error"] = kind.prefix + reason;
    }
    const std::string what = text::lower(kind.name) + " failure";
    co_await store_final_state(ctx.store, store::chapter_fields_write(ctx.store, pid, cid, fields), what);
}

}  // namespace

asio::awaitable<void> run_analysis(Context& ctx, std::string pid, std::string cid, std::string authorization) {
    co_await run_job(analysis_job, ctx, std::move(pid), std::move(cid), std::move(authorization));
}

asio::awaitable<void> run_script(Context& ctx, std::string pid, std::string cid, std::string authorization) {
    co_await run_job(script_job, ctx, std::move(pid), std::move(cid), std::move(authorization));
}

std::string Secrets::redact(std::string text) const {
    std::vector<std::string> hidden{key, token};
    if (token.starts_with("Bearer ")) hidden.push_back(token.substr(7));
    for (const auto& secret : hidden) {
        if (secret.size() < 4) continue;
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10))
            text.replace(at, secret.size(), "[redacted]");
    }
    return text;
}

std::string _rebuild_story_so_far(const models::Project& project) {
    std::vector<const models::Chapter*> chapters;
    for (const auto& chapter : project.chapters) chapters.push_back(&chapter);
    std::stable_sort(chapters.begin(), chapters.end(), [](auto* a, auto* b) { return a->number < b->number; });
    std::string digest;
    for (const auto* chapter : chapters) {
        if (!chapter->analysis || chapter->analysis->story_summary.empty()) continue;
        if (!digest.empty()) digest += '\n';
        digest += "Chapter " + std::to_string(chapter->number) + ": " + chapter->analysis->story_summary;
    }
    return digest;
}

}  // namespace kelvo::story_jobs
