#pragma once
// The narration documents: the chapter script as an A4 PDF, and the project bundle folder. Both block
// (files, layout), so callers on the event loop run them on a worker pool.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "models/project_records.hpp"

namespace kelvo::export_service {

/// The chapter's narration as an A4 PDF: the heading "<title> — <chapter title or Chapter n>", the meta line,
/// then one row per non-blank line in script order with its panel picture (when the file can be read as an
/// image) and "PANEL nn" above the text. A row taller than a page continues on the next. Throws
/// std::runtime_error when Cairo fails.
std::string build_script_pdf(std::string_view title, const models::Chapter& chapter);

/// What a bundle holds.
struct Bundle {
    std::string folder;
    std::int64_t lines = 0;
    std::int64_t images = 0;
};

/// Writes the project's narration into `out_dir` (created with its parents): "images/NNNN.ext" byte copies
/// of each numbered line's panel (else of the last copied picture), "script.txt" (LF) and "manifest.csv"
/// (CRLF rows). Throws std::filesystem::filesystem_error when the folder or a text file cannot be written.
Bundle build_project_bundle(const models::Project& project, const std::filesystem::path& out_dir);

/// The file name of line `line_no` copied from `source`: the number with at least four digits and the
/// source's extension (Windows path rules; ".png" when it has none).
std::string img_name(std::int64_t line_no, std::string_view source);

}  // namespace kelvo::export_service
