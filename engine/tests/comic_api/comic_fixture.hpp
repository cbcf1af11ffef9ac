#pragma once
// The assembled engine pointed at a fake comic-library server, with a download folder of its own.

#include <stdlib.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "api_fixture.hpp"
#include "fake_suwayomi.hpp"

namespace kelvo::testing {

class ComicFixture : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        downloads_ = base_ / "dl";
        point_at(server_.base_url());
    }

    void point_at(const std::string& url) {
        run(store_->save_settings(Json{{"suwayomi", {{"url", url}, {"download_folder", downloads_.string()}}}})
                .durable());
    }

    static std::string detail(const httpd::Response& r) {
        auto body = Json::parse(r.body_text(), nullptr, false);
        return body.is_object() && body["detail"].is_string() ? body["detail"].get<std::string>() : r.body_text();
    }

    /// Sends every request at once and returns the answers in the same order.
    std::vector<httpd::Response> send_together(const std::vector<std::pair<std::string, std::string>>& requests) {
        std::vector<std::future<httpd::Response>> futures;
        for (const auto& [method, target] : requests) {
            futures.push_back(boost::asio::co_spawn(
                io_,
                [this, request = httpd::make_request(method, target)]() mutable -> httpd::Task<httpd::Response> {
                    co_return co_await app().handle(request);
                },
                boost::asio::use_future));
        }
        std::vector<httpd::Response> out;
        io_.restart();
        for (auto& f : futures) {
            while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                if (io_.run_one() == 0) io_.restart();
            }
            out.push_back(f.get());
        }
        return out;
    }

    /// Runs the loop until `done` holds (checked between handlers); false when nothing happened for 20 s.
    bool run_until(const std::function<bool()>& done) {
        io_.restart();
        while (!done()) {
            if (io_.run_one_for(std::chrono::seconds(20)) == 0) return done();
        }
        return true;
    }

    FakeSuwayomi server_;
    std::filesystem::path downloads_;
};

}  // namespace kelvo::testing
