#include "local_secrets/local_secrets.hpp"

#include <sodium.h>

#include <array>
#include <string_view>

namespace kelvo::local_secrets {

namespace {

// Calls fn(value, field name) for each protected field present in `doc`, in a fixed order. `Doc` is Json or
// const Json.
template <class Doc, class Fn>
void for_each_secret(Doc& doc, Fn&& fn) {
    if (!doc.is_object()) return;
    for (const char* key : {"gemini_api_key", "openai_api_key", "anthropic_api_key", "ollama_api_key"}) {
        if (auto it = doc.find(key); it != doc.end()) fn(*it, std::string(key));
    }
    auto nested = [&](const char* section, std::initializer_list<const char*> keys) {
        auto sec = doc.find(section);
        if (sec == doc.end() || !sec->is_object()) return;
        for (const char* key : keys) {
            if (auto it = sec->find(key); it != sec->end()) fn(*it, std::string(section) + "." + key);
        }
    };
    nested("suwayomi", {"password"});
    nested("youtube", {"client_secret", "refresh_token"});
    auto keys = doc.find("tts_engine_keys");
    if (keys != doc.end() && keys->is_object()) {
        for (auto it = keys->begin(); it != keys->end(); ++it) fn(it.value(), "tts_engine_keys." + it.key());
    }
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        char32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

}  // namespace

UnlockError::UnlockError(const std::string& field, const std::string& reason)
    : std::runtime_error("The saved secret \"" + field + "\" in the settings could not be unlocked: " + reason +
                         ". Restore the settings file or remove that value before continuing."),
      field_(field) {}

std::string base64_encode(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

bool base64_decode(std::string_view text, std::string& out) {
    out.assign(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    // No characters to ignore and no end pointer: anything but the alphabet and exact padding is refused,
    // and so are encodings whose unused trailing bits are not zero.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        out.clear();
        return false;
    }
    out.resize(len);
    return true;
}

Json encode(const Json& settings, const SecretProtector& protector) {
    Json out = settings;
    for_each_secret(out, [&](Json& value, const std::string&) {
        if (!value.is_string() || value.get_ref<const std::string&>().empty()) return;
        Json sealed = Json::object();
        sealed["dpapi"] = base64_encode(protector.protect(value.get_ref<const std::string&>()));
        value = std::move(sealed);
    });
    return out;
}

namespace {

// The plain text of one protected value (an object with its sealed bytes in "dpapi").
std::string open_value(const Json& value, const std::string& field, const SecretProtector& protector) {
    auto blob = value.find("dpapi");
    if (blob == value.end()) throw UnlockError(field, "it has no \"dpapi\" value");
    if (!blob->is_string()) throw UnlockError(field, "its \"dpapi\" value is not text");
    std::string sealed;
    if (!base64_decode(blob->get_ref<const std::string&>(), sealed)) {
        throw UnlockError(field, "its \"dpapi\" value is not valid base64");
    }
    std::string plain;
    try {
        plain = protector.unprotect(sealed);
    } catch (const OpenError& e) {
        throw UnlockError(field, e.what());
    }
    if (!valid_utf8(plain)) throw UnlockError(field, "it does not hold UTF-8 text");
    return plain;
}

Json decode_each(const Json& settings, const SecretProtector& protector, std::vector<std::string>* unset) {
    Json out = settings;
    for_each_secret(out, [&](Json& value, const std::string& field) {
        if (!value.is_object()) return;
        try {
            value = open_value(value, field, protector);
        } catch (const UnlockError&) {
            if (!unset) throw;
            value = "";
            unset->push_back(field);
        }
    });
    return out;
}

}  // namespace

Json decode(const Json& settings, const SecretProtector& protector) { return decode_each(settings, protector, nullptr); }

Json decode_or_unset(const Json& settings, const SecretProtector& protector, std::vector<std::string>& unset) {
    return decode_each(settings, protector, &unset);
}

bool has_plain_secret(const Json& settings) {
    bool found = false;
    for_each_secret(settings, [&](const Json& value, const std::string&) {
        if (value.is_string() && !value.get_ref<const std::string&>().empty()) found = true;
    });
    return found;
}

}  // namespace kelvo::local_secrets
