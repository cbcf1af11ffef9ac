// What goes with an upload: template values, filled and cleaned texts, the video resource and the thumbnail.

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "imaging/codec.hpp"
#include "imaging/resample.hpp"
#include "sys/files.hpp"
#include "text/text.hpp"
#include "youtube/detail.hpp"
#include "youtube/youtube.hpp"

namespace kelvo::youtube {

const std::vector<std::string> PLACEHOLDERS = {"series",       "chapters", "chapter_count", "first_chapter",
                                               "last_chapter", "genre",    "characters",    "date"};

using detail::member;
using detail::text_of;

namespace {

std::string valid(std::string_view s) {
    return text::is_valid_utf8(s) ? std::string(s) : text::decode_lossy(s);
}

long long number_of(const json& value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number()) return static_cast<long long>(value.get<double>());
    return 0;
}

const json& list_of(const json& object, const char* name) {
    static const json empty = json::array();
    const json& value = member(object, name);
    return value.is_array() ? value : empty;
}

std::string without_brackets(std::string s) {
    std::erase_if(s, [](char c) { return c == '<' || c == '>'; });
    return s;
}

std::string collapse_spaces(std::string_view s) {
    std::string out;
    for (const std::string& word : text::split(s)) {
        if (!out.empty()) out += ' ';
        out += word;
    }
    return out;
}

// The text form of a list item, as Python's str() writes the usual JSON values.
std::string item_text(const json& item) {
    if (item.is_string()) return item.get<std::string>();
    if (item.is_null()) return "None";
    if (item.is_boolean()) return item.get<bool>() ? "True" : "False";
    return item.dump();
}

}  // namespace

std::string _range(std::vector<long long> numbers) {
    if (numbers.empty()) return {};
    auto [low, high] = std::minmax_element(numbers.begin(), numbers.end());
    if (*low == *high) return std::to_string(*low);
    return std::to_string(*low) + "-" + std::to_string(*high);
}

std::vector<std::pair<std::string, std::string>> template_values(const json& project, std::string_view genre_label) {
    std::vector<long long> numbers;
    for (const json& chapter : list_of(project, "chapters")) numbers.push_back(number_of(member(chapter, "number")));
    std::sort(numbers.begin(), numbers.end());
    std::string characters;
    int named = 0;
    for (const json& member_record : list_of(project, "cast")) {
        std::string name = text_of(member(member_record, "name"));
        if (name.empty() || named == 5) continue;
        if (named++) characters += ", ";
        characters += name;
    }
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    return {
        {"series", text_of(member(project, "title"))},
        {"chapters", _range(numbers)},
        {"chapter_count", std::to_string(numbers.size())},
        {"first_chapter", numbers.empty() ? "" : std::to_string(numbers.front())},
        {"last_chapter", numbers.empty() ? "" : std::to_string(numbers.back())},
        {"genre", std::string(genre_label)},
        {"characters", characters},
        {"date", date},
    };
}

std::string render(std::string_view tmpl, const std::vector<std::pair<std::string, std::string>>& values) {
    static const detail::Pattern placeholder(R"(\{(\w+)\})");
    const std::string subject = valid(tmpl);
    std::string out;
    std::size_t at = 0;
    for (;;) {
        auto m = placeholder.find(subject, at);
        if (m.empty()) break;
        out.append(subject, at, m[0].first - at);
        std::string_view name = std::string_view(subject).substr(m[1].first, m[1].second - m[1].first);
        auto value = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == name; });
        if (value != values.end()) out += value->second;
        else out.append(subject, m[0].first, m[0].second - m[0].first);
        at = m[0].second;
    }
    out.append(subject, at);
    return out;
}

std::string clean_title(std::string_view title) {
    std::string cleaned = without_brackets(collapse_spaces(valid(title)));
    cleaned = std::string(text::rstrip(text::cp_slice(cleaned, 0, static_cast<long long>(TITLE_MAX))));
    return cleaned.empty() ? "Vaduz" : cleaned;
}

std::string clean_description(std::string_view text_in) {
    std::string cleaned = without_brackets(valid(text_in));
    if (cleaned.size() <= DESCRIPTION_MAX) return cleaned;
    std::size_t cut = DESCRIPTION_MAX;
    // Back to the start of the character the limit falls into, so no broken character is left at the end.
    while (cut > 0 && (static_cast<unsigned char>(cleaned[cut]) & 0xC0) == 0x80) --cut;
    cleaned.resize(cut);
    return cleaned;
}

