#include "server/busy_guard.hpp"

#include <cstdint>
#include <optional>

#include "api/project_docs.hpp"
#include "log/log.hpp"
#include "store/store.hpp"

namespace kelvo::server {

using api::Json;

using httpd::Next;
using httpd::Request;
using httpd::Response;
using httpd::Task;

namespace {

bool is_control(std::span<const std::string_view> segments) {
    return segments.size() == 5 && segments[3] == "autopilot" && (segments[4] == "stop" || segments[4] == "review");
}

// Work on these paths produces the export or runs as part of one, so finishing it must not discard it.
bool keeps_export(std::string_view path) {
    return path.ends_with("/scene/export") || path.ends_with("/voice") || path.ends_with("/render") ||
           path.ends_with("/mp4");
}

}  // namespace

httpd::Middleware protect_running_project(store::Store& store) {
    return [&store](Request& request, const Next& next) -> Task<Response> {
        const auto segments = request.segments();
        const bool writing = api::is_project_write(request.method, segments);
        const std::string pid = writing ? std::string(segments[2]) : std::string();
        // Read in place: a copy of a large project would cost more than the route itself.
        bool refused = false, running = false;
        std::optional<std::uint64_t> version;
        if (writing) {
            version = store.project_version(pid);
            store.read_project(pid, [&](const Json& doc) {
                refused = !is_control(segments) && api::busy(doc) && !api::under_review(doc, request.method, segments);
                running = doc.value("production_status", Json()) == "running";
            });
        }
        if (refused) {
            co_return Response::detail(409,
                                       "This project is processing. Wait for the current job to finish before "
                                       "changing it.");
        }

        Response answer = co_await next(request);

        // A request that left the project as it was (a chapter id it does not have) changed no chapter.
        const bool chapter_change = writing && segments.size() >= 4 && segments[3] == "chapters" &&
                                    store.project_version(pid) != version;
        if (answer.status < 300 && chapter_change && !keeps_export(request.path) && !running) {
            Json fields = Json::object();
            fields["export_path"] = "";
            fields["export_video"] = nullptr;
            fields["production_status"] = "idle";
            try {
                co_await store.patch_project(pid, fields).durable();
            } catch (const std::exception& e) {
                // The route's own change is stored already; failing its answer now would make the client
                // believe it was not.
                log::get("server")->error("Could not clear the finished export of project {}: {}", pid, e.what());
            }
        }
        co_return answer;
    };
}

}  // namespace kelvo::server
