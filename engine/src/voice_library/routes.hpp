#pragma once
// The voice library routes: list, upload, import, rename, delete and play the recorded voices kept in the
// settings document. Every change of the library is one settings operation that touches only `voices` and the
// Chatterbox voice choice, so a settings save or another upload made meanwhile survives.

#include "api/assembly.hpp"

namespace kelvo::voice_library {

/// Adds the six /api/voices routes at their rows (with the configuration's store); recordings live in the
/// folder "voices" of the data folder.
void register_routes(api::Assembly& a);

}  // namespace kelvo::voice_library
