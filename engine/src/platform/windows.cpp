#include "platform/platform.hpp"

namespace kelvo::platform {

const Texts& texts() {
    static constexpr Texts windows_texts{
        .system_name = "Windows",
        .kokoro_could_not_start = "Kokoro could not start. Restart Windows and try setup again.",
    };
    return windows_texts;
}

bool extended_length_paths() { return true; }

}  // namespace kelvo::platform
