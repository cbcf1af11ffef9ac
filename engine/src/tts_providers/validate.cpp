// Parameter value conversion and the check every speech request passes.

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "text/numbers.hpp"
#include "text/text.hpp"
#include "tts_providers/params.hpp"
#include "tts_providers/tts_providers.hpp"

namespace kelvo::tts_providers {

namespace fs = std::filesystem;

bool truthy(const nlohmann::ordered_json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value != 0;
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return true;
}

std::string as_text(const nlohmann::ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "None";
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_number_float()) return text::float_repr(value.get<double>());
    return value.dump();
}

double as_float(const nlohmann::ordered_json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        try {
            return text::py_float(value.get_ref<const std::string&>());
        } catch (const std::invalid_argument& e) {
            throw SpeechRequestError(e.what());
        }
    }
    throw SpeechRequestError("float() argument must be a string or a real number, not " + value.dump());
}

int64_t as_int(const nlohmann::ordered_json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_unsigned()) return static_cast<int64_t>(value.get<uint64_t>());
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
            throw SpeechRequestError("cannot convert float " + text::float_repr(d) + " to integer");
        return static_cast<int64_t>(std::trunc(d));
    }
    if (value.is_string()) {
        try {
            return text::py_int(value.get_ref<const std::string&>());
        } catch (const std::exception& e) {
            throw SpeechRequestError(e.what());
        }
    }
    throw SpeechRequestError("int() argument must be a string or a real number, not " + value.dump());
}

namespace {

struct Range {
    std::string_view name;
    double low;
    double high;
    double absent;
    std::string_view written;
};

constexpr Range RANGES[] = {
    {"speed", 0.25, 4, 1, "0.25 and 4"},      {"temperature", 0, 1, 0.5, "0 and 1"},
    {"exaggeration", 0, 1, 0.5, "0 and 1"},   {"cfg", 0, 1, 0.5, "0 and 1"},
    {"stability", 0, 1, 0.5, "0 and 1"},      {"similarity", 0, 1, 0.5, "0 and 1"},
    {"style", 0, 1, 0.5, "0 and 1"},
};

// "4,096": the limit as the refusal writes it.
std::string grouped(std::size_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace

void validate(std::string_view engine, const Params& p, const std::vector<std::string>& texts,
              std::string_view key) {
    const Provider* provider = find_provider(engine);
    if (!provider) throw SpeechRequestError("Unknown speech engine.");
    if (is_cloud(engine) && key.empty()) throw SpeechRequestError("Add this engine's API key in Settings first.");
    if (texts.empty() || std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return text::is_blank(t); }))
        throw SpeechRequestError("Enter some text first.");
    if (texts.size() > 10000) throw SpeechRequestError("Use at most 10,000 lines per batch.");
    const auto* format = find_param(p, "format");
    if (!format || !format->is_string() || (*format != "mp3" && *format != "wav"))
        throw SpeechRequestError("Choose WAV or MP3 output.");
    if (provider->voice_rule != VoiceRule::optional && text::is_blank(text_or(p, "voice")))
        throw SpeechRequestError("Choose a voice or enter its ID first.");
    if (provider->voice_rule == VoiceRule::speaker_number) (void)as_int(*find_param(p, "voice"));
    const LineLimit limit = provider->line_limit(p);
    const bool bytes = limit.count == Count::utf8_bytes;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::size_t size = bytes ? texts[i].size() : text::cp_len(texts[i]);
        if (size > limit.size) {
            throw SpeechRequestError("Line " + std::to_string(i + 1) + " exceeds the " + grouped(limit.size) + " " +
                                     (bytes ? "UTF-8 bytes" : "characters") +
                                     " limit. Split it into shorter lines in Batch.");
        }
    }
    for (const Range& r : RANGES) {
        const double v = float_or(p, r.name, r.absent);
        if (!(v >= r.low && v <= r.high))
            throw SpeechRequestError(std::string(r.name) + " must be between " + std::string(r.written) + ".");
    }
    provider->check(p);
}

}  // namespace kelvo::tts_providers
