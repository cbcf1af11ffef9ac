#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "autopilot/checks.hpp"
#include "autopilot/plan.hpp"
#include "models/record.hpp"
#include "testing/temp_dir.hpp"

using namespace kelvo;
using namespace kelvo::autopilot;

namespace {

const std::string kPlans = std::string(KELVO_SOURCE_DIR) + "/engine/tests/autopilot/plans";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    pclose(pipe);
    return out;
}

struct GoldenCase {
    const char* name;
    const char* project;
    const char* settings;
    const char* options;
};

// The tool's output over each fixture must equal its golden file; KELVO_UPDATE_GOLDENS=1 rewrites them.
TEST(PlanTool, MatchesGoldens) {
    const GoldenCase cases[] = {
        {"all-steps", "project.json", "settings.json", ""},
        {"selection", "project.json", "settings.json", "--chapters c2,c1"},
        {"redo", "project.json", "settings.json", "--redo"},
        {"rewrite", "project.json", "settings-rewrite.json", ""},
        {"rewrite-redo", "project.json", "settings-rewrite.json", "--redo --build on"},
        {"build-only", "project.json", "settings.json", "--steps build"},
        {"no-key", "project.json", "settings-nokey.json", "--steps analyze,voice,build"},
        {"no-chapters", "empty.json", "settings.json", "--drafts /home/u/drafts"},
        {"missing-chapters", "project.json", "settings.json", "--chapters nope"},
        {"openai", "project.json", "settings-openai.json", "--steps voice"},
    };
    const std::string tool = std::string(KELVO_BINARY_DIR) + "/bin/kelvo-autopilot";
    const bool update = std::getenv("KELVO_UPDATE_GOLDENS") != nullptr;
    for (const auto& c : cases) {
        const std::string out = run(tool + " plan " + kPlans + "/" + c.project + " " + kPlans + "/" + c.settings +
                                    " --engines " + kPlans + "/engines.json " + c.options);
        const std::string golden = kPlans + "/goldens/" + c.name + ".json";
        if (update) std::ofstream(golden, std::ios::binary) << out;
        EXPECT_EQ(out, slurp(golden)) << c.name;
    }
}

TEST(PlanTool, NamesTheVoiceFromTheEnginesCatalogue) {
    const auto plan = Json::parse(run(std::string(KELVO_BINARY_DIR) + "/bin/kelvo-autopilot plan " + kPlans +
                                      "/project.json " + kPlans + "/settings-openai.json --engines " + kPlans +
                                      "/engines.json --steps voice"));
    Json voice;
    for (const Json& check : plan["checks"]) {
        if (check["id"] == "voice") voice = check;
    }
    EXPECT_EQ(voice["ok"], true);
    EXPECT_EQ(voice["detail"], "OpenAI \u00b7 coral");
}

TEST(PlanTool, NewNarrationReplacesAnImportedScript) {
    const std::string out = run(std::string(KELVO_BINARY_DIR) + "/bin/kelvo-autopilot plan " + kPlans +
                                "/project.json " + kPlans + "/settings.json --engines " + kPlans + "/engines.json");
    const auto plan = Json::parse(out);
    EXPECT_EQ(plan["chapters"][1]["stages"]["script"], "run");
    EXPECT_EQ(plan["warnings"][1],
              "Chapter 2 has an imported script, but Settings write new narration, so it will be replaced. Switch to "
              "rewrite mode to retell it instead.");
}

