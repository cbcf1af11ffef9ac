// The library operations: the documents they send, and how they reshape what comes back.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fake_suwayomi.hpp"
#include "suwayomi/suwayomi.hpp"

namespace {

namespace asio = boost::asio;
using kelvo::suwayomi::Client;
using kelvo::suwayomi::Json;
using kelvo::suwayomi::SuwayomiError;
using kelvo::suwayomi::UnreadableAnswer;
using kelvo::testing::FakeSuwayomi;
using kelvo::testing::Reply;
using kelvo::testing::run_loop;

const std::string MF = "\n  id title thumbnailUrl inLibrary sourceId\n  source { id displayName name lang }\n";
const std::string MDF = MF + "\n  author artist description genre status realUrl initialized\n  chapters { totalCount }\n";
const std::string CF = "id name chapterNumber uploadDate pageCount scanlator sourceOrder isRead isDownloaded realUrl";

asio::awaitable<Json> as_json(asio::awaitable<void> work) {
    co_await std::move(work);
    co_return Json();
}

TEST(SuwayomiOperations, EveryDocumentByteForByte) {
    struct Case {
        std::string name;
        std::function<asio::awaitable<Json>(const Client&)> call;
        std::string query;
        Json variables;
    };
    const Case cases[] = {
        {"stores", [](const Client& c) { return c.stores(); }, "{ extensionStores { nodes { indexUrl name } } }",
         Json::object()},
        {"add_store", [](const Client& c) { return as_json(c.add_store("https://r/index.min.json")); },
         "mutation($url: String!) { addExtensionStore(input: {indexUrl: $url}) { clientMutationId } }",
         Json{{"url", "https://r/index.min.json"}}},
        {"remove_store", [](const Client& c) { return as_json(c.remove_store("https://r/i.json")); },
         "mutation($url: String!) { removeExtensionStore(input: {indexUrl: $url}) { clientMutationId } }",
         Json{{"url", "https://r/i.json"}}},
        {"extensions", [](const Client& c) { return c.extensions(); },
         "{ extensions { nodes { pkgName name lang iconUrl versionName isInstalled hasUpdate isNsfw isObsolete } } }",
         Json::object()},
        {"extensions refresh", [](const Client& c) { return c.extensions(true); },
         "mutation { fetchExtensions(input: {}) { extensions { pkgName name lang iconUrl versionName isInstalled "
         "hasUpdate isNsfw isObsolete } } }",
         Json::object()},
        {"change_extension", [](const Client& c) { return as_json(c.change_extension("eu.kanade.x", "uninstall")); },
         "mutation($pkg: String!) { updateExtension(input: {id: $pkg, patch: {uninstall: true}}) { clientMutationId "
         "} }",
         Json{{"pkg", "eu.kanade.x"}}},
        {"sources", [](const Client& c) { return c.sources(); },
         "{ sources { nodes { id name lang displayName iconUrl supportsLatest isNsfw } } }", Json::object()},
        {"browse", [](const Client& c) { return c.browse(123, "latest", 2, ""); },
         "mutation($source: LongString!, $type: FetchSourceMangaType!, $page: Int!, $query: String) { "
         "fetchSourceManga(input: {source: $source, type: $type, page: $page, query: $query}) { hasNextPage mangas { " +
             MF + " } } }",
         Json{{"source", "123"}, {"type", "LATEST"}, {"page", 2}, {"query", nullptr}}},
        {"library", [](const Client& c) { return c.library(); },
         "{ mangas(condition: {inLibrary: true}) { nodes { " + MF + " chapters { totalCount } } } }", Json::object()},
        {"manga", [](const Client& c) { return c.manga(7, false); }, "query($id: Int!) { manga(id: $id) { " + MDF + " } }",
         Json{{"id", 7}}},
        {"set_in_library", [](const Client& c) { return as_json(c.set_in_library(7, true)); },
         "mutation($id: Int!, $on: Boolean!) { updateManga(input: {id: $id, patch: {inLibrary: $on}}) { "
         "clientMutationId } }",
         Json{{"id", 7}, {"on", true}}},
        {"chapters", [](const Client& c) { return c.chapters(7); },
         "mutation($id: Int!) { fetchChapters(input: {mangaId: $id}) { chapters { " + CF + " } } }", Json{{"id", 7}}},
        {"chapters stored", [](const Client& c) { return c.chapters(7, false); },
         "query($id: Int!) { chapters(condition: {mangaId: $id}) { nodes { " + CF + " } } }", Json{{"id", 7}}},
        {"pages", [](const Client& c) { return c.pages(9); },
         "mutation($id: Int!) { fetchChapterPages(input: {chapterId: $id}) { pages } }", Json{{"id", 9}}},
    };
    for (const Case& c : cases) {
        FakeSuwayomi server;
        const Json empty_list = Json::array();
        server.on_field("extensionStores", Json{{"extensionStores", {{"nodes", empty_list}}}});
        server.on_field("addExtensionStore", Json{{"addExtensionStore", {{"clientMutationId", nullptr}}}});
        server.on_field("removeExtensionStore", Json{{"removeExtensionStore", {{"clientMutationId", nullptr}}}});
        server.on_field("extensions", Json{{"extensions", {{"nodes", empty_list}}}});
        server.on_field("fetchExtensions", Json{{"fetchExtensions", {{"extensions", empty_list}}}});
        server.on_field("updateExtension", Json{{"updateExtension", {{"clientMutationId", nullptr}}}});
        server.on_field("sources", Json{{"sources", {{"nodes", empty_list}}}});
        server.on_field("fetchSourceManga", Json{{"fetchSourceManga", {{"hasNextPage", true}, {"mangas", empty_list}}}});
        server.on_field("mangas", Json{{"mangas", {{"nodes", empty_list}}}});
        server.on_field("manga", Json{{"manga", {{"id", 7}, {"status", "ONGOING"}}}});
        server.on_field("updateManga", Json{{"updateManga", {{"clientMutationId", nullptr}}}});
        server.on_field("fetchChapters", Json{{"fetchChapters", {{"chapters", empty_list}}}});
        server.on_field("chapters", Json{{"chapters", {{"nodes", empty_list}}}});
        server.on_field("fetchChapterPages", Json{{"fetchChapterPages", {{"pages", Json{"/p/1"}}}}});
        run_loop(c.call(Client(server.base_url())));
        auto docs = server.documents();
        ASSERT_EQ(docs.size(), 1u) << c.name;
        EXPECT_EQ(docs[0]["query"].get<std::string>(), c.query) << c.name;
        EXPECT_EQ(docs[0]["variables"].dump(), c.variables.dump()) << c.name;
    }
}

TEST(SuwayomiOperations, RefusedArgumentsSendNothing) {
    FakeSuwayomi server;
    Client client(server.base_url());
    auto message = [](auto work) {
        try {
            run_loop(std::move(work));
        } catch (const SuwayomiError& e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    };
    EXPECT_EQ(message(client.browse("1", "top")), "Unknown listing: TOP");
    EXPECT_EQ(message(client.change_extension("p", "Install")), "Unknown extension action: Install");
    EXPECT_TRUE(server.peer().requests().empty());
}

TEST(SuwayomiOperations, SortsFiltersAndLabels) {
    FakeSuwayomi server;
    Client client(server.base_url());

    auto chapter = [](Json number, int order) {
        return Json{{"id", order}, {"chapterNumber", number}, {"sourceOrder", order}};
    };
    server.on_field("chapters", Json{{"chapters", {{"nodes", Json::array({chapter(2, 1), chapter(1, 5), chapter(1, 7),
                                                                          chapter(0, 2), chapter(-1, 3),
                                                                          chapter(nullptr, 4), chapter("x", 9),
                                                                          chapter(10.5, 10), chapter(11, 11),
                                                                          chapter(10, 12)})}}}});
    std::vector<int> order;
    for (const Json& c : run_loop(client.chapters(1, false))) order.push_back(c["id"].get<int>());
    EXPECT_EQ(order, (std::vector<int>{2, 7, 5, 1, 12, 10, 11, 9, 4, 3}));

    auto extension = [](const char* name, Json installed) { return Json{{"name", name}, {"isInstalled", installed}}; };
    server.on_field("extensions", Json{{"extensions", {{"nodes", Json::array({extension("b", false),
                                                                               extension("C", true),
                                                                               extension("a", true),
                                                                               extension("A0", nullptr)})}}}});
    std::vector<std::string> names;
    for (const Json& e : run_loop(client.extensions())) names.push_back(e["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "C", "A0", "b"}));

    server.on_field("mangas", Json{{"mangas", {{"nodes", Json::array({Json{{"title", "beta"}}, Json{{"title", "Alpha"}},
                                                                      Json{{"title", "alpha"}}})}}}});
    names.clear();
    for (const Json& m : run_loop(client.library())) names.push_back(m["title"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta"}));

    server.on_field("sources", Json{{"sources", {{"nodes", Json::array({Json{{"id", "0"}}, Json{{"id", 0}},
                                                                        Json{{"id", "00"}}, Json{{"id", 5}}})}}}});
    EXPECT_EQ(run_loop(client.sources()).dump(), R"([{"id":"00"},{"id":5}])");

    for (auto [status, label] : std::vector<std::pair<Json, std::string>>{
             {"ON_HIATUS", "On hiatus"}, {"PUBLISHING_FINISHED", "Publishing finished"}, {"NEW_CODE", "NEW_CODE"},
             {nullptr, ""}}) {
        server.on_field("manga", Json{{"manga", {{"id", 3}, {"status", status}}}});
        EXPECT_EQ(run_loop(client.manga(3, false))["status_label"], label);
    }

    server.on_field("fetchSourceManga", Json{{"fetchSourceManga", {{"mangas", Json::array()}, {"hasNextPage", false}}}});
    EXPECT_EQ(run_loop(client.browse("1")).dump(), R"({"mangas":[],"has_next":false})");
}

TEST(SuwayomiOperations, RefreshedSeriesSurvivesAFailedFetch) {
    FakeSuwayomi server;
    server.on_field("fetchManga", std::vector<Reply>{Reply::json(R"({"errors":[{"message":"source down"}]})")});
    server.on_field("manga", Json{{"manga", {{"id", 3}, {"status", "COMPLETED"}}}});
    Json m = run_loop(Client(server.base_url()).manga(3));
    EXPECT_EQ(m["status_label"], "Completed");
    auto docs = server.documents();
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0]["query"], "mutation($id: Int!) { fetchManga(input: {id: $id}) { clientMutationId } }");

    // With the server down the query fails the way the fetch did.
    try {
        run_loop(Client("http://127.0.0.1:1").manga(3));
        FAIL();
    } catch (const SuwayomiError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Suwayomi isn't running at"));
    }
}

TEST(SuwayomiOperations, MissingMembersAreUnreadableNotEmpty) {
    FakeSuwayomi server;
    Client client(server.base_url());
    server.on_field("extensionStores", std::vector<Reply>{Reply::json(R"({"data":null})")});
    EXPECT_THROW(run_loop(client.stores()), UnreadableAnswer);
    server.on_field("extensionStores", Json{{"extensionStores", {{"nodes", nullptr}}}});
    EXPECT_THROW(run_loop(client.stores()), UnreadableAnswer);
    server.on_field("chapters", Json{{"chapters", {{"nodes", Json::array({Json{{"chapterNumber", 1}}})}}}});
    EXPECT_THROW(run_loop(client.chapters(1, false)), UnreadableAnswer);
    server.on_field("extensions", Json{{"extensions", {{"nodes", Json::array({Json{{"name", "x"}}})}}}});
    EXPECT_THROW(run_loop(client.extensions()), UnreadableAnswer);
}

}  // namespace
