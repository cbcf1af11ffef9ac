#include "voice_library/routes.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "api/request_body.hpp"
#include "async/pools.hpp"
#include "errors/errors.hpp"
#include "httpd/form.hpp"
#include "httpd/static_files.hpp"
#include "models/models.hpp"
#include "store/settings_access.hpp"
#include "store/store.hpp"
#include "text/text.hpp"
#include "voice_library/recordings.hpp"

namespace kelvo::voice_library {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using httpd::Request;
using httpd::Response;
using httpd::Task;
using Json = nlohmann::ordered_json;
using api::Row;

namespace {

constexpr const char* kNotFound = "Voice not found.";

// The form is spooled to disk as it arrives, so the caps bound disk use, not memory; anything above
// MAX_BYTES is refused with the library's own sentence once the form is in.
constexpr std::uint64_t kMaxUploadBytes = 1ull << 30;
const multipart::Limits kUploadLimits{.max_file_bytes = kMaxUploadBytes, .max_total_bytes = kMaxUploadBytes,
                                      .max_parts = 16};

struct Routes {
    store::Store& store;
    fs::path voices_dir;
    mp4_service::Tools tools;

    Task<Response> list_voices(Request&);
    Task<Response> add_voice(const std::string& name, std::string_view filename, const StoredRecording& stored);
    Task<Response> upload_voice(Request& request);
    Task<Response> import_voice(Request& request);
    Task<Response> rename_voice(Request& request);
    Task<Response> delete_voice(Request& request);
    Task<Response> voice_audio(Request& request);
    [[noreturn]] static void refused(std::exception_ptr failure);
};

}  // namespace

void register_routes(api::Assembly& a) {
    if (!a.config.store) return;
    auto routes =
        std::make_shared<Routes>(Routes{*a.config.store, a.config.data_dir / "voices", {a.config.tool_folder}});
    auto bind = [routes](Task<Response> (Routes::*handler)(Request&)) -> httpd::Handler {
        return [routes, handler](Request& request) { return ((*routes).*handler)(request); };
    };
    a.routes.get(Row::list_voices, "/api/voices", bind(&Routes::list_voices), {.name = "list_voices"});
    a.routes.post(Row::upload_voice, "/api/voices", bind(&Routes::upload_voice),
                  {.name = "upload_voice", .max_body = kMaxUploadBytes, .stream_body = true,
                   .body_media_type = "multipart/form-data"});
    a.routes.post(Row::import_voice, "/api/voices/import", bind(&Routes::import_voice),
                  {.name = "import_voice", .body_schema = models::schema_name<models::VoiceImportRequest>()});
    a.routes.patch(Row::rename_voice, "/api/voices/{vid}", bind(&Routes::rename_voice),
                   {.name = "rename_voice", .body_schema = models::schema_name<models::VoiceRename>()});
    a.routes.del(Row::delete_voice, "/api/voices/{vid}", bind(&Routes::delete_voice), {.name = "delete_voice"});
    a.routes.get(Row::voice_audio, "/api/voices/{vid}/audio", bind(&Routes::voice_audio), {.name = "voice_audio"});
}

namespace {

Json voice_out(const Json& record) {
    Json out;
    for (const char* key : {"id", "name", "file", "seconds", "created_at"}) out[key] = record.value(key, Json());
    out["url"] = "/api/voices/" + record.value("id", std::string()) + "/audio";
    std::error_code ec;
    const std::string file = record.value("file", std::string());
    out["missing"] = file.empty() || !fs::is_regular_file(fs::path(file), ec);
    return out;
}

Json& voices_of(Json& settings) {
    Json& voices = settings["voices"];
    if (!voices.is_array()) voices = Json::array();
    return voices;
}

// The Chatterbox parameters when they name voice `vid`.
Json* chatterbox_choosing(Json& settings, std::string_view vid) {
    auto params = settings.find("tts_engine_params");
    if (params == settings.end() || !params->is_object()) return nullptr;
    auto chatterbox = params->find("chatterbox");
    if (chatterbox == params->end() || !chatterbox->is_object()) return nullptr;
    auto id = chatterbox->find("voice_id");
    if (id == chatterbox->end() || !id->is_string() || id->get<std::string>() != vid) return nullptr;
    return &*chatterbox;
}

Json* find_voice(Json& settings, std::string_view vid) {
    for (Json& voice : voices_of(settings)) {
        if (voice.is_object() && voice.value("id", std::string()) == vid) return &voice;
    }
    return nullptr;
}

// Spool files of an upload are removed off the loop.
void discard_later(std::vector<multipart::Part> parts) {
    if (parts.empty()) return;
    auto doomed = std::make_shared<std::vector<multipart::Part>>(std::move(parts));
    asio::post(async::io_pool(), [doomed = std::move(doomed)] {});
}

Task<Response> Routes::list_voices(Request&) {
    const models::Settings settings = store::current_settings(store);
    Json out = Json::array();
    for (const auto& voice : settings.voices) out.push_back(voice_out(models::model_dump(voice)));
    co_return api::json_answer(out);
}

// Adds the stored recording to the library in one settings operation and answers once that is on disk. A
// library that could not be saved keeps no recording of it.
Task<Response> Routes::add_voice(const std::string& name, std::string_view filename, const StoredRecording& stored) {
    std::string chosen(text::strip(name));
    if (chosen.empty()) chosen = fs::path(std::string(filename)).filename().stem().string();
    models::ClonedVoice voice;
    voice.id = stored.id;
    voice.name = chosen;
    voice.file = stored.file;
    voice.seconds = stored.seconds;
    const Json record = models::model_dump(voice);
    std::exception_ptr unsaved;
    try {
        const store::Commit added = store.update_settings([&](Json& doc) { voices_of(doc).push_back(record); }).commit;
        co_await added.durable();
    } catch (...) {
        unsaved = std::current_exception();
    }
    if (unsaved) {
        auto remove = [dir = voices_dir, file = stored.file] { remove_recording(dir, file); };
        co_await async::run_on(async::io_pool(), remove);
        std::rethrow_exception(unsaved);
    }
    co_return api::json_answer(voice_out(record));
}

Task<Response> Routes::upload_voice(Request& request) {
    std::vector<multipart::Part> parts;
    const auto type = text::lower(request.headers.get("content-type").value_or(""));
    if (type.starts_with("multipart/form-data")) parts = co_await httpd::read_form(request, kUploadLimits);
    const multipart::Part* file = nullptr;
    std::string name;
    std::vector<Problem> problems;
    for (const auto& part : parts) {
        if (part.name() == "file" && !file) {
            if (!part.is_file())
                problems.push_back({{std::string("body"), std::string("file")},
                                    "Value error, Expected UploadFile, received: <class 'str'>", "value_error"});
            file = &part;
        } else if (part.name() == "name" && !part.is_file()) {
            name = part.memory();
        }
    }
    if (!file) problems.push_back({{std::string("body"), std::string("file")}, "Field required", "missing"});
    if (!problems.empty()) {
        discard_later(std::move(parts));
        throw ValidationError(std::move(problems));
    }
    std::string filename = file->filename().value_or("");
    if (filename.empty()) filename = "voice.wav";
    auto keep = [&, dir = voices_dir] {
        if (!file->spooled()) return store_recording(dir, filename, file->memory(), tools);
        return store_recording(dir, filename, sys::open_regular_file(file->spool_path()), tools);
    };
    std::optional<StoredRecording> stored;
    std::exception_ptr failure;
    try {
        stored = co_await async::run_on(async::io_pool(), keep);
    } catch (...) {
        failure = std::current_exception();
    }
    discard_later(std::move(parts));
    if (failure) refused(failure);
    co_return co_await add_voice(name, filename, *stored);
}

Task<Response> Routes::import_voice(Request& request) {
    const auto body = api::body_as<models::VoiceImportRequest>(request);
    const std::string filename = fs::path(body.path).filename().string();
    // One open serves the check and the copy, so nothing can swap the file in between.
    auto keep = [&, dir = voices_dir]() -> std::optional<StoredRecording> {
        std::optional<sys::OpenedFile> source;
        try {
            source = sys::open_regular_file(body.path);
        } catch (const sys::ReadError& e) {
            if (e.reason() == sys::ReadError::Reason::unreadable) throw;
            return std::nullopt;
        }
        return store_recording(dir, filename, *source, tools);
    };
    std::optional<StoredRecording> stored;
    try {
        stored = co_await async::run_on(async::io_pool(), keep);
    } catch (...) {
        refused(std::current_exception());
    }
    if (!stored) throw HttpError(400, "File not found: " + body.path);
    co_return co_await add_voice(body.name, filename, *stored);
}

Task<Response> Routes::rename_voice(Request& request) {
    const std::string vid(request.param("vid"));
    const auto body = api::body_as<models::VoiceRename>(request);
    Json answer;
    const store::Commit renamed = store.update_settings([&](Json& doc) {
        Json* voice = find_voice(doc, vid);
        if (!voice) throw HttpError(404, kNotFound);
        const std::string name(text::strip(body.name));
        if (!name.empty()) (*voice)["name"] = name;
        if (Json* chatterbox = chatterbox_choosing(doc, vid)) (*chatterbox)["voice_name"] = (*voice)["name"];
        answer = *voice;
    }).commit;
    co_await renamed.durable();
    co_return api::json_answer(voice_out(models::model_dump(models::model_validate<models::ClonedVoice>(answer))));
}

Task<Response> Routes::delete_voice(Request& request) {
    const std::string vid(request.param("vid"));
    std::string file;
    const store::Commit deleted = store.update_settings([&](Json& doc) {
        Json* voice = find_voice(doc, vid);
        if (!voice) throw HttpError(404, kNotFound);
        file = voice->value("file", std::string());
        auto& voices = voices_of(doc);
        voices.erase(std::remove_if(voices.begin(), voices.end(),
                                    [&](const Json& v) { return v.is_object() && v.value("id", std::string()) == vid; }),
                     voices.end());
        if (Json* chatterbox = chatterbox_choosing(doc, vid)) {
            for (const char* key : {"voice_id", "voice_name", "reference"}) (*chatterbox)[key] = "";
        }
    }).commit;
    // The recording goes only once no stored library lists it.
    co_await deleted.durable();
    auto remove = [&, dir = voices_dir] { remove_recording(dir, file); };
    co_await async::run_on(async::io_pool(), remove);
    co_return api::json_answer(Json{{"ok", true}});
}

Task<Response> Routes::voice_audio(Request& request) {
    const std::string vid(request.param("vid"));
    const models::Settings settings = store::current_settings(store);
    const auto voice = std::find_if(settings.voices.begin(), settings.voices.end(),
                                    [&](const models::ClonedVoice& v) { return v.id == vid; });
    std::error_code ec;
    if (voice == settings.voices.end() || !fs::is_regular_file(fs::path(voice->file), ec))
        throw HttpError(404, kNotFound);
    co_return httpd::file_response(request, voice->file);
}

// A refused recording is the client's 400; anything else stays a server error.
[[noreturn]] void Routes::refused(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const RecordingRefused& e) {
        throw HttpError(400, e.what());
    }
}

}  // namespace

}  // namespace kelvo::voice_library
