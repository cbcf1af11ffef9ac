#pragma once
// Video publishing on the engine: the YouTube sign-in routes, each project's publish record and form, the
// background upload task and the watch-folder scan. The sign-in in progress, the upload tasks and the
// watcher's memory live on the event loop only; what lasts is the YouTube settings section and each
// project's `publish` record.

namespace kelvo::api {
struct Assembly;
}

namespace kelvo::youtube {

/// Seconds the watch loop waits after each pass.
inline constexpr int YT_SCAN_SECONDS = 10;

/// Adds the eight YouTube rows and fills the configuration's `youtube` work: one pass of the watch-folder
/// scan, and the start of the watch loop, which the engine runs once it listens, after the start-up recovery.
/// Needs the assembly's store and loop; without them it adds nothing.
void register_routes(api::Assembly& a);

}  // namespace kelvo::youtube
