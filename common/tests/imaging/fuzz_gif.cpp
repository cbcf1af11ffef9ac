// Feeds arbitrary bytes to the GIF decoder: it must either decode or throw ImageError, never read out of
// bounds or allocate without limit.
#include <cstddef>
#include <cstdint>
#include <span>

#include "imaging/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        kelvo::imaging::decode_gif(std::span<const std::uint8_t>(data, size));
    } catch (const kelvo::imaging::ImageError&) {
    }
    return 0;
}
