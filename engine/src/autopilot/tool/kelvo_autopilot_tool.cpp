// kelvo-autopilot: the autopilot's plan from the command line, over a project and a settings file, with the
// engine's own checks (its provider and speech catalogues, its key rules, command-line tools on the search
// path, files named in the settings), so that the tool's plan says what the engine's does; an engine's
// readiness can be given in a file instead of being checked here.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "autopilot/checks.hpp"
#include "autopilot/plan.hpp"
#include "autopilot/sim.hpp"
#include "models/record.hpp"

namespace {

namespace ap = kelvo::autopilot;
namespace fs = std::filesystem;
using ap::Json;

constexpr const char* kUsage =
    "usage: kelvo-autopilot plan PROJECT.json SETTINGS.json [options]\n"
    "  --steps a,b,...      steps asked for (match, analyze, script, voice, build); default all\n"
    "  --redo               do finished work again\n"
    "  --build on|off       build the timeline (default: as the settings say)\n"
    "  --chapters id,...    only these chapters\n"
    "  --audio-dir DIR      look for each line's audio in DIR/<chapter id>/audio (default: trust the record)\n"
    "  --engines FILE.json  speech engines' readiness: engine id -> {ready, hint}; others are checked here\n"
    "  --drafts FOLDER      the editor's drafts folder found on this computer (default: none)\n"
    "       kelvo-autopilot sim [options]\n"
    "  runs a run over fake jobs on a temporary store, printing each job's start and end, then the record\n"
    "  --chapters N         chapters of the project (default 3)\n"
    "  --fail STAGE:N       the job of STAGE (match, analyze, script, voice) fails for chapter N\n"
    "  --no-lines N         chapter N's script has no line with text\n"
    "  --mode automated|supervised\n"
    "  --answers a,b,...    review answers in order (continue, redo, continue_all)\n"
    "  --overlap on|off     write the next chapter while the last one is voiced (default on)\n"
    "  --stop-at review     stop the run at its first review point\n"
    "  --build on|off       build the timeline at the end (default off)\n"
    "  --delete-at STAGE:N  the project is deleted when that job ends\n";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Json read_json(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + path);
    std::stringstream buf;
    buf << in.rdbuf();
    return Json::parse(buf.str());
}

std::vector<std::string> split_list(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

// The engine's own services, but an engine's readiness may be given in a file and the drafts folder on the
// command line, so a plan can be shown for a computer other than this one.
ap::PlanServices local_services(Json engines, std::string drafts) {
    ap::PlanServices s = ap::engine_checks();
    s.check_engine = [info = s.engine_info, checked = s.check_engine, engines](std::string_view engine) {
        info(engine);  // an engine the catalogue does not know fails as it does in the engine
        auto given = engines.find(std::string(engine));
        if (given == engines.end()) return checked(engine);
        return Json{{"ready", given->value("ready", true)}, {"hint", given->value("hint", std::string())}};
    };
    s.default_output_folder = [drafts](std::string_view target) { return target == "capcut" ? drafts : std::string(); };
    return s;
}

int plan(const std::vector<std::string>& args) {
    if (args.size() < 2) throw UsageError("plan needs PROJECT.json and SETTINGS.json");
    const Json project_doc = read_json(args[0]);
    const Json settings_doc = read_json(args[1]);
    ap::CheckOptions options;
    Json engines = Json::object();
    std::string drafts;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
            return args[++i];
        };
        if (a == "--steps") {
            auto steps = split_list(value());
            options.steps = ap::Steps(steps.begin(), steps.end());
        } else if (a == "--redo") {
            options.redo = true;
        } else if (a == "--build") {
            const auto& v = value();
            if (v != "on" && v != "off") throw UsageError("--build takes on or off");
            options.build = v == "on";
        } else if (a == "--chapters") {
            options.chapter_ids = split_list(value());
        } else if (a == "--audio-dir") {
            options.audio_ok = ap::audio_on_disk(value());
        } else if (a == "--engines") {
            engines = read_json(value());
        } else if (a == "--drafts") {
            drafts = value();
        } else {
            throw UsageError("unknown option " + a);
        }
    }
    const auto project = kelvo::models::model_validate<kelvo::models::Project>(project_doc);
    const auto settings = kelvo::models::model_validate<kelvo::models::Settings>(settings_doc);
    const Json record = ap::check(project, settings, options, local_services(engines, drafts));
    std::cout << record.dump(2) << "\n";
    return 0;
}

bool on_off(const std::string& option, const std::string& v) {
    if (v != "on" && v != "off") throw UsageError(option + " takes on or off");
    return v == "on";
}

int sim(const std::vector<std::string>& args) {
    ap::Scenario scenario;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
            return args[++i];
        };
        auto number = [&](const std::string& v) {
            try {
                return std::stoi(v);
            } catch (const std::exception&) {
                throw UsageError(a + " needs a number: " + v);
            }
        };
        if (a == "--chapters") {
            scenario.chapters = number(value());
        } else if (a == "--fail") {
            const auto& v = value();
            const auto colon = v.find(':');
            if (colon == std::string::npos) throw UsageError("--fail takes STAGE:N");
            scenario.fail[v.substr(0, colon)] = number(v.substr(colon + 1));
        } else if (a == "--no-lines") {
            scenario.no_lines.insert(number(value()));
        } else if (a == "--mode") {
            scenario.mode = value();
        } else if (a == "--answers") {
            scenario.answers = split_list(value());
        } else if (a == "--overlap") {
            scenario.overlap = on_off(a, value());
        } else if (a == "--stop-at") {
            scenario.stop_at = value();
        } else if (a == "--build") {
            scenario.build = on_off(a, value());
        } else if (a == "--delete-at") {
            scenario.delete_at = value();
        } else {
            throw UsageError("unknown option " + a);
        }
    }
    const auto result = ap::simulate(scenario, [](const std::string& line) { std::cout << line << "\n"; });
    const Json& p = result->project;
    if (p.is_null()) {
        std::cout << "The project was deleted during the run.\n";
        return 0;
    }
    Json out{{"production_status", p.value("production_status", "")},
             {"production_progress", p.value("production_progress", 0)},
             {"production_error", p.value("production_error", "")},
             {"chapters", Json::object()},
             {"autopilot", p["autopilot"]}};
    for (const auto& c : p["chapters"])
        out["chapters"][std::to_string(c["number"].get<int>())] =
            Json{{"status", c.value("status", "draft")}, {"match_state", c.value("match_state", "idle")}};
    std::cout << out.dump(2) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.empty()) throw UsageError("no command");
        const std::string command = args.front();
        args.erase(args.begin());
        if (command == "plan") return plan(args);
        if (command == "sim") return sim(args);
        throw UsageError("unknown command " + command);
    } catch (const UsageError& e) {
        std::cerr << "kelvo-autopilot: " << e.what() << "\n" << kUsage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "kelvo-autopilot: " << e.what() << "\n";
        return 1;
    }
}
