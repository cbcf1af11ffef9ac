// kelvo-match: a developer's window into the panel matcher. Generates test chapters and prints what each
// stage makes of them. Sub-commands are listed in kCommands; add one by adding a row.
//
//   kelvo-match generate <folder> [--pages N] [--panels N] [--width W] [--height H] [--seed S] [--plain] [--rescue]
//   kelvo-match candidates <chapter.json>
//   kelvo-match match <chapter.json> [--check] [--threads N]
//   kelvo-match progress <chapter.json> [--timed] [--threads N]
//   kelvo-match stages <chapter.json>
//   kelvo-match distribute <chapter.json | empty> ... [--check]

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chapter_gen.hpp"
#include "imaging/codec.hpp"
#include "panel_match/distribution.hpp"
#include "panel_match/locate.hpp"
#include "panel_match/panel.hpp"
#include "panel_match/rescue.hpp"
#include "panel_match/search.hpp"
#include "panel_match/verify.hpp"
#include "text/dumps.hpp"
#include "text/numbers.hpp"

namespace fs = std::filesystem;
namespace pm = kelvo::panel_match;
using json = nlohmann::ordered_json;

namespace {

// Command line split into plain words and options. Each sub-command reads what it needs from here,
// and option names keep their leading dashes as keys.
struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;  // "--name" → value ("" for flags)
    // The fallback applies only when the option is absent. An option given without a value yields
    // an empty string, which the number conversions in the commands refuse with an exception.
    std::string get(const std::string& name, const std::string& fallback) const {
        auto it = options.find(name);
        return it == options.end() ? fallback : it->second;
    }
    bool has(const std::string& name) const { return options.count(name) > 0; }
};

// An option takes the next word as its value unless that word also begins with two dashes. In
// "match a.json --check" the flag stands last and stays empty, whereas "match --check a.json"
// would store a.json as the flag's value, so plain words belong before the flags. A repeated
// option keeps its last value.
Args parse(int argc, char** argv, int from) {
    Args a;
    for (int i = from; i < argc; ++i) {
        std::string s = argv[i];
        if (s.rfind("--", 0) == 0) {
            // Only a double dash marks an option, so a negative number such as -1 is still taken
            // as a value.
            const bool flag = i + 1 >= argc || std::string(argv[i + 1]).rfind("--", 0) == 0;
            a.options[s] = flag ? "" : argv[++i];
        } else {
            a.positional.push_back(s);
        }
    }
    return a;
}

// These names are written to the chapter file and read back by the checks, which compare against
// "on_no_page" and "colour_shifted". Changing either one means changing those comparisons too, and
// files already generated would be judged differently.
const char* variant_name(pm::testkit::Variant v) {
    using V = pm::testkit::Variant;
    switch (v) {
        case V::plain: return "plain";
        case V::upscaled_1_5: return "upscaled_1.5x";
        case V::upscaled_2: return "upscaled_2x";
        case V::flat_border: return "flat_border";
        case V::jpeg: return "jpeg";
        case V::out_of_order: return "out_of_order";
        case V::on_no_page: return "on_no_page";
        case V::colour_shifted: return "colour_shifted";
        case V::rescue: return "rescue";
    }
    return "?";
}

// A chapter as the tool stores it: pages, panel paths, and for generated chapters the truth per panel.
struct Manifest {
    std::vector<pm::PageInfo> pages;
    std::vector<std::string> panels;
    // Runs parallel to panels, holding the whole panel entries. It stays an empty array when the
    // chapter lists its panels as bare paths.
    json truth = json::array();
};

