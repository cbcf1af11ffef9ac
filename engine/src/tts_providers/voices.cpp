// The voices every engine offers, in one shape.

#include <algorithm>
#include <system_error>

#include "tts_providers/detail/rows.hpp"
#include "tts_providers/edge.hpp"
#include "tts_providers/tts_providers.hpp"

namespace kelvo::tts_providers {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

Voice voice(const json& ident, const json* name = nullptr, std::string language = {}) {
    Voice v{as_text(ident), {}, std::move(language)};
    v.name = name && !name->is_null() ? as_text(*name) : std::string();
    if (v.name.empty()) v.name = v.id;
    return v;
}

// A member the mapping cannot do without; its absence fails the whole list with its name.
const json& member(const json& object, std::string_view name) {
    if (!object.is_object() || !object.contains(name))
        throw SpeechProviderError("The provider's voice list has no '" + std::string(name) + "'.");
    return object[std::string(name)];
}

const json* optional_member(const json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::string kokoro_name(std::string_view id) {
    std::string spaced;
    for (char c : id) spaced += c == '_' ? std::string(" \xC2\xB7 ") : std::string(1, c);
    return title_case(spaced);
}

std::vector<std::string> kokoro_files(const Params& p) {
    const json* dir = optional_member(p, "modelDir");
    std::string folder = dir ? as_text(*dir) : std::string();
    std::error_code ec;
    const fs::path voices = (folder.empty() ? fs::current_path(ec) : fs::path(folder)) / "voices";
    std::vector<std::string> names;
    for (fs::directory_iterator it(voices, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        std::error_code type_ec;
        if (file.size() > 3 && file.ends_with(".pt") && it->is_regular_file(type_ec))
            names.push_back(file.substr(0, file.size() - 3));
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::string title_case(std::string_view s) {
    // Letters here are ASCII: the built-in voice names are ASCII ids.
    std::string out(s);
    bool in_run = false;
    for (char& c : out) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter) {
            c = in_run ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                       : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        in_run = letter;
    }
    return out;
}

namespace detail {

std::vector<Voice> no_voices(std::string_view, const Params&) { return {}; }

std::vector<Voice> openai_voices(std::string_view, const Params&) {
    static constexpr std::string_view names[] = {"alloy", "ash",  "ballad",  "coral", "echo",  "fable", "nova",
                                                 "onyx",  "sage", "shimmer", "verse", "marin", "cedar"};
    std::vector<Voice> out;
    for (std::string_view name : names) out.push_back({std::string(name), title_case(name), ""});
    return out;
}

std::vector<Voice> kokoro_voices(std::string_view, const Params& p) {
    // The voices the model ships with, for a model folder that holds none yet.
    static constexpr std::string_view builtin[] = {"af_heart", "af_alloy",   "af_aoede", "af_bella", "af_jessica",
                                                   "af_kore",  "af_nicole",  "af_nova",  "af_river", "af_sarah",
                                                   "af_sky",   "am_adam",    "am_echo",  "am_eric",  "am_fenrir",
                                                   "am_liam",  "am_michael", "am_onyx",  "am_puck",  "am_santa"};
    std::vector<std::string> names = kokoro_files(p);
    if (names.empty()) names.assign(std::begin(builtin), std::end(builtin));
    std::vector<Voice> out;
    for (const std::string& name : names) out.push_back({name, kokoro_name(name), ""});
    return out;
}

std::vector<Voice> edge_voice_list(std::string_view, const Params&) {
    std::vector<Voice> out;
    for (const json& entry : edge_voices()) {
        std::string name =
            as_text(optional_member(entry, "FriendlyName") ? entry["FriendlyName"] : member(entry, "ShortName"));
        if (name.empty()) name = as_text(member(entry, "ShortName"));
        for (auto at = name.find("Microsoft "); at != std::string::npos; at = name.find("Microsoft ", at))
            name.erase(at, 10);
        out.push_back({as_text(member(entry, "ShortName")), name, as_text(member(entry, "Locale"))});
    }
    return out;
}

std::vector<Voice> elevenlabs_voices(std::string_view key, const Params&) {
    const json reply = http_json({base_url("elevenlabs") + "/v1/voices", std::string(key), std::nullopt, "xi-api-key"});
    std::vector<Voice> out;
    for (const json& entry : member(reply, "voices"))
        out.push_back(voice(member(entry, "voice_id"), &member(entry, "name")));
    return out;
}

std::vector<Voice> google_voices(std::string_view key, const Params&) {
    const json reply = http_json({base_url("google") + "/v1/voices", std::string(key), std::nullopt, "x-goog-api-key"});
    std::vector<Voice> out;
    for (const json& entry : member(reply, "voices")) {
        std::string languages;
        for (const json& code : member(entry, "languageCodes")) {
            if (!languages.empty()) languages += ", ";
            languages += as_text(code);
        }
        out.push_back(voice(member(entry, "name"), &member(entry, "name"), languages));
    }
    return out;
}

std::vector<Voice> minimax_voices(std::string_view key, const Params&) {
    const json reply =
        http_json({base_url("minimax") + "/v1/get_voice", std::string(key), json{{"voice_type", "all"}}});
    check_minimax(reply);
    std::vector<Voice> out;
    for (const char* group : {"system_voice", "voice_cloning", "voice_generation"}) {
        const json* entries = optional_member(reply, group);
        if (!entries || !entries->is_array()) continue;
        for (const json& entry : *entries) {
            const json* id = optional_member(entry, "voice_id");
            if (!id || id->is_null() || as_text(*id).empty()) continue;
            out.push_back(voice(*id, optional_member(entry, "voice_name")));
        }
    }
    return out;
}

std::vector<Voice> wellsaid_voices(std::string_view key, const Params&) {
    const json reply =
        http_json({base_url("wellsaid") + "/v1/tts/avatars", std::string(key), std::nullopt, "X-API-KEY"});
    json entries = json::array();
    if (reply.is_array()) {
        entries = reply;
    } else if (reply.is_object()) {
        for (const char* name : {"avatars", "data", "results"}) {
            if (reply.contains(name)) {
                entries = reply[name];
                break;
            }
        }
    }
    std::vector<Voice> out;
    if (!entries.is_array()) return out;
    for (const json& entry : entries) {
        const json* id = optional_member(entry, "speaker_id");
        if (!id) id = optional_member(entry, "id");
        const json* name = optional_member(entry, "name");
        if (!name) name = optional_member(entry, "avatar_name");
        out.push_back(voice(id ? *id : json(nullptr), name));
    }
    return out;
}

}  // namespace detail

std::vector<Voice> voice_list(std::string_view engine, std::string_view key, const Params& p) {
    const Provider* provider = find_provider(engine);
    if (!provider) throw SpeechRequestError("Unknown speech engine.");
    if (is_cloud(engine) && key.empty()) throw SpeechRequestError("Add an API key in Settings to load voices.");
    return provider->voices(key, p);
}

}  // namespace kelvo::tts_providers
