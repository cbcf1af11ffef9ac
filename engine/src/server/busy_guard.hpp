#pragma once
// The innermost request guard: no changes to a project while a job runs on it, and a chapter change makes
// the project's finished export stale.

#include "httpd/http.hpp"

namespace kelvo::store {
class Store;
}

namespace kelvo::server {

/// Answers 409 {"detail": "This project is processing. Wait for the current job to finish before changing
/// it."} to a changing request below /api/projects/<id> while that project is busy, except the autopilot's
/// stop and review and the script change a supervised run waits for. After a successful change below
/// /api/projects/<id>/chapters it clears the project's export (`export_path` "", `export_video` null,
/// `production_status` "idle"), except for the voice, render, scene export and MP4 paths and while the
/// project was running. A failed clearing write is logged and the route's answer still goes out.
httpd::Middleware protect_running_project(store::Store& store);

}  // namespace kelvo::server
