#pragma once
// GET /api/projects/{pid}/chapters/{cid}/export/script.txt and script.pdf, POST /api/projects/{pid}/export/
// bundle: the narration handed out as a download or written as a bundle folder. They change no document.

#include <string>
#include <string_view>

namespace kelvo::api {
struct Assembly;
}

namespace kelvo::export_service {

/// The file-name fragment of a series title: letters and numeric characters of every script, blanks,
/// hyphens and underscores stay, anything else becomes "_"; blanks at the ends go, "vaduz" when nothing is
/// left, inner blanks become "_", at most 60 code points.
std::string _safe_filename(std::string_view name);

/// `attachment; filename="<name>"`; a name beyond plain ASCII travels as an ASCII stand-in plus the UTF-8
/// `filename*` parameter.
std::string content_disposition(std::string_view filename);

/// Adds the three routes at their rows (with the configuration's store).
void register_routes(api::Assembly& a);

}  // namespace kelvo::export_service
