#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "models/narration.hpp"
#include "errors/errors.hpp"
#include "export_service/script_text.hpp"
#include "scripts/scripts.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kelvo;

namespace {

struct HeadingCase {
    const char* line;
    bool heading;
};

TEST(ScriptRules, HeadingLines) {
    const HeadingCase cases[] = {
        {"Chapter 12", true},         {"CHAPTER12", true},          {"ch.5:", true},
        {"Ch#7", true},               {"Chap. 10.5", true},         {"Episode #4)", true},
        {"ep.10...", true},           {"EP 3 \u2014", true},        {"Ch. 3 \u2013", true},
        {"Chapter 3 --", true},       {"Chapter 2.", true},         {"Chapter \u0663", true},
        {"Chapter 12: The Fall", false}, {"Chapter: 12", false},    {"Chapter One", false},
        {"12", false},                {"Ch 1-2", false},            {"Chapters 5", false},
        {"Chapter 1.5.2", false},     {"chapter 5 (end)", false},   {"Part 2", false},
    };
    for (const auto& c : cases) EXPECT_EQ(scripts::is_heading(c.line), c.heading) << c.line;
}

TEST(ScriptRules, LongRunsOfSpacesAroundTheNumberCleanInOnePass) {
    // 3 MB of near-headings, each line failing only at its last letter: a matcher that tries every way of
    // splitting the spaces would take many minutes here.
    const std::string spaces(1500, ' ');
    const std::string near = "ch" + spaces + "1" + spaces + "x";
    const std::string heading = "Ch" + spaces + "#" + spaces + "1" + spaces + ".";
    std::string text;
    for (int i = 0; i < 1000; ++i) text += near + "\n";
    text += heading + "\n";
    const auto [lines, headings] = scripts::clean(text);
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines.front(), near);
    EXPECT_EQ(headings, 1u);
}

TEST(ScriptRules, CleanDropsBlankAndHeadingLines) {
    auto [lines, headings] = scripts::clean("Chapter 1\r\n  first \u2028\t\n\vsecond\x1c ch.2: \n \u3000 ");
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(headings, 2u);
    auto [none, zero] = scripts::clean(" \n\t\n");
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(zero, 0u);
}

struct DecodeCase {
    std::string bytes;
    std::string text;
};

TEST(ScriptRules, Decoding) {
    const DecodeCase cases[] = {
        {std::string("\xFF\xFE" "a\0\xE9\0", 6), "a\u00e9"},
        {std::string("\xFE\xFF\0a\0\xE9", 6), "a\u00e9"},
        {std::string("\xFF\xFE=\xD8\0\xDE", 6), "\U0001F600"},
        {"\xEF\xBB\xBFline", "line"},
        {"\x93", "\u201c"},
        {"\x81\x80", "\ufffd\u20ac"},
        {"\xEF\xBB\xBF\x93", "\u00ef\u00bb\u00bf\u201c"},
    };
    for (const auto& c : cases) EXPECT_EQ(scripts::decode(c.bytes), c.text) << c.text;
    EXPECT_THROW(scripts::decode(std::string("\xFF\xFE" "a", 3)), UserError);
    EXPECT_THROW(scripts::decode(std::string("\xFF\xFE\x00\xD8", 4)), UserError);
}

