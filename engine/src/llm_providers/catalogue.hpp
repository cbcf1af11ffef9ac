#pragma once
// The language-model providers the engine knows: identifiers, display names, the assistants' fixed model
// lists, the providers' API roots and key pages. Read-only data; nothing here does input or output.

#include <array>
#include <string_view>
#include <utility>

#include "models/settings_records.hpp"

namespace kelvo::llm_providers {

using IdLabel = std::pair<std::string_view, std::string_view>;

/// Provider id and display name, in the order every list of providers is shown.
inline constexpr std::array<IdLabel, 6> PROVIDER_LABELS{{
    {"gemini", "Google Gemini"},
    {"openai", "OpenAI"},
    {"anthropic", "Anthropic (Claude)"},
    {"ollama", "Ollama Cloud"},
    {"claude_code", "Claude Code (subscription)"},
    {"codex", "Codex (ChatGPT subscription)"},
}};

/// The value of `key` in `table`, or `fallback`.
template <std::size_t N>
constexpr std::string_view lookup(const std::array<IdLabel, N>& table, std::string_view key,
                                  std::string_view fallback = {}) {
    for (const auto& [id, value] : table) {
        if (id == key) return value;
    }
    return fallback;
}

/// The display name of `provider`, or the id itself for one outside the table.
constexpr std::string_view provider_label(std::string_view provider) {
    return lookup(PROVIDER_LABELS, provider, provider);
}

/// The providers served by a command-line assistant on the user's machine instead of an HTTP API.
inline constexpr std::array<std::string_view, 2> CLI_PROVIDERS{"claude_code", "codex"};

constexpr bool is_cli_provider(std::string_view provider) {
    return provider == CLI_PROVIDERS[0] || provider == CLI_PROVIDERS[1];
}

/// The assistant's program name looked up on the search path; empty for a provider without one.
constexpr std::string_view _CLI_BIN(std::string_view provider) {
    if (provider == "claude_code") return "claude";
    if (provider == "codex") return "codex";
    return {};
}

/// The assistants' fixed model lists; "default" leaves the choice to the assistant.
inline constexpr std::array<IdLabel, 4> CLAUDE_CODE_MODELS{{
    {"default", "Default (your Claude plan)"},
    {"sonnet", "Sonnet (latest)"},
    {"opus", "Opus (latest)"},
    {"haiku", "Haiku (latest)"},
}};
inline constexpr std::array<IdLabel, 5> CODEX_MODELS{{
    {"default", "Default (your ChatGPT plan)"},
    {"gpt-5.5", "gpt-5.5"},
    {"gpt-5.1-codex", "gpt-5.1-codex"},
    {"gpt-5.1", "gpt-5.1"},
    {"gpt-5-codex", "gpt-5-codex"},
}};

/// API roots, without a trailing "/". Developer builds may point the first three elsewhere (see
/// `api_root`); the Ollama root is the default of the `ollama_base_url` setting.
inline constexpr std::string_view GEMINI_BASE = "https://generativelanguage.googleapis.com/v1beta";
inline constexpr std::string_view OPENAI_BASE = "https://api.openai.com/v1";
inline constexpr std::string_view ANTHROPIC_BASE = "https://api.anthropic.com/v1";
inline constexpr std::string_view DEFAULT_OLLAMA_BASE = models::DEFAULT_OLLAMA_BASE;
/// The host name that marks a base address as the hosted Ollama service.
inline constexpr std::string_view OLLAMA_CLOUD_HOST = "ollama.com";

inline constexpr std::string_view ANTHROPIC_VERSION = "2023-06-01";

/// Where each provider's API keys are made (host and path, no scheme); the assistants have none.
inline constexpr std::array<IdLabel, 4> KEY_PAGES{{
    {"gemini", "aistudio.google.com/app/apikey"},
    {"openai", "platform.openai.com/api-keys"},
    {"anthropic", "console.anthropic.com/settings/keys"},
    {"ollama", "ollama.com/settings/keys"},
}};

constexpr std::string_view key_page(std::string_view provider) { return lookup(KEY_PAGES, provider); }

}  // namespace kelvo::llm_providers
