#include "platform/platform.hpp"

namespace kelvo::platform {

const Texts& texts() {
    static constexpr Texts linux_texts{
        .system_name = "Linux",
        .kokoro_could_not_start = "Kokoro could not start. Restart your computer and try setup again.",
    };
    return linux_texts;
}

bool extended_length_paths() { return false; }

}  // namespace kelvo::platform
