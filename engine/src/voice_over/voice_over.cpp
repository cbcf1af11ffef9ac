#include "voice_over/voice_over.hpp"

#include <cmath>
#include <exception>
#include <map>
#include <utility>

#include "api/project_access.hpp"
#include "async/jobs.hpp"
#include "async/pools.hpp"
#include "errors/errors.hpp"
#include "log/log.hpp"
#include "models/hex_ids.hpp"
#include "models/ids.hpp"
#include "models/project_records.hpp"
#include "models/record.hpp"
#include "store/settings_access.hpp"
#include "store/store.hpp"
#include "text/numbers.hpp"
#include "text/text.hpp"
#include "tts_studio/tts_studio.hpp"
#include "video_service/render_job.hpp"
#include "video_service/video_service.hpp"
#include "voice_over/leftovers.hpp"

namespace kelvo::voice_over {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

auto logger() { return log::get("server"); }

struct Line {
    std::string id;
    std::string text;
    std::string audio_filename;
    double duration = 0.0;
};

asio::awaitable<void> write_final(store::Store& store, std::function<store::Commit()> write, const char* what) {
    co_await store::store_final_state(store, std::move(write), what);
}

asio::awaitable<void> set_chapter_final(Context& ctx, const std::string& pid, const std::string& cid, Json fields,
                                        const char* what) {
    co_await write_final(ctx.store, store::chapter_fields_write(ctx.store, pid, cid, std::move(fields)), what);
}

// Copies the voiced lines' audio onto the segments that still carry their ids.
void attach_audio(Json& chapter, const std::map<std::string, Line>& voiced) {
    auto segments = chapter.find("segments");
    if (segments == chapter.end() || !segments->is_array()) return;
    for (Json& segment : *segments) {
        if (!segment.is_object()) continue;
        auto id = segment.find("id");
        if (id == segment.end() || !id->is_string()) continue;
        auto line = voiced.find(id->get<std::string>());
        if (line == voiced.end()) continue;
        segment["audio_filename"] = line->second.audio_filename;
        segment["duration"] = line->second.duration;
    }
}

asio::awaitable<std::optional<bool>> voice_steps(Context& ctx, const std::string& pid, const std::string& cid,
                                                 bool only_missing, std::optional<models::Settings> given,
                                                 const Stop& stop, models::Settings& settings) {
    settings = given ? std::move(*given) : store::current_settings(ctx.store);
    const std::string engine = settings.tts_engine;
    std::string key;
    if (auto it = settings.tts_engine_keys.find(engine); it != settings.tts_engine_keys.end()) key = it->second;
    Json params = Json::object();
    if (auto it = settings.tts_engine_params.find(engine); it != settings.tts_engine_params.end()) params = it->second;

    models::Project project = api::get_project(ctx.store, pid);
    const models::Chapter& chapter = api::get_chapter(project, cid);
    std::vector<Line> lines;
    for (const auto& segment : chapter.segments) {
        if (text::is_blank(segment.text)) continue;
        lines.push_back({segment.id, segment.text, segment.audio_filename.value_or(""), segment.duration});
    }
    if (lines.empty()) {
        const Json outcome{{"status", "error"}, {"error", "No script lines to voice"}};
        co_await set_chapter_final(ctx, pid, cid, outcome, "voice-over outcome");
        co_return std::nullopt;
    }

    const fs::path audio_dir = ctx.storage_dir / pid / cid / "audio";
    auto prepare = [&] {
        fs::create_directories(audio_dir);
        if (!only_missing) return;
        std::erase_if(lines, [&](const Line& line) {
            std::error_code ec;
            return !line.audio_filename.empty() && fs::exists(audio_dir / line.audio_filename, ec) && line.duration > 0;
        });
    };
    co_await async::run_on(async::io_pool(), prepare);

    const Json silence_settings = models::model_dump(settings.silence);
    const auto n = static_cast<std::int64_t>(lines.size());
    std::map<std::string, Line> voiced;
    for (std::int64_t i = 1; i <= n; ++i) {
        if (stop && stop()) {
            const Json stopped{{"status", "scripted"}, {"progress", 0}, {"error", nullptr}};
            co_await set_chapter_final(ctx, pid, cid, stopped, "voice-over stop");
            co_return std::nullopt;
        }
        Line& line = lines[static_cast<std::size_t>(i - 1)];
        const fs::path requested = audio_dir / ("line_" + models::_uid_hex() + ".mp3");
        auto speak = [&] {
            // Noted first: should the engine die before the line records the file, start-up removes it.
            note_voicing(audio_dir, requested.stem().string());
            return ctx.workers.synthesize(engine, line.text, requested, key, params);
        };
        const fs::path written = co_await async::run_on(tts_studio::pool(), speak);
        const std::string name = written.filename().string();
        if (settings.silence.enabled) {
            auto trim = [&] { return ctx.workers.trim(written, silence_settings); };
            const silence::TrimReport report = co_await async::run_on(tts_studio::pool(), trim);
            if (report.trimmed) {
                logger()->info("Trimmed {:.2f}s of silence from {}", report.removed_s, name);
            } else if (!report.reason.empty() && report.reason != "nothing to cut") {
                logger()->warn("Silence removal skipped ({}) for {}", report.reason, name);
            }
        }
        line.audio_filename = name;
        auto measure = [&] { return ctx.workers.probe(written); };
        line.duration = co_await async::run_on(tts_studio::pool(), measure);
        if (!(line.duration > 0))
            throw UserError("Could not measure the narration's length. The audio file may be empty or damaged.");
        voiced[line.id] = line;
        const std::map<std::string, Line> one{{line.id, line}};
        const int progress = line_progress(i, n);
        // Each voiced line is kept at once, unstamped; a project or chapter that has gone fails the job, as
        // reading it would.
        const auto store_line = [&](Json&, Json& stored) {
            attach_audio(stored, one);
            stored["progress"] = progress;
        };
        ctx.store.write_chapter(pid, cid, store_line, store::Stamp::keep, store::IfMissing::fail);
    }

    const auto store_voiced = [&](Json&, Json& stored) {
        attach_audio(stored, voiced);
        stored["status"] = "voiced";
        stored["progress"] = 100;
        stored["error"] = nullptr;
        stored["export_path"] = "";
    };
    const store::Commit finished =
        ctx.store.write_chapter(pid, cid, store_voiced, store::Stamp::now, store::IfMissing::fail);
    co_await finished.durable();
    logger()->info("Voice complete {} ch {} ({} lines)", pid, cid, n);
    co_return true;
}

// The job ended on its own, so its journal has done its work; the files stay.
asio::awaitable<void> close_journal(Context& ctx, const std::string& pid, const std::string& cid) {
    auto close = [audio = ctx.storage_dir / pid / cid / "audio"] { close_voicing(audio); };
    co_await async::run_on(async::io_pool(), std::move(close));
}

// The job failed: what it wrote and no line names goes (the failing line's file, whole or partial, and lines
// whose publishing the disk refused).
asio::awaitable<void> settle_failed_journal(Context& ctx, const std::string& pid, const std::string& cid) {
    // The lines are weighed as the disk has them: a line published in memory whose write then failed would
    // keep a file that nothing names.
    try {
        co_await ctx.store.patch_project(pid, Json::object()).durable();
    } catch (const std::exception&) {
        // Memory is back at the file, which is all that counts here.
    }
    std::optional<Json> chapter;
    if (std::optional<Json> project = ctx.store.get_project(pid)) {
        if (const Json* found = store::find_chapter(*project, cid)) chapter = *found;
    }
    auto settle = [audio = ctx.storage_dir / pid / cid / "audio", chapter = std::move(chapter)] {
        settle_voicing(audio, chapter ? &*chapter : nullptr);
    };
    co_await async::run_on(async::io_pool(), std::move(settle));
}

}  // namespace

