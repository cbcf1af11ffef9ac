#include "platform/web_window.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include "lib/assets.hpp"
#include "origins/origins.hpp"

namespace kelvo::shell::platform {

namespace {

using json = nlohmann::ordered_json;

// The 32 x 32 image of an icon set in .ico form (PNG-encoded entries), or null.
GdkPixbuf* icon_from_ico(const std::string& ico) {
    auto u8 = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(ico[i])); };
    auto u32 = [&](std::size_t i) { return u8(i) | (u8(i + 1) << 8) | (u8(i + 2) << 16) | (u8(i + 3) << 24); };
    if (ico.size() < 6 || u8(2) != 1) return nullptr;
    std::size_t count = u8(4) | (u8(5) << 8);
    for (std::size_t k = 0; k < count && 6 + 16 * (k + 1) <= ico.size(); ++k) {
        std::size_t entry = 6 + 16 * k;
        if (u8(entry) != 32 || u8(entry + 1) != 32) continue;
        std::size_t size = u32(entry + 8), offset = u32(entry + 12);
        if (offset > ico.size() || size > ico.size() - offset) return nullptr;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        GdkPixbuf* pixbuf = nullptr;
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(ico.data() + offset), size, nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
            if (pixbuf) g_object_ref(pixbuf);
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
        return pixbuf;
    }
    return nullptr;
}

// Where the failure screen is served, below the page's own origin.
constexpr std::string_view failure_path = "/engine-failure";

std::string own_pages_pattern() {
    std::string pattern(origins::shell_origin);
    pattern += "/*";
    return pattern;
}

std::string origin_of(std::string_view uri) {
    auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos) return {};
    auto host_end = uri.find_first_of("/?#", scheme_end + 3);
    return std::string(uri.substr(0, host_end));
}

}  // namespace

StorageFolders storage_folders_for(const std::string& identifier) {
    gchar* data = g_build_filename(g_get_user_data_dir(), identifier.c_str(), nullptr);
    gchar* cache = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr);
    StorageFolders folders{data, cache};
    g_free(data);
    g_free(cache);
    return folders;
}

bool is_own_page(std::string_view uri) {
    std::string origin = origin_of(uri);
    return !origin.empty() && g_ascii_strcasecmp(origin.c_str(), std::string(origins::shell_origin).c_str()) == 0;
}

struct WebWindow::Impl {
    const ShellConfig& config;
    CommandHandler commands;
    DesktopServices& desktop;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    /// What the window shows instead of the page when the engine is not the shell's own.
    std::string failure_page;

    Impl(const ShellConfig& c, CommandHandler h, DesktopServices& d) : config(c), commands(std::move(h)), desktop(d) {}

    // --- page assets -------------------------------------------------------------------------------

