#include "platform/desktop_open.hpp"

#include <memory>

#include <gio/gio.h>

namespace kelvo::shell::platform {

namespace {

template <typename T>
struct GObjectFree {
    void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectFree<T>>;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

}  // namespace

const char* system_name() { return "Linux"; }

std::optional<std::string> open_in_browser(const std::string& url) {
    GError* raw = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw)) return std::nullopt;
    ErrorPtr error(raw);
    return std::string(system_name()) + " could not open the default browser (error " +
           std::to_string(error ? error->code : 0) + "). Open or copy the sign-in link to try again.";
}

std::optional<std::string> open_path(const std::string& path) {
    GPtr<GFile> file(g_file_new_for_path(path.c_str()));
    GError* raw = nullptr;
    GPtr<GFileInfo> info(g_file_query_info(file.get(),
                                           G_FILE_ATTRIBUTE_STANDARD_TYPE "," G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE
                                                                          "," G_FILE_ATTRIBUTE_ACCESS_CAN_EXECUTE,
                                           G_FILE_QUERY_INFO_NONE, nullptr, &raw));
    if (!info) {
        ErrorPtr error(raw);
        return std::string(error ? error->message : "The path cannot be opened.");
    }
    bool folder = g_file_info_get_file_type(info.get()) == G_FILE_TYPE_DIRECTORY;
    const char* content_type = folder ? "inode/directory" : g_file_info_get_content_type(info.get());
    if (!folder) {
        // Opening must never start a program: not an executable file, and not a desktop entry, whose
        // default handler would run the command it names.
        bool can_execute = g_file_info_get_attribute_boolean(info.get(), G_FILE_ATTRIBUTE_ACCESS_CAN_EXECUTE);
        bool desktop_entry = content_type && g_content_type_is_a(content_type, "application/x-desktop");
        if (can_execute || desktop_entry) return std::string("This file is a program; it is not started from here.");
    }
    GPtr<GAppInfo> app(content_type ? g_app_info_get_default_for_type(content_type, FALSE) : nullptr);
    if (!app) return std::string("No application is set up to open this ") + (folder ? "folder." : "file.");
    GList files = {file.get(), nullptr, nullptr};
    if (!g_app_info_launch(app.get(), &files, nullptr, &raw)) {
        ErrorPtr error(raw);
        return std::string(error ? error->message : "The application could not be started.");
    }
    return std::nullopt;
}

}  // namespace kelvo::shell::platform