// Both "pages" and "panels" must be present; a missing key or malformed JSON throws, and main
// turns that into exit code 2.
Manifest read_manifest(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    const json j = json::parse(in);
    Manifest m;
    for (const auto& p : j.at("pages"))
        m.pages.push_back({p.at("id"), p.at("path"), p.at("width").get<int>(), p.at("height").get<int>()});
    // Accepts a bare path or an object with a "path", so a handwritten chapter works as well as a
    // generated one.
    for (const auto& p : j.at("panels")) m.panels.push_back(p.is_string() ? p.get<std::string>() : p.at("path").get<std::string>());
    // The first entry decides for the whole list. The array is kept complete, without filtering,
    // so that index i means the same panel in truth and in panels.
    if (j.contains("panels") && !j["panels"].empty() && j["panels"][0].is_object()) m.truth = j["panels"];
    return m;
}

// Writes the pages and panels first and chapter.json last, with the paths and sizes the generator
// reported. Numbers that cannot be parsed throw before anything is generated.
int cmd_generate(const Args& a) {
    if (a.positional.empty()) throw std::runtime_error("generate needs a folder");
    pm::testkit::ChapterOptions o;
    o.pages = std::stoi(a.get("--pages", "4"));
    o.panels = std::stoi(a.get("--panels", "0"));
    o.page_width = std::stoi(a.get("--width", "800"));
    o.page_height = std::stoi(a.get("--height", "1280"));
    o.seed = static_cast<std::uint32_t>(std::stoul(a.get("--seed", "1")));
    o.variants = !a.has("--plain");
    o.rescue_case = a.has("--rescue");
    const fs::path folder = a.positional[0];
    const auto ch = pm::testkit::generate_chapter(folder, o);
    json j;
    j["strip_width"] = ch.strip_width;
    j["pages"] = json::array();
    for (const auto& p : ch.pages) j["pages"].push_back({{"id", p.id}, {"path", p.path}, {"width", p.width}, {"height", p.height}});
    j["panels"] = json::array();
    for (const auto& p : ch.panels) {
        json e{{"path", p.path}, {"variant", variant_name(p.variant)}};
        // A panel that lies on no page has no box, and leaving the key out is how later commands
        // recognise that. A colour-shifted panel does get its box, although the checks expect it
        // to stay unplaced.
        if (p.variant != pm::testkit::Variant::on_no_page)
            e["truth"] = {{"top", p.truth[0]}, {"bottom", p.truth[1]}, {"left", p.truth[2]}, {"right", p.truth[3]}};
        j["panels"].push_back(e);
    }
    // The temporary stream is closed at the end of this statement, so the file is written out
    // before its path is announced.
    std::ofstream(folder / "chapter.json") << j.dump(2) << "\n";
    std::cout << (folder / "chapter.json").string() << ": " << ch.pages.size() << " pages, " << ch.panels.size()
              << " panels\n";
    return 0;
}

// The true box of panel i in fine units, when the chapter carries one.
std::optional<std::array<double, 4>> fine_truth(const Manifest& m, std::size_t i, int strip_width) {
    if (i >= m.truth.size() || !m.truth[i].contains("truth")) return std::nullopt;
    const auto& t = m.truth[i]["truth"];
    // Truth boxes are stored in strip units. With a strip width of 800 and 128 fine columns the
    // factor is 0.16, so a top of 500 becomes 80.
    const double k = static_cast<double>(pm::FINE_WIDTH) / strip_width;
    return std::array<double, 4>{t["top"].get<double>() * k, t["bottom"].get<double>() * k, t["left"].get<double>() * k,
                                 t["right"].get<double>() * k};
}

// Gives an empty string for chapters without variants, which matches none of the special cases in
// the checks.
std::string variant_of(const Manifest& m, std::size_t i) {
    return i < m.truth.size() && m.truth[i].contains("variant") ? m.truth[i]["variant"].get<std::string>() : "";
}

