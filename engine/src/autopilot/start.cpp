#include "autopilot/start.hpp"

#include "async/jobs.hpp"
#include "editors/editors.hpp"
#include "errors/errors.hpp"
#include "llm_providers/assistants.hpp"
#include "llm_providers/catalogue.hpp"
#include "llm_providers/llm_providers.hpp"
#include "log/log.hpp"
#include "models/ids.hpp"
#include "models/record.hpp"
#include "server/project_access.hpp"
#include "server/project_docs.hpp"
#include "store/settings_access.hpp"
#include "tts_studio/tts_studio.hpp"

namespace kelvo::autopilot {

namespace asio = boost::asio;

namespace {

constexpr const char* kAlreadyRunning = "A project job is already running.";
constexpr const char* kSignIn = "Sign in with a verified Firebase account to use cloud chapters.";

}  // namespace

asio::awaitable<Json> plan_of(Starter& starter, models::Project project, models::Settings settings,
                              CheckOptions options) {
    if (starter.plan) co_return co_await starter.plan(std::move(project), std::move(settings), std::move(options));
    co_return co_await autopilot_plan(std::move(project), std::move(settings), std::move(options), starter.checks,
                                      starter.storage_dir);
}

asio::awaitable<models::Project> start_autopilot(Starter& starter, std::string pid, models::AutopilotRequest body,
                                                 std::vector<std::string> steps, std::string authorization) {
    store::Store& store = starter.store;
    models::Project project = server::get_project(store, pid);
    if (starter.runs.contains(pid) || server::busy(store.get_project(pid).value_or(Json()))) {
        throw HttpError(409, kAlreadyRunning);
    }
    models::Settings settings = store::current_settings(store);

    std::vector<std::int64_t> shared;
    if (settings.narration_mode == "rewrite" && !project.full_script.empty() && starter.apply_full_script) {
        shared = starter.apply_full_script(project);
        if (!shared.empty()) co_await server::save_project(store, project).durable();
    }

    CheckOptions options;
    options.steps = Steps(steps.begin(), steps.end());
    options.redo = body.redo;
    options.build = body.build;
    options.chapter_ids = body.chapter_ids;
    const Json plan = co_await plan_of(starter, std::move(project), settings, std::move(options));
    if (!plan.value("ready", false)) {
        std::string detail;
        for (const auto& problem : plan.value("problems", Json::array()))
            detail += (detail.empty() ? "" : " ") + problem.get<std::string>();
        throw HttpError(400, detail);
    }
    // Without a bearer token every analysis and script job would fail at once, after the matching lane has
    // worked through every chapter: refuse before anything is written.
    if ((total_of(plan, "analyze") != 0 || total_of(plan, "script") != 0) && !authorization.starts_with("Bearer "))
        throw HttpError(401, kSignIn);

    auto run = std::make_shared<Run>(store, starter.loop, starter.services, starter.runs, pid, plan, steps, body.redo,
                                     settings, std::move(authorization));
    // The planning let the loop run: test again inside the one write that marks the project running.
    store::Updated started = store.update_project(pid, [&](Json& doc) {
        if (starter.runs.contains(pid) || server::busy(doc)) throw HttpError(409, kAlreadyRunning);
        start_record(doc, plan, steps, body.redo, run->mode(), shared);
    });
    if (!started.doc) throw HttpError(404, "Project not found");
    co_await started.commit.durable();

    // Registered and started in one go: whoever finds the run finds it running.
    starter.runs[pid] = run;
    async::spawn_job(starter.loop, "autopilot", run->go());
    co_return server::get_project(store, pid);
}

asio::awaitable<void> chain_autopilot(Starter& starter, std::string pid, std::string authorization) {
    std::string refusal;
    try {
        const std::vector<std::string> steps(ALL_STEPS.begin(), ALL_STEPS.end());
        co_await start_autopilot(starter, pid, models::AutopilotRequest{}, steps, std::move(authorization));
        co_return;
    } catch (const HttpError& e) {
        refusal = e.detail();
    }
    const Json failed{{"production_status", "error"}, {"production_error", "The autopilot didn't start: " + refusal}};
    co_await starter.store.patch_project(pid, failed).durable();
}

PlanServices engine_checks() {
    PlanServices s;
    s.provider_label = [](std::string_view provider) -> std::optional<std::string> {
        std::string_view label = llm_providers::lookup(llm_providers::PROVIDER_LABELS, provider);
        if (label.empty()) return std::nullopt;
        return std::string(label);
    };
    s.is_cli_provider = [](std::string_view provider) { return llm_providers::is_cli_provider(provider); };
    s.cli_available = [](std::string_view provider, std::string_view override) {
        return llm_providers::cli_available(provider, std::string(override));
    };
    s.provider_key = [](std::string_view provider, const models::Settings& settings) {
        return llm_providers::_provider_key(provider, settings);
    };
    s.ollama_cloud = [](std::string_view url) { return llm_providers::ollama_cloud(url); };
    auto entry = [](std::string_view engine) {
        if (!tts_studio::is_engine(engine)) throw UnknownEngine("Unknown engine '" + std::string(engine) + "'");
        return tts_studio::to_json(tts_studio::engine_info(engine));
    };
    s.engine_info = entry;
    s.check_engine = [entry](std::string_view engine) {
        entry(engine);
        return tts_studio::check_engine(engine);
    };
    s.default_output_folder = [](std::string_view target) { return editors::default_output_folder(target); };
    return s;
}

}  // namespace kelvo::autopilot
