// Finished videos in the watch folder, matched to projects by their folded names.

#include <sys/stat.h>

#include <system_error>

#include "text/text.hpp"
#include "youtube/detail.hpp"
#include "youtube/youtube.hpp"

namespace kelvo::youtube {

namespace fs = std::filesystem;

const std::set<std::string> VIDEO_EXT = {".mp4", ".m4v", ".mov", ".avi", ".mkv", ".webm"};

namespace {

std::string text_of(const json& object, const char* name) { return detail::text_of(detail::member(object, name)); }

double seconds(const struct timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }

}  // namespace

std::string extension_of(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return std::string(name.substr(dot));
}

std::string stem_of(std::string_view name) {
    return std::string(name.substr(0, name.size() - extension_of(name).size()));
}

std::string fold(std::string_view name) {
    static const detail::Pattern counter(R"(\s*[\(\[]\d+[\)\]]\s*$)");
    std::string s = text::is_valid_utf8(name) ? std::string(name) : text::decode_lossy(name);
    if (auto m = counter.find(s); !m.empty()) s.erase(m[0].first, m[0].second - m[0].first);
    std::string folded;
    for (char c : text::lower(s))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) folded += c;
    return folded;
}

std::set<std::string> names_for(const json& project, std::string_view timeline_name) {
    const std::string title = text_of(project, "title");
    std::set<std::string> names = {fold(title), fold(title + "_full_vaduz")};
    json plan = json::object();
    if (project.is_object() && project.contains("motion") && project["motion"].is_object() &&
        project["motion"].contains("project"))
        plan = project["motion"]["project"];
    const std::string export_path = text_of(project, "export_path");
    const std::string export_name = export_path.empty() ? "" : stem_of(fs::path(export_path).filename().string());
    for (const std::string& extra : {text_of(plan, "project_name"), std::string(timeline_name), export_name})
        if (!extra.empty()) names.insert(fold(extra));
    names.erase("");
    return names;
}

std::vector<fs::path> videos_in(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return {};
        const fs::path& entry = it->path();
        bool regular = fs::is_regular_file(entry, ec);  // follows links
        // A dangling link or an entry gone since the listing is simply not a video; other errors end the scan.
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
            ec == std::errc::too_many_symbolic_link_levels)
            ec.clear();
        if (ec) return {};
        const std::string name = entry.filename().string();
        if (regular && VIDEO_EXT.contains(text::lower(extension_of(name))) && !name.starts_with("."))
            found.push_back(entry);
    }
    if (ec) return {};
    return found;
}

std::vector<fs::path> Watcher::settled(const std::vector<fs::path>& files) {
    std::vector<fs::path> ready;
    std::map<std::string, std::pair<std::uintmax_t, double>> seen;
    for (const fs::path& file : files) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) continue;
        const std::string key = file.string();
        const std::pair<std::uintmax_t, double> now{static_cast<std::uintmax_t>(st.st_size), seconds(st.st_mtim)};
        seen[key] = now;
        auto before = sizes.find(key);
        if (now.first > 0 && before != sizes.end() && before->second == now) ready.push_back(file);
    }
    sizes = std::move(seen);
    return ready;
}

std::map<std::string, fs::path> match(const std::vector<json>& projects, const std::vector<fs::path>& videos) {
    std::map<std::string, fs::path> found;
    for (const json& project : projects) {
        const std::set<std::string> names = names_for(project);
        std::optional<fs::path> best;
        double best_time = 0;
        for (const fs::path& video : videos) {
            if (!names.contains(fold(stem_of(video.filename().string())))) continue;
            struct stat st {};
            if (::stat(video.c_str(), &st) != 0)
                throw fs::filesystem_error("The video vanished", video, std::error_code(errno, std::generic_category()));
            double time = seconds(st.st_mtim);
            if (!best || time > best_time) best = video, best_time = time;
        }
        if (best) found[project.at("id").get<std::string>()] = *best;
    }
    return found;
}

}  // namespace kelvo::youtube
