#pragma once
// The few GraphQL calls the host makes to the server it started: the liveness probe and the extension
// repository step of a set-up. Failures the server causes are LibraryError with the client's sentences.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "errors/errors.hpp"

namespace kelvo::suwayomi_host::library {

/// The server refused, failed or did not answer a request; the message is a sentence for the user.
class LibraryError : public UserError {
public:
    using UserError::UserError;
};

/// The server's address on the loopback port.
std::string loopback(int port);

/// Succeeds when the server answers `aboutServer`; throws otherwise (LibraryError or any other error).
boost::asio::awaitable<void> about(std::string base);
/// The index addresses of the server's extension repositories.
boost::asio::awaitable<std::vector<std::string>> store_urls(std::string base);
/// Adds an extension repository by its index address.
boost::asio::awaitable<void> add_store(std::string base, std::string index_url);
/// Makes the server reload its extension list from its repositories.
boost::asio::awaitable<void> refresh_extensions(std::string base);

}  // namespace kelvo::suwayomi_host::library
