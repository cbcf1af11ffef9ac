#pragma once
// One short word per kind of failure of an outside exchange, shown inside the parentheses of the comic code's
// sentences ("AniList didn't answer (ReadTimeout)."). The word names the kind only, never the failure's own
// message, so nothing of an address or an answer reaches the user's sentence.

#include <string_view>

#include "http_client/http_client.hpp"

namespace kelvo::suwayomi {

/// The word for a transport failure of the HTTP facade: ConnectTimeout, ReadTimeout, ConnectError (refused,
/// unresolved, TLS), RemoteProtocolError, TooManyRedirects, UnsupportedProtocol or Cancelled.
std::string_view failure_word(http_client::ErrorKind kind) noexcept;

/// Words for failures after a reply arrived.
inline constexpr std::string_view HTTP_STATUS_ERROR = "HTTPStatusError";  ///< an error status (400 and above)
inline constexpr std::string_view DECODING_ERROR = "DecodingError";       ///< a body that is not JSON
inline constexpr std::string_view MISSING_MEMBER = "MissingMember";       ///< a member the reply lacks
inline constexpr std::string_view WRONG_TYPE = "WrongType";               ///< a member of the wrong kind

}  // namespace kelvo::suwayomi
