#include "x11_input.hpp"

#include <string>

#include <gdk/gdkx.h>

namespace kelvo::shell::testing {

bool click_into(GtkWindow* window, int x, int y) {
    const std::string id = std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window))));
    std::string xs = std::to_string(x), ys = std::to_string(y);
    gchar* argv[] = {const_cast<gchar*>("xdotool"), const_cast<gchar*>("mousemove"), const_cast<gchar*>("--sync"),
                     const_cast<gchar*>("--window"), const_cast<gchar*>(id.c_str()), xs.data(),
                     ys.data(), const_cast<gchar*>("click"), const_cast<gchar*>("1"), nullptr};
    gint status = -1;
    return g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status,
                        nullptr) &&
           g_spawn_check_wait_status(status, nullptr);
}

void request_close(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = GDK_WINDOW_XID(gdk);
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
    XFlush(display);
}

}  // namespace kelvo::shell::testing
