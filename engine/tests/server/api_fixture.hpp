#pragma once
// An assembled engine application over a store in a temporary data folder, answering in-process requests
// on a loop of its own.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "autopilot/run_registry.hpp"
#include "httpd/testing.hpp"
#include "server/app.hpp"
#include "store/store.hpp"
#include "testing/run_to_end.hpp"

namespace kelvo::testing {

using Json = nlohmann::ordered_json;

class ApiFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-api-XXXXXX").string();
        base_ = ::mkdtemp(tmpl.data());
        config_.data_dir = base_ / "data";
        config_.storage_dir = store::prepare_data_dir(config_.data_dir).storage_dir;
        config_.cors_origins = {"http://127.0.0.1:8776"};
        open_store();
    }
    void TearDown() override {
        app_.reset();
        store_.reset();
        std::filesystem::remove_all(base_);
    }

    void open_store() {
        app_.reset();
        store_.reset();
        store_ = std::make_unique<store::Store>(config_.data_dir, io_.get_executor());
        config_.store = store_.get();
        config_.runs = &runs_;
    }

    httpd::App& app() {
        if (!app_) app_ = server::assemble(config_);
        return *app_;
    }

    httpd::Response send(std::string method, std::string target, std::string body = {},
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
        if (!body.empty()) headers.emplace_back("content-type", "application/json");
        return httpd::call(io_, app(), httpd::make_request(std::move(method), std::move(target), std::move(body),
                                                           std::move(headers)));
    }
    Json send_json(std::string method, std::string target, std::string body = {}) {
        auto answer = send(std::move(method), std::move(target), std::move(body));
        EXPECT_EQ(answer.status, 200) << answer.body_text();
        return Json::parse(answer.body_text());
    }

    /// Runs `task` on the loop to its end and returns its result (rethrowing its failure).
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return testing::run_to_end(io_, std::move(task));
    }

    void seed(const Json& doc) { run(store_->save_project(doc).durable()); }
    Json stored(const std::string& pid) { return store_->get_project(pid).value_or(Json()); }

    static std::string read_file(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::filesystem::path base_;
    boost::asio::io_context io_{1};
    server::Config config_;
    std::unique_ptr<store::Store> store_;
    autopilot::RunRegistry runs_;
    std::unique_ptr<httpd::App> app_;
};

}  // namespace kelvo::testing
