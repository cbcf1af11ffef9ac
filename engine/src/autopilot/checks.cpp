#include "autopilot/checks.hpp"

#include "editors/editors.hpp"
#include "llm_providers/assistants.hpp"
#include "llm_providers/catalogue.hpp"
#include "llm_providers/llm_providers.hpp"
#include "tts_studio/tts_studio.hpp"

namespace kelvo::autopilot {

PlanServices engine_checks() {
    PlanServices s;
    s.provider_label = [](std::string_view provider) -> std::optional<std::string> {
        std::string_view label = llm_providers::lookup(llm_providers::PROVIDER_LABELS, provider);
        if (label.empty()) return std::nullopt;
        return std::string(label);
    };
    s.is_cli_provider = [](std::string_view provider) { return llm_providers::is_cli_provider(provider); };
    s.cli_available = [](std::string_view provider, std::string_view override) {
        return llm_providers::cli_available(provider, std::string(override));
    };
    s.provider_key = [](std::string_view provider, const models::Settings& settings) {
        return llm_providers::_provider_key(provider, settings);
    };
    s.ollama_cloud = [](std::string_view url) { return llm_providers::ollama_cloud(url); };
    auto entry = [](std::string_view engine) {
        if (!tts_studio::is_engine(engine)) throw UnknownEngine("Unknown engine '" + std::string(engine) + "'");
        return tts_studio::to_json(tts_studio::engine_info(engine));
    };
    s.engine_info = entry;
    s.check_engine = [entry](std::string_view engine) {
        entry(engine);
        return tts_studio::check_engine(engine);
    };
    s.default_output_folder = [](std::string_view target) { return editors::default_output_folder(target); };
    return s;
}

}  // namespace kelvo::autopilot
