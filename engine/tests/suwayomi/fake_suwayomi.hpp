#pragma once
// Stand-ins for a Suwayomi server and for AniList on 127.0.0.1, and a way to run the client's coroutines.

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "testing/fake_peer.hpp"

namespace kelvo::testing {

/// The whole content of a file.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Runs one coroutine on a fresh loop to its end and returns its result (or throws its exception).
template <class T>
T run_loop(boost::asio::awaitable<T> work) {
    boost::asio::io_context loop;
    auto result = boost::asio::co_spawn(loop, std::move(work), boost::asio::use_future);
    loop.run();
    return result.get();
}

/// A Suwayomi server: GraphQL answers chosen per operation (the first field name after the document's
/// opening brace and variables), page files at /pages/<n> with chosen content types and failures, and
/// every request recorded by the peer.
class FakeSuwayomi {
public:
    explicit FakeSuwayomi(FakePeer::Options options = {}) : peer_(options) {
        peer_.on("POST", "/api/graphql", [this](const RecordedRequest& r) { return answer(r); });
    }

    std::string base_url() const { return peer_.base_url(); }
    FakePeer& peer() { return peer_; }

    /// Answers documents whose operation is `field` (for example "fetchChapterPages") with `data`.
    void on_field(const std::string& field, nlohmann::ordered_json data) {
        std::lock_guard lock(mutex_);
        replies_[field] = {Reply::json(nlohmann::ordered_json{{"data", std::move(data)}}.dump())};
    }
    /// Answers documents whose operation is `field` with these replies in turn (the last repeats).
    void on_field(const std::string& field, std::vector<Reply> replies) {
        std::lock_guard lock(mutex_);
        replies_[field] = std::move(replies);
    }

    /// A chapter of `count` pages at /pages/1 .. /pages/<count>, each a small body naming its page.
    void chapter_pages(int count, const std::string& content_type = "image/jpeg") {
        nlohmann::ordered_json pages = nlohmann::ordered_json::array();
        for (int i = 1; i <= count; ++i) {
            std::string path = "/pages/" + std::to_string(i);
            pages.push_back(path);
            peer_.on("GET", path, Reply::text("page " + std::to_string(i), content_type));
        }
        on_field("fetchChapterPages", nlohmann::ordered_json{{"fetchChapterPages", {{"pages", pages}}}});
    }

    /// The documents received, in order, as parsed bodies.
    std::vector<nlohmann::ordered_json> documents() const {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& r : peer_.requests_to("/api/graphql"))
            out.push_back(nlohmann::ordered_json::parse(r.body));
        return out;
    }

    /// The operation a document runs: its first field name.
    static std::string field_of(const std::string& query) {
        std::size_t at = query.find('{');
        if (at == std::string::npos) return {};
        std::size_t start = query.find_first_not_of(" \n", at + 1);
        std::size_t end = query.find_first_of(" ({", start);
        return query.substr(start, end - start);
    }

private:
    Reply answer(const RecordedRequest& r) {
        auto body = nlohmann::ordered_json::parse(r.body, nullptr, false);
        std::string field = body.is_object() ? field_of(body.value("query", "")) : "";
        std::lock_guard lock(mutex_);
        auto it = replies_.find(field);
        if (it == replies_.end()) return Reply::json(R"({"data":null,"errors":[{"message":"unscripted"}]})");
        std::size_t& turn = turns_[field];
        Reply reply = it->second[std::min(turn, it->second.size() - 1)];
        ++turn;
        return reply;
    }

    FakePeer peer_;
    std::mutex mutex_;
    std::map<std::string, std::vector<Reply>> replies_;
    std::map<std::string, std::size_t> turns_;
};

/// AniList's GraphQL endpoint at "/", answering one scripted reply; point KELVO_ANILIST_URL at base_url().
class FakeAniList {
public:
    FakeAniList() { peer_.on("POST", "/", Reply::json(R"({"data":{"Page":{"media":[]}}})")); }
    std::string base_url() const { return peer_.base_url(); }
    void answer(Reply reply) { peer_.on("POST", "/", std::move(reply)); }
    void answer_media(const nlohmann::ordered_json& media) {
        answer(Reply::json(nlohmann::ordered_json{{"data", {{"Page", {{"media", media}}}}}}.dump()));
    }
    FakePeer& peer() { return peer_; }

private:
    FakePeer peer_;
};

}  // namespace kelvo::testing
