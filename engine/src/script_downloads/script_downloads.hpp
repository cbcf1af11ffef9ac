#pragma once
// Prepared script downloads: a chapter's or the whole series' narration written as a plain-text file into
// the project's exports folder under a fresh name, for the desktop shell's save command to copy, or for the
// page to fetch and offer under the suggested name. Prepared files are never removed here; they go with the
// project's storage folder.

#include <filesystem>
#include <string>
#include <string_view>

namespace kelvo::api {
struct Assembly;
}

namespace kelvo::script_downloads {

/// The name to offer the user: the title with every character that is not a word character (a letter or
/// number of any script, or "_"), a space, "." or "-" replaced by "_", stripped of spaces and periods at
/// both ends and cut to 80 characters ("Veltrane" when nothing is left), then "_", `scope`, "_script." and
/// `format`.
std::string suggested_name(std::string_view title, std::string_view scope, std::string_view format);

/// The prepared file `filename` of project `pid` below `storage_dir`: a path inside the project's exports
/// folder naming a regular file that lies directly in that folder once links are followed. Throws HttpError
/// 400 "Invalid script download." for a malformed project id or file name, 404 "Script download no longer
/// exists. Prepare it again." when there is no such file. The result is the file's resolved path.
std::filesystem::path safe_source(const std::filesystem::path& storage_dir, std::string_view pid,
                                  std::string_view filename);

/// Adds the two script-download routes at their rows. Needs `a.config.store`.
void register_routes(api::Assembly& a);

}  // namespace kelvo::script_downloads
