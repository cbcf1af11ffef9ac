// The engine program killed in the middle of a chapter download, then started again on the same data folder.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fake_suwayomi.hpp"
#include "http_client/http_client.hpp"
#include "process/process.hpp"
#include "store/store.hpp"
#include "testing/temp_dir.hpp"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Reply;

// The engine on the data folder, serving on a port of its own choosing.
struct Engine {
    explicit Engine(const fs::path& data_dir)
        : child(process::Child::spawn({ENGINE_PROGRAM}, {.env = {{"APP_DATA_DIR", data_dir.string()},
                                                                 {"PORT", "0"},
                                                                 {"KELVO_ENGINE_TOKEN", ""},
                                                                 {"KRS_PARENT_WATCH", "0"}},
                                                         .stderr_sink = process::Sink::pipe()})) {
        static const std::regex serving(R"(Serving on http://127\.0\.0\.1:(\d+))");
        std::string err;
        char buffer[4096];
        std::smatch m;
        while (!std::regex_search(err, m, serving)) {
            const ssize_t n = ::read(child.stderr_fd(), buffer, sizeof buffer);
            if (n <= 0) throw std::runtime_error("the engine ended before serving:\n" + err);
            err.append(buffer, static_cast<std::size_t>(n));
        }
        base = "http://127.0.0.1:" + m[1].str();
    }

    Json call(const std::string& method, const std::string& path, std::optional<std::string> body = {}) const {
        http_client::Request r;
        r.method = method;
        r.url = base + path;
        if (body) r.headers.emplace_back("Content-Type", "application/json");
        r.body = std::move(body);
        const auto reply = http_client::perform(r);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return Json::parse(reply.body);
    }

    process::Child child;
    std::string base;
};

TEST(ComicDownloadKill, ACutDownloadIsShownInterruptedAfterTheRestartAndLeavesNoPartFolder) {
    testing::TempDir base;
    const fs::path data = base.path() / "data";
    const fs::path downloads = base.path() / "dl";
    testing::FakeSuwayomi server;
    server.on_field("manga", Json{{"manga", {{"id", 1}, {"title", "Blade Keeper"}, {"status", "ONGOING"}}}});
    const Json chapter{{"id", 5},           {"name", "Gate"},      {"chapterNumber", 1},
                       {"uploadDate", "0"}, {"pageCount", 2},      {"scanlator", nullptr},
                       {"sourceOrder", 5},  {"isRead", false},     {"isDownloaded", false},
                       {"realUrl", nullptr}};
    server.on_field("chapters", Json{{"chapters", {{"nodes", Json::array({chapter})}}}});
    server.chapter_pages(2);
    // Page 2 never comes: the engine is killed while it waits for it.
    auto asked = std::make_shared<std::promise<void>>();
    server.peer().on("GET", "/pages/2", [asked](const testing::RecordedRequest&) {
        try {
            asked->set_value();
        } catch (const std::future_error&) {
            // asked again: already told
        }
        Reply silent;
        silent.stall = true;
        return silent;
    });
    {
        boost::asio::io_context io;
        store::prepare_data_dir(data);
        store::Store store(data, io.get_executor());
        const Json settings{{"suwayomi", {{"url", server.base_url()}, {"download_folder", downloads.string()}}}};
        auto saved = boost::asio::co_spawn(io, store.save_settings(settings).durable(), boost::asio::use_future);
        io.run();
        saved.get();
    }
    const fs::path part = downloads / "Blade Keeper" / "Chapter 1 - Gate.part";
    {
        Engine engine(data);
        EXPECT_EQ(engine.call("POST", "/api/suwayomi/downloads", R"({"manga_id":1,"chapter_ids":[5]})"),
                  Json({{"queued", 1}}));
        ASSERT_EQ(asked->get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready);
        engine.child.kill_group(SIGKILL);
        engine.child.wait();
    }
    ASSERT_TRUE(fs::is_directory(part));

    Engine again(data);
    EXPECT_FALSE(fs::exists(part));
    const Json jobs = again.call("GET", "/api/suwayomi/downloads");
    ASSERT_EQ(jobs.size(), 1u) << jobs.dump();
    EXPECT_EQ(jobs[0]["chapter_id"], 5);
    EXPECT_EQ(jobs[0]["state"], "error");
    EXPECT_EQ(jobs[0]["error"], "The engine stopped before this chapter was downloaded. Queue it again.");
}

}  // namespace
}  // namespace kelvo
