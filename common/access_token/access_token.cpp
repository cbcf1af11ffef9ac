#include "access_token/access_token.hpp"

#include <sodium.h>

#include <stdexcept>

namespace kelvo::access_token {

namespace {

void ready() {
    if (sodium_init() < 0) throw std::runtime_error("The system's random number source could not be opened.");
}

std::string random_base64url(std::size_t size) {
    ready();
    unsigned char bytes[64];
    randombytes_buf(bytes, size);
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    sodium_memzero(bytes, sizeof bytes);
    out.resize(out.find('\0'));
    return out;
}

}  // namespace

std::string make_token() { return random_base64url(32); }

std::string make_nonce() { return random_base64url(16); }

std::string proof(std::string_view token, std::string_view nonce) {
    ready();
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size());
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_final(&state, mac);
    char hex[2 * crypto_auth_hmacsha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
    return hex;
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    ready();
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kelvo::access_token
