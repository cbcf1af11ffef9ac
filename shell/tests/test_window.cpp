#include <cairo.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "gtk_harness.hpp"
#include "window_fixture.hpp"
#include "access_token/access_token.hpp"
#include "lib/assets.hpp"
#include "lib/commands.hpp"
#include "lib/launcher.hpp"
#include "lib/shell_config.hpp"
#include "origins/origins.hpp"
#include "lib/engine_gate.hpp"
#include "platform/engine_check.hpp"
#include "platform/gtk_desktop.hpp"
#include "platform/shell_app.hpp"
#include "platform/web_window.hpp"
#include "process/process.hpp"

namespace fs = std::filesystem;
using namespace kelvo::shell;
using namespace kelvo::shell::testing;

namespace {

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The engine program started as the shell starts it (a fresh data folder, a launch token), with the shell's
// verdict on who answers at its port.
struct OwnEngine {
    TempDir data;
    int port = free_port();
    std::string origin = "http://127.0.0.1:" + std::to_string(port);
    std::string token = kelvo::access_token::make_token();
    std::unique_ptr<EngineState> engine;
    std::optional<EngineVerdict> verdict;

    OwnEngine() {
        // The engine answers CORS for the shell's page; the override names exactly that origin.
        ::setenv("CORS_ORIGINS", std::string(kelvo::origins::shell_origin).c_str(), 1);
        engine = start_engine({fs::path(KELVO_BINARY_DIR) / "bin", data.path, std::to_string(port), token});
        if (!engine->child) return;
        platform::EngineCheck check(origin, token, [this](EngineVerdict v) { verdict = v; });
        spin_until([this] { return verdict.has_value(); });
    }
};

}  // namespace

TEST_F(ShellWindow, ServesThePageUnderItsPolicyAndReachesTheEngine) {
    FakeEngine engine;
    open(engine.origin());
    EXPECT_EQ(js("return location.origin;"), "\"" + std::string(kelvo::origins::shell_origin) + "\"");
    EXPECT_EQ(js("return window.appRan === true && window.inlineRan === undefined;"), "true");
    EXPECT_EQ(js("return window.violations.includes('script-src') || window.violations.includes('script-src-elem');"), "true");

    EXPECT_EQ(js("return (await window.probeEngine('" + engine.origin() + "')).body;"),
              R"({"message":"Veltrane API"})");
    ASSERT_FALSE(engine.seen().empty());
    EXPECT_EQ(engine.seen().back(), "GET /api/ HTTP/1.1 | Origin: " + std::string(kelvo::origins::shell_origin));
    EXPECT_TRUE(kelvo::origins::is_front_end_origin(kelvo::origins::shell_origin));

    // Only the engine is reachable: another loopback port is outside the policy.
    FakeEngine other;
    EXPECT_EQ(js("try { await fetch('" + other.origin() + "/api/'); return 'reached'; } catch (e) { return 'blocked'; }"),
              "\"blocked\"");
    EXPECT_TRUE(other.seen().empty());

}

// Every file below `folder` that contains `needle`.
std::vector<std::string> files_containing(const fs::path& folder, const std::string& needle) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file() && slurp(entry.path()).find(needle) != std::string::npos) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

TEST_F(ShellWindow, ReachesTheEngineItStartedWithTheLaunchToken) {
    OwnEngine own;
    ASSERT_TRUE(own.engine->child);
    EXPECT_EQ(own.verdict, EngineVerdict::own);
    const auto& [data, port, origin, token, engine, verdict] = own;
    log_path_ = data.path / "logs/engine.log";
    open(origin, token);

    EXPECT_EQ(js("return window.__KELVO_SHELL__.engine_token();"), "\"" + token + "\"");
    EXPECT_EQ(js("return (await window.probeEngine('" + origin + "')).body;"), R"({"message":"Veltrane API"})");
    auto call = [&](const std::string& path, const std::string& how) {
        return js("const r = await window.callEngine('" + origin + "', '" + path + "', '" + how + "'); return [r.status, r.body];");
    };
    EXPECT_EQ(call("/api/projects", "header"), R"([200,"[]"])");
    EXPECT_EQ(call("/api/static/none.png", "query"), R"([404,"{\"detail\":\"Not Found\"}"])");
    EXPECT_EQ(call("/api/projects", "none"), R"([403,"{\"detail\":\"Untrusted local request.\"}"])");
    EXPECT_EQ(js("return await window.showChecks();"), "\"" + log_path_.string() + "\"");
    save_screenshot(window_->view(), fs::path(KELVO_BINARY_DIR) / "test-artifacts/shell-window.png");

    // Asked to stop, the engine ends in order.
    stop_engine_on_exit(*engine);
    EXPECT_EQ(engine->child->wait(), 0);
    std::string log = slurp(log_path_);
    EXPECT_NE(log.find("INFO:     Finished server process ["), std::string::npos) << log;
    EXPECT_EQ(log.rfind("[shell] starting engine: \"" + (fs::path(KELVO_BINARY_DIR) / "bin/engine/kelvo-engine").string() + "\"\n", 0), 0u);
    EXPECT_NE(log.find("GET /api/projects HTTP/1.1\" 200"), std::string::npos) << log;
    EXPECT_NE(log.find("GET /api/static/none.png HTTP/1.1\" 404"), std::string::npos) << log;
    EXPECT_EQ(log.find("No access token was given"), std::string::npos) << log;
    EXPECT_EQ(files_containing(data.path, token), std::vector<std::string>{});
}