// Shows the search stage by itself, before order or verification plays a part, and counts how
// often the true place was found at all and how often it came first. Panels without a truth box
// are listed but left out of the counts.
int cmd_candidates(const Args& a) {
    const Manifest m = read_manifest(a.positional.at(0));
    // The strip comes first because its native width is needed to load each panel.
    pm::Strip strip(m.pages);
    int first_hits = 0, any_hits = 0, with_truth = 0;
    for (std::size_t i = 0; i < m.panels.size(); ++i) {
        const pm::Panel panel = pm::load_panel(m.panels[i], strip.native_width());
        const auto cands = pm::candidates(panel, strip);
        const auto truth = fine_truth(m, i, strip.native_width());
        std::printf("panel %zu %s %s: %zu candidates\n", i + 1, fs::path(m.panels[i]).filename().c_str(),
                    variant_of(m, i).c_str(), cands.size());
        // Index of the first candidate at the true place, or -1 when there is none. Later
        // candidates there are still marked in the listing but do not replace it.
        int hit = -1;
        for (std::size_t k = 0; k < cands.size(); ++k) {
            const auto& c = cands[k];
            // The true place is among the candidates when the candidate's top lies within a quarter of the
            // panel's height of the true top.
            const bool here = truth && std::abs(c.top - (*truth)[0]) <= 0.25 * ((*truth)[1] - (*truth)[0]);
            if (here && hit < 0) hit = static_cast<int>(k);
            std::printf("  %zu score=%.4f top=%.2f rows=%.2f x=%.2f fraction=%.4f view=%d%s\n", k + 1, c.score, c.top,
                        c.rows, c.x, c.fraction, c.view, here ? "  <- true place" : "");
        }
        if (truth) {
            ++with_truth;
            // The comparisons add 0 or 1. A hit at index 0 counts in both totals, so the "first"
            // figure cannot exceed the "among" figure.
            any_hits += hit >= 0;
            first_hits += hit == 0;
        }
    }
    std::printf("true place among candidates: %d of %d; first: %d of %d\n", any_hits, with_truth, first_hits, with_truth);
    return 0;
}

