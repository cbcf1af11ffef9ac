// The API documentation pages as a user sees them: rendered by the project's browser (Debian's Chromium,
// headless) from a real engine server, every operation shown and nothing failing in the page.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/post.hpp>

#include "api_fixture.hpp"
#include "httpd/server.hpp"
#include "process/process.hpp"

namespace kelvo::server {
namespace {

namespace fs = std::filesystem;
using testing::ApiFixture;
using testing::Json;

class DocsInBrowser : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        description_ = Json::parse(send("GET", "/openapi.json").body_text());
        server_ = std::make_unique<httpd::Server>(io_, app(), httpd::ServerOptions{.access_log = false});
        server_->listen("127.0.0.1", 0);
        server_->start();
        io_.restart();
        loop_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        boost::asio::post(io_, [this] { server_->shutdown([this] { io_.stop(); }); });
        loop_.join();
        server_.reset();
        ApiFixture::TearDown();
    }

    struct Rendered {
        std::string dom;  ///< the rendered part of the page
        std::string console;  ///< every line the page wrote to its console
    };

    // The page at `target` once its scripts have run (virtual time lets the description's fetch finish
    // first), with a screenshot of the window kept in `screenshot`.
    Rendered render(const std::string& target, const std::string& screenshot) {
        const auto chromium = process::find_program("chromium");
        if (!chromium) {
            ADD_FAILURE() << "Chromium is missing; scripts/setup installs it.";
            return {};
        }
        const fs::path artifacts = fs::path(KELVO_BINARY_DIR) / "test-artifacts";
        fs::create_directories(artifacts);
        const fs::path profile = base_ / ("chromium-" + screenshot);
        const auto result = process::run(
            {chromium->string(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--no-first-run", "--user-data-dir=" + profile.string(),
             "--enable-logging=stderr", "--v=0", "--virtual-time-budget=10000", "--window-size=1280,900",
             "--screenshot=" + (artifacts / screenshot).string(), "--dump-dom",
             "http://127.0.0.1:" + std::to_string(server_->port()) + target},
            {.timeout = std::chrono::minutes(2)});
        EXPECT_EQ(result.returncode, 0) << result.err;
        // What the page rendered, without its own script text.
        const std::size_t root = result.out.find("<main id=\"root\">");
        Rendered page{root == std::string::npos ? result.out : result.out.substr(root, result.out.find("</main>", root) - root), {}};
        std::size_t start = 0;
        while (start < result.err.size()) {
            std::size_t end = std::min(result.err.find('\n', start), result.err.size());
            std::string_view line(result.err.data() + start, end - start);
            if (line.find(":CONSOLE") != std::string_view::npos) page.console.append(line).append("\n");
            start = end + 1;
        }
        return page;
    }

    // Each path of the description, as the page shows it (followed by the end of its element).
    void expect_every_path(const Rendered& page) {
        EXPECT_EQ(page.console, "");
        EXPECT_EQ(page.dom.find("Could not load the API description"), std::string::npos);
        for (const auto& [path, operations] : description_["paths"].items()) {
            EXPECT_NE(page.dom.find(path + "<"), std::string::npos) << path;
        }
    }

    Json description_;
    std::unique_ptr<httpd::Server> server_;
    std::thread loop_;
};

TEST_F(DocsInBrowser, DocsShowsEveryOperationWithItsParametersAndBody) {
    const std::string upload = description_["paths"]["/api/projects/{pid}/chapters/{cid}/panels"]["post"]["operationId"];
    ASSERT_FALSE(upload.empty());
    // Opened at the panel upload, which the screenshot then shows.
    const Rendered page = render("/docs#" + upload, "docs-page.png");
    expect_every_path(page);
    const std::size_t at = page.dom.find("<details class=\"op\" id=\"" + upload + "\" open=\"\">");
    ASSERT_NE(at, std::string::npos) << page.dom;
    const std::string operation = page.dom.substr(at, page.dom.find("</details>", at) - at);
    for (const std::string shown : {"<td class=\"p\">pid</td><td>path</td><td>string</td><td>yes</td>",
                                    "<td class=\"p\">cid</td>", "Body: multipart/form-data", "200 Successful Response: Project"}) {
        EXPECT_NE(operation.find(shown), std::string::npos) << shown << "\n" << operation;
    }
}

TEST_F(DocsInBrowser, RedocShowsEveryOperation) {
    const Rendered page = render("/redoc", "redoc-page.png");
    expect_every_path(page);
    EXPECT_NE(page.dom.find("Body: PanelImportRequest"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::server
