#pragma once
// Start-up recovery: an engine that ended while jobs ran left their marks in the project documents. Before
// the server listens, every interrupted job becomes an error (or the last chapter status its data supports)
// with a sentence saying what happened, so that no project stays busy.

#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace kelvo::store {
class Store;
}

namespace kelvo::server {

/// A stored project document whose shape does not allow recovery (a chapter that is not an object, a
/// number stored as text, ...).
class MalformedProject : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Settles the job marks of one project document in place: migrates the older layout, ends interrupted
/// production, autopilot, matching, chapter jobs and uploads, and numbers the chapters 1 to n when they are
/// not. Returns true when anything changed. Throws MalformedProject (or std::out_of_range for an older
/// document without "id") and then leaves `doc` as it was.
bool recover_document(nlohmann::ordered_json& doc);

/// Recovers every stored project and saves the ones that changed. A malformed project is logged as a
/// warning naming its id and left as stored; only a failed store write ends this with an error.
boost::asio::awaitable<void> migrate_and_recover(store::Store& store);

}  // namespace kelvo::server
