#include "scripts/scripts.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

#include "api/project_docs.hpp"
#include "errors/errors.hpp"
#include "models/narration.hpp"
#include "sys/files.hpp"
#include "text/text.hpp"

namespace kelvo::scripts {

namespace fs = std::filesystem;

namespace {

// Windows-1252 bytes 0x80 to 0x9F; 0 marks the five the code page leaves undefined.
constexpr std::array<char16_t, 32> kCp1252High{
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::string decode_cp1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char b : bytes) {
        char32_t cp = b;
        if (b >= 0x80 && b < 0xA0) cp = kCp1252High[b - 0x80] ? kCp1252High[b - 0x80] : 0xFFFD;
        text::append_utf8(out, cp);
    }
    return out;
}

std::string decode_utf16(std::string_view bytes, bool little_endian) {
    if (bytes.size() % 2 != 0) throw UserError("The script file is not valid UTF-16: it has an odd number of bytes.");
    std::string out;
    auto unit = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return little_endian ? (b << 8 | a) : (a << 8 | b);
    };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t u = unit(i);
        if (u >= 0xD800 && u < 0xDC00) {
            if (i + 2 >= bytes.size())
                throw UserError("The script file is not valid UTF-16: it ends inside a character.");
            const char32_t low = unit(i + 2);
            if (low < 0xDC00 || low >= 0xE000)
                throw UserError("The script file is not valid UTF-16: it holds an unpaired surrogate.");
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if (u >= 0xDC00 && u < 0xE000) {
            throw UserError("The script file is not valid UTF-16: it holds an unpaired surrogate.");
        }
        text::append_utf8(out, u);
    }
    return out;
}

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

}  // namespace

// Whitespace here is Python's: Unicode spaces plus U+001C to U+001F, which PCRE2's \s leaves out.
// Every run is possessive: neighbouring runs share no character (whitespace, '#', digits, the closing marks),
// so giving characters back could never make a line match, and without it a long run of spaces around the
// number made the matcher try each way of splitting it (minutes of CPU on one pasted script).
const char* const HEADING =
    R"(^[\s\x{1c}-\x{1f}]*+(?>chapter|chap\.?|ch\.?|episode|ep\.?)[\s\x{1c}-\x{1f}]*+#?+[\s\x{1c}-\x{1f}]*+\d++)"
    R"((?:\.\d++)?[\s\x{1c}-\x{1f}]*+[:.)\-\x{2013}\x{2014}]*+[\s\x{1c}-\x{1f}]*+$)";

namespace {

// Compiled once, JIT-compiled where the platform has it; a cleaned script tests every line against it.
const pcre2_code* heading_pattern() {
    static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(HEADING), PCRE2_ZERO_TERMINATED,
                                      PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY, &error,
                                      &offset, nullptr);
        if (!c) throw std::logic_error("the heading pattern does not compile");
        pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);  // without JIT the interpreter matches the same
        return std::unique_ptr<pcre2_code, CodeDeleter>(c);
    }();
    return code.get();
}

// Match data is per thread: scripts are cleaned on pool threads at the same time.
pcre2_match_data* heading_match_data() {
    thread_local const std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(heading_pattern(), nullptr), &pcre2_match_data_free);
    return data.get();
}

}  // namespace

std::string decode(std::string_view bytes) {
    if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), true);
    if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), false);
    if (text::is_valid_utf8(bytes)) {
        if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
        return std::string(bytes);
    }
    return decode_cp1252(bytes);
}

bool is_heading(std::string_view line) {
    const int rc = pcre2_match(heading_pattern(), reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0,
                               heading_match_data(), nullptr);
    return rc >= 0;
}

std::pair<std::vector<std::string>, std::size_t> clean(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t headings = 0;
    const auto raw_lines = text::splitlines_views(text);
    lines.reserve(raw_lines.size());
    for (const std::string_view raw : raw_lines) {
        const std::string_view line = text::strip(raw);
        if (line.empty()) continue;
        if (is_heading(line)) {
            ++headings;
            continue;
        }
        lines.emplace_back(line);
    }
    return {std::move(lines), headings};
}