// The page's media addresses carry the launch token, and a disk cache would keep them, readable by any program
// of the user while the token is valid. The stand-in answers as a careless engine would: cacheable for a day.
// A web view with an HTTP cache answers the second load itself (from memory while the record waits to be
// written); this one asks the engine again and leaves no trace of the address in its folders.
TEST_F(ShellWindow, KeepsNoAddressWithTheLaunchTokenOnDisk) {
    FakeEngine engine("Cache-Control: private, max-age=86400\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n");
    const std::string token = kelvo::access_token::make_token();
    open(engine.origin(), token);
    const std::string address = engine.origin() + "/api/thumbs/p1/c1/panel_1.png?token=" + token;
    EXPECT_EQ(js("const statuses = [];"
                 "for (let i = 0; i < 2; i++) { const r = await fetch('" + address + "'); await r.text(); statuses.push(r.status); }"
                 "return statuses;"),
              "[200,200]");
    EXPECT_EQ(engine.seen().size(), 2u);
    window_.reset();
    EXPECT_EQ(files_containing(storage_.path, token), std::vector<std::string>{});
}

// The export writes H.264 video with AAC sound; the window's media stack must decode both, from the engine's
// static files with the launch token in the address, as the MP4 step's player loads it.
TEST_F(ShellWindow, PlaysAnH264AacMp4FromTheEngine) {
    OwnEngine own;
    ASSERT_TRUE(own.engine->child);
    ASSERT_EQ(own.verdict, EngineVerdict::own);
    const auto& [data, port, origin, token, engine, verdict] = own;

    const fs::path video = data.path / "storage/p1/exports/vaduz_000000000001.mp4";
    fs::create_directories(video.parent_path());
    auto ffmpeg = kelvo::process::find_program("ffmpeg");
    ASSERT_TRUE(ffmpeg) << "ffmpeg is not installed";
    auto made = kelvo::process::run(
        {ffmpeg->string(), "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "4", "-c:v", "libx264", "-pix_fmt", "yuv420p",
         "-c:a", "aac", "-movflags", "+faststart", video.string()},
        {.timeout = std::chrono::minutes(1)});
    ASSERT_EQ(made.returncode, 0) << made.err;
    open(origin, token);

    // Each wait ends on the media element's own event; only the harness's watchdog turns a never into a failure.
    const std::string played = js(R"(
        const video = document.createElement('video');
        video.muted = true;
        video.preload = 'metadata';
        video.src = ')" + origin + "/api/static/p1/exports/" + video.filename().string() + "?token=" + token + R"(';
        const loaded = new Promise((done) => {
          const check = () => { if (video.readyState >= 2 || video.error !== null) done(); };
          for (const name of ['loadeddata', 'canplay', 'error']) video.addEventListener(name, check);
          check();
        });
        document.body.append(video);
        video.load();
        await loaded;
        const state = [video.readyState >= 2, video.error && video.error.code];
        if (video.error) return state;
        const from = video.currentTime;
        const moved = new Promise((done) => {
          const check = () => { if (video.currentTime > from) done(true); };
          video.addEventListener('timeupdate', check);
          check();
        });
        await video.play();
        return [...state, await moved, video.videoWidth, video.videoHeight];)");
    // ready (readyState 2 or more), no media error, currentTime advanced after play(), the decoded size
    EXPECT_EQ(played, "[true,null,true,320,180]");
    stop_engine_on_exit(*engine);
    engine->child->wait();
}

