#pragma once
// Video publishing on the engine: the YouTube sign-in routes, each project's publish record and form, the
// background upload task and the watch-folder scan. The sign-in in progress, the upload tasks and the
// watcher's memory live on the event loop only; what lasts is the YouTube settings section and each
// project's `publish` record.

#include <boost/asio/awaitable.hpp>

namespace kelvo::api {
struct Assembly;
}

namespace kelvo::youtube {

/// Seconds the watch loop waits after each pass.
inline constexpr int YT_SCAN_SECONDS = 10;

/// Adds the eight YouTube rows. Needs the assembly's store and loop; without them it adds nothing.
void register_routes(api::Assembly& a);

/// One pass of the watch-folder scan of the application assembled last; on its loop.
boost::asio::awaitable<void> youtube_scan();

/// Starts the watch loop of the application assembled last (once) and returns at once. The engine runs it
/// once it listens, after the start-up recovery.
boost::asio::awaitable<void> watch_for_videos();

}  // namespace kelvo::youtube