std::pair<std::vector<std::string>, std::size_t> read(const fs::path& path) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = sys::read_regular_file(path, MAX_SCRIPT_BYTES);
    } catch (const sys::ReadError& e) {
        switch (e.reason()) {
            case sys::ReadError::Reason::missing:
            case sys::ReadError::Reason::not_regular:
                throw HttpError(400, "Script file not found: " + path.string());
            case sys::ReadError::Reason::too_large:
                throw HttpError(400, "Script files can be at most 16 MiB.");
            case sys::ReadError::Reason::unreadable:
                break;
        }
        throw HttpError(400, e.what());
    }
    return clean(decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

std::vector<std::string> read_script_file(std::string_view path) { return read(fs::path(path)).first; }

void _set_imported_script(models::Chapter& chapter, const std::vector<std::string>& lines) {
    api::resequence(chapter);
    std::vector<models::ScriptSegment> segments;
    const std::size_t pairs = std::min(chapter.panels.size(), lines.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        models::ScriptSegment segment;
        models::assign(segment, &models::ScriptSegment::panel_order, std::optional<std::int64_t>(chapter.panels[i].order));
        models::assign(segment, &models::ScriptSegment::text, lines[i]);
        models::assign(segment, &models::ScriptSegment::source_text, std::optional<std::string>(lines[i]));
        models::assign(segment, &models::ScriptSegment::origin, std::string("imported"));
        segments.push_back(std::move(segment));
    }
    if (chapter.script_mode == "editorial") {
        models::assign(chapter, &models::Chapter::standard_segments, std::move(segments));
    } else {
        models::assign(chapter, &models::Chapter::segments, std::move(segments));
    }
    static constexpr std::array<std::string_view, 5> kBuiltOnScript{"scripted", "voiced", "exported", "rendered", "error"};
    if (std::find(kBuiltOnScript.begin(), kBuiltOnScript.end(), chapter.status) != kBuiltOnScript.end()) {
        models::assign(chapter, &models::Chapter::status, std::string(chapter.analysis ? "analyzed" : "draft"));
    }
    models::assign(chapter, &models::Chapter::export_path, std::string());
    models::assign(chapter, &models::Chapter::video, std::optional<models::VideoInfo>());
}

Distribution split(const std::vector<std::string>& lines, const std::vector<const models::Chapter*>& chapters,
                   const std::function<bool(const models::Chapter&)>& eligible) {
    Distribution out;
    std::size_t offset = 0;
    for (const models::Chapter* chapter : chapters) {
        const std::size_t count = chapter->panels.size();
        if (count == 0) {
            out.stopped_at = chapter->number;
            break;
        }
        const std::size_t had = lines.size() - std::min(offset, lines.size());
        if (had < count) {
            out.shortfall = Shortfall{chapter->number, count, had};
            break;
        }
        if (eligible(*chapter)) {
            const auto first = lines.begin() + static_cast<std::ptrdiff_t>(offset);
            out.parts[chapter->id] = std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(count));
            out.applied.push_back(chapter->number);
        }
        offset += count;
    }
    if (!out.shortfall && !out.stopped_at) out.leftover = lines.size() - std::min(offset, lines.size());
    return out;
}

Report apply_full_script(models::Project& project, bool only_missing) {
    std::vector<models::Chapter*> ordered;
    for (auto& chapter : project.chapters) ordered.push_back(&chapter);
    std::stable_sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->number < b->number; });
    const std::vector<const models::Chapter*> walk(ordered.begin(), ordered.end());
    Distribution spread = split(project.full_script, walk, [only_missing](const models::Chapter& chapter) {
        if (models::was_rewritten(chapter)) return false;
        return !(only_missing && models::has_import(chapter));
    });
    for (models::Chapter* chapter : ordered) {
        if (auto it = spread.parts.find(chapter->id); it != spread.parts.end()) _set_imported_script(*chapter, it->second);
    }
    if (!spread.applied.empty()) project.export_path.clear();
    return std::move(static_cast<Report&>(spread));
}

nlohmann::ordered_json report_json(const Report& report) {
    nlohmann::ordered_json out;
    out["applied"] = report.applied;
    out["leftover"] = report.leftover;
    out["short"] = nullptr;
    if (report.shortfall) {
        out["short"] = {{"chapter", report.shortfall->chapter},
                        {"needed", report.shortfall->needed},
                        {"had", report.shortfall->had}};
    }
    out["stopped_at"] = report.stopped_at ? nlohmann::ordered_json(*report.stopped_at) : nlohmann::ordered_json();
    return out;
}

}  // namespace kelvo::scripts