// The matcher's threads: --threads N of its own (the calling one included), 1 when not given.
pm::Threads threads_of(const Args& a) {
    // Zero stands for "not a usable number". The conversion's two exceptions, for text without a
    // number and for one out of range, are both logic errors, so they end in the same message as 0
    // or a negative count.
    int n = 0;
    try {
        n = std::stoi(a.get("--threads", "1"));
    } catch (const std::logic_error&) {
    }
    if (n < 1) throw std::runtime_error("--threads takes a whole number of at least 1");
    return pm::Threads::own(static_cast<unsigned>(n));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Standard output carries just the result as JSON, while timings and verdicts go to standard
// error, so the result can be piped on its own. With --check the return value is 1 if a panel came
// out wrong.
int cmd_match(const Args& a) {
    const Manifest m = read_manifest(a.positional.at(0));
    const pm::Threads threads = threads_of(a);
    // What a user waits for anyway: every page and panel file decoded once, on one thread.
    const auto d0 = std::chrono::steady_clock::now();
    // The decoded pictures are thrown away; the time alone matters, as the yardstick for the ratio
    // printed below. It also means the files have been read once before the matcher's clock
    // starts.
    for (const auto& p : m.pages) kelvo::imaging::load_rgb(p.path);
    for (const auto& p : m.panels) kelvo::imaging::load_rgb(p);
    const double decode = seconds_since(d0);
    const auto t0 = std::chrono::steady_clock::now();
    const pm::ChapterMatch result = pm::match_chapter(m.pages, m.panels, {}, threads);
    const double wall = seconds_since(t0);
    std::cout << kelvo::text::dumps(pm::to_json(result)) << "\n";
    std::fprintf(stderr, "matched %zu panels on %zu pages in %.3f s wall with %u threads; decoding every file once on "
                 "one thread: %.3f s; ratio %.2f\n",
                 m.panels.size(), m.pages.size(), wall, threads.count, decode, wall / decode);
    if (!a.has("--check")) return 0;
    // One fine column expressed in strip units: for a strip 800 wide, 800 / 128 = 6.25.
    const double tolerance = result.strip_width / 128.0;
    int bad = 0;
    for (std::size_t i = 0; i < result.matches.size(); ++i) {
        const std::string variant = variant_of(m, i);
        const auto& got = result.matches[i];
        std::string verdict;
        // Tested before the truth box, because a colour-shifted panel has one and would otherwise
        // be reported as wrong for being left unplaced.
        if (variant == "on_no_page" || variant == "colour_shifted") {
            verdict = got ? "WRONG (placed)" : "ok (null)";
        } else if (i < m.truth.size() && m.truth[i].contains("truth")) {
            const auto& t = m.truth[i]["truth"];
            if (!got) {
                verdict = "WRONG (null)";
            } else {
                // The worst edge decides. Edges off by 2, 3, 0 and 7 give an error of 7, which
                // fails at a tolerance of 6.25 although three of them are close.
                const double err = std::max({std::abs(got->top - t["top"].get<double>()),
                                             std::abs(got->bottom - t["bottom"].get<double>()),
                                             std::abs(got->left - t["left"].get<double>()),
                                             std::abs(got->right - t["right"].get<double>())});
                verdict = (err <= tolerance ? "ok" : "WRONG") + std::string(" (max edge error ") +
                          std::to_string(err) + ", score " + kelvo::text::float_repr(got->score) + ")";
            }
        }
        // The count depends on the wording: a failing verdict has to begin with "WRONG". A panel
        // with neither a special variant nor a truth box keeps an empty verdict and is not
        // counted.
        bad += verdict.rfind("WRONG", 0) == 0;
        std::cerr << "panel " << i + 1 << " " << variant << ": " << verdict << "\n";
    }
    std::cerr << (bad == 0 ? "all panels as expected" : std::to_string(bad) + " panels wrong") << " (tolerance "
              << tolerance << ")\n";
    return bad == 0 ? 0 : 1;
}

// Runs a full match for its progress values alone and drops the result. Values are printed after
// the run, so writing to the terminal does not stretch the recorded times.
int cmd_progress(const Args& a) {
    const Manifest m = read_manifest(a.positional.at(0));
    std::vector<double> values;
    std::vector<double> seconds;
    const auto start = std::chrono::steady_clock::now();
    pm::match_chapter(
        m.pages, m.panels,
        [&](double v) {
            // The two lists grow together, so entry i of one belongs to entry i of the other.
            values.push_back(v);
            seconds.push_back(seconds_since(start));
        },
        threads_of(a));
    if (a.has("--timed")) {
        for (std::size_t i = 0; i < values.size(); ++i)
            std::printf("%.3f s  %s\n", seconds[i], kelvo::text::float_repr(values[i]).c_str());
        return 0;
    }
    for (std::size_t i = 0; i < values.size(); ++i)
        std::cout << (i ? " " : "") << kelvo::text::float_repr(values[i]);
    std::cout << "\n";
    return 0;
}

// Each stage of one matching run, panel by panel: the chosen candidate, the refined match, its check, and
// what the rescue pass left.
int cmd_stages(const Args& a) {
    // Repeats the matcher's steps one at a time so that each can be printed. Candidates are
    // gathered for the whole chapter before any is chosen, because in_order weighs the panels
    // against one another.
    const Manifest m = read_manifest(a.positional.at(0));
    pm::Strip strip(m.pages);
    std::vector<pm::Panel> panels;
    std::vector<std::vector<pm::Candidate>> options;
    for (const auto& path : m.panels) {
        panels.push_back(pm::load_panel(path, strip.native_width()));
        options.push_back(pm::candidates(panels.back(), strip));
    }
    // Shared by the verification loop and the rescue pass, so pages decoded in one can be reused
    // in the other while they are still held.
    pm::PageCache cache(4);
    std::vector<std::optional<pm::Match>> matches;
    const auto chosen = pm::in_order(options);
    for (std::size_t i = 0; i < panels.size(); ++i) {
        std::printf("panel %zu %s (%zu views)\n", i + 1, variant_of(m, i).c_str(), panels[i].views.size());
        // Stays empty unless a candidate was chosen, refined and verified. It is pushed in each of
        // those cases, which keeps matches parallel to panels for the rescue.
        std::optional<pm::Match> entry;
        if (!chosen[i].candidate) {
            std::printf("  no candidate chosen\n");
        } else {
            const auto& c = *chosen[i].candidate;
            std::printf("  chosen score=%.4f top=%.2f x=%.2f fraction=%.4f view=%d aside=%d\n", c.score, c.top, c.x,
                        c.fraction, c.view, chosen[i].aside);
            if (auto r = pm::refine(panels[i], strip, c)) {
                // Carries over whether the panel was chosen out of order, which the refinement is
                // not told.
                r->aside = chosen[i].aside;
                const auto check = pm::verify(panels[i], strip, *r, cache);
                // The minimum depends on the refined score, not on the candidate's score printed
                // above.
                const double need = r->score >= pm::ANCHOR_SCORE ? pm::ANCHOR_VERIFY_MIN : pm::VERIFY_MIN;
                const bool ok = pm::holds(check, need);
                std::printf("  refined %.0f..%.0f x %.0f..%.0f score=%.4f; check ncc=%.4f colour=%.2f chroma=%.2f -> %s\n",
                            r->top, r->bottom, r->left, r->right, r->score, check.ncc, check.colour, check.chroma,
                            ok ? "kept" : "dropped");
                if (ok) {
                    // Recorded only for a kept match; the comparison after the rescue uses it to
                    // notice a replaced one.
                    r->checked = check.ncc;
                    entry = r;
                }
            } else {
                std::printf("  refinement found nothing\n");
            }
        }
        matches.push_back(entry);
    }
    const auto final_matches = pm::rescue(panels, strip, matches, cache, [](double) {});
    for (std::size_t i = 0; i < final_matches.size(); ++i) {
        const auto& f = final_matches[i];
        // A change is a match gained or lost, or one whose check value differs. When f is set and
        // the first test is false, the earlier match exists too, so reading it is valid. A lost
        // match counts as changed but prints nothing, since the line below needs f.
        const bool changed = f.has_value() != matches[i].has_value() || (f && f->checked != matches[i]->checked);
        if (changed && f)
            std::printf("panel %zu rescued: %.2f..%.2f x %.2f..%.2f score=%.4f checked=%.4f\n", i + 1, f->top, f->bottom,
                        f->left, f->right, f->score, f->checked);
    }
    return 0;
}

// One folder of panels (every chapter's panels, chapter after chapter) split over the chapters given;
// "empty" stands for a chapter without pages or panels.
int cmd_distribute(const Args& a) {
    if (a.positional.empty()) throw std::runtime_error("distribute needs at least one chapter");
    std::vector<Manifest> chapters;
    // An "empty" chapter still takes up a position. In "a.json empty b.json" the last chapter has
    // number 2, which is the number compared with the owner later.
    for (const auto& name : a.positional) chapters.push_back(name == "empty" ? Manifest{} : read_manifest(name));
    std::vector<std::vector<pm::PageInfo>> pages;
    std::vector<std::string> panels;
    // Leads from a position in the joined list back to its origin. With two panels in chapter 0
    // and three in chapter 1, position 3 is (1, 1), the second panel of chapter 1.
    std::vector<std::pair<std::size_t, std::size_t>> source;  // (chapter, panel index within it)
    for (std::size_t c = 0; c < chapters.size(); ++c) {
        pages.push_back(chapters[c].pages);
        for (std::size_t i = 0; i < chapters[c].panels.size(); ++i) {
            panels.push_back(chapters[c].panels[i]);
            source.emplace_back(c, i);
        }
    }
    // The panels go in as one flat list without any hint of their chapter; source stays behind for
    // judging the answer.
    const pm::Distribution result = pm::distribute(pages, panels);
    std::cout << kelvo::text::dumps(pm::to_json(result)) << "\n";
    if (!a.has("--check")) return 0;
    // Correctly owned and placed panels are compared with their truth boxes, so --check needs
    // chapters made by generate.
    int bad = 0;
    for (std::size_t k = 0; k < panels.size(); ++k) {
        const auto [c, i] = source[k];
        const std::string variant = variant_of(chapters[c], i);
        const auto& got = result.matches[k];
        std::string verdict;
        // Judged without regard to the owner, since these panels should be placed nowhere.
        if (variant == "on_no_page" || variant == "colour_shifted") {
            verdict = got ? "WRONG (placed)" : "ok (null)";
        } else if (result.chapter_of[k] != c) {
            verdict = "WRONG (owned by chapter " + std::to_string(result.chapter_of[k]) + ")";
        } else if (!got) {
            verdict = "WRONG (null)";
        } else {
            // Ownership is what distribution decides; the edge error, in the owner's strip units, is shown for
            // reference (one strip of all chapters is searched at a single native width).
            const auto& t = chapters[c].truth[i]["truth"];
            const double err = std::max({std::abs(got->top - t["top"].get<double>()),
                                         std::abs(got->bottom - t["bottom"].get<double>()),
                                         std::abs(got->left - t["left"].get<double>()),
                                         std::abs(got->right - t["right"].get<double>())});
            verdict = "ok (max edge error " + kelvo::text::float_repr(kelvo::text::py_round_n(err, 1)) + ")";
        }
        // The edge error does not enter the count here, unlike in the match command; a wrong
        // owner, a missing match or an unwanted placement does.
        bad += verdict.rfind("WRONG", 0) == 0;
        std::cerr << "chapter " << c << " panel " << i + 1 << " " << variant << ": owner " << result.chapter_of[k]
                  << ", " << verdict << "\n";
    }
    std::cerr << (bad == 0 ? "all panels as expected" : std::to_string(bad) + " panels wrong") << "\n";
    return bad == 0 ? 0 : 1;
}

// One row of the command table: the word to type, the usage line to print and the function to run,
// whose return value becomes the exit code.
struct Command {
    const char* name;
    const char* usage;
    std::function<int(const Args&)> run;
};

// The usage text lists the commands in this order. The table has to follow the functions it names.
const std::vector<Command> kCommands = {
    {"generate", "generate <folder> [--pages N] [--panels N] [--width W] [--height H] [--seed S] [--plain] [--rescue]", cmd_generate},
    {"candidates", "candidates <chapter.json>", cmd_candidates},
    {"match", "match <chapter.json> [--check] [--threads N]", cmd_match},
    {"progress", "progress <chapter.json> [--timed] [--threads N]", cmd_progress},
    {"stages", "stages <chapter.json>", cmd_stages},
    {"distribute", "distribute <chapter.json | empty> ... [--check]", cmd_distribute},
};

}  // namespace

// Exit codes are 0 for success, 1 for a check that found wrong panels, and 2 for an error or an
// unknown or missing command.
int main(int argc, char** argv) {
    const std::string name = argc > 1 ? argv[1] : "";
    for (const Command& c : kCommands) {
        if (name != c.name) continue;
        try {
            // Parsing starts at 2 to skip the program and command names. It sits inside the try
            // block together with the command, so an exception from bad options, unreadable files
            // or missing arguments ends as a one-line message.
            return c.run(parse(argc, argv, 2));
        } catch (const std::exception& e) {
            std::cerr << "kelvo-match " << name << ": " << e.what() << "\n";
            return 2;
        }
    }
    std::cerr << "usage:\n";
    for (const Command& c : kCommands) std::cerr << "  kelvo-match " << c.usage << "\n";
    return 2;
}
