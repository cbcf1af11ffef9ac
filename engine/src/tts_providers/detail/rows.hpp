#pragma once
// The providers' own synthesis and voice listing, which their rows in the table point at.

#include <string_view>
#include <vector>

#include "tts_providers/tts_providers.hpp"

namespace kelvo::tts_providers::detail {

Audio openai_audio(std::string_view key, const Params& p, std::string_view text);
Audio elevenlabs_audio(std::string_view key, const Params& p, std::string_view text);
Audio google_audio(std::string_view key, const Params& p, std::string_view text);
Audio minimax_audio(std::string_view key, const Params& p, std::string_view text);
Audio fish_audio(std::string_view key, const Params& p, std::string_view text);
Audio wellsaid_audio(std::string_view key, const Params& p, std::string_view text);

/// For a provider that offers no list: its voices are ids the user enters, or a recording to clone.
std::vector<Voice> no_voices(std::string_view key, const Params& p);
std::vector<Voice> openai_voices(std::string_view key, const Params& p);
/// The voice files of the model folder (`modelDir`, else the working folder), else the model's own voices.
std::vector<Voice> kokoro_voices(std::string_view key, const Params& p);
std::vector<Voice> edge_voice_list(std::string_view key, const Params& p);
std::vector<Voice> elevenlabs_voices(std::string_view key, const Params& p);
std::vector<Voice> google_voices(std::string_view key, const Params& p);
std::vector<Voice> minimax_voices(std::string_view key, const Params& p);
std::vector<Voice> wellsaid_voices(std::string_view key, const Params& p);

}  // namespace kelvo::tts_providers::detail
