// One start of the shell's window, timed: from the program's start to the first frame that shows the page's
// first screen (the sign-in screen of the studio's page, or the placeholder's text), then exit. Built twice,
// with each page; `run` alternates them. Prints the milliseconds.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/assets.hpp"
#include "lib/commands.hpp"
#include "lib/shell_config.hpp"
#include "platform/gtk_desktop.hpp"
#include "platform/web_window.hpp"

using namespace kelvo::shell;

int main() {
    const auto started = std::chrono::steady_clock::now();
    if (!gtk_init_check(nullptr, nullptr)) return 2;
    gchar* folder = g_dir_make_tmp("kelvo-shell-start-XXXXXX", nullptr);
    const std::filesystem::path storage = folder;
    g_free(folder);

    ShellConfig config = build_shell_config(embedded_assets());
    platform::GtkDesktop desktop;
    auto commands = [&](std::string_view name, std::string_view args, const Reply& reply) {
        return dispatch_command(name, args, reply, desktop, storage / "engine.log");
    };
    double elapsed = -1;
    {
        platform::WebWindow window(nullptr, config, commands, desktop,
                                   {(storage / "data").string(), (storage / "cache").string()});
        window.show();
        window.load_page("");
        // The first screen is there once its text is, and painted after two animation frames.
        const char* painted = R"(
return await new Promise((ok) => {
  const look = () => {
    const text = document.body ? document.body.innerText : "";
    if (/Account sign-in is awaiting|This build of the studio/.test(text)) requestAnimationFrame(() => requestAnimationFrame(() => ok(true)));
    else setTimeout(look, 1);
  };
  look();
});)";
        bool done = false;
        auto ask = [&] {
            webkit_web_view_call_async_javascript_function(
                window.view(), painted, -1, nullptr, nullptr, nullptr, nullptr,
                +[](GObject* source, GAsyncResult* result, gpointer flag) {
                    if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                               result, nullptr)) {
                        g_object_unref(value);
                        *static_cast<bool*>(flag) = true;
                    }
                },
                &done);
        };
        // Asked once the document exists; asked again if it was replaced meanwhile.
        g_signal_connect(window.view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             if (event == WEBKIT_LOAD_COMMITTED) (*static_cast<decltype(ask)*>(data))();
                         }),
                         &ask);
        while (!done) g_main_context_iteration(nullptr, TRUE);
        elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    }
    std::filesystem::remove_all(storage);
    std::printf("%.1f\n", elapsed);
    return 0;
}
