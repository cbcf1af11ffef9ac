/*
 * Maps a transport error kind to a fixed word through one switch; the returned views point at
 * string literals, so they stay valid without copying.
 */
#include "suwayomi/failure_words.hpp"

namespace kelvo::suwayomi {

std::string_view failure_word(http_client::ErrorKind kind) noexcept {
    using K = http_client::ErrorKind;
    switch (kind) {
        case K::connect_timeout: return "ConnectTimeout";
        case K::read_timeout: return "ReadTimeout";
        case K::could_not_connect:
        case K::tls_failure: return "ConnectError";
        case K::protocol_error: return "RemoteProtocolError";
        case K::too_many_redirects: return "TooManyRedirects";
        case K::invalid_url: return "UnsupportedProtocol";
        case K::cancelled: return "Cancelled";
    }
    // Reached only when the value matches no case above, since flowing off the end would be
    // undefined.
    return "ConnectError";
}

}  // namespace kelvo::suwayomi