TEST(ScriptRules, ReadScriptFile) {
    const fs::path dir = fs::temp_directory_path() / ("scripts-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "script.txt";
    std::ofstream(file, std::ios::binary) << "\xFF\xFE" << std::string("C\0h\0 \0" "1\0\n\0x\0", 12);
    EXPECT_EQ(scripts::read_script_file(file.string()), std::vector<std::string>{"x"});
    for (const fs::path& missing : {dir / "nope.txt", dir}) {
        try {
            scripts::read_script_file(missing.string());
            ADD_FAILURE() << missing;
        } catch (const HttpError& e) {
            EXPECT_EQ(e.status(), 400);
            EXPECT_EQ(e.detail(), "Script file not found: " + missing.string());
        }
    }
    fs::remove_all(dir);
}

models::Chapter chapter_with(int panels, std::string status, std::string mode) {
    models::Chapter c;
    c.number = 1;
    c.status = std::move(status);
    c.script_mode = std::move(mode);
    c.export_path = "/x.mp4";
    c.video = models::VideoInfo{.filename = "v.mp4", .path = "/v.mp4"};
    for (int i = panels; i >= 1; --i) {
        models::Panel p;
        p.order = i * 10;  // stored out of order and not numbered 1..n
        p.filename = "p" + std::to_string(i);
        c.panels.push_back(p);
    }
    return c;
}

TEST(ScriptRules, ImportedLinesPairWithPanels) {
    struct Case {
        std::string status, mode;
        bool analysed;
        std::string want_status;
    };
    const Case cases[] = {
        {"scripted", "standard", false, "draft"},
        {"voiced", "standard", true, "analyzed"},
        {"error", "editorial", false, "draft"},
        {"analyzing", "standard", false, "analyzing"},
        {"draft", "standard", true, "draft"},
    };
    for (const auto& c : cases) {
        auto chapter = chapter_with(3, c.status, c.mode);
        if (c.analysed) chapter.analysis = models::Analysis{};
        scripts::_set_imported_script(chapter, {"one", "two"});
        const auto& got = c.mode == "editorial" ? chapter.standard_segments : chapter.segments;
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(chapter.panels[0].filename, "p1");
        EXPECT_EQ(chapter.panels[2].order, 3);
        EXPECT_EQ(got[1].panel_order, 2);
        EXPECT_EQ(got[1].text, "two");
        EXPECT_EQ(got[1].source_text, "two");
        EXPECT_EQ(got[1].origin, "imported");
        EXPECT_EQ(chapter.status, c.want_status);
        EXPECT_EQ(chapter.export_path, "");
        EXPECT_FALSE(chapter.video);
    }
}

}  // namespace

namespace {

// The sentence of the HttpError that `f` throws, with its status.
template <class F>
std::pair<int, std::string> refusal(F f) {
    try {
        f();
    } catch (const HttpError& e) {
        return {e.status(), e.detail()};
    } catch (const UserError& e) {
        return {400, e.what()};
    }
    return {0, ""};
}

TEST(ScriptRules, ReadRefusesWhatIsNoScriptFile) {
    const kelvo::testing::TempDir dir;
    const fs::path fifo = dir.path() / "s.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path big = dir.path() / "big.txt", limit = dir.path() / "limit.txt", odd = dir.path() / "odd.txt";
    for (const auto& [file, size] : {std::pair{big, scripts::MAX_SCRIPT_BYTES + 1}, std::pair{limit, scripts::MAX_SCRIPT_BYTES}}) {
        std::ofstream(file) << "x";
        fs::resize_file(file, size);  // sparse: no real disk use
    }
    std::ofstream(odd, std::ios::binary) << std::string("\xFF\xFE" "a\0b", 5);
    const fs::path lone = dir.path() / "lone.txt";
    std::ofstream(lone, std::ios::binary) << std::string("\xFF\xFE" "a\0\x00\xDC", 6);

    struct Case {
        fs::path path;
        std::string detail;
    };
    const Case cases[] = {
        {fifo, "Script file not found: " + fifo.string()},  // a FIFO without a writer must not hang
        {"/dev/null", "Script file not found: /dev/null"},
        {big, "Script files can be at most 16 MiB."},
        {odd, "The script file is not valid UTF-16: it has an odd number of bytes."},
        {lone, "The script file is not valid UTF-16: it holds an unpaired surrogate."},
        // A regular file the system refuses to read, whoever runs the test.
        {"/proc/self/mem", "Could not read mem: Input/output error."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { scripts::read(c.path); }), std::make_pair(400, c.detail)) << c.path;
    }
    EXPECT_EQ(scripts::read(limit).first.size(), 1u);  // the limit itself is accepted

    if (::geteuid() != 0) {
        const fs::path locked = dir.path() / "locked.txt";
        std::ofstream(locked) << "line";
        fs::permissions(locked, fs::perms::none);
        EXPECT_EQ(refusal([&] { scripts::read(locked); }),
                  std::make_pair(400, std::string("Could not open locked.txt: Permission denied.")));
    }
}

