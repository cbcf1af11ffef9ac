#pragma once
// The model of the older Gemini narration speech.

#include <string_view>

namespace kelvo::tts_service {

inline constexpr std::string_view GEMINI_TTS_MODEL = "gemini-2.5-flash-preview-tts";

}  // namespace kelvo::tts_service