// The tool decides "is this the hosted Ollama" (which needs a key) by the engine's own rule: an empty base
// address is the hosted default, and the host is compared in any letter case.
TEST(PlanTool, AnOllamaWithoutAKeyIsCheckedAsTheEngineChecksIt) {
    struct Case {
        const char* base;
        bool ok;
    };
    const Case cases[] = {{"", false}, {"https://OLLAMA.com", false}, {"http://localhost:11434", true}};
    const kelvo::testing::TempDir dir;
    const std::string settings_file = (dir.path() / "settings.json").string();
    for (const Case& c : cases) {
        const Json settings_doc{{"llm_provider", "ollama"}, {"llm_model", "llama3"}, {"ollama_base_url", c.base},
                                {"tts_engine", "edge"}};
        std::ofstream(settings_file, std::ios::binary) << settings_doc.dump();
        const auto plan = Json::parse(run(std::string(KELVO_BINARY_DIR) + "/bin/kelvo-autopilot plan " + kPlans +
                                          "/project.json " + settings_file + " --engines " + kPlans +
                                          "/engines.json --steps analyze"));
        Json model;
        for (const Json& check : plan["checks"])
            if (check["id"] == "model") model = check;
        EXPECT_EQ(model["ok"], c.ok) << c.base;
        const std::string expected = c.ok ? "Ollama Cloud \u00b7 llama3" : "Ollama Cloud: no API key. Add it in Settings.";
        EXPECT_EQ(model["detail"], expected) << c.base;
        const Json engines = model_check(models::model_validate<models::Settings>(settings_doc), engine_checks());
        EXPECT_EQ(model["detail"], engines["detail"]) << c.base;
    }
}

models::ScriptSegment line(std::string text, std::string origin = "generated", std::string source = {},
                           std::string audio = {}, double duration = 0) {
    models::ScriptSegment s;
    s.text = std::move(text);
    s.origin = std::move(origin);
    if (!source.empty()) s.source_text = std::move(source);
    if (!audio.empty()) s.audio_filename = std::move(audio);
    s.duration = duration;
    return s;
}

models::Chapter chapter(int panels, bool raw, bool analysed, std::vector<models::ScriptSegment> lines) {
    models::Chapter c;
    c.number = 7;
    for (int i = 0; i < panels; ++i) c.panels.push_back(models::Panel{});
    if (raw) c.raw_pages.push_back(models::RawPage{});
    if (analysed) c.analysis = models::Analysis{};
    c.segments = std::move(lines);
    return c;
}

struct PlanCase {
    const char* name;
    models::Chapter chapter;
    bool redo;
    bool rewrite;
    const char* match;
    const char* analyze;
    const char* script;
    const char* voice;
    const char* problem;  // ending after "Chapter 7", or empty
};

TEST(ChapterPlan, StatesAndProblems) {
    auto editorial = [](models::Chapter c, bool stale) {
        c.script_mode = "editorial";
        c.editorial_stale = stale;
        c.editorial_report = Json{{"beats", 1}};
        return c;
    };
    const PlanCase cases[] = {
        {"no panels", chapter(0, true, false, {}), false, false, "skip", "blocked", "blocked", "blocked",
         " has no cut panels. Add them on its Inputs tab, or delete the chapter."},
        {"fresh", chapter(2, true, false, {}), false, false, "run", "run", "run", "run", ""},
        {"no raw", chapter(2, false, true, {line("a", "generated", {}, "a.mp3", 1)}), false, false, "skip", "done",
         "done", "done", ""},
        {"audio missing", chapter(2, false, true, {line("a"), line(" ")}), false, false, "skip", "done", "done", "run",
         ""},
        {"blank lines only", chapter(2, false, true, {line("  ")}), false, false, "skip", "done", "run", "run", ""},
        {"redo voices again", chapter(2, false, true, {line("a", "generated", {}, "a.mp3", 1)}), true, false, "skip",
         "run", "run", "run", ""},
        {"imported only, new narration", chapter(2, false, true, {line("a", "imported", "a")}), false, false, "skip",
         "done", "run", "run", ""},
        {"rewrite, no import but a script", chapter(0, false, false, {line("a")}), false, true, "skip", "blocked",
         "done", "run", " has no cut panels. Add them on its Inputs tab, or delete the chapter."},
        {"rewrite, no import, redo", chapter(2, false, true, {line("a")}), true, true, "skip", "run", "blocked",
         "blocked", " needs its old script imported (rewrite mode), one line per panel."},
        {"rewrite, imported", chapter(2, false, true, {line("a", "imported", "a")}), false, true, "skip", "done", "run",
         "run", ""},
        {"rewrite done", chapter(2, false, true, {line("a", "rewritten", "a", "a.mp3", 1)}), false, true, "skip", "done",
         "done", "done", ""},
        {"editorial stale", editorial(chapter(2, false, true, {line("a")}), true), false, false, "skip", "done", "run",
         "run", ""},
        {"editorial fresh", editorial(chapter(2, false, true, {line("a", "editorial", {}, "a.mp3", 1)}), false), false,
         false, "skip", "done", "done", "done", ""},
    };
    for (const auto& c : cases) {
        const auto plan = chapter_plan(c.chapter, all_steps(), c.redo, c.rewrite, audio_recorded);
        EXPECT_EQ(plan.dump(), Json({{"match", c.match}, {"analyze", c.analyze}, {"script", c.script},
                                     {"voice", c.voice}})
                                   .dump())
            << c.name;
        const auto problems = _chapter_problems(c.chapter, plan, c.rewrite);
        if (*c.problem) {
            ASSERT_EQ(problems.size(), 1u) << c.name;
            EXPECT_EQ(problems[0], std::string("Chapter 7") + c.problem) << c.name;
        } else {
            EXPECT_TRUE(problems.empty()) << c.name;
        }
    }
}

