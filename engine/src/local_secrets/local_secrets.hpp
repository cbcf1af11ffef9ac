#pragma once
// Secrets of the settings document at rest: every non-empty secret is kept in settings.json only in its
// protected form {"dpapi": "<base64 of the sealed bytes>"}; everywhere else it is plain text.

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "local_secrets/secret_protector.hpp"

namespace kelvo::local_secrets {

using Json = nlohmann::ordered_json;

/// A protected secret of the settings document could not be turned back into text. The message is a whole
/// sentence naming the field (for example "tts_engine_keys.elevenlabs").
class UnlockError : public std::runtime_error {
public:
    UnlockError(const std::string& field, const std::string& reason);
    const std::string& field() const noexcept { return field_; }

private:
    std::string field_;
};

/// A copy of `settings` in which every protected field that holds non-empty text is in protected form. The
/// protected fields are the four provider keys, suwayomi.password, youtube.client_secret,
/// youtube.refresh_token and every value of tts_engine_keys; absent and empty fields are left as they are.
/// Throws what the protector throws; nothing partial is returned.
Json encode(const Json& settings, const SecretProtector& protector);

/// A copy of `settings` in which every protected field in protected form is plain text again; only its
/// "dpapi" member is read. Throws UnlockError when any of them cannot be opened.
Json decode(const Json& settings, const SecretProtector& protector);

/// As decode, except that a protected field that cannot be opened (sealed under a key this engine no longer
/// has, or damaged) becomes empty text, as if it were unset, and its name is appended to `unset`.
Json decode_or_unset(const Json& settings, const SecretProtector& protector, std::vector<std::string>& unset);

/// True when some protected field of `settings` (as read from the file) holds non-empty plain text, so
/// that the file must be written again in protected form.
bool has_plain_secret(const Json& settings);

/// Standard base64 with padding, no line breaks.
std::string base64_encode(std::string_view bytes);

/// Strict standard base64: only the 64 letters of the alphabet and correct "=" padding; white space or any
/// other character is refused. Returns false on refusal.
bool base64_decode(std::string_view text, std::string& out);

}  // namespace kelvo::local_secrets
