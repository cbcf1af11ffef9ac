#pragma once
// The assembled engine pointed at a fake comic-library server, with a download folder of its own.

#include <stdlib.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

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
        namespace asio = boost::asio;
        std::vector<decltype(asio::co_spawn(io_, answer({}), asio::deferred))> sends;
        for (const auto& [method, target] : requests) {
            sends.push_back(asio::co_spawn(io_, answer(httpd::make_request(method, target)), asio::deferred));
        }
        auto [order, failures, answers] = run(asio::experimental::make_parallel_group(std::move(sends))
                                                  .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable));
        for (const auto& failure : failures) {
            if (failure) std::rethrow_exception(failure);
        }
        return answers;
    }

    httpd::Task<httpd::Response> answer(httpd::Request request) { co_return co_await app().handle(request); }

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
