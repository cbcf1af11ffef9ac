#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/assets.hpp"
#include "lib/commands.hpp"
#include "lib/shell_config.hpp"

using namespace kelvo::shell;

namespace {

class FakeDesktop final : public DesktopServices {
public:
    std::vector<std::string> calls;
    std::optional<std::string> failure;
    std::optional<std::string> open_in_browser(const std::string& url) override {
        calls.push_back("browser " + url);
        return failure;
    }
    std::optional<std::string> open_path(const std::string& path) override {
        calls.push_back("path " + path);
        return failure;
    }
    void run_blocking(std::function<CommandResult()> job, Reply reply) override { reply(job()); }
};

struct Call {
    bool handled;
    CommandResult result;
};

Call call(FakeDesktop& desktop, std::string_view name, std::string_view args,
          const std::filesystem::path& log = "/d/logs/engine.log") {
    CommandResult result{false, "no reply"};
    bool handled = dispatch_command(name, args, [&](CommandResult r) { result = std::move(r); }, desktop, log,
                                    "http://127.0.0.1:8776");
    return {handled, result};
}

}  // namespace

TEST(BrowserLink, AcceptsOnlyWebLinksWithAHost) {
    const char* invalid_characters = "The browser link contains invalid characters.";
    const char* invalid = "The browser link is invalid.";
    const char* not_web = "Only HTTP and HTTPS web links can be opened here.";
    const char* engine = "The studio's own files open only inside the studio.";
    const std::pair<std::string, const char*> cases[] = {
        {"https://example.com/a?b#c", nullptr},
        {" \n\thttps://example.com\u3000 ", nullptr},
        {"HTTPS://Example.com", nullptr},
        {"http://user:pw@127.0.0.1:8080/x y", nullptr},
        {"http:example.com", nullptr},
        {"https://[::1]:443/", nullptr},
        {"https://exa\tmple.com", invalid_characters},
        {"https://example.com/\x7f", invalid_characters},
        {"https://example.com/\u0085x", invalid_characters},
        {"example.com/path", invalid},
        {"", invalid},
        {"https://", invalid},
        {"https://exa mple.com", invalid},
        {"https://example.com:65536/", invalid},
        {"https://999.1.1.1/", invalid},
        {"1http://example.com", invalid},
        {"javascript:x", not_web},
        {"mailto:someone@example.com", not_web},
        {"file:///etc/passwd", not_web},
        {"ftp://example.com", not_web},
        // The engine (at 127.0.0.1:8776 here), by every name and address a browser takes for it.
        {"http://127.0.0.1:8776/api/static/p/c/panels/a.png?token=abc", engine},
        {"https://127.0.0.1:8776/", engine},
        {"HTTP://LOCALHOST:8776/api/", engine},
        {"http://app.localhost.:8776/", engine},
        {"http://%6Cocalhost:8776/", engine},
        {"http://127.1:8776/", engine},
        {"http://2130706433:8776/", engine},
        {"http://0x7f.0.0.1:08776/", engine},
        {"http://127.9.9.9:8776/", engine},
        {"http://0.0.0.0:8776/", engine},
        {"http://[::1]:8776/", engine},
        {"http://[0:0:0:0:0:0:0:1]:8776/", engine},
        {"http://[::ffff:127.0.0.1]:8776/", engine},
        {"http://127.0.0.1:8777/", nullptr},
        {"http://127.0.0.1/", nullptr},
        {"https://example.com:8776/", nullptr},
        {"http://localhost.example.com:8776/", nullptr},
        {"http://128.0.0.1:8776/", nullptr},
    };
    for (const auto& [url, expected] : cases) {
        auto refusal = check_browser_link(url, "http://127.0.0.1:8776");
        if (expected) {
            EXPECT_EQ(refusal, std::optional<std::string>(expected)) << url;
        } else {
            EXPECT_EQ(refusal, std::nullopt) << url;
        }
    }
}