Workers engine_workers(const mp4_service::Tools& tools) {
    Workers w;
    w.synthesize = [tools](const std::string& engine, const std::string& text, const fs::path& out,
                           const std::string& key, const Json& params) {
        return tts_studio::synthesize(engine, text, out, key, params, {}, tts_studio::engine_runtime(), tools);
    };
    w.trim = [](const fs::path& path, const Json& settings) { return silence::trim_file(path, settings); };
    w.probe = [tools](const fs::path& path) { return video_service::probe_duration(path, tools); };
    return w;
}

int line_progress(std::int64_t done, std::int64_t total) {
    return static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 100);
}

int chapter_progress(std::int64_t done, std::int64_t total) {
    return static_cast<int>(text::py_round(static_cast<double>(done) / static_cast<double>(total) * 100));
}

asio::awaitable<std::optional<bool>> run_voice(Context& ctx, std::string pid, std::string cid, bool only_missing,
                                               std::optional<models::Settings> settings, Stop stop) {
    models::Settings used;
    std::exception_ptr failure;
    std::optional<std::optional<bool>> result;
    try {
        result = co_await voice_steps(ctx, pid, cid, only_missing, std::move(settings), stop, used);
    } catch (...) {
        failure = std::current_exception();
    }
    if (result) {
        co_await close_journal(ctx, pid, cid);
        co_return *result;
    }
    const std::string reason = video_service::redact(async::error_text(failure), used);
    logger()->error("Voice failed {} ch {}: {}", pid, cid, reason);
    // Settled before the failure shows, so whoever sees the chapter end sees its folder as it stays.
    co_await settle_failed_journal(ctx, pid, cid);
    const Json outcome{{"status", "error"}, {"error", "Voice generation failed: " + reason}};
    co_await set_chapter_final(ctx, pid, cid, outcome, "voice-over failure");
    co_return false;
}

asio::awaitable<void> run_project_voice(Context& ctx, std::string pid, std::vector<std::string> chapter_ids,
                                        bool only_missing, models::Settings settings) {
    std::exception_ptr failure;
    try {
        const auto n = static_cast<std::int64_t>(chapter_ids.size());
        for (std::int64_t i = 0; i < n; ++i) {
            const std::string& cid = chapter_ids[static_cast<std::size_t>(i)];
            const Json voicing{{"status", "voicing"}, {"error", nullptr}, {"progress", 0}};
            ctx.store.write_chapter(pid, cid, voicing, store::Stamp::keep);
            const std::optional<bool> result = co_await run_voice(ctx, pid, cid, only_missing, settings);
            if (result != true) {
                models::Project project = api::get_project(ctx.store, pid);
                const models::Chapter& chapter = api::get_chapter(project, cid);
                throw UserError("Chapter " + std::to_string(chapter.number) + ": " + chapter.error.value_or(""));
            }
            const Json progress{{"production_progress", chapter_progress(i + 1, n)}};
            ctx.store.patch_project(pid, progress);
        }
        const Json idle{{"production_status", "idle"}, {"production_progress", 100}};
        const store::Commit done = ctx.store.patch_project(pid, idle);
        co_await done.durable();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    const Json fields{{"production_status", "error"}, {"production_error", async::error_text(failure)}};
    co_await write_final(ctx.store, store::project_fields_write(ctx.store, pid, fields), "project voice-over failure");
}

}  // namespace kelvo::voice_over
