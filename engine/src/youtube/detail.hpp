#pragma once
// Helpers shared by the files of the YouTube client.

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http_client/http_client.hpp"
#include "youtube/youtube.hpp"

namespace kelvo::youtube::detail {

/// The member `name` of an object; null when `object` is not an object or lacks it.
const nlohmann::ordered_json& member(const nlohmann::ordered_json& object, const char* name);
/// The value when it is text, else the empty text.
std::string text_of(const nlohmann::ordered_json& value);

/// application/x-www-form-urlencoded: a space becomes "+", everything but letters, digits and "-._~" %XX.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

/// One request on the engine's I/O pool, awaited.
boost::asio::awaitable<http_client::Response> send(http_client::Request request);

/// The reason of the first entry of an API answer's "error"."errors" list; empty when the answer has none.
std::string api_reason(const http_client::Response& resp);

/// True when both absolute addresses have the same scheme, host and port (default ports filled in).
bool same_origin(std::string_view a, std::string_view b);

/// The state of the file `st` describes.
FileState state_of(const struct stat& st);

/// A compiled PCRE2 pattern with Unicode classes (\w, \d, \s by Unicode properties), for UTF-8 text.
class Pattern {
public:
    explicit Pattern(const char* pattern);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    /// Byte spans [begin, end) of the whole match and of each group for the first match at or after `from`;
    /// empty when there is none. `subject` must be valid UTF-8.
    std::vector<std::pair<std::size_t, std::size_t>> find(std::string_view subject, std::size_t from = 0) const;

private:
    void* code_;
};

}  // namespace kelvo::youtube::detail
