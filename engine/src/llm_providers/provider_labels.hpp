#pragma once
// The language-model providers the studio offers, with the names the front end shows.

#include <array>
#include <string_view>
#include <utility>

namespace kelvo::llm_providers {

/// Provider id and display name, in the order the front end lists them.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> PROVIDER_LABELS{{
    {"gemini", "Google Gemini"},
    {"openai", "OpenAI"},
    {"anthropic", "Anthropic (Claude)"},
    {"ollama", "Ollama Cloud"},
    {"claude_code", "Claude Code (subscription)"},
    {"codex", "Codex (ChatGPT subscription)"},
}};

}  // namespace kelvo::llm_providers