    static void serve(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        const Asset* asset = nullptr;
        const bool failure = is_own_page(uri) && path && failure_path == path && !self->failure_page.empty();
        if (is_own_page(uri) && self->config.assets && !failure) {
            std::string key = (path && *path) ? path : "/";
            if (key == "/") key = "/" + self->config.window.page;
            asset = self->config.assets->find(key);
        }
        std::string body;
        std::string_view type = "text/plain; charset=utf-8";
        guint status = 200;
        if (failure) {
            body = self->failure_page;
            type = "text/html; charset=utf-8";
        } else if (asset) {
            try {
                body = decompress(*asset);
                type = content_type_for(asset->key);
            } catch (const std::exception& e) {
                status = 500;
                body = e.what();
            }
        } else {
            status = 404;
            body = "Not found";
        }
        GBytes* bytes = g_bytes_new(body.data(), body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
        webkit_uri_scheme_response_set_status(response, status, nullptr);
        // The web view takes the bare media type here; the charset travels in the header.
        webkit_uri_scheme_response_set_content_type(response, std::string(type.substr(0, type.find(';'))).c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
        soup_message_headers_append(headers, "Content-Security-Policy", self->config.content_security_policy().c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // --- navigation --------------------------------------------------------------------------------

    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            // Nothing the web view cannot show turns into a download.
            if (!webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        }
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string target = uri ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // The studio has one window; links meant for a new one belong in the user's browser, except the
            // engine's own addresses, which carry the launch token.
            webkit_policy_decision_ignore(decision);
            if (!check_browser_link(target, self->config.engine_origin)) {
                self->desktop.open_in_browser(std::string(trim_white_space(target)));
            }
            return TRUE;
        }
        if (!is_own_page(target)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        webkit_policy_decision_use(decision);
        return TRUE;
    }

    // --- the bridge --------------------------------------------------------------------------------

    struct PendingReply {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        json id;
    };

    static Reply make_reply(JSCValue* value, WebKitScriptMessageReply* reply, json id) {
        auto pending = std::make_shared<PendingReply>(PendingReply{
            webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
            std::move(id)});
        return [pending](CommandResult result) {
            if (!pending->reply) return;
            json answer = {{"id", pending->id}, {"ok", result.ok}};
            if (result.ok) {
                answer["value"] = json::parse(result.value, nullptr, false);
            } else {
                answer["error"] = result.value;
            }
            std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
            JSCValue* reply_value = jsc_value_new_string(pending->context, text.c_str());
            webkit_script_message_reply_return_value(pending->reply, reply_value);
            g_object_unref(reply_value);
            webkit_script_message_reply_unref(pending->reply);
            g_object_unref(pending->context);
            pending->reply = nullptr;
        };
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<Impl*>(data);
        json message;
        if (jsc_value_is_string(value)) {
            char* text = jsc_value_to_string(value);
            message = json::parse(text, nullptr, false);
            g_free(text);
        }
        if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
            webkit_script_message_reply_return_error_message(reply, "The app received a malformed call.");
            return TRUE;
        }
        Reply answer = make_reply(value, reply, message.value("id", json()));
        // The bridge script only runs in our own top frame; this also holds when the page has just moved.
        const char* current = webkit_web_view_get_uri(self->view);
        if (!current || !is_own_page(current)) {
            answer(CommandResult::error("Calls are only accepted from the app's own page."));
            return TRUE;
        }
        std::string name = message["cmd"].get<std::string>();
        json args = message.contains("args") ? message["args"] : json::object();
        std::string args_text = args.dump(-1, ' ', false, json::error_handler_t::replace);
        if (name.rfind("plugin:", 0) == 0) {
            self->builtin(name, args, answer);
        } else if (!self->commands || !self->commands(name, args_text, answer)) {
            answer(CommandResult::error("Command " + name + " not found"));
        }
        return TRUE;
    }

    // --- closing: the page decides, so unsaved edits can ask first ----------------------------------

    // A close of the window (its button, the desktop's close, Alt+F4) asks the page itself whether it keeps
    // unsaved edits, and the user then decides. The web view's own close check is not used: it closes the
    // page when the page has not answered within a few milliseconds, so a busy machine lost the question and
    // the edits. A page whose web process no longer answers cannot hold the window open: a second close
    // while the first question is unanswered ends the window.
    GCancellable* asking = nullptr;

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!self->view) return FALSE;
        if (self->asking) return webkit_web_view_get_is_web_process_responsive(self->view) ? TRUE : FALSE;
        self->asking = g_cancellable_new();
        static constexpr const char* ask =
            "(() => { const leaving = new Event('beforeunload', { cancelable: true });"
            " window.dispatchEvent(leaving); return leaving.defaultPrevented; })()";
        webkit_web_view_evaluate_javascript(self->view, ask, -1, nullptr, nullptr, self->asking,
                                            &Impl::on_page_answer, self);
        return TRUE;
    }

    static void on_page_answer(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        const bool gone = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        // A page that cannot answer keeps nothing it could lose.
        const bool keeps = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        if (gone) return;  // the window went first; `data` may be gone with it
        auto* self = static_cast<Impl*>(data);
        g_clear_object(&self->asking);
        if (!self->window) return;
        if (!keeps) {
            gtk_widget_destroy(GTK_WIDGET(self->window));
            return;
        }
        self->ask_to_leave([self](bool leave) {
            if (leave && self->window) gtk_widget_destroy(GTK_WIDGET(self->window));
        });
    }