TEST_F(ShellWindow, AnswersCommandsThroughTheBridge) {
    open("http://127.0.0.1:9");
    auto call = [&](const std::string& command, const std::string& args) {
        return js("try { return { value: await window.__KELVO_SHELL__.invoke('" + command + "', " + args +
                  ") }; } catch (e) { return { error: e }; }");
    };
    EXPECT_EQ(call("engine_log_path", "{}"), R"({"value":"/data/logs/engine.log"})");
    EXPECT_EQ(call("open_url", "{ url: 'javascript:x' }"), R"({"error":"Only HTTP and HTTPS web links can be opened here."})");
    EXPECT_EQ(call("open_url", "{ url: '  https://example.com/a b \\n' }"), R"({"value":null})");
    EXPECT_EQ(desktop_.opened, std::vector<std::string>{"https://example.com/a b"});
    EXPECT_EQ(call("open_url", "{}"), R"({"error":"The command open_url needs the argument url as text."})");
    EXPECT_EQ(call("inspect_images", "{ paths: ['/nonexistent/kelvo'] }"),
              R"({"error":"Input path does not exist: /nonexistent/kelvo"})");
    const fs::path pages = fs::path(KELVO_SOURCE_DIR) / "shell/tests/fixtures/pages";
    EXPECT_EQ(js("return (await window.__KELVO_SHELL__.invoke('inspect_images', { paths: ['" + pages.string() +
                 "'] })).map((i) => `${i.name} ${i.width}x${i.height} ${i.fileSize}`);"),
              R"(["Page1.png 10x12 96","page2.png 20x8 97","page02.png 6x6 94","page10.png 30x4 96"])");
    EXPECT_EQ(call("no_such_command", "{}"), R"({"error":"Command no_such_command not found"})");
    EXPECT_EQ(call("plugin:fs|read_file", "{}"), R"({"error":"Command plugin:fs|read_file not allowed"})");
    EXPECT_EQ(call("plugin:app|version", "{}"), R"({"value":"0.1.8"})");
    EXPECT_EQ(js("return typeof window.webkit?.messageHandlers?.kelvoShell;"), "\"undefined\"");
}

TEST_F(ShellWindow, StaysOnItsOwnOrigin) {
    FakeEngine elsewhere;
    open(elsewhere.origin());
    std::string page = webkit_web_view_get_uri(window_->view());
    js("location.href = '" + elsewhere.origin() + "/elsewhere'; return null;");
    // A bridge round trip orders after the navigation request, which the window has decided by then.
    EXPECT_EQ(js("return await window.__KELVO_SHELL__.invoke('engine_log_path', {});"), "\"/data/logs/engine.log\"");
    EXPECT_EQ(webkit_web_view_get_uri(window_->view()), page);
    EXPECT_TRUE(elsewhere.seen().empty());
    EXPECT_EQ(js("return typeof window.__KELVO_SHELL__;"), "\"object\"");
}

// Answers the next native message box the window shows, as the user would, and records its text.
TEST_F(ShellWindow, AsksThroughNativeDialogs) {
    open("http://127.0.0.1:9");
    {
        DialogAnswerer user(GTK_RESPONSE_OK);
        EXPECT_EQ(js("return await window.confirm('Delete this series?');"), "true");
        EXPECT_EQ(user.texts, std::vector<std::string>{"Delete this series?"});
    }
    {
        DialogAnswerer user(GTK_RESPONSE_CANCEL);
        EXPECT_EQ(js("return await window.confirm('Delete this series?');"), "false");
        EXPECT_EQ(js("return await window.__KELVO_SHELL__.dialog.ask('Sure?', 'Veltrane');"), "false");
    }
    {
        // alert does not wait for the user.
        EXPECT_EQ(js("return window.alert('Saved.');"), "undefined");
        DialogAnswerer user(GTK_RESPONSE_OK);
        ASSERT_TRUE(spin_until([&] { return !user.texts.empty(); }));
        EXPECT_EQ(user.texts, std::vector<std::string>{"Saved."});
    }
}

TEST(OwnPage, AcceptsOnlyTheShellOrigin) {
    const std::pair<const char*, bool> cases[] = {
        {"kelvo://localhost/index.html", true}, {"kelvo://localhost", true},
        {"KELVO://LOCALHOST/x", true},          {"kelvo://localhost.evil/index.html", false},
        {"kelvo://other/index.html", false},    {"http://127.0.0.1:8776/", false},
        {"about:blank", false},                 {"file:///etc/passwd", false},
    };
    for (const auto& [uri, own] : cases) EXPECT_EQ(platform::is_own_page(uri), own) << uri;
}

