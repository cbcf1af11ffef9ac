// Fuzz target: the image header readers must never crash, hang or read out of bounds on any input.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "scan/image_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kelvo::scan;
    std::string input(reinterpret_cast<const char*>(data), size);
    auto format = guess_format(std::span(data, size < 16 ? size : 16));
    for (ImageFormat f : {ImageFormat::png, ImageFormat::jpeg, ImageFormat::webp, ImageFormat::gif, ImageFormat::bmp}) {
        if (format && *format != f) continue;
        std::istringstream in(input);
        try {
            read_dimensions(f, in);
        } catch (const ImageHeaderError&) {
        }
    }
    return 0;
}
