// Finished videos in the watch folder, matched to projects by their folded names.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <unicode/uchar.h>

#include "sys/unique_fd.hpp"
#include "text/detail/utf8.hpp"
#include "text/text.hpp"
#include "youtube/detail.hpp"
#include "youtube/youtube.hpp"

namespace kelvo::youtube {

namespace fs = std::filesystem;

const std::set<std::string> VIDEO_EXT = {".mp4", ".m4v", ".mov", ".avi", ".mkv", ".webm"};

namespace {

std::string text_of(const json& object, const char* name) { return detail::text_of(detail::member(object, name)); }

std::int64_t nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

std::string extension_of(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
    return std::string(name.substr(dot));
}

std::string stem_of(std::string_view name) {
    return std::string(name.substr(0, name.size() - extension_of(name).size()));
}

namespace {

bool is_digit(char32_t cp) { return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER; }

// Where the trailing counter begins in the valid UTF-8 text `s`: white space, "(" or "[", decimal digits,
// ")" or "]", white space, up to the end, starting where a search for that from the left would find it (so
// the white space before the bracket goes with it); npos when there is none. One walk back from the end
// looks at each code point at most once, where the search, tried from every place, ran through the white
// space after each place again: quadratic in a long run of it.
std::size_t counter_start(std::string_view s) {
    std::size_t at = s.size();
    // The code point that ends where the walk stands, and the byte it starts at.
    auto previous = [&s, &at]() -> std::pair<std::size_t, char32_t> {
        std::size_t start = at - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        return {start, text::detail::decode_at(s, start).cp};
    };
    auto skip = [&](bool (*wanted)(char32_t)) {
        while (at > 0) {
            const auto [start, cp] = previous();
            if (!wanted(cp)) return;
            at = start;
        }
    };
    auto take = [&](char32_t a, char32_t b) {
        if (at == 0) return false;
        const auto [start, cp] = previous();
        if (cp != a && cp != b) return false;
        at = start;
        return true;
    };
    skip([](char32_t cp) { return text::is_space(cp); });
    if (!take(')', ']')) return std::string_view::npos;
    const std::size_t digits_end = at;
    skip(is_digit);
    if (at == digits_end || !take('(', '[')) return std::string_view::npos;
    skip([](char32_t cp) { return text::is_space(cp); });
    return at;
}

}  // namespace

std::string fold(std::string_view name) {
    std::string s = text::is_valid_utf8(name) ? std::string(name) : text::decode_lossy(name);
    if (const std::size_t start = counter_start(s); start != std::string_view::npos) s.resize(start);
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
        // The entry itself: a link is never a video here, whatever it names.
        const fs::file_type type = it->symlink_status(ec).type();
        // An entry gone since the listing is simply not a video; other errors end the scan.
        if (ec == std::errc::no_such_file_or_directory) ec.clear();
        if (ec) return {};
        const std::string name = entry.filename().string();
        if (type == fs::file_type::regular && VIDEO_EXT.contains(text::lower(extension_of(name))) &&
            !name.starts_with("."))
            found.push_back(entry);
    }
    if (ec) return {};
    return found;
}

namespace detail {

FileState state_of(const struct stat& st) {
    return FileState{static_cast<std::uintmax_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim),
                     static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace detail

std::optional<FileState> regular_file_state(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return detail::state_of(st);
}

std::vector<fs::path> Watcher::settled(const std::vector<fs::path>& files) {
    std::vector<fs::path> ready;
    std::map<std::string, FileState> seen;
    for (const fs::path& file : files) {
        const std::optional<FileState> now = regular_file_state(file);
        if (!now) continue;
        const std::string key = file.string();
        seen[key] = *now;
        auto before = sizes.find(key);
        if (now->size > 0 && before != sizes.end() && before->second == *now) ready.push_back(file);
    }
    sizes = std::move(seen);
    std::erase_if(probed_, [&](const auto& entry) { return !sizes.contains(entry.first); });
    return ready;
}

bool Watcher::holds_video(const fs::path& file, const mp4_service::Tools& tools) {
    const std::string key = file.string();
    const auto seen = sizes.find(key);
    if (seen == sizes.end()) return false;
    if (const auto known = probed_.find(key); known != probed_.end() && known->second.first == seen->second)
        return known->second.second;
    // ffprobe reads the descriptor, so the verdict is about the file in the state the watch saw, whatever the
    // name is given to meanwhile; a write while it reads moves the change time and voids the verdict.
    sys::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || detail::state_of(st) != seen->second) return false;
    const bool video = is_video(fd.get(), tools);
    if (::fstat(fd.get(), &st) != 0 || detail::state_of(st) != seen->second) return false;
    probed_[key] = {seen->second, video};
    return video;
}

std::map<std::string, fs::path> match(const std::vector<json>& projects, const std::vector<fs::path>& videos,
                                      const VideoTest& accepts) {
    std::vector<std::string> folded;
    folded.reserve(videos.size());
    for (const fs::path& video : videos) folded.push_back(fold(stem_of(video.filename().string())));
    std::map<std::size_t, bool> accepted;
    auto acceptable = [&](std::size_t i) {
        if (!accepts) return true;
        auto it = accepted.find(i);
        if (it == accepted.end()) it = accepted.emplace(i, accepts(videos[i])).first;
        return it->second;
    };
    std::map<std::string, fs::path> found;
    for (const json& project : projects) {
        const std::set<std::string> names = names_for(project);
        std::optional<fs::path> best;
        std::int64_t best_time = 0;
        for (std::size_t i = 0; i < videos.size(); ++i) {
            if (!names.contains(folded[i]) || !acceptable(i)) continue;
            const fs::path& video = videos[i];
            struct stat st {};
            if (::lstat(video.c_str(), &st) != 0)
                throw fs::filesystem_error("The video vanished", video, std::error_code(errno, std::generic_category()));
            const std::int64_t time = nanoseconds(st.st_mtim);
            if (!best || time > best_time) best = video, best_time = time;
        }
        if (best) found[project.at("id").get<std::string>()] = *best;
    }
    return found;
}

}  // namespace kelvo::youtube
