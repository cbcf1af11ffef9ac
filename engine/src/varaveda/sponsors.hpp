#pragma once
// Sponsor placements for the front end's sponsor card: from the hosted cloud service when it is in use,
// otherwise from a local file of placements.

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "httpd/http.hpp"

namespace kelvo::varaveda {

/// The placements of the local file, in file order, each as {id, name, headline, category, url, image_url}.
/// The file is VARAVEDA_SPONSORS_FILE when that variable is set (even empty), else `sponsors.json` in
/// `data_dir`. No file: an empty list. A file that cannot be read, is not UTF-8 JSON (a byte-order mark
/// included), is not a list, or holds any entry that is not a valid placement: the warning "Sponsor
/// configuration is invalid; leaving the placement empty." and an empty list. Valid entries whose `url` or
/// `image_url` is not https are left out silently. Never throws on account of the file.
nlohmann::ordered_json sponsors(const std::filesystem::path& data_dir);

/// The answered form of one placement when `entry` is a valid placement, else nullopt. Valid: an object
/// with exactly the members id (text), name (1-80 characters), headline (1-120 characters), category
/// ("anime", "kelvo" or "creator_gear"), url and optionally image_url (absolute http or https addresses of
/// at most 2083 characters; image_url may be null).
std::optional<nlohmann::ordered_json> placement(const nlohmann::ordered_json& entry);

/// True when a valid placement may be shown: its url and image_url (when set) are https.
bool served_placement(const nlohmann::ordered_json& placement);

/// GET /api/sponsors: the cloud service's answer when it is in use (its `placements` kept only when valid
/// and https, like the local file's), else {"placements": sponsors(data_dir)}.
httpd::Handler get_sponsors(std::filesystem::path data_dir);

}  // namespace kelvo::varaveda
