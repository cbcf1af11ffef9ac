#include "server/config_route.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "llm_providers/assistants.hpp"
#include "llm_providers/catalogue.hpp"
#include "models/genres.hpp"
#include "api/assembly.hpp"
#include "api/request_body.hpp"
#include "store/settings_access.hpp"
#include "tts_service/gemini_model.hpp"

namespace kelvo::server {

using Json = nlohmann::ordered_json;
using httpd::Request;
using httpd::Response;
using httpd::Task;

namespace {

Json configuration(const models::Settings& settings);

}  // namespace

void register_config_routes(api::Assembly& a) {
    store::Store& store = *a.config.store;
    a.routes.get(
        api::Row::config, "/api/config",
        [&store](Request&) -> Task<Response> { co_return api::json_answer(configuration(store::current_settings(store))); },
        {.name = "config"});
}

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> VOICES{{
    {"onyx", "Deep, authoritative"},
    {"echo", "Smooth, calm"},
    {"fable", "Expressive, storytelling"},
    {"nova", "Energetic, upbeat"},
    {"sage", "Wise, measured"},
    {"alloy", "Neutral, balanced"},
    {"ash", "Clear, articulate"},
    {"coral", "Warm, friendly"},
    {"shimmer", "Bright, cheerful"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> GEMINI_VOICES{{
    {"Kore", "Firm"},
    {"Puck", "Upbeat"},
    {"Zephyr", "Bright"},
    {"Charon", "Informative"},
    {"Fenrir", "Excitable"},
    {"Aoede", "Breezy"},
    {"Leda", "Youthful"},
    {"Orus", "Steady"},
}};

Json id_label(std::string_view id, std::string_view label) {
    Json item = Json::object();
    item["id"] = id;
    item["label"] = label;
    return item;
}

Json configuration(const models::Settings& settings) {
    Json genres = Json::array();
    for (const auto& [id, label] : models::GENRE_MODULES) genres.push_back(id_label(id, label));

    Json voices = Json::array();
    Json speech_models = Json::array();
    if (settings.tts_provider == "gemini") {
        for (const auto& [id, desc] : GEMINI_VOICES) {
            Json voice = id_label(id, id);
            voice["desc"] = desc;
            voices.push_back(std::move(voice));
        }
        speech_models.push_back(id_label(tts_service::GEMINI_TTS_MODEL, "Gemini TTS"));
    } else {
        for (const auto& [id, desc] : VOICES) {
            std::string label(id);
            label[0] = static_cast<char>(label[0] - 'a' + 'A');
            Json voice = id_label(id, label);
            voice["desc"] = desc;
            voices.push_back(std::move(voice));
        }
        speech_models.push_back(id_label("tts-1-hd", "HD (best quality)"));
        speech_models.push_back(id_label("tts-1", "Standard (faster)"));
    }

    Json providers = Json::array();
    for (const auto& [id, label] : llm_providers::PROVIDER_LABELS) providers.push_back(id_label(id, label));

    Json answer = Json::object();
    answer["genres"] = std::move(genres);
    answer["voices"] = std::move(voices);
    answer["tts_models"] = std::move(speech_models);
    answer["providers"] = std::move(providers);
    answer["settings"] = store::_masked_settings(settings, llm_providers::cli_available);
    return answer;
}

}  // namespace

}  // namespace kelvo::server