models::Chapter numbered(std::int64_t number, int panels) {
    models::Chapter c;
    c.id = "c" + std::to_string(number);
    c.number = number;
    for (int i = 1; i <= panels; ++i) {
        models::Panel p;
        p.order = i;
        c.panels.push_back(p);
    }
    return c;
}

std::vector<std::string> numbered_lines(int n) {
    std::vector<std::string> lines;
    for (int i = 1; i <= n; ++i) lines.push_back("L" + std::to_string(i));
    return lines;
}

TEST(ScriptRules, SplitWalksChaptersInOrder) {
    struct Case {
        const char* name;
        int lines;
        std::vector<int> panels;
        std::int64_t refused;  // chapter number the test refuses, 0 for none
        std::vector<std::int64_t> applied;
        std::size_t leftover;
        std::optional<std::tuple<std::int64_t, std::size_t, std::size_t>> shortfall;
        std::optional<std::int64_t> stopped_at;
    };
    const Case cases[] = {
        {"short third", 10, {4, 4, 4}, 0, {1, 2}, 0, std::tuple<std::int64_t, std::size_t, std::size_t>{3, 4, 2}, {}},
        {"leftover", 10, {4, 4}, 0, {1, 2}, 2, {}, {}},
        {"no panels stops", 10, {4, 0, 2}, 0, {1}, 0, {}, 2},
        {"refused consumes", 10, {3, 3, 3}, 2, {1, 3}, 1, {}, {}},
        {"no lines", 0, {2}, 0, {}, 0, std::tuple<std::int64_t, std::size_t, std::size_t>{1, 2, 0}, {}},
        {"no chapters", 7, {}, 0, {}, 7, {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<models::Chapter> chapters;
        for (std::size_t i = 0; i < c.panels.size(); ++i) chapters.push_back(numbered(i + 1, c.panels[i]));
        std::vector<const models::Chapter*> walk;
        for (const auto& ch : chapters) walk.push_back(&ch);
        const auto lines = numbered_lines(c.lines);
        const auto got = scripts::split(lines, walk, [&](const models::Chapter& ch) { return ch.number != c.refused; });
        EXPECT_EQ(got.applied, c.applied) << c.name;
        EXPECT_EQ(got.leftover, c.leftover) << c.name;
        EXPECT_EQ(got.stopped_at, c.stopped_at) << c.name;
        ASSERT_EQ(got.shortfall.has_value(), c.shortfall.has_value()) << c.name;
        if (c.shortfall) {
            EXPECT_EQ(std::make_tuple(got.shortfall->chapter, got.shortfall->needed, got.shortfall->had), *c.shortfall)
                << c.name;
        }
        EXPECT_EQ(got.parts.size(), c.applied.size()) << c.name;
    }
    // The third chapter of "refused consumes" gets lines 7 to 9.
    std::vector<models::Chapter> three{numbered(1, 3), numbered(2, 3), numbered(3, 3)};
    const auto got = scripts::split(numbered_lines(10), {&three[0], &three[1], &three[2]},
                                    [](const models::Chapter& ch) { return ch.number != 2; });
    EXPECT_EQ(got.parts.at("c3"), (std::vector<std::string>{"L7", "L8", "L9"}));
    EXPECT_EQ(scripts::report_json(got).dump(), R"({"applied":[1,3],"leftover":1,"short":null,"stopped_at":null})");
}

models::ScriptSegment line(std::string text, std::string origin = "generated",
                           std::optional<std::string> source = std::nullopt) {
    models::ScriptSegment s;
    s.text = std::move(text);
    s.origin = std::move(origin);
    s.source_text = std::move(source);
    return s;
}

TEST(ScriptRules, FullScriptSkipsRewrittenAndOptionallyImportedChapters) {
    models::Project project;
    project.export_path = "/old.mp4";
    project.chapters = {numbered(3, 4), numbered(1, 4), numbered(2, 4)};  // stored out of number order
    project.chapters[2].segments = {line("kept", "rewritten"), line("x")};
    project.chapters[0].segments = {line("mine", "imported", "mine")};
    project.full_script = numbered_lines(12);

    models::Project autopilot = project;
    const auto all = scripts::apply_full_script(project);
    EXPECT_EQ(all.applied, (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(project.chapters[1].segments[0].text, "L1");
    EXPECT_EQ(project.chapters[2].segments[0].text, "kept");
    EXPECT_EQ(project.chapters[0].segments[0].text, "L9");
    EXPECT_EQ(project.export_path, "");

    const auto missing = scripts::apply_full_script(autopilot, true);
    EXPECT_EQ(missing.applied, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(autopilot.chapters[0].segments[0].text, "mine");

    models::Project stopped;
    stopped.export_path = "/old.mp4";
    stopped.chapters = {numbered(1, 0)};
    stopped.full_script = numbered_lines(2);
    EXPECT_EQ(scripts::apply_full_script(stopped).stopped_at, 1);
    EXPECT_EQ(stopped.export_path, "/old.mp4");
}

TEST(ScriptRules, PlanningTests) {
    struct Case {
        const char* name;
        std::string mode;
        bool stale;
        bool report;
        std::vector<models::ScriptSegment> segments, standard;
        bool script, import, rewritten;
    };
    const Case cases[] = {
        {"blank lines", "standard", false, false, {line(" \u3000")}, {}, false, false, false},
        {"generated", "standard", false, false, {line("a")}, {}, true, false, false},
        {"imported", "standard", false, false, {line("a", "imported", "a")}, {}, true, true, false},
        {"blank source", "standard", false, false, {line("a", "imported", " ")}, {}, true, false, false},
        {"rewritten", "standard", false, false, {line("a", "rewritten")}, {}, true, false, true},
        {"rewritten blank", "standard", false, false, {line(" ", "rewritten")}, {}, false, false, false},
        {"editorial cut", "editorial", false, true, {line("a", "editorial")}, {line("b", "imported", "b")}, true, true, true},
        {"editorial stale", "editorial", true, true, {line("a", "editorial")}, {}, false, false, false},
        {"editorial missing", "editorial", false, false, {line("a")}, {line("b", "imported", "b")}, false, true, false},
    };
    for (const auto& c : cases) {
        models::Chapter ch;
        ch.script_mode = c.mode;
        ch.editorial_stale = c.stale;
        if (c.report) ch.editorial_report = {{"manually_edited", false}};
        ch.segments = c.segments;
        ch.standard_segments = c.standard;
        EXPECT_EQ(models::has_script(ch), c.script) << c.name;
        EXPECT_EQ(models::has_import(ch), c.import) << c.name;
        EXPECT_EQ(models::was_rewritten(ch), c.rewritten) << c.name;
    }
}

models::ScriptSegment ordered(std::string text, std::optional<std::int64_t> sequence, std::optional<std::int64_t> panel) {
    auto s = line(std::move(text));
    s.sequence = sequence;
    s.panel_order = panel;
    return s;
}

TEST(ScriptText, ChapterAndProjectTexts) {
    models::Chapter arrival;
    arrival.number = 1;
    arrival.title = "Arrival";
    // Script order is the sequence first; equal keys keep stored order; inner line breaks stay.
    arrival.segments = {ordered("B", std::nullopt, 2), ordered(" \tA\u00a0", 1, 9), ordered("  ", 0, 0),
                        ordered("two\nlines", std::nullopt, 2)};
    EXPECT_EQ(export_service::build_script_text(arrival), "A\nB\ntwo\nlines\n");

    models::Chapter empty;
    empty.number = 2;
    empty.title = "Chapter 2";
    empty.segments = {line(" ")};
    EXPECT_EQ(export_service::build_script_text(empty), "\n");

    models::Chapter titled;
    titled.number = 2;
    titled.title = "chapter 2";  // not the default heading: compared exactly
    titled.segments = {line("C")};

    models::Project project;
    project.title = " My Series";
    project.chapters = {titled, arrival, empty};
    EXPECT_EQ(export_service::build_project_text(project),
              " My Series\n\nChapter 1 - Arrival\nA\nB\ntwo\nlines\n\nChapter 2 - chapter 2\nC\n\n"
              "Chapter 2\n[No saved narration yet]\n");
}

}  // namespace
