// Small JSON record files: read whole (empty when unusable), replaced whole.

#include <fstream>
#include <sstream>

#include "suwayomi/suwayomi.hpp"
#include "sys/files.hpp"
#include "text/dumps.hpp"
#include "text/text.hpp"

namespace kelvo::suwayomi {

Json load_record(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return Json::object();
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (!in && !in.eof()) return Json::object();
    std::string bytes = buffer.str();
    // A byte-order mark is no part of a record; the parser would skip it silently.
    if (!text::is_valid_utf8(bytes) || bytes.starts_with("\xEF\xBB\xBF")) return Json::object();
    Json value = Json::parse(bytes, nullptr, false);
    if (value.is_discarded()) return Json::object();
    return value;
}

void save_record(const std::filesystem::path& path, const Json& record) {
    text::DumpsOptions options;
    options.ensure_ascii = false;
    options.indent = 1;
    options.allow_nan = false;
    std::string written = text::dumps(record, options);
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    sys::replace_file(path, std::span(reinterpret_cast<const std::uint8_t*>(written.data()), written.size()));
}

}  // namespace kelvo::suwayomi