TEST(ChapterPlan, StaleEditorialWithoutScriptStepCannotBeVoiced) {
    auto c = chapter(2, false, true, {line("a")});
    c.script_mode = "editorial";
    c.editorial_stale = true;
    const auto plan = chapter_plan(c, Steps{"voice"}, false, false, audio_recorded);
    EXPECT_EQ(plan["voice"], "blocked");
    EXPECT_EQ(_chapter_problems(c, plan, false),
              std::vector<std::string>{"Chapter 7 needs a fresh editorial cut before recording. Include the Script step."});
}

TEST(ChapterPlan, UnmatchedPanelsWarning) {
    auto c = chapter(10, true, true, {});
    c.number = 4;
    c.match_state = "done";
    for (int i = 3; i < 10; ++i) c.panels[i].match = models::PanelMatch{};
    const auto plan = chapter_plan(c, all_steps(), false, false, audio_recorded);
    EXPECT_EQ(_chapter_warnings(c, plan, false),
              std::vector<std::string>{
                  "Chapter 4: 3 of 10 panels weren't found in the raw strip. They're narrated from the panel alone."});
    for (auto& p : c.panels) p.match = models::PanelMatch{};
    EXPECT_TRUE(_chapter_warnings(c, plan, false).empty());
}

TEST(ChapterPlan, AudioOnDiskStaysInTheAudioFolder) {
    const auto dir = std::filesystem::temp_directory_path() / ("kelvo-ap-audio-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "c" / "audio");
    std::ofstream(dir / "c" / "audio" / "a.mp3") << "x";
    std::ofstream(dir / "c" / "outside.mp3") << "x";
    auto c = chapter(1, false, true, {});
    c.id = "c";
    const auto ok = audio_on_disk(dir);
    EXPECT_TRUE(ok(c, line("a", "generated", {}, "a.mp3", 1)));
    EXPECT_FALSE(ok(c, line("a", "generated", {}, "a.mp3", 0)));
    EXPECT_FALSE(ok(c, line("a", "generated", {}, "b.mp3", 1)));
    EXPECT_FALSE(ok(c, line("a", "generated", {}, "../outside.mp3", 1)));
    std::filesystem::remove_all(dir);
}

PlanServices fake_services(bool cli_found = true) {
    PlanServices s;
    s.provider_label = [](std::string_view p) -> std::optional<std::string> {
        if (p == "claude_code") return "Claude Code";
        if (p == "ollama") return "Ollama Cloud";
        return std::nullopt;
    };
    s.is_cli_provider = [](std::string_view p) { return p == "claude_code" || p == "codex"; };
    s.cli_available = [cli_found](std::string_view, std::string_view) { return cli_found; };
    s.provider_key = [](std::string_view p, const models::Settings& st) {
        return p == "ollama" ? st.ollama_api_key : std::string();
    };
    s.ollama_cloud = [](std::string_view url) { return url.find("ollama.com") != std::string_view::npos; };
    s.engine_info = [](std::string_view e) -> Json {
        if (e != "edge") throw UnknownEngine("Unknown engine '" + std::string(e) + "'");
        return {{"name", "Edge"}, {"needsKey", false}, {"voice", "Guy"}};
    };
    s.check_engine = [](std::string_view) -> Json { return {{"ready", false}, {"hint", ""}}; };
    s.default_output_folder = [](std::string_view) { return std::string(); };
    return s;
}

struct ModelCase {
    const char* name;
    const char* provider;
    const char* model;
    const char* base_url;
    const char* key;
    bool cli_found;
    bool ok;
    const char* detail;
};

TEST(Checks, ModelCheck) {
    const ModelCase cases[] = {
        {"cli without model", "claude_code", "", "", "", true, true, "Claude Code \u00b7 default model"},
        {"cli missing", "claude_code", "m", "", "", false, false,
         "Claude Code: the CLI isn't installed or can't be found. Check Settings."},
        {"self-hosted ollama", "ollama", "llama3", "http://127.0.0.1:11434", "", true, true, "Ollama Cloud \u00b7 llama3"},
        {"hosted ollama without key", "ollama", "llama3", "https://ollama.com", "", true, false,
         "Ollama Cloud: no API key. Add it in Settings."},
        {"hosted ollama with key", "OLLAMA", "llama3", "https://ollama.com", "k", true, true, "Ollama Cloud \u00b7 llama3"},
        {"no model", "mystery", " ", "", "", true, false, "mystery: no model chosen. Pick one in Settings."},
    };
    for (const auto& c : cases) {
        models::Settings s;
        s.llm_provider = c.provider;
        s.llm_model = c.model;
        s.ollama_base_url = c.base_url;
        s.ollama_api_key = c.key;
        const auto r = model_check(s, fake_services(c.cli_found));
        EXPECT_EQ(r["ok"], c.ok) << c.name;
        EXPECT_EQ(r["detail"], c.detail) << c.name;
    }
}

TEST(Checks, VoiceCheckPassesTheCatalogueError) {
    models::Settings s;
    s.tts_engine = "nope";
    EXPECT_EQ(voice_check(s, fake_services())["detail"], "Unknown engine 'nope'");
    s.tts_engine = "edge";
    EXPECT_EQ(voice_check(s, fake_services())["detail"], "Edge needs setup: missing packages");
}

TEST(Checks, FailedCheckStandsBeforeChapterProblems) {
    models::Project p;
    p.chapters.push_back(chapter(0, false, false, {}));
    models::Settings s;
    s.llm_model = "";
    s.export_defaults.target = "resolve";
    CheckOptions o;
    o.steps = Steps{"analyze", "build"};
    const auto plan = check(p, s, o, fake_services());
    ASSERT_EQ(plan["problems"].size(), 1u);  // no analysis runs, so no model check
    EXPECT_EQ(plan["warnings"].back(), "No timeline folder is set in Settings, so the timeline is saved to the app's "
                                       "exports folder.");
    p.chapters.push_back(chapter(2, false, false, {}));
    p.chapters.back().number = 8;
    const auto second = check(p, s, o, fake_services());
    EXPECT_EQ(second["problems"][0], "gemini: no model chosen. Pick one in Settings.");
    EXPECT_EQ(second["problems"][1], "Chapter 7 has no cut panels. Add them on its Inputs tab, or delete the chapter.");
    EXPECT_EQ(second["work"], 2);
}

}  // namespace