std::vector<std::string> clean_tags(const json& tags) {
    std::vector<std::string> items;
    if (tags.is_array()) {
        for (const json& item : tags) items.push_back(item_text(item));
    } else {
        std::string all = tags.is_null() ? "" : item_text(tags);
        std::size_t start = 0;
        for (;;) {
            std::size_t comma = all.find(',', start);
            items.push_back(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    std::vector<std::string> accepted;
    std::set<std::string> seen;
    std::size_t total = 0;
    for (const std::string& item : items) {
        std::string tag(text::strip(without_brackets(collapse_spaces(valid(item)))));
        if (tag.empty()) continue;
        std::string key = text::lower(tag);
        if (seen.contains(key)) continue;
        std::size_t cost = text::cp_len(tag) + (tag.find(' ') != std::string::npos ? 2 : 0) + (accepted.empty() ? 0 : 1);
        if (total + cost > TAGS_MAX) break;
        seen.insert(key);
        accepted.push_back(tag);
        total += cost;
    }
    return accepted;
}

json video_body(const json& form, const json& yt) {
    std::string privacy = text_of(member(form, "privacy"));
    if (privacy.empty()) privacy = text_of(member(yt, "privacy"));
    if (privacy.empty()) privacy = "private";
    const json& category = member(yt, "category_id");
    std::string category_id = category.is_string() ? category.get<std::string>()
                              : category.is_null() ? std::string()
                                                   : item_text(category);
    if (category_id.empty()) category_id = "24";
    const std::string publish_at = text_of(member(form, "publish_at"));

    json status = json::object();
    status["privacyStatus"] = publish_at.empty() ? privacy : "private";
    status["selfDeclaredMadeForKids"] = member(yt, "made_for_kids") == json(true);
    status["containsSyntheticMedia"] = member(yt, "synthetic_media") == json(true);
    if (!publish_at.empty()) status["publishAt"] = publish_at;

    json snippet = json::object();
    snippet["title"] = clean_title(text_of(member(form, "title")));
    snippet["description"] = clean_description(text_of(member(form, "description")));
    snippet["tags"] = clean_tags(member(form, "tags"));
    snippet["categoryId"] = category_id;

    json body = json::object();
    body["snippet"] = std::move(snippet);
    body["status"] = std::move(status);
    return body;
}

std::array<int, 4> crop_box(int w, int h) {
    const double target = 16.0 / 9.0;
    if (static_cast<double>(w) / h > target) {
        int nw = static_cast<int>(h * target);
        int left = (w - nw) / 2;
        return {left, 0, left + nw, h};
    }
    int nh = static_cast<int>(w / target);
    int top = std::max(0, std::min(h - nh, static_cast<int>(h * 0.33) - nh / 2));
    return {0, top, w, top + nh};
}

std::vector<std::uint8_t> thumbnail_jpeg(const std::filesystem::path& source) {
    imaging::Image picture = imaging::load_rgb(source);
    auto [left, top, right, bottom] = crop_box(picture.width, picture.height);
    imaging::Image cropped(right - left, bottom - top, picture.channels);
    for (int y = top; y < bottom; ++y)
        std::copy_n(picture.row(y) + static_cast<std::size_t>(left) * picture.channels, cropped.stride(),
                    cropped.row(y - top));
    picture = {};
    imaging::Image sized = imaging::resize(cropped, 1280, 720, imaging::Filter::lanczos);
    std::vector<std::uint8_t> jpeg;
    for (int quality : {90, 80, 70, 60}) {
        jpeg = imaging::encode_jpeg(sized, quality, true);
        if (jpeg.size() < THUMBNAIL_MAX_BYTES) break;
    }
    return jpeg;
}

std::optional<std::string> first_panel(const json& project) {
    std::vector<const json*> chapters;
    for (const json& chapter : list_of(project, "chapters")) chapters.push_back(&chapter);
    std::stable_sort(chapters.begin(), chapters.end(), [](const json* a, const json* b) {
        return number_of(member(*a, "number")) < number_of(member(*b, "number"));
    });
    for (const json* chapter : chapters) {
        std::vector<const json*> panels;
        for (const json& panel : list_of(*chapter, "panels")) panels.push_back(&panel);
        std::stable_sort(panels.begin(), panels.end(), [](const json* a, const json* b) {
            return number_of(member(*a, "order")) < number_of(member(*b, "order"));
        });
        for (const json* panel : panels) {
            std::string file = text_of(member(*panel, "file_path"));
            if (exists(file)) return file;
        }
    }
    return std::nullopt;
}

bool exists(std::string_view path) { return sys::is_regular_file(std::string(path)); }

}  // namespace kelvo::youtube
