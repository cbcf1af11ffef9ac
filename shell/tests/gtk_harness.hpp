#pragma once
// Helpers for tests that drive a real shell window under a (virtual) X display.

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <cairo.h>
#include <gtk/gtk.h>

#include "temp_dir.hpp"
#include <webkit2/webkit2.h>

namespace kelvo::shell::testing {

/// Runs the default main context until `done()` holds. A watchdog fails the test instead of hanging when
/// the window never gets there.
inline bool spin_until(const std::function<bool()>& done, int watchdog_seconds = 60) {
    bool expired = false;
    guint watchdog = g_timeout_add_seconds(watchdog_seconds, +[](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
    }, &expired);
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    if (!expired) g_source_remove(watchdog);
    return !expired;
}

/// A port on 127.0.0.1 that nothing listens on now.
inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

/// Waits until the view has finished loading its page.
inline bool wait_for_load(WebKitWebView* view) {
    bool finished = false;
    gulong id = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
        if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
    }), &finished);
    bool ok = spin_until([&] { return finished; });
    g_signal_handler_disconnect(view, id);
    return ok;
}

/// Runs `body` as the body of an async function in the page's own world and answers its result as JSON
/// text ("undefined" when it returns nothing; "throw: <text>" when it throws).
inline std::string run_js(WebKitWebView* view, const std::string& body) {
    struct Call {
        bool done = false;
        std::string result;
    } call;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* call = static_cast<Call*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                call->result = std::string("throw: ") + (error ? error->message : "?");
                if (error) g_error_free(error);
            } else {
                char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                call->result = json ? json : "undefined";
                g_free(json);
                g_object_unref(value);
            }
            call->done = true;
        },
        &call);
    if (!spin_until([&] { return call.done; })) return "watchdog expired";
    return call.result;
}

/// A stand-in for the engine on 127.0.0.1 (or another program on its port): answers GET /api/ with the
/// engine's greeting and CORS for the request's Origin, but proves nothing, and records every request.
class FakeEngine {
public:
    /// `extra_headers`: header lines ("Name: value\r\n") added to every answer but a preflight's.
    explicit FakeEngine(std::string extra_headers = {}) : extra_headers_(std::move(extra_headers)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 16);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeEngine() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    /// Every request head as received.
    std::vector<std::string> heads() {
        std::lock_guard lock(mutex_);
        return heads_;
    }

private:
    void serve() {
        while (!stopping_) {
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            std::string line = request.substr(0, request.find("\r\n"));
            std::string origin;
            for (std::string key : {"\r\nOrigin: ", "\r\norigin: "}) {
                if (auto at = request.find(key); at != std::string::npos) {
                    origin = request.substr(at + key.size(), request.find("\r\n", at + key.size()) - at - key.size());
                }
            }
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(line + " | Origin: " + origin);
                heads_.push_back(request.substr(0, request.find("\r\n\r\n")));
            }
            std::string cors = origin.empty() ? "" : "Access-Control-Allow-Origin: " + origin + "\r\nVary: Origin\r\n";
            std::string body = R"({"message":"Veltrane API"})";
            std::string answer = line.rfind("OPTIONS", 0) == 0
                                     ? "HTTP/1.1 204 No Content\r\n" + cors +
                                           "Access-Control-Allow-Methods: GET\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                     : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + cors + extra_headers_ +
                                           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            ::write(client, answer.data(), answer.size());
            ::close(client);
        }
    }

    std::string extra_headers_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> seen_;
    std::vector<std::string> heads_;
};

/// What the view shows, as drawn by the web view itself; null when the watchdog expired.
struct Snapshot {
    cairo_surface_t* surface = nullptr;
    Snapshot() = default;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    ~Snapshot() {
        if (surface) cairo_surface_destroy(surface);
    }
    /// The colour at (x, y) in view pixels as "#rrggbb".
    std::string colour_at(int x, int y) const {
        cairo_surface_flush(surface);
        const unsigned char* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
        std::uint32_t argb;
        std::memcpy(&argb, row + x * 4, 4);
        char text[8];
        std::snprintf(text, sizeof text, "#%02x%02x%02x", (argb >> 16) & 0xff, (argb >> 8) & 0xff, argb & 0xff);
        return text;
    }
};

inline void take_snapshot(WebKitWebView* view, Snapshot& shot) {
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 +[](GObject* source, GAsyncResult* result, gpointer data) {
                                     static_cast<Snapshot*>(data)->surface =
                                         webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                                 },
                                 &shot);
    spin_until([&] { return shot.surface != nullptr; });
}

/// Writes what the view shows to `target` (a PNG), creating its folder.
inline void save_screenshot(WebKitWebView* view, const std::filesystem::path& target) {
    Snapshot shot;
    take_snapshot(view, shot);
    ASSERT_NE(shot.surface, nullptr);
    std::filesystem::create_directories(target.parent_path());
    EXPECT_EQ(cairo_surface_write_to_png(shot.surface, target.c_str()), CAIRO_STATUS_SUCCESS);
}

}  // namespace kelvo::shell::testing