    static void on_view_close(WebKitWebView*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->window) gtk_widget_destroy(GTK_WIDGET(self->window));
    }

    // The leave question as a native box, like the page's other questions. `answer` runs only while the
    // window is there (the box goes with it).
    void ask_to_leave(std::function<void(bool leave)> answer) {
        GtkWidget* box = gtk_message_dialog_new(window, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                                GTK_BUTTONS_NONE, "%s", "Leave and discard unsaved changes?");
        gtk_window_set_title(GTK_WINDOW(box), config.window.title.c_str());
        gtk_dialog_add_button(GTK_DIALOG(box), "_Stay", GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(box), "_Leave", GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
        gtk_window_set_modal(GTK_WINDOW(box), TRUE);
        using Answer = std::function<void(bool)>;
        g_signal_connect_data(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer held) {
                                  // The box goes first: `answer` may end the window it belongs to.
                                  gtk_widget_destroy(GTK_WIDGET(d));
                                  (*static_cast<Answer*>(held))(response == GTK_RESPONSE_OK);
                              }),
                              new Answer(std::move(answer)),
                              +[](gpointer held, GClosure*) { delete static_cast<Answer*>(held); }, GConnectFlags(0));
        gtk_widget_show(box);
    }

    // The before-unload question of a page that navigates away; the other script dialogs are the page's own
    // business (its bridge answers confirm and alert).
    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
        if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
        auto* self = static_cast<Impl*>(data);
        std::shared_ptr<WebKitScriptDialog> held(webkit_script_dialog_ref(dialog), &webkit_script_dialog_unref);
        self->ask_to_leave([held](bool leave) {
            webkit_script_dialog_confirm_set_confirmed(held.get(), leave);
            webkit_script_dialog_close(held.get());
        });
        return TRUE;
    }

    // --- built-in commands: dialogs and application information -------------------------------------

    void builtin(const std::string& name, const json& args, const Reply& answer) {
        const auto& granted = config.granted_builtin_commands;
        if (std::find(granted.begin(), granted.end(), name) == granted.end()) {
            answer(CommandResult::error("Command " + name + " not allowed"));
            return;
        }
        if (name == "plugin:app|name") return answer(CommandResult::json(json(config.package.name).dump()));
        if (name == "plugin:app|version") return answer(CommandResult::json(json(config.package.version).dump()));
        std::string text = args.contains("message") && args["message"].is_string() ? args["message"].get<std::string>() : "";
        std::string title = args.contains("title") && args["title"].is_string() ? args["title"].get<std::string>()
                                                                                 : config.window.title;
        enum class Buttons { ok, ok_cancel, yes_no };
        Buttons buttons = name == "plugin:dialog|confirm" ? Buttons::ok_cancel
                          : name == "plugin:dialog|ask"   ? Buttons::yes_no
                                                          : Buttons::ok;
        GtkMessageType kind = buttons == Buttons::ok ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION;
        std::string kind_name = args.contains("kind") && args["kind"].is_string() ? args["kind"].get<std::string>() : "";
        if (kind_name == "warning") kind = GTK_MESSAGE_WARNING;
        if (kind_name == "error") kind = GTK_MESSAGE_ERROR;
        GtkWidget* dialog = gtk_message_dialog_new(window, GTK_DIALOG_DESTROY_WITH_PARENT, kind, GTK_BUTTONS_NONE,
                                                   "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        switch (buttons) {
            case Buttons::ok:
                gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
                break;
            case Buttons::ok_cancel:
                gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
                gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
                break;
            case Buttons::yes_no:
                gtk_dialog_add_button(GTK_DIALOG(dialog), "_No", GTK_RESPONSE_NO);
                gtk_dialog_add_button(GTK_DIALOG(dialog), "_Yes", GTK_RESPONSE_YES);
                break;
        }
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        auto* held = new Reply(answer);
        g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                                  auto* reply = static_cast<Reply*>(data);
                                  bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
                                  (*reply)(CommandResult::json(yes ? "true" : "false"));
                                  gtk_widget_destroy(GTK_WIDGET(d));
                              }),
                              held, +[](gpointer data, GClosure*) { delete static_cast<Reply*>(data); },
                              GConnectFlags(0));
        gtk_widget_show(dialog);
    }
};

