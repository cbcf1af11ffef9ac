// Picture headers come from outside: the header reader must refuse, never overrun, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "imaging/image.hpp"
#include "panels/picture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)kelvo::panels::inspect(std::span<const std::uint8_t>(data, size));
    } catch (const kelvo::imaging::ImageError&) {
    }
    return 0;
}
