#pragma once
// The per-launch secret that ties the studio's page to the engine its shell started. The shell makes one at
// every start and hands it to the engine (environment) and to its own page (bridge); the engine then serves
// its API only to requests that carry it, and proves that it knows it without ever sending it.

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo::access_token {

/// The engine's environment variable that carries the token.
inline constexpr const char* environment_variable = "KELVO_ENGINE_TOKEN";
/// The request header that carries the token.
inline constexpr std::string_view header = "X-Kelvo-Token";
/// The query parameter that carries the token where a page element cannot add headers (images, media).
inline constexpr std::string_view query_parameter = "token";
/// The shell's challenge to whatever answers GET /api/, and the engine's answer to it.
inline constexpr std::string_view nonce_header = "X-Kelvo-Nonce";
inline constexpr std::string_view proof_header = "X-Kelvo-Proof";
/// Longest challenge the engine answers.
inline constexpr std::size_t max_nonce_size = 128;

/// A fresh token: 32 random bytes in base64url without padding (43 characters).
std::string make_token();

/// A fresh challenge: 16 random bytes in base64url without padding (22 characters).
std::string make_nonce();

/// The answer to `nonce` of an engine that holds `token`: HMAC-SHA256 of the nonce keyed with the token's
/// text, in lower-case hex (64 characters).
std::string proof(std::string_view token, std::string_view nonce);

/// True when `a` and `b` are the same text; the time taken depends only on their lengths.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace kelvo::access_token