TEST(Commands, OpenUrlHandsOverTheTrimmedTextUnchanged) {
    FakeDesktop desktop;
    auto ok = call(desktop, "open_url", R"({"url":"  HTTPS://example.com/a%20b \n"})");
    EXPECT_TRUE(ok.handled);
    EXPECT_EQ(ok.result.value, "null");
    EXPECT_EQ(desktop.calls, std::vector<std::string>{"browser HTTPS://example.com/a%20b"});

    auto refused = call(desktop, "open_url", R"({"url":"javascript:x"})");
    EXPECT_FALSE(refused.result.ok);
    EXPECT_EQ(refused.result.value, "Only HTTP and HTTPS web links can be opened here.");
    auto engine = call(desktop, "open_url", R"({"url":"http://localhost:8776/api/static/p/a.png?token=t0ken"})");
    EXPECT_EQ(engine.result.value, "The studio's own files open only inside the studio.");
    EXPECT_EQ(desktop.calls.size(), 1u);

    desktop.failure = "Linux could not open the default browser (error 3). Open or copy the sign-in link to try again.";
    EXPECT_EQ(call(desktop, "open_url", R"({"url":"https://x.org"})").result.value, *desktop.failure);
}

TEST(Commands, DecodesArgumentsAndRefusesWhatDoesNotFit) {
    FakeDesktop desktop;
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"open_url", "{}", "The command open_url needs the argument url as text."},
        {"open_url", R"({"url":5})", "The command open_url needs the argument url as text."},
        {"open_path", R"({"path":null})", "The command open_path needs the argument path as text."},
        {"inspect_images", R"({"paths":"a"})", "The command inspect_images needs the argument paths as a list of texts."},
        {"inspect_images", R"({"paths":[],"recursive":"yes"})",
         "The command inspect_images needs the argument recursive as true, false or null."},
        {"engine_log_path", "[]", "The command engine_log_path needs its arguments as one JSON object."},
    };
    for (const auto& [name, args, sentence] : cases) {
        auto result = call(desktop, name, args);
        EXPECT_TRUE(result.handled) << name;
        EXPECT_FALSE(result.result.ok) << name << " " << args;
        EXPECT_EQ(result.result.value, sentence) << name << " " << args;
    }
    EXPECT_TRUE(desktop.calls.empty());
    EXPECT_FALSE(call(desktop, "save_everything", "{}").handled);
    EXPECT_FALSE(call(desktop, "Open_url", R"({"url":"https://x.org"})").handled);
}

TEST(Commands, AnswersTheLogPathAndPassesPathsOn) {
    FakeDesktop desktop;
    EXPECT_EQ(call(desktop, "engine_log_path", "{}").result.value, R"("/d/logs/engine.log")");
    EXPECT_EQ(call(desktop, "engine_log_path", "{}", "/d\xff/engine.log").result.value, "\"/d\xef\xbf\xbd/engine.log\"");
    EXPECT_EQ(call(desktop, "open_path", R"({"path":"/no/such/folder"})").result.value, "null");
    EXPECT_EQ(call(desktop, "inspect_images", R"({"paths":[]})").result.value, "[]");
    EXPECT_EQ(desktop.calls, std::vector<std::string>{"path /no/such/folder"});
}

TEST(ShellConfig, CarriesTheWindowAndItsPolicy) {
    ShellConfig config = build_shell_config(embedded_assets());
    EXPECT_EQ(config.window.title, "Veltrane");
    EXPECT_EQ(config.page_url(), "kelvo://localhost/index.html");
    EXPECT_EQ(config.identifier, "com.example.recapstudio.varaveda.consumer");
    ASSERT_EQ(embedded_assets().script_hashes.size(), 1u);  // the test page's one script
    std::string hash(embedded_assets().script_hashes[0]);
    EXPECT_EQ(config.content_security_policy(),
              "default-src 'self'; script-src 'self' " + hash +
                  "; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
                  "img-src 'self' data: blob: https: http://127.0.0.1:8776; media-src 'self' blob: http://127.0.0.1:8776; "
                  "connect-src 'self' http://127.0.0.1:8776 https://identitytoolkit.googleapis.com "
                  "https://securetoken.googleapis.com; object-src 'none'; base-uri 'none'; frame-src 'none'");
}

TEST(Assets, DecompressToTheFilesAndNameTheirTypes) {
    const Asset* page = embedded_assets().find("/index.html");
    ASSERT_NE(page, nullptr);
    EXPECT_NE(decompress(*page).find("<title>Veltrane</title>"), std::string::npos);
    EXPECT_EQ(embedded_assets().find("/missing.js"), nullptr);
    EXPECT_EQ(content_type_for("/static/js/main.1020156d.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("/favicon.ico"), "image/vnd.microsoft.icon");
    EXPECT_EQ(content_type_for("/asset-manifest.json"), "application/json");
    EXPECT_EQ(content_type_for("/LICENSE"), "application/octet-stream");
}
