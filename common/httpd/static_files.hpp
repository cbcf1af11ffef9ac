#pragma once
// Read-only file serving: entity tags, Last-Modified, 304 for matching validators, one byte range (206).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "httpd/http.hpp"

namespace kelvo::httpd {

/// A mount handler serving the regular files below `root`. GET and HEAD answer the file named by the
/// parameter "path" (as Router::mount sets it); a path naming a folder, nothing, or anything outside `root`
/// (after resolving "..", links and decoded separators) answers 404; other methods answer 405.
/// Throws std::filesystem::filesystem_error when `root` is not an existing folder.
Handler static_files(const std::filesystem::path& root);

/// The regular file that `relative` names below `root`, with links resolved, or nothing when it names no
/// regular file or resolves to a place outside `root`.
std::optional<std::filesystem::path> resolve_below(const std::filesystem::path& root, std::string_view relative);

/// Answers the regular file `file` for a GET or HEAD request: content type from the extension, ETag,
/// Last-Modified, Accept-Ranges; 304 when If-None-Match (or, without it, If-Modified-Since) matches; 206 for
/// one satisfiable byte range, 416 for an unsatisfiable one; several ranges answer the whole file.
Response file_response(const Request& request, const std::filesystem::path& file);

/// The content type for a file name's extension; "application/octet-stream" when unknown.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace kelvo::httpd
