#pragma once
// The one-word names of transport failures that the comic-library texts carry in parentheses
// ("The download was interrupted (ReadTimeout). ...").

#include <string_view>

#include "http_client/http_client.hpp"

namespace kelvo::suwayomi_host {

/// The word for `kind`: ConnectTimeout, ReadTimeout, ConnectError, RemoteProtocolError, TooManyRedirects...
std::string_view failure_word(http_client::ErrorKind kind);

}  // namespace kelvo::suwayomi_host
