#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "errors/errors.hpp"
#include "scripts/scripts.hpp"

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
