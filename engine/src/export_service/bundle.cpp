#include <algorithm>
#include <fstream>
#include <optional>
#include <system_error>
#include <vector>

#include "export_service/documents.hpp"
#include "export_service/narration.hpp"
#include "sys/files.hpp"
#include "text/text.hpp"

namespace kelvo::export_service {

namespace fs = std::filesystem;

namespace {

std::string csv_field(const std::string& value) {
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + '"';
}

void write_text(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out)
        throw fs::filesystem_error("cannot write", path, std::make_error_code(std::errc::io_error));
}

}  // namespace

std::string img_name(std::int64_t line_no, std::string_view source) {
    // The extension as Windows path rules see it: both slashes separate, leading dots are part of the name.
    const std::size_t cut = source.find_last_of("/\\:");
    const std::string_view name = cut == std::string_view::npos ? source : source.substr(cut + 1);
    const std::size_t first = name.find_first_not_of('.');
    const std::size_t dot = name.rfind('.');
    std::string ext = ".png";
    if (first != std::string_view::npos && dot != std::string_view::npos && dot > first) ext = std::string(name.substr(dot));
    std::string number = std::to_string(line_no);
    if (number.size() < 4) number.insert(0, 4 - number.size(), '0');
    return number + ext;
}

Bundle build_project_bundle(const models::Project& project, const fs::path& out_dir) {
    const fs::path images = out_dir / "images";
    fs::create_directories(images);
    std::vector<const models::Chapter*> chapters;
    for (const auto& chapter : project.chapters) chapters.push_back(&chapter);
    std::stable_sort(chapters.begin(), chapters.end(), [](auto* a, auto* b) { return a->number < b->number; });

    Bundle bundle{out_dir.string(), 0, 0};
    std::optional<std::string> last_image;
    std::vector<std::string> script;
    std::string manifest = "line,chapter,image,text\r\n";
    for (const auto* chapter : chapters) {
        const auto panels = panels_by_order(*chapter);
        bool wrote = false;
        for (const auto* line : ordered_lines(*chapter)) {
            const std::string kept(text::strip(line->text));
            if (kept.empty()) continue;
            ++bundle.lines;
            wrote = true;
            std::optional<std::string> source = last_image;
            if (auto it = panels.find(_seg_order(*line));
                it != panels.end() && sys::is_regular_file(it->second->file_path))
                source = it->second->file_path;
            std::string image;
            if (source && sys::is_regular_file(*source)) {
                image = img_name(bundle.lines, *source);
                std::error_code ec;
                fs::copy_file(*source, images / image, fs::copy_options::overwrite_existing, ec);
                if (ec) {
                    image.clear();
                } else {
                    last_image = source;
                    ++bundle.images;
                }
            }
            script.push_back(kept);
            manifest += std::to_string(bundle.lines) + "," + std::to_string(chapter->number) + "," + csv_field(image) +
                        "," + csv_field(kept) + "\r\n";
        }
        if (wrote) script.emplace_back();
    }
    while (!script.empty() && script.back().empty()) script.pop_back();
    std::string content;
    for (const auto& line : script) content += line + '\n';
    write_text(out_dir / "script.txt", content);
    write_text(out_dir / "manifest.csv", manifest);
    return bundle;
}

}  // namespace kelvo::export_service
