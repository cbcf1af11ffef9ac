// The two narration services, the chunking of long texts, and the PCM to MP3 step of the Gemini path.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <system_error>

#include <nlohmann/json.hpp>

#include "async/pools.hpp"
#include "http_client/http_client.hpp"
#include "llm_providers/llm_providers.hpp"
#include "local_secrets/local_secrets.hpp"
#include "log/log.hpp"
#include "process/process.hpp"
#include "sys/files.hpp"
#include "sys/unique_fd.hpp"
#include "text/dumps.hpp"
#include "text/text.hpp"
#include "tts_service/tts_service.hpp"

namespace kelvo::tts_service {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using llm_providers::ProviderError;

namespace {

constexpr std::string_view OPENAI_VOICES[] = {"alloy", "ash", "coral", "echo", "fable", "nova", "onyx", "sage", "shimmer"};
constexpr std::string_view GEMINI_VOICES[] = {"Aoede", "Charon", "Fenrir", "Kore", "Leda", "Orus", "Puck", "Zephyr"};

template <std::size_t N>
std::string pick_voice(const std::string& wanted, const std::string& fallback, const std::string_view (&set)[N],
                       std::string_view default_voice) {
    auto in_set = [&](const std::string& v) { return std::find(std::begin(set), std::end(set), v) != std::end(set); };
    if (in_set(wanted)) return wanted;
    if (in_set(fallback)) return fallback;
    return std::string(default_voice);
}

std::shared_ptr<spdlog::logger> logger() { return log::get("tts_service"); }

// The start of an error reply, without the key that was sent.
std::string error_text(std::string_view service, int status, const std::string& body, const std::string& key) {
    std::string detail = text::cp_slice(text::decode_lossy(body), 0, 300);
    if (!key.empty())
        for (auto at = detail.find(key); at != std::string::npos; at = detail.find(key, at + 10))
            detail.replace(at, key.size(), "[redacted]");
    return std::string(service) + " TTS error (" + std::to_string(status) + "): " + detail;
}

http_client::Request post(std::string url, const Json& body) {
    http_client::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.body = text::dumps(body);
    request.connect_timeout = std::chrono::seconds(30);
    request.idle_timeout = std::chrono::seconds(180);
    return request;
}

// A unique sibling of `target` with the same suffix, so ffmpeg picks the same container.
std::string sibling_of(const fs::path& target) {
    std::string name = (target.parent_path() / ("." + target.stem().string() + ".XXXXXX")).string();
    const std::string suffix = target.extension().string();
    name += suffix;
    sys::UniqueFd fd(::mkstemps(name.data(), static_cast<int>(suffix.size())));
    if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "Cannot write beside " + target.string());
    return name;
}

void write_file(const fs::path& target, const std::string& bytes) {
    sys::replace_file(target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

asio::awaitable<void> openai_tts(std::string text, fs::path out_path, models::Settings settings, std::string voice,
                                 std::string model) {
    const std::string key = settings.openai_api_key;
    if (key.empty()) throw ProviderError("No OpenAI API key set (needed for narration). Add it in Settings.");
    const std::string chosen = pick_voice(voice, settings.tts_voice, OPENAI_VOICES, OPENAI_DEFAULT_VOICE);
    const std::string url = llm_providers::api_root("openai") + "/audio/speech";
    std::string audio;
    for (const std::string& chunk : _chunk(text)) {
        Json body;
        body["model"] = model.empty() ? std::string("tts-1-hd") : model;
        body["voice"] = chosen;
        body["input"] = chunk;
        body["response_format"] = "mp3";
        http_client::Request request = post(url, body);
        request.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
        const http_client::Response reply = co_await http_client::fetch(std::move(request));
        if (reply.status != 200) throw ProviderError(error_text("OpenAI", reply.status, reply.body, key));
        audio += reply.body;
    }
    auto write = [&out_path, &audio] { write_file(out_path, audio); };
    co_await async::run_on(async::io_pool(), write);
}

std::string gemini_audio(const Json& reply) {
    try {
        const Json& candidates = reply.at("candidates");
        if (!candidates.is_array() || candidates.empty()) throw std::out_of_range("no candidates");
        const Json& parts = candidates.at(0).at("content").at("parts");
        if (!parts.is_array() || parts.empty()) throw std::out_of_range("no parts");
        return parts.at(0).at("inlineData").at("data").get<std::string>();
    } catch (const Json::out_of_range&) {
    } catch (const std::out_of_range&) {
    }
    throw ProviderError("Gemini TTS returned no audio.");
}

asio::awaitable<void> gemini_tts(std::string text, fs::path out_path, models::Settings settings, std::string voice) {
    const std::string key = settings.gemini_api_key;
    if (key.empty()) throw ProviderError("No Google (Gemini) API key set (needed for narration). Add it in Settings.");
    const std::string chosen = pick_voice(voice, settings.tts_voice, GEMINI_VOICES, GEMINI_DEFAULT_VOICE);
    const std::string url =
        llm_providers::api_root("gemini") + "/models/" + std::string(GEMINI_TTS_MODEL) + ":generateContent";
    std::string pcm;
    for (const std::string& chunk : _chunk(text)) {
        Json body;
        body["contents"] = Json::array({Json{{"parts", Json::array({Json{{"text", chunk}}})}}});
        body["generationConfig"] = Json{
            {"responseModalities", Json::array({"AUDIO"})},
            {"speechConfig", {{"voiceConfig", {{"prebuiltVoiceConfig", {{"voiceName", chosen}}}}}}}};
        http_client::Request request = post(url, body);
        // In a header, never the address: addresses end up in logs and error texts.
        request.headers = {{"x-goog-api-key", key}, {"Content-Type", "application/json"}};
        const http_client::Response reply = co_await http_client::fetch(std::move(request));
        if (reply.status != 200) throw ProviderError(error_text("Gemini", reply.status, reply.body, key));
        std::string decoded;
        if (!local_secrets::base64_decode(gemini_audio(Json::parse(reply.body)), decoded))
            throw std::runtime_error("Gemini TTS sent audio that is not valid base64.");
        pcm += decoded;
    }
    auto encode = [&pcm, &out_path] { _pcm_to_mp3(pcm, out_path); };
    co_await async::run_on(async::io_pool(), encode);
}

}  // namespace

std::vector<std::string> _chunk(std::string_view text, std::size_t size) {
    const std::string_view stripped = text::strip(text);
    if (text::cp_len(stripped) <= size) return {std::string(stripped)};
    std::vector<std::string> chunks;
    std::string current;
    std::size_t current_len = 0;
    for (const std::string& word : text::split(stripped)) {
        const std::size_t len = text::cp_len(word);
        if (!current.empty() && current_len + len + 1 > size) {
            chunks.push_back(std::move(current));
            current = word;
            current_len = len;
        } else {
            if (!current.empty()) {
                current += ' ';
                ++current_len;
            }
            current += word;
            current_len += len;
        }
    }
    if (!current.empty()) chunks.push_back(std::move(current));
    return chunks;
}

void _pcm_to_mp3(std::string_view pcm, const fs::path& out_path, int rate) {
    std::string pcm_path = (fs::temp_directory_path() / "kelvo-narration-XXXXXX.pcm").string();
    sys::UniqueFd fd(::mkstemps(pcm_path.data(), 4));
    if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "Cannot create a temporary file");
    struct Remove {
        std::string path;
        ~Remove() { ::unlink(path.c_str()); }
    } remove_pcm{pcm_path};
    sys::write_all(fd.get(), std::span(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size()), pcm_path);
    fd.reset();

    const auto ffmpeg = process::find_program("ffmpeg");
    if (!ffmpeg) throw std::runtime_error("ffmpeg was not found on the search path.");
    // ffmpeg writes a sibling that replaces the file only when complete: a failure keeps the old audio.
    const std::string sibling = sibling_of(out_path);
    struct RemoveSibling {
        std::string path;
        bool keep = false;
        ~RemoveSibling() {
            if (!keep) ::unlink(path.c_str());
        }
    } remove_sibling{sibling};
    process::RunOptions options;
    // Encoding runs far faster than real time; a minute on top covers a slow start.
    options.timeout = std::chrono::seconds(60 + pcm.size() / (2 * static_cast<std::size_t>(rate)));
    options.die_with_parent = true;
    const auto result = process::run({ffmpeg->string(), "-y", "-f", "s16le", "-ar", std::to_string(rate), "-ac", "1",
                                      "-i", pcm_path, "-c:a", "libmp3lame", "-q:a", "4", sibling},
                                     options);
    if (result.timed_out || result.returncode != 0) {
        const std::string err = result.timed_out ? std::string("timed out") : result.err;
        const auto len = static_cast<long long>(text::cp_len(err));
        logger()->error("pcm->mp3 failed: {}", text::cp_slice(err, std::max(0LL, len - 600)));
        throw ProviderError("Failed to encode Gemini TTS audio (ffmpeg).");
    }
    fs::rename(sibling, out_path);
    remove_sibling.keep = true;
}

asio::awaitable<void> synthesize(std::string text, fs::path out_path, models::Settings settings, std::string voice,
                                 std::string model) {
    std::string provider = settings.tts_provider.empty() ? std::string("openai") : text::lower(settings.tts_provider);
    if (provider == "gemini") {
        co_await gemini_tts(std::move(text), std::move(out_path), std::move(settings), std::move(voice));
    } else {
        co_await openai_tts(std::move(text), std::move(out_path), std::move(settings), std::move(voice),
                            std::move(model));
    }
}

}  // namespace kelvo::tts_service
