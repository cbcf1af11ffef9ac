#pragma once
// What differs between the systems the engine is built for, in one place: user sentences that name or
// assume the system, the name release archives use for it, and the path form its programs take. One source
// file per system is compiled in (linux.cpp, windows.cpp), so a program holds only its own system's texts.

#include <string_view>

namespace kelvo::platform {

struct Texts {
    /// The system as release archives name it ("Linux", "Windows").
    std::string_view system_name;
    /// The Kokoro worker of a fresh install did not start.
    std::string_view kokoro_could_not_start;
};

/// This system's texts.
const Texts& texts();

/// Whether long paths are handed to the system in their extended-length form ("\\?\C:\…").
bool extended_length_paths();

}  // namespace kelvo::platform