WebWindow::WebWindow(GtkApplication* app, const ShellConfig& config, CommandHandler commands,
                     DesktopServices& desktop, StorageFolders storage)
    : impl_(std::make_unique<Impl>(config, std::move(commands), desktop)) {
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", storage.data.c_str(), "base-cache-directory", storage.cache.c_str(), nullptr);
    impl_->context = webkit_web_context_new_with_website_data_manager(data_manager);
    // The page's media addresses carry the launch token, and a disk cache would keep them, readable by any
    // program of the user while the token is valid. Nothing the window loads is worth an HTTP cache (the
    // engine is local), so it keeps none; browser storage, where the sign-in lives, stays.
    webkit_web_context_set_cache_model(impl_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    g_object_unref(data_manager);
    std::string scheme(origins::shell_scheme);
    webkit_web_context_register_uri_scheme(impl_->context, scheme.c_str(), &Impl::serve, impl_.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string own_pages = own_pages_pattern();
    const gchar* allow[] = {own_pages.c_str(), nullptr};
    WebKitUserScript* bridge =
        webkit_user_script_new_for_world(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, allow, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + bridge_handler).c_str(),
                     G_CALLBACK(&Impl::on_message), impl_.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge_handler, bridge_world);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                         "user-content-manager", content, nullptr));
    g_object_unref(content);
    impl_->view = view_;
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Impl::decide_policy), impl_.get());

    GtkWidget* window = app ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window_ = GTK_WINDOW(window);
    impl_->window = window_;
    // The user may close the window before this object goes away.
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&impl_->window));
    const WindowConfig& w = config.window;
    gtk_window_set_title(window_, w.title.c_str());
    gtk_window_set_default_size(window_, w.width, w.height);
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window_, TRUE);
    if (config.assets) {
        if (const Asset* favicon = config.assets->find("/favicon.ico")) {
            try {
                if (GdkPixbuf* icon = icon_from_ico(decompress(*favicon))) {
                    gtk_window_set_icon(window_, icon);
                    g_object_unref(icon);
                }
            } catch (const std::exception&) {
                // A damaged icon leaves the window with the default one.
            }
        }
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
    g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), impl_.get());
    g_signal_connect(view_, "close", G_CALLBACK(&Impl::on_view_close), impl_.get());
    g_signal_connect(view_, "script-dialog", G_CALLBACK(&Impl::on_script_dialog), impl_.get());
}

WebWindow::~WebWindow() {
    if (impl_->asking) {
        g_cancellable_cancel(impl_->asking);
        g_clear_object(&impl_->asking);
    }
    if (window_) {
        g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&impl_->window));
        g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
    if (impl_->context) g_object_unref(impl_->context);
}

void WebWindow::show() {
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
}

void WebWindow::load_page(const std::string& engine_token) {
    // Added only now, so that a failure screen never carries the token.
    const std::string own_pages = own_pages_pattern();
    const gchar* allow[] = {own_pages.c_str(), nullptr};
    WebKitUserScript* page_script =
        webkit_user_script_new(page_start_script(impl_->config, engine_token).c_str(),
                               WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                               allow, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), page_script);
    webkit_user_script_unref(page_script);
    webkit_web_view_load_uri(view_, impl_->config.page_url().c_str());
}

void WebWindow::show_engine_failure(std::string html) {
    impl_->failure_page = std::move(html);
    webkit_web_view_load_uri(view_, (std::string(origins::shell_origin) + std::string(failure_path)).c_str());
}

}  // namespace kelvo::shell::platform
