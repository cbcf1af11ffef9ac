#include "suwayomi_host/failure_word.hpp"

namespace kelvo::suwayomi_host {

std::string_view failure_word(http_client::ErrorKind kind) {
    using http_client::ErrorKind;
    switch (kind) {
        case ErrorKind::invalid_url: return "UnsupportedProtocol";
        case ErrorKind::could_not_connect: return "ConnectError";
        case ErrorKind::connect_timeout: return "ConnectTimeout";
        case ErrorKind::read_timeout: return "ReadTimeout";
        case ErrorKind::tls_failure: return "ConnectError";
        case ErrorKind::protocol_error: return "RemoteProtocolError";
        case ErrorKind::too_many_redirects: return "TooManyRedirects";
        case ErrorKind::cancelled: return "Cancelled";
    }
    return "TransportError";
}

}  // namespace kelvo::suwayomi_host
