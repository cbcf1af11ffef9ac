#include "autopilot/sim.hpp"

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/jobs.hpp"
#include "models/ids.hpp"
#include "models/record.hpp"
#include "text/text.hpp"

namespace kelvo::autopilot {

namespace asio = boost::asio;
namespace fs = std::filesystem;

SimResult::~SimResult() {
    std::error_code ignored;
    if (!data_dir.empty()) fs::remove_all(data_dir, ignored);
}

namespace {

int number_of(store::Store& store, const std::string& pid, const std::string& cid) {
    auto doc = store.get_project(pid);
    if (!doc) return 0;
    auto* c = store::find_chapter(*doc, cid);
    return c ? (*c)["number"].get<int>() : 0;
}

/// Changes the chapter in the stored project, as the real jobs' unstamped writes do, and waits until it is on
/// disk.
asio::awaitable<void> change_chapter(store::Store& store, SimResult& result, const std::string& pid,
                                     const std::string& cid, std::function<void(Json&)> change) {
    ++result.writes;
    co_await store
        .write_chapter(
            pid, cid, [&](Json&, Json& c) { change(c); }, store::Stamp::keep)
        .durable();
}

}  // namespace

Json filler_project(const std::string& pid, std::size_t bytes) {
    Json doc{{"id", pid}, {"title", "Filler"}, {"chapters", Json::array()}};
    const std::string line(200, 'x');
    std::size_t size = 0;
    for (int n = 1; size < bytes; ++n) {
        Json c{{"id", "f" + std::to_string(n)}, {"number", n}, {"segments", Json::array()}};
        for (int i = 0; i < 100; ++i, size += line.size() + 40)
            c["segments"].push_back({{"id", std::to_string(i)}, {"text", line}});
        doc["chapters"].push_back(std::move(c));
    }
    return doc;
}

RunServices fake_services(store::Store& store, const Scenario& scenario, SimResult& result,
                          const std::function<void(const std::string&)>& print) {
    auto say = [&result, print, quiet = scenario.quiet](std::string line) {
        if (print) print(line);
        if (!quiet) result.events.push_back(std::move(line));
    };
    auto fails = [&scenario](const char* stage, int number) {
        auto it = scenario.fail.find(stage);
        return it != scenario.fail.end() && it->second == number;
    };
    RunServices s;
    s.run_match = [&store, &result, say, fails](std::string pid, std::string cid) -> asio::awaitable<bool> {
        const int n = number_of(store, pid, cid);
        say("start match " + std::to_string(n));
        const bool ok = !fails("match", n);
        co_await change_chapter(store, result, pid, cid, [&](Json& c) {
            if (ok) {
                for (auto& p : c["panels"]) p["match"] = Json{{"page_id", "r1"}, {"top", 0}, {"bottom", 10}};
                c["match_state"] = "done";
                c["match_progress"] = 100;
            } else {
                c["match_state"] = "error";
                c["match_error"] = "Matching failed: no strip";
            }
        });
        say("end match " + std::to_string(n));
        co_return ok;
    };
    auto writer = [&store, &result, say, fails, &scenario](const char* stage) {
        return [&store, &result, say, fails, &scenario, stage](std::string pid, std::string cid,
                                                               std::string authorization) -> asio::awaitable<void> {
            const int n = number_of(store, pid, cid);
            result.authorizations.push_back(authorization);
            say(std::string("start ") + stage + " " + std::to_string(n));
            const bool analyze = std::string_view(stage) == "analyze";
            co_await change_chapter(store, result, pid, cid, [&](Json& c) {
                if (fails(stage, n)) {
                    c["status"] = "error";
                    c["error"] = analyze ? "Analysis failed: timeout" : "Script generation failed: timeout";
                } else if (analyze) {
                    c["analysis"] = Json{{"story_summary", "s"}, {"characters", Json::array({{{"name", "A"}}})},
                                         {"beats", Json::array({{{"panel_order", 1}}, {{"panel_order", 2}}})}};
                    c["segments"] = Json::array();
                    c["status"] = "analyzed";
                } else {
                    const bool blank = scenario.no_lines.contains(n);
                    c["segments"] = Json::array({{{"id", cid + "-l1"}, {"text", blank ? " " : "One."}},
                                                 {{"id", cid + "-l2"}, {"text", blank ? "" : "Two."}}});
                    c["status"] = "scripted";
                }
            });
            say(std::string("end ") + stage + " " + std::to_string(n));
            if (scenario.delete_at == std::string(stage) + ":" + std::to_string(n)) store.delete_project(pid);
        };
    };
    s.run_analysis = writer("analyze");
    s.run_script = writer("script");
    s.run_voice = [&store, &result, say, fails](std::string pid, std::string cid, bool, models::Settings,
                                       OneShot& stop) -> asio::awaitable<std::optional<bool>> {
        const int n = number_of(store, pid, cid);
        say("start voice " + std::to_string(n));
        std::optional<bool> outcome;
        co_await change_chapter(store, result, pid, cid, [&](Json& c) {
            bool any = false;
            for (const auto& l : c["segments"]) any = any || !text::is_blank(l.value("text", std::string()));
            if (stop.is_set()) {
                c["status"] = "scripted";
                c["progress"] = 0;
            } else if (!any) {
                c["status"] = "error";
                c["error"] = "No script lines to voice";
            } else if (fails("voice", n)) {
                c["status"] = "error";
                c["error"] = "Voice generation failed: timeout";
                outcome = false;
            } else {
                for (auto& l : c["segments"]) {
                    l["audio_filename"] = l["id"].get<std::string>() + ".mp3";
                    l["duration"] = 1.5;
                }
                c["status"] = "voiced";
                c["progress"] = 100;
                outcome = true;
            }
        });
        say("end voice " + std::to_string(n));
        co_return outcome;
    };
    s.scene_preview = [](const models::Project& project) {
        Json scenes = Json::array(), items = Json::array();
        int missing = 0;
        for (const auto& c : project.chapters)
            for (const auto& l : c.segments) {
                scenes.push_back(l.id);
                items.push_back(Json{{"id", l.id}, {"text", l.text}});
                if (!l.audio_filename) ++missing;
            }
        return Json{{"scenes", scenes}, {"issues", Json::array()}, {"missingAudio", missing}, {"items", items}};
    };
    s.timeline_state = [](std::string, std::string scope, models::Settings) -> asio::awaitable<Json> {
        co_return Json{{"scope", scope}, {"plan", {{"project_name", "Sim"}}}};
    };
    s.export_request = [](const Json& defaults, const Json& plan, const Json&) {
        Json fields{{"target", defaults.value("target", "capcut")}, {"aspect_ratio", defaults.value("aspect_ratio", "16:9")},
                    {"project_name", plan.value("project_name", "")}, {"watermark", defaults.value("watermark", "")}};
        return Json{{"fields", fields}, {"given", {"target", "aspect_ratio", "project_name"}}};
    };
    s.prepare_scenes = [](const Json& items, const Json&) { return items; };
    s.write_timeline = [&result, say](std::string, const Json& request, const Json&,
                                      std::function<asio::awaitable<void>(std::int64_t)> on_progress) -> asio::awaitable<Json> {
        say("start build");
        co_await on_progress(50);
        say("end build");
        co_return Json{{"path", (result.data_dir / "exports" / request.value("project_name", "")).string()},
                       {"resolve_script", ""}};
    };
    s.export_fields = [](const models::Project& project, const Json& request, const Json& result) {
        Json ids = Json::array();
        for (const auto& c : project.chapters) ids.push_back(c.id);
        return Json{{"export_path", result.value("path", "")}, {"export_target", request.value("target", "")},
                    {"export_warnings", result.value("warnings", Json::array())},
                    {"resolve_script", result.value("resolve_script", "")}, {"export_chapter_ids", ids}};
    };
    return s;
}

PlanServices fake_checks() {
    PlanServices checks;
    checks.provider_label = [](std::string_view) { return std::optional<std::string>("Fake"); };
    checks.is_cli_provider = [](std::string_view) { return true; };
    checks.cli_available = [](std::string_view, std::string_view) { return true; };
    checks.provider_key = [](std::string_view, const models::Settings&) { return std::string("k"); };
    checks.ollama_cloud = [](std::string_view) { return false; };
    checks.engine_info = [](std::string_view) { return Json{{"name", "Fake voice"}, {"needsKey", false}}; };
    checks.check_engine = [](std::string_view) { return Json{{"ready", true}}; };
    checks.default_output_folder = [](std::string_view) { return std::string(); };
    return checks;
}

std::unique_ptr<SimResult> simulate(const Scenario& scenario, const std::function<void(const std::string&)>& print) {
    auto result = std::make_unique<SimResult>();
    std::string pattern = (fs::temp_directory_path() / "kelvo-autopilot-sim-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("Could not create a temporary folder.");
    result->data_dir = pattern;

    asio::io_context io;
    {
        store::Store store(result->data_dir, io.get_executor());
        const std::string pid = "sim";
        Json doc{{"id", pid}, {"title", "Sim"}, {"chapters", Json::array()}};
        for (int n = 1; n <= scenario.chapters; ++n) {
            const std::string cid = "c" + std::to_string(n);
            Json c{{"id", cid}, {"number", n}, {"title", "Chapter " + std::to_string(n)}, {"panels", Json::array()},
                   {"raw_pages", Json::array({{{"id", "r1"}, {"order", 1}, {"filename", "r.png"}, {"path", "/r.png"},
                                               {"file_path", "/r.png"}}})}};
            for (int p = 1; p <= 2; ++p)
                c["panels"].push_back({{"id", cid + "-p" + std::to_string(p)}, {"order", p}, {"filename", "p.png"},
                                       {"path", "/p.png"}, {"file_path", "/p.png"}});
            doc["chapters"].push_back(c);
        }
        store.save_project(doc);
        if (scenario.filler_bytes > 0) store.save_project(filler_project("filler", scenario.filler_bytes));

        models::Settings settings;
        settings.automation.mode = scenario.mode;
        settings.automation.overlap_voice = scenario.overlap;
        CheckOptions options;
        options.build = scenario.build;
        const auto project = models::model_validate<models::Project>(doc);
        const Json plan = check(project, settings, options, fake_checks());
        const std::vector<std::string> steps(ALL_STEPS.begin(), ALL_STEPS.end());

        RunRegistry registry;
        auto run = std::make_shared<Run>(store, io.get_executor(), fake_services(store, scenario, *result, print),
                                         registry, pid, plan, steps, false, settings, scenario.authorization);
        if (scenario.before_end_write)
            run->before_end_write = [&scenario, &result] { scenario.before_end_write(result->data_dir); };
        store.update_project(pid, [&](Json& d) { start_record(d, plan, steps, false, settings.automation.mode); });
        registry[pid] = run;
        bool over = false;
        const auto started = std::chrono::steady_clock::now();
        async::spawn_job(io.get_executor(), "autopilot", run->go(), [&](std::exception_ptr) { over = true; });

        std::size_t next_answer = 0;
        while (!over) {
            io.run_one();
            // Answers a waiting review the way the review and stop routes would.
            auto now = store.get_project(pid);
            if (!now || !registry.contains(pid)) continue;
            const auto& waiting = (*now)["autopilot"]["waiting"];
            if (!waiting.is_object() || waiting.empty() || run->reviewed() || run->stop().is_set()) continue;
            if (scenario.stop_at == "review") {
                run->stop().set();
                store.update_project(pid, [](Json& d) { run_state(d)["state"] = "stopping"; });
                asio::co_spawn(io, run->record().log(std::nullopt, "run", "Stopping after the current step\u2026", "warn"),
                               asio::detached);
                continue;
            }
            run->answer_review(next_answer < scenario.answers.size() ? scenario.answers[next_answer++] : "continue");
        }
        io.run();
        result->run_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        result->writes += run->record().writes();
        result->project = store.get_project(pid).value_or(Json());
        result->registered = registry.contains(pid);
    }
    return result;
}

}  // namespace kelvo::autopilot
