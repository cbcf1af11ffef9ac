#include "editors/editors.hpp"

#include <openssl/sha.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "editors/folders.hpp"
#include "sys/files.hpp"
#include "sys/machine.hpp"
#include "text/text.hpp"

namespace kelvo::editors {

namespace fs = std::filesystem;

namespace {

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// UTF-8 text with the bytes that do not decode left out.
std::string read_dropping_bad_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return {};
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    std::string decoded = text::decode_lossy(bytes);
    const std::string replacement = "\xEF\xBF\xBD";
    for (auto at = decoded.find(replacement); at != std::string::npos; at = decoded.find(replacement, at))
        decoded.erase(at, replacement.size());
    return decoded;
}

std::string collapse_doubled_backslashes(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        out += value[i];
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') ++i;
    }
    return out;
}

void write_text(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (out) out << content;
    if (out) out.flush();
    if (!out) throw fs::filesystem_error("cannot write the import script", p, std::error_code(errno ? errno : EIO, std::generic_category()));
}

std::string sha256_hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

fs::path with_extension(std::string_view path, std::string_view extension) {
    return fs::path(path).replace_extension(extension);
}

}  // namespace

fs::path _local_appdata() {
    if (auto local = folders::env_path("LOCALAPPDATA")) return *local;
    return sys::home_folder() / "AppData" / "Local";
}

fs::path _roaming() {
    if (auto roaming = folders::env_path("APPDATA")) return *roaming;
    return sys::home_folder() / "AppData" / "Roaming";
}

std::string capcut_drafts_folder() {
    const auto user_data = folders::capcut_user_data();
    if (!user_data) return {};
    const std::string settings = read_dropping_bad_bytes(*user_data / "Config" / "globalSetting");
    constexpr std::string_view key = "currentCustomDraftPath=";
    for (const auto& line : text::splitlines(settings)) {
        if (!line.starts_with(key)) continue;
        const std::string value = collapse_doubled_backslashes(text::strip(std::string_view(line).substr(key.size())));
        if (!value.empty() && is_folder(value)) return value;
    }
    const fs::path fallback = *user_data / "Projects" / "com.lveditor.draft";
    return is_folder(fallback) ? fallback.string() : std::string();
}

std::string default_output_folder(std::string_view target) {
    return target == "capcut" ? capcut_drafts_folder() : std::string();
}

bool resolve_installed() { return is_folder(folders::resolve_program()) || is_folder(folders::resolve_user()); }

fs::path resolve_scripts_folder() { return folders::resolve_scripts(); }

std::string resolve_script_name(std::string_view series, std::string_view identity) {
    std::string cleaned;
    for (char c : series) {
        const bool bad = std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos ||
                         static_cast<unsigned char>(c) < 0x20;
        cleaned += bad ? '_' : c;
    }
    const auto first = cleaned.find_first_not_of(" .");
    cleaned = first == std::string::npos ? std::string() : cleaned.substr(first, cleaned.find_last_not_of(" .") - first + 1);
    std::string label = text::cp_slice(cleaned, 0, 90);
    if (label.empty()) label = "Vaduz";
    return "Import " + label + " - " + sha256_hex(identity).substr(0, 8) + ".lua";
}

std::string _lua_string(std::string_view text) {
    std::string level = "===";
    while (text.find("]" + level + "]") != std::string_view::npos) level += "=";
    return "[" + level + "[" + std::string(text) + "]" + level + "]";
}

std::string resolve_import_script(std::string_view timeline, std::optional<std::string_view> captions) {
    const std::string media = with_extension(timeline, "").string() + "_media";
    std::string s;
    s += "-- Written by Veltrane after each DaVinci Resolve build.\n";
    s += "-- Imports this series into the open Resolve project.\n";
    s += "local timeline_file = " + _lua_string(timeline) + "\n";
    s += captions && !captions->empty() ? "local captions_file = " + _lua_string(*captions) + "\n"
                                        : std::string("local captions_file = nil\n");
    s += "\n";
    s += "local app = resolve or Resolve()\n";
    s += "local project = app:GetProjectManager():GetCurrentProject()\n";
    s += "if not project then return end\n";
    s += "local pool = project:GetMediaPool()\n";
    s += "local timeline = pool:ImportTimelineFromFile(timeline_file, { importSourceClips = true,\n";
    s += "  sourceClipsPath = " + _lua_string(media) + " })\n";
    s += "if timeline then\n";
    s += "  project:SetCurrentTimeline(timeline)\n";
    // Resolve's scripting has no subtitle import of its own: the captions enter the media pool and are
    // appended from there onto a subtitle track, from the timeline's first frame to its last.
    s += "  local captions = captions_file and pool:ImportMedia({ captions_file })\n";
    s += "  if captions and captions[1] then\n";
    s += "    if timeline:GetTrackCount(\"subtitle\") < 1 then timeline:AddTrack(\"subtitle\") end\n";
    s += "    local first = timeline:GetStartFrame()\n";
    s += "    pool:AppendToTimeline({ { mediaPoolItem = captions[1], startFrame = 0,\n";
    s += "      endFrame = timeline:GetEndFrame() - first, trackIndex = 1, recordFrame = first } })\n";
    s += "  end\n";
    s += "  app:OpenPage(\"edit\")\n";
    s += "end\n";
    return s;
}

std::string install_resolve_import(std::string_view timeline, std::string_view series, std::string_view identity) {
    if (!text::lower(timeline).ends_with(".xml") || !sys::is_regular_file(fs::path(timeline))) return {};
    const std::string captions = with_extension(timeline, ".srt").string();
    const std::string script =
        sys::is_regular_file(captions) ? resolve_import_script(timeline, captions) : resolve_import_script(timeline);
    write_text(with_extension(timeline, ".lua"), script);
    if (!resolve_installed()) return {};
    try {
        const fs::path folder = resolve_scripts_folder();
        fs::create_directories(folder);
        const std::string label = !series.empty() ? std::string(series) : fs::path(timeline).stem().string();
        const std::string id = !identity.empty() ? std::string(identity) : fs::canonical(fs::path(timeline)).string();
        const fs::path copy = folder / resolve_script_name(label, id);
        write_text(copy, script);
        return copy.string();
    } catch (const fs::filesystem_error&) {
        return {};
    }
}

}  // namespace kelvo::editors
