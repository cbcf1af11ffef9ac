#include "voice_over/leftovers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "store/store.hpp"
#include "sys/files.hpp"
#include "sys/unique_fd.hpp"

namespace kelvo::voice_over {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

auto server_logger() { return log::get("server"); }

std::set<std::string> named_audio(const Json* chapter) {
    std::set<std::string> names;
    if (!chapter || !chapter->is_object()) return names;
    for (const char* list : {"segments", "standard_segments", "editorial_segments"}) {
        auto lines = chapter->find(list);
        if (lines == chapter->end() || !lines->is_array()) continue;
        for (const Json& line : *lines) {
            if (!line.is_object()) continue;
            auto name = line.find("audio_filename");
            if (name != line.end() && name->is_string()) names.insert(name->get<std::string>());
        }
    }
    return names;
}

const Json* chapter_in(const Json& project, std::string_view cid) {
    auto chapters = project.find("chapters");
    if (chapters == project.end() || !chapters->is_array()) return nullptr;
    for (const Json& chapter : *chapters) {
        if (!chapter.is_object()) continue;
        auto id = chapter.find("id");
        if (id != chapter.end() && id->is_string() && id->get_ref<const std::string&>() == cid) return &chapter;
    }
    return nullptr;
}

// The journal of `audio_dir` settled against `chapter` (null: gone).
void settle_journal(const fs::path& audio_dir, const Json* chapter) {
    const fs::path journal = audio_dir / VOICING_JOURNAL;
    try {
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(journal, ec))) return;
        std::set<std::string> stems;
        {
            std::ifstream in(journal);
            for (std::string stem; std::getline(in, stem);) {
                // Only names the job itself makes: no separators, no dots, nothing hidden.
                if (!stem.empty() && stem.find_first_of("/.\\") == std::string::npos) stems.insert(stem);
            }
        }
        const std::set<std::string> named = named_audio(chapter);
        std::vector<fs::path> orphans;
        for (const auto& entry : fs::directory_iterator(audio_dir)) {
            const std::string name = entry.path().filename().string();
            if (named.contains(name) || !entry.is_regular_file()) continue;
            const auto dot = name.find('.');
            if (stems.contains(name.substr(0, dot))) orphans.push_back(entry.path());
        }
        for (const auto& orphan : orphans) {
            fs::remove(orphan, ec);
            if (!ec) server_logger()->info("Removed unrecorded voice-over audio {}", orphan.string());
        }
        fs::remove(journal, ec);
    } catch (const std::exception& e) {
        server_logger()->warn("Voice-over leftovers in {} were not removed: {}", audio_dir.string(), e.what());
    }
}

}  // namespace

void note_voicing(const fs::path& audio_dir, std::string_view stem) {
    const fs::path journal = audio_dir / VOICING_JOURNAL;
    sys::UniqueFd fd(::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "Could not write " + journal.string());
    const std::string line = std::string(stem) + "\n";
    sys::write_all(fd.get(), std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()), journal);
}

void settle_voicing(const fs::path& audio_dir, const Json* chapter) { settle_journal(audio_dir, chapter); }

void close_voicing(const fs::path& audio_dir) {
    std::error_code ec;
    fs::remove(audio_dir / VOICING_JOURNAL, ec);
    if (ec) server_logger()->warn("The voice-over journal in {} was not removed: {}", audio_dir.string(), ec.message());
}

void settle_all_voicing(store::Store& store, const fs::path& storage_dir) {
    std::error_code ec;
    for (fs::directory_iterator projects(storage_dir, ec), end; !ec && projects != end; projects.increment(ec)) {
        std::error_code kind;
        if (projects->is_symlink(kind) || !projects->is_directory(kind)) continue;
        std::error_code inner;
        for (fs::directory_iterator chapters(projects->path(), inner), stop; !inner && chapters != stop;
             chapters.increment(inner)) {
            const fs::path audio = chapters->path() / "audio";
            std::error_code absent;
            if (!fs::is_regular_file(fs::symlink_status(audio / VOICING_JOURNAL, absent))) continue;
            const std::string pid = projects->path().filename().string();
            try {
                const std::optional<Json> project = store.get_project(pid);
                settle_journal(audio, project ? chapter_in(*project, chapters->path().filename().string()) : nullptr);
            } catch (const std::exception& e) {
                server_logger()->warn("Voice-over leftovers of project {} were not looked at: {}", pid, e.what());
            }
        }
    }
}

void prune_previews(const fs::path& dir, fs::file_time_type now) {
    try {
        std::vector<std::pair<fs::file_time_type, fs::path>> kept;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->path().filename().string().starts_with("preview_")) continue;
            std::error_code each;
            if (!fs::is_regular_file(fs::symlink_status(it->path(), each))) continue;
            const auto written = fs::last_write_time(it->path(), each);
            if (each) continue;
            if (now - written > PREVIEW_AGE) {
                fs::remove(it->path(), each);
            } else {
                kept.emplace_back(written, it->path());
            }
        }
        if (kept.size() <= PREVIEW_COUNT) return;
        std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (std::size_t i = PREVIEW_COUNT; i < kept.size(); ++i) fs::remove(kept[i].second, ec);
    } catch (const std::exception& e) {
        server_logger()->warn("Old speech previews in {} were not removed: {}", dir.string(), e.what());
    }
}

}  // namespace kelvo::voice_over
