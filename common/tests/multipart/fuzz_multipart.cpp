// Fuzz target: the first byte picks the chunk size, the rest is a body whose boundary is "B". Anything but a
// kelvo::HttpError escaping, a crash or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "errors/errors.hpp"
#include "multipart/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = data[0] % 23 + 1;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

    kelvo::multipart::Limits limits;
    limits.max_field_bytes = 256;
    limits.max_file_bytes = 4096;
    limits.max_parts = 16;
    limits.max_header_bytes = 512;
    limits.spool_threshold = 32;  // so that spooling is exercised too
    static const auto spool_dir = std::filesystem::temp_directory_path();
    try {
        kelvo::multipart::Parser parser("B", limits, spool_dir);
        for (std::size_t i = 0; i < body.size(); i += chunk) parser.feed(body.substr(i, chunk));
        parser.finish();
        for (const auto& part : parser.take_parts()) {
            if (part.read().size() != part.size()) __builtin_trap();
        }
    } catch (const kelvo::HttpError&) {
    }
    return 0;
}