TEST(ShellRun, ClosingTheWindowEndsTheEngine) {
    TempDir tmp;
    fs::create_directories(tmp.path / "app/engine");
    fs::copy_file(KELVO_FAKE_ENGINE, tmp.path / "app/engine/kelvo-engine");
    fs::path fifo = tmp.path / "pids";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int fifo_fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ::setenv("KELVO_TEST_FIFO", fifo.c_str(), 1);
    ::setenv("APP_DATA_DIR", (tmp.path / "data").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp.path / "xdg-data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (tmp.path / "xdg-cache").c_str(), 1);

    // When the engine reports in, close the window the way the user does.
    struct Seen {
        int fifo_fd;
        int engine_exit = -1;
    } seen{fifo_fd};
    g_unix_fd_add(fifo_fd, G_IO_IN, +[](int fd, GIOCondition, gpointer data) {
        auto* seen = static_cast<Seen*>(data);
        char buffer[32] = {};
        if (::read(fd, buffer, sizeof buffer - 1) > 0) {
            seen->engine_exit = static_cast<int>(::syscall(SYS_pidfd_open, std::atoi(buffer), 0));
        }
        GList* windows = gtk_application_get_windows(GTK_APPLICATION(g_application_get_default()));
        if (windows) gtk_window_close(GTK_WINDOW(windows->data));
        return G_SOURCE_REMOVE;
    }, &seen);

    // Nothing listens on the port: the window waits for the engine while the user closes it.
    const std::string port = std::to_string(free_port());
    int status = platform::run_shell({tmp.path / "app", &embedded_assets(), port});
    EXPECT_EQ(status, 0);
    ASSERT_GE(seen.engine_exit, 0);
    pollfd ended{seen.engine_exit, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 0), 1);  // already over when the shell's run returns
    EXPECT_NE(slurp(tmp.path / "data/logs/engine.log").find("fake engine PORT=" + port + " WATCH=1"), std::string::npos);
    EXPECT_NE(slurp(tmp.path / "data/logs/engine.log").find(" token-length=43\n"), std::string::npos);
    ::close(seen.engine_exit);
    ::close(fifo_fd);
}

// Closes the application's window once its page is `page` and has loaded, keeping what the page says.
struct WindowWatcher {
    std::string page;
    std::string text;
    WebKitWebView* view = nullptr;

    static gboolean look(gpointer data) {
        auto* self = static_cast<WindowWatcher*>(data);
        GList* windows = gtk_application_get_windows(GTK_APPLICATION(g_application_get_default()));
        if (!windows || self->view) return G_SOURCE_CONTINUE;
        auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(windows->data)));
        const char* uri = webkit_web_view_get_uri(view);
        if (!uri || uri != self->page || webkit_web_view_is_loading(view)) return G_SOURCE_CONTINUE;
        self->view = view;
        webkit_web_view_evaluate_javascript(
            view, "document.body.innerText", -1, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                auto* self = static_cast<WindowWatcher*>(data);
                if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
                    char* text = jsc_value_to_string(value);
                    self->text = text;
                    g_free(text);
                    g_object_unref(value);
                }
                save_screenshot(self->view, fs::path(KELVO_BINARY_DIR) / "test-artifacts/shell-engine-failure.png");
                GList* windows = gtk_application_get_windows(GTK_APPLICATION(g_application_get_default()));
                if (windows) gtk_window_close(GTK_WINDOW(windows->data));
            },
            self);
        return G_SOURCE_CONTINUE;
    }
};

TEST(ShellRun, AnotherProgramOnTheEnginePortGetsOnlyTheCheck) {
    TempDir tmp;
    fs::create_directories(tmp.path / "app/engine");
    fs::copy_file(KELVO_FAKE_ENGINE, tmp.path / "app/engine/kelvo-engine");
    ::setenv("KELVO_TEST_FIFO", (tmp.path / "no-fifo").c_str(), 1);
    ::setenv("APP_DATA_DIR", (tmp.path / "data").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp.path / "xdg-data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (tmp.path / "xdg-cache").c_str(), 1);
    FakeEngine squatter;
    const std::string port = squatter.origin().substr(squatter.origin().rfind(':') + 1);

    WindowWatcher watcher{std::string(kelvo::origins::shell_origin) + "/engine-failure"};
    guint source = g_timeout_add(50, &WindowWatcher::look, &watcher);
    EXPECT_EQ(platform::run_shell({tmp.path / "app", &embedded_assets(), port}), 0);
    g_source_remove(source);

    EXPECT_NE(watcher.text.find("Another program is answering at " + squatter.origin()), std::string::npos)
        << watcher.text;
    EXPECT_NE(watcher.text.find((tmp.path / "data/logs/engine.log").string()), std::string::npos) << watcher.text;
    ASSERT_EQ(squatter.seen(), std::vector<std::string>{"GET /api/ HTTP/1.1 | Origin: "});
    const std::string head = squatter.heads().front();
    EXPECT_NE(head.find("\r\nX-Kelvo-Nonce: "), std::string::npos) << head;
    EXPECT_EQ(head.find("Token"), std::string::npos) << head;
}
