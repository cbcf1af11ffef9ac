#pragma once
// The engine's route table. Every API route has a fixed position; routes are matched in position order, so
// where two routes share a method and a path the earlier position answers and the later one is never
// reached. Each subsystem adds its own rows (from its own registration function) at their positions; the
// order in which the registration functions run does not matter.

#include <initializer_list>
#include <string_view>
#include <vector>

#include "httpd/router.hpp"

namespace kelvo::api {

enum class Row : int {
    // Main table.
    panel_thumbnail = 1,
    get_settings_route,
    put_settings_route,
    provider_models,
    provider_test,
    root,
    config,
    create_project,
    list_projects,
    project_detail,
    delete_project,
    add_chapter,
    delete_chapter,
    upload_panels,
    import_panels,
    reorder_panels,
    delete_panel,
    upload_pages,
    import_pages,
    delete_page,
    match_panels,
    match_project,
    distribute_panels,
    panel_context,
    update_chapter_settings,
    analyze,
    script,
    select_editorial,
    import_script,
    import_full_script,
    import_script_file,
    update_script,
    render,
    tts_catalog,
    tts_check,
    tts_voices,
    tts_preview,
    list_voices,
    upload_voice,
    import_voice,
    rename_voice,
    delete_voice,
    voice_audio,
    voice_chapter,
    voice_project,
    add_chapters_bulk,
    autopilot_plan_route,
    autopilot_start_route,
    autopilot_stop_route,
    autopilot_review_route,
    run_project,
    scene_catalog,
    editors_info,
    scene_preview,
    project_scene_preview,
    scene_export,
    project_scene_export,
    timeline_get,
    timeline_put,
    timeline_reapply,
    timeline_build,
    export_script_txt,
    export_script_pdf,
    export_bundle,
    suwayomi_server_status,
    suwayomi_server_latest,
    suwayomi_server_setup,
    suwayomi_server_start,
    suwayomi_server_stop,
    suwayomi_server_forget,
    suwayomi_status,
    suwayomi_stores,
    suwayomi_add_store,
    suwayomi_remove_store,
    suwayomi_extensions,
    suwayomi_extension_action,
    suwayomi_sources,
    suwayomi_browse,
    suwayomi_library,
    suwayomi_manga,
    suwayomi_set_library,
    suwayomi_rating,
    suwayomi_chapters,
    suwayomi_chapter_pages,
    suwayomi_image,
    suwayomi_file,
    suwayomi_download,
    suwayomi_downloads,
    youtube_status,
    youtube_auth_start,
    youtube_oauth_callback,
    youtube_signout,
    youtube_publish_get,
    youtube_publish_save,
    youtube_publish_upload,
    youtube_publish_dismiss,
    // Script downloads.
    script_downloads_prepare,
    script_downloads_download,
    // The front end's group. It has no rows for its GET/PUT settings and provider test: they share method
    // and path with the main table's rows above, which come first and would always answer.
    group_remove_key,
    group_provider_models,
    group_get_sponsors,
    group_mp4_status,
    group_project_mp4,
    group_chapter_mp4,
    group_kokoro_setup_status,
    group_install_kokoro,
};

/// Routes collected by position and handed to the router in position order.
class RouteTable {
public:
    /// Adds a route at `row`. Give `info.name` the handler's name: the API description shows it.
    void add(Row row, std::initializer_list<std::string_view> methods, std::string_view pattern,
             httpd::Handler handler, httpd::RouteInfo info = {});
    void get(Row row, std::string_view pattern, httpd::Handler h, httpd::RouteInfo info = {}) {
        add(row, {"GET"}, pattern, std::move(h), std::move(info));
    }
    void post(Row row, std::string_view pattern, httpd::Handler h, httpd::RouteInfo info = {}) {
        add(row, {"POST"}, pattern, std::move(h), std::move(info));
    }
    void put(Row row, std::string_view pattern, httpd::Handler h, httpd::RouteInfo info = {}) {
        add(row, {"PUT"}, pattern, std::move(h), std::move(info));
    }
    void patch(Row row, std::string_view pattern, httpd::Handler h, httpd::RouteInfo info = {}) {
        add(row, {"PATCH"}, pattern, std::move(h), std::move(info));
    }
    void del(Row row, std::string_view pattern, httpd::Handler h, httpd::RouteInfo info = {}) {
        add(row, {"DELETE"}, pattern, std::move(h), std::move(info));
    }

    /// Registers every collected route on `router`, in position order (rows at the same position keep the
    /// order they were added in).
    void install(httpd::Router& router);

private:
    struct Entry {
        Row row;
        std::vector<std::string> methods;
        std::string pattern;
        httpd::Handler handler;
        httpd::RouteInfo info;
    };
    std::vector<Entry> entries_;
};

}  // namespace kelvo::api
