#include "autopilot/plan.hpp"

#include <algorithm>
#include <system_error>

#include "sys/files.hpp"
#include "text/text.hpp"

namespace kelvo::autopilot {

namespace fs = std::filesystem;

namespace {

bool editorial(const models::Chapter& chapter) { return chapter.script_mode == "editorial"; }

std::string state_of(const ChapterPlan& plan, std::string_view stage) {
    auto it = plan.find(std::string(stage));
    return it == plan.end() ? std::string() : it->get<std::string>();
}

std::string chapter_text(const models::Chapter& chapter) { return "Chapter " + std::to_string(chapter.number); }

Json result(bool ok, std::string detail) { return Json{{"ok", ok}, {"detail", std::move(detail)}}; }

}  // namespace

Steps all_steps() { return Steps(ALL_STEPS.begin(), ALL_STEPS.end()); }

bool audio_recorded(const models::Chapter&, const models::ScriptSegment& line) {
    return line.audio_filename && !line.audio_filename->empty() && line.duration > 0;
}

AudioCheck audio_on_disk(fs::path project_dir) {
    return [dir = std::move(project_dir)](const models::Chapter& chapter, const models::ScriptSegment& line) {
        if (!audio_recorded(chapter, line)) return false;
        // A file name from the document must stay a plain name inside the chapter's audio folder.
        fs::path name(*line.audio_filename);
        if (name.has_parent_path() || name.is_absolute() || name == "." || name == "..") return false;
        std::error_code ec;
        return fs::is_regular_file(dir / chapter.id / "audio" / name, ec);
    };
}

bool only_imported(const models::Chapter& chapter) {
    return !chapter.segments.empty() &&
           std::all_of(chapter.segments.begin(), chapter.segments.end(),
                       [](const models::ScriptSegment& s) { return s.origin == "imported"; });
}

std::size_t missing_audio(const models::Chapter& chapter, const AudioCheck& audio_ok) {
    return static_cast<std::size_t>(
        std::count_if(chapter.segments.begin(), chapter.segments.end(), [&](const models::ScriptSegment& s) {
            return !text::is_blank(s.text) && !audio_ok(chapter, s);
        }));
}

ChapterPlan chapter_plan(const models::Chapter& chapter, const Steps& steps, bool redo, bool rewrite,
                         const AudioCheck& audio_ok) {
    const bool panels = !chapter.panels.empty();
    const bool script = models::has_script(chapter);

    std::string match;
    if (!steps.contains("match")) match = "off";
    else if (chapter.raw_pages.empty() || !panels) match = "skip";
    else if (chapter.match_state == "done") match = "done";
    else match = "run";

    std::string analyze;
    if (!steps.contains("analyze")) analyze = "off";
    else if (!panels) analyze = "blocked";
    else if (redo || !chapter.analysis) analyze = "run";
    else analyze = "done";
    const bool analysed = analyze == "run" || analyze == "done" || chapter.analysis.has_value();

    std::string write;
    if (!steps.contains("script")) write = "off";
    else if (editorial(chapter)) write = (!analysed || !panels) ? "blocked" : (redo || !script) ? "run" : "done";
    else if (rewrite && !models::has_import(chapter))
        write = (script && !redo) ? "done" : "blocked";
    else if (!analysed || !panels) write = "blocked";
    else if (rewrite)
        write = (redo || !models::was_rewritten(chapter)) ? "run" : "done";
    else write = (redo || !script || only_imported(chapter)) ? "run" : "done";

    std::string voice;
    if (!steps.contains("voice")) voice = "off";
    else if (write == "run") voice = "run";
    else if (write == "blocked") voice = "blocked";
    else if (!script || (rewrite && only_imported(chapter))) voice = "blocked";
    else if (missing_audio(chapter, audio_ok) > 0) voice = "run";
    else voice = "done";

    return Json{{"match", match}, {"analyze", analyze}, {"script", write}, {"voice", voice}};
}

std::vector<std::string> _chapter_problems(const models::Chapter& chapter, const ChapterPlan& plan, bool rewrite) {
    const std::string head = chapter_text(chapter);
    if (state_of(plan, "analyze") == "blocked")
        return {head + " has no cut panels. Add them on its Inputs tab, or delete the chapter."};
    if (state_of(plan, "script") == "blocked") {
        if (editorial(chapter)) return {head + " needs its analysis before an editorial cut can be created."};
        if (rewrite && !models::has_import(chapter))
            return {head + " needs its old script imported (rewrite mode), one line per panel."};
        return {head + " needs its analysis before a script can be written."};
    }
    if (state_of(plan, "voice") == "blocked") {
        if (editorial(chapter))
            return {head + " needs a fresh editorial cut before recording. Include the Script step."};
        if (rewrite && only_imported(chapter)) return {head + " still has the imported script. Rewrite it before it's voiced."};
        return {head + " has no script to voice."};
    }
    return {};
}

std::vector<std::string> _chapter_warnings(const models::Chapter& chapter, const ChapterPlan& plan, bool rewrite) {
    std::vector<std::string> out;
    const std::string head = chapter_text(chapter);
    if (!editorial(chapter) && !rewrite && state_of(plan, "script") == "run" && only_imported(chapter))
        out.push_back(head +
                      " has an imported script, but Settings write new narration, so it will be replaced. Switch to "
                      "rewrite mode to retell it instead.");
    if (!chapter.panels.empty() && chapter.raw_pages.empty()) {
        out.push_back(head + " has no raw strip, so the AI reads its panels alone.");
    } else if (chapter.match_state == "done" && !chapter.panels.empty()) {
        auto lost = std::count_if(chapter.panels.begin(), chapter.panels.end(),
                                  [](const models::Panel& p) { return !p.match.has_value(); });
        if (lost > 0)
            out.push_back(head + ": " + std::to_string(lost) + " of " + std::to_string(chapter.panels.size()) +
                          " panels weren't found in the raw strip. They're narrated from the panel alone.");
    }
    return out;
}

Json model_check(const models::Settings& settings, const PlanServices& services) {
    const std::string provider = text::lower(settings.llm_provider.empty() ? "gemini" : settings.llm_provider);
    const std::string label = services.provider_label(provider).value_or(provider);
    if (services.is_cli_provider(provider)) {
        const std::string& override = provider == "claude_code" ? settings.claude_cli_path
                                      : provider == "codex"      ? settings.codex_cli_path
                                                                 : std::string();
        if (!services.cli_available(provider, override))
            return result(false, label + ": the CLI isn't installed or can't be found. Check Settings.");
        return result(true, label + " \u00b7 " + (settings.llm_model.empty() ? "default model" : settings.llm_model));
    }
    if (text::is_blank(settings.llm_model)) return result(false, label + ": no model chosen. Pick one in Settings.");
    const bool needs_key = !(provider == "ollama" && !services.ollama_cloud(settings.ollama_base_url));
    if (needs_key && services.provider_key(provider, settings).empty())
        return result(false, label + ": no API key. Add it in Settings.");
    return result(true, label + " \u00b7 " + settings.llm_model);
}

Json voice_check(const models::Settings& settings, const PlanServices& services) {
    const std::string& engine = settings.tts_engine;
    Json info, status;
    try {
        info = services.engine_info(engine);
        status = services.check_engine(engine);
    } catch (const UnknownEngine& e) {
        return result(false, e.what());
    }
    Json params = Json::object();
    if (auto it = settings.tts_engine_params.find(engine);
        it != settings.tts_engine_params.end() && it->second.is_object())
        params = it->second;
    auto param = [&](const char* key) {
        auto it = params.find(key);
        return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto info_text = [&](const char* key) {
        auto it = info.find(key);
        return it != info.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string shown;
    if (engine == "chatterbox") {
        const std::string reference = param("reference");
        if (!reference.empty() && !sys::is_regular_file(reference))
            return result(false, "The voice to clone is missing. Pick another in Settings > Voice.");
        shown = param("voice_name").empty() ? "its own voice" : "cloning " + param("voice_name");
    } else {
        shown = !param("voice").empty() ? param("voice") : !info_text("voice").empty() ? info_text("voice") : "default voice";
    }
    const std::string name = info_text("name");
    if (info.value("needsKey", false)) {
        auto key = settings.tts_engine_keys.find(engine);
        if (key == settings.tts_engine_keys.end() || key->second.empty())
            return result(false, name + " needs an API key. Add it in Settings.");
    }
    if (!status.value("ready", false)) {
        std::string hint = status.value("hint", std::string());
        return result(false, name + " needs setup: " + (hint.empty() ? "missing packages" : hint));
    }
    return result(true, name + " \u00b7 " + shown);
}

Json timeline_check(const models::Settings& settings, bool build, const PlanServices& services) {
    if (!build) return result(true, "Stops at the review screen; build the timeline there.");
    const auto& d = settings.export_defaults;
    const std::string editor = d.target == "capcut" ? "CapCut" : "DaVinci Resolve";
    if (!d.watermark.empty() && !sys::is_regular_file(d.watermark))
        return result(false, "The watermark image doesn't exist: " + d.watermark);
    const std::string found = services.default_output_folder(d.target);
    const std::string where = !d.output_folder.empty() ? d.output_folder
                              : !found.empty()         ? found + " (found automatically)"
                                                       : "the app's exports folder";
    return result(true, editor + " \u00b7 " + d.aspect_ratio + " \u00b7 saved to " + where);
}

Json check(const models::Project& project, const models::Settings& settings, const CheckOptions& options,
           const PlanServices& services) {
    const bool rewrite = settings.narration_mode == "rewrite";
    bool build = options.build.value_or(settings.automation.build_timeline) && options.steps.contains("build");

    std::vector<const models::Chapter*> chapters;
    for (const auto& chapter : project.chapters) chapters.push_back(&chapter);
    std::stable_sort(chapters.begin(), chapters.end(),
                     [](const models::Chapter* a, const models::Chapter* b) { return a->number < b->number; });
    if (!options.chapter_ids.empty())
        std::erase_if(chapters, [&](const models::Chapter* c) {
            return std::find(options.chapter_ids.begin(), options.chapter_ids.end(), c->id) == options.chapter_ids.end();
        });
    const bool whole = chapters.size() == project.chapters.size();
    build = build && whole;

    Json rows = Json::array();
    std::vector<std::string> problems, warnings;
    Json totals = Json::object();
    for (auto stage : STAGES) totals[std::string(stage)] = 0;
    for (const auto* chapter : chapters) {
        ChapterPlan plan = chapter_plan(*chapter, options.steps, options.redo, rewrite, options.audio_ok);
        for (auto& p : _chapter_problems(*chapter, plan, rewrite)) problems.push_back(std::move(p));
        for (auto& w : _chapter_warnings(*chapter, plan, rewrite)) warnings.push_back(std::move(w));
        for (auto stage : STAGES)
            if (state_of(plan, stage) == "run") totals[std::string(stage)] = totals[std::string(stage)].get<int>() + 1;
        rows.push_back(Json{{"id", chapter->id}, {"number", chapter->number}, {"title", chapter->title},
                            {"stages", std::move(plan)}});
    }
    if (chapters.empty()) problems.push_back("Add a chapter first.");

    Json checks = Json::array();
    auto add = [&](const char* id, const char* label, Json r) {
        checks.push_back(Json{{"id", id}, {"label", label}, {"ok", r["ok"]}, {"detail", r["detail"]}});
    };
    if (totals["analyze"].get<int>() > 0 || totals["script"].get<int>() > 0)
        add("model", "Story model", model_check(settings, services));
    add("narration", "Narration",
        result(true, project.editorial_enabled ? "Editorial cut: choose story beats, images and a chapter-one opening"
                     : rewrite                 ? "Rewrite each chapter's imported script"
                                               : "Write new narration"));
    if (project.editorial_enabled && settings.automation.mode != "supervised")
        warnings.push_back(
            "Editorial cut is experimental. Supervised mode lets you review each cut before narration is recorded.");
    if (totals["voice"].get<int>() > 0) add("voice", "Voice", voice_check(settings, services));
    add("timeline", "Timeline", timeline_check(settings, build, services));

    std::vector<std::string> all_problems;
    for (const auto& item : checks)
        if (!item["ok"].get<bool>()) all_problems.push_back(item["detail"].get<std::string>());
    all_problems.insert(all_problems.end(), problems.begin(), problems.end());

    const auto& d = settings.export_defaults;
    if (build && d.output_folder.empty() && services.default_output_folder(d.target).empty())
        warnings.push_back(std::string("No timeline folder is set in Settings, so the timeline is saved to the app's "
                                       "exports folder") +
                           (d.target == "capcut" ? " and won't show up in CapCut's project list." : "."));
    totals["build"] = build ? 1 : 0;
    int work = 0;
    for (const auto& [key, value] : totals.items()) work += value.get<int>();

    return Json{{"ready", all_problems.empty()},
                {"problems", all_problems},
                {"warnings", warnings},
                {"checks", std::move(checks)},
                {"chapters", std::move(rows)},
                {"totals", std::move(totals)},
                {"build", build},
                {"whole", whole},
                {"rewrite", rewrite},
                {"mode", settings.automation.mode},
                {"redo", options.redo},
                {"work", work}};
}

}  // namespace kelvo::autopilot
