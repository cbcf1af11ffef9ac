#pragma once
// The older narration speech of the chapter render: one narration text into one MP3 file, through the OpenAI
// speech endpoint or Gemini speech generation, with the user's own key from the settings. Apart from the
// speech engine catalogue: its own voices, defaults and error sentences.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "models/settings_records.hpp"
#include "tts_service/gemini_model.hpp"

namespace kelvo::tts_service {

inline constexpr std::size_t MAX_CHARS = 4000;
inline constexpr std::string_view OPENAI_DEFAULT_VOICE = "onyx";
inline constexpr std::string_view GEMINI_DEFAULT_VOICE = "Kore";

/// Speaks `text` into the MP3 file `out_path` (its folder must exist). An existing file is replaced only by a
/// complete new one. Failures it words itself are llm_providers::ProviderError; network failures pass as
/// they come.
boost::asio::awaitable<void> synthesize(std::string text, std::filesystem::path out_path, models::Settings settings,
                                        std::string voice = "onyx", std::string model = "tts-1-hd");

/// The text in request-sized chunks of whole words (never empty).
std::vector<std::string> _chunk(std::string_view text, std::size_t size = MAX_CHARS);

/// Encodes 16-bit little-endian mono PCM at `rate` into the MP3 file `out_path` with ffmpeg. Blocks.
void _pcm_to_mp3(std::string_view pcm, const std::filesystem::path& out_path, int rate = 24000);

}  // namespace kelvo::tts_service
