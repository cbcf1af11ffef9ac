#include "platform/shell_app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "access_token/access_token.hpp"
#include "lib/commands.hpp"
#include "lib/engine_gate.hpp"
#include "lib/launcher.hpp"
#include "lib/shell_config.hpp"
#include "platform/engine_check.hpp"
#include "platform/gtk_desktop.hpp"
#include "platform/gtk_save_dialog.hpp"
#include "platform/web_window.hpp"

namespace kelvo::shell::platform {

namespace {

struct Session {
    const RunOptions& options;
    ShellConfig config;
    std::filesystem::path data_dir;
    GtkDesktop desktop;
    /// Made afresh at every start; only the engine started here and the page shown here learn it.
    std::string engine_token = access_token::make_token();
    std::unique_ptr<WebWindow> window;
    std::unique_ptr<EngineState> engine;
    std::unique_ptr<EngineCheck> check;
    GtkSaveDialog save_dialog{[this] { return window ? window->window() : nullptr; }};
    exports::SaveSetup saves{data_dir / "storage", save_dialog, config.window.label};
};

// The configuration is built on a thread of its own with a roomy stack, as the shell has always done, and
// joined before anything uses it.
ShellConfig build_config_on_helper_thread(const AssetTable& assets) {
    struct Job {
        const AssetTable* assets;
        std::optional<ShellConfig> config;
    } job{&assets, std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8u << 20);
    pthread_t thread;
    int err = pthread_create(
        &thread, &attributes,
        +[](void* data) -> void* {
            auto* job = static_cast<Job*>(data);
            job->config = build_shell_config(*job->assets);
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (err != 0) throw std::runtime_error("The shell could not start its configuration thread.");
    pthread_join(thread, nullptr);
    if (!job.config) throw std::runtime_error("The shell could not build its configuration.");
    return std::move(*job.config);
}

void on_activate(GtkApplication* app, gpointer data) {
    auto* session = static_cast<Session*>(data);
    if (session->window) {
        gtk_window_present(session->window->window());
        return;
    }
    auto commands = [session](std::string_view name, std::string_view args, const Reply& reply) {
        return dispatch_command(name, args, reply, session->desktop, session->data_dir / "logs" / "engine.log",
                                session->config.engine_origin, &session->saves);
    };
    session->window = std::make_unique<WebWindow>(app, session->config, commands, session->desktop,
                                                  storage_folders_for(session->config.identifier));
    session->window->show();
    // The engine starts once the window exists. The page, which sends the token with every call, is shown
    // only once the engine has proved that it is this launch's; nothing more goes to anything else there.
    const std::string& port = session->options.port;
    session->engine = start_engine({session->options.resource_dir, session->data_dir, port, session->engine_token});
    const std::string origin = session->config.engine_origin;
    auto settle = [session, origin](EngineVerdict verdict) {
        if (verdict == EngineVerdict::own) {
            session->window->load_page(session->engine_token);
        } else {
            session->window->show_engine_failure(
                engine_failure_page(verdict, origin, session->data_dir / "logs" / "engine.log"));
        }
    };
    if (session->engine->child) {
        session->check = std::make_unique<EngineCheck>(origin, session->engine_token, settle);
    } else {
        settle(EngineVerdict::silent);
    }
}

void on_shutdown(GApplication*, gpointer data) {
    auto* session = static_cast<Session*>(data);
    session->check.reset();
    if (session->engine) stop_engine_on_exit(*session->engine);
}

gboolean on_signal(gpointer app) {
    g_application_quit(G_APPLICATION(app));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int run_shell(const RunOptions& options) {
    Session session{options, build_config_on_helper_thread(*options.assets), shell_data_dir(), {}};
    // The page, its security policy and the shell's own checks all address the engine where it is started.
    session.config.engine_origin = "http://127.0.0.1:" + options.port;
    auto instance = ShellInstance::try_acquire(session.data_dir);
    if (!instance) {
        std::fprintf(stderr, "[kelvo-shell] %s is already running with the data folder %s.\n",
                     session.config.product_name.c_str(), session.data_dir.c_str());
        return 0;
    }
    GtkApplication* app = gtk_application_new(session.config.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), &session);
    g_signal_connect(app, "shutdown", G_CALLBACK(on_shutdown), &session);
    guint sources[] = {g_unix_signal_add(SIGTERM, on_signal, app), g_unix_signal_add(SIGINT, on_signal, app),
                       g_unix_signal_add(SIGHUP, on_signal, app)};
    char program[] = "kelvo_vaduz_studio_varaveda";
    char* argv[] = {program, nullptr};
    int status = g_application_run(G_APPLICATION(app), 1, argv);
    for (guint source : sources) g_source_remove(source);
    session.window.reset();
    g_object_unref(app);
    return status;
}

}  // namespace kelvo::shell::platform
