#pragma once
// Routes of the voice-over jobs and of the speech catalogue, checks, voice lists and previews.

#include "api/assembly.hpp"
#include "voice_over/voice_over.hpp"

namespace kelvo::voice_over {

/// Adds the speech routes (`register_speech_routes`), and POST /api/projects/{pid}/chapters/{cid}/voice and
/// POST /api/projects/{pid}/voice at their rows (with the configuration's store and loop). The jobs run
/// `workers` (the engine's own: `engine_workers()`).
void register_routes(api::Assembly& a, Workers workers);

/// Part of `register_routes`: GET /api/tts/catalog, GET /api/tts/check/{engine}, POST
/// /api/tts/voices/{engine} and POST /api/tts/preview/{engine} at their rows (with the configuration's
/// store); previews go to the storage folder's "previews", served under /api/static/previews/.
void register_speech_routes(api::Assembly& a);

}  // namespace kelvo::voice_over
