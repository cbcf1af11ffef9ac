#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "errors/errors.hpp"
#include "local_secrets/local_secrets.hpp"
#include "store/store.hpp"
#include "store_test_support.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace kelvo::store;
using namespace kelvo::store::testing;

namespace {

class StoreTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path data = dir.path() / "data";
    asio::io_context ctx;
    std::unique_ptr<Store> store = std::make_unique<Store>(data, ctx.get_executor());

    // Runs the loop until every write has been reported; returns the error of `c`, if any.
    std::exception_ptr settle(const Commit& c = {}) {
        std::exception_ptr error;
        bool done = false;
        asio::co_spawn(ctx, c.durable(), [&](std::exception_ptr e) { error = e, done = true; });
        ctx.restart();
        ctx.run();
        EXPECT_TRUE(done);
        return error;
    }
    void reopen() {
        store.reset();
        ctx.restart();
        ctx.run();
        store = std::make_unique<Store>(data, ctx.get_executor());
    }
    fs::path file(const char* name) const { return data / name; }
    std::vector<fs::path> set_aside(const char* name) const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(data)) {
            if (e.path().filename().string().starts_with(std::string(name) + ".unreadable-")) out.push_back(e.path());
        }
        return out;
    }
};

std::string message_of(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    }
}

std::vector<std::string> ids(const std::vector<Json>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(d["id"]);
    return out;
}

TEST_F(StoreTest, FirstStartMakesOnlyTheFoldersAndNoDocuments) {
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "storage"), 0700u);
    EXPECT_TRUE(store->list_projects().empty());
    EXPECT_EQ(store->get_settings(), Json::object());
    settle();
    EXPECT_FALSE(fs::exists(file("projects.json")));
    EXPECT_FALSE(fs::exists(file("settings.json")));
}

TEST_F(StoreTest, DocumentTextIsIndentedInStoredOrderWithNonAsciiKept) {
    store->save_project(Json::parse(R"({"id": "b", "title": "Ünï 中", "n": 1.5, "o": {}, "a": [],
        "esc": "q\"b\\n\n\t\u0001\u007f", "chapters": [{"id": "c1", "panels": [1, 2]}]})"));
    store->save_project(Json{{"id", "a"}});
    ASSERT_FALSE(settle(store->save_project(Json{{"id", "a"}, {"v", true}})));
    const std::string expected =
        "{\n"
        "  \"b\": {\n"
        "    \"id\": \"b\",\n"
        "    \"title\": \"Ünï 中\",\n"
        "    \"n\": 1.5,\n"
        "    \"o\": {},\n"
        "    \"a\": [],\n"
        "    \"esc\": \"q\\\"b\\\\n\\n\\t\\u0001\x7f\",\n"
        "    \"chapters\": [\n"
        "      {\n"
        "        \"id\": \"c1\",\n"
        "        \"panels\": [\n"
        "          1,\n"
        "          2\n"
        "        ]\n"
        "      }\n"
        "    ]\n"
        "  },\n"
        "  \"a\": {\n"
        "    \"id\": \"a\",\n"
        "    \"v\": true\n"
        "  }\n"
        "}";
    EXPECT_EQ(read_file(file("projects.json")), expected);
    EXPECT_EQ(mode_of(file("projects.json")), 0600u);
    EXPECT_FALSE(fs::exists(file("projects.json.tmp")));

    ASSERT_FALSE(settle(store->delete_project("a")));
    ASSERT_FALSE(settle(store->delete_project("b")));
    EXPECT_EQ(read_file(file("projects.json")), "{}");
}

TEST_F(StoreTest, ReplacingKeepsThePlaceAndListingIsNewestFirst) {
    const char* docs[][2] = {{"p1", "2024-01-02T00:00:00+00:00"}, {"p2", "2024-01-03T00:00:00+00:00"},
                             {"p3", nullptr}, {"p4", "2024-01-02T00:00:00+00:00"}};
    for (auto [id, created] : docs) {
        Json d{{"id", id}};
        if (created) d["created_at"] = created;
        store->save_project(d);
    }
    store->save_project(Json{{"id", "p1"}, {"created_at", "2024-01-02T00:00:00+00:00"}, {"title", "again"}});
    EXPECT_EQ(ids(store->all_projects()), (std::vector<std::string>{"p1", "p2", "p3", "p4"}));
    EXPECT_EQ(ids(store->list_projects()), (std::vector<std::string>{"p2", "p1", "p4", "p3"}));
    settle();
    reopen();
    EXPECT_EQ(ids(store->all_projects()), (std::vector<std::string>{"p1", "p2", "p3", "p4"}));
    EXPECT_EQ(store->get_project("p1")->at("title"), "again");
}

TEST_F(StoreTest, ProjectsWithoutATextIdAreRefused) {
    for (const char* doc : {R"({"title": "x"})", R"({"id": 5})", R"([])", R"({})"}) {
        EXPECT_THROW(store->save_project(Json::parse(doc)), std::invalid_argument) << doc;
    }
    settle();
    EXPECT_TRUE(store->all_projects().empty());
    EXPECT_FALSE(fs::exists(file("projects.json")));
}

TEST_F(StoreTest, UnreadableProjectMapIsMovedAsideAndLoggedNeverOverwritten) {
    const std::string cases[] = {"{bad", "\xff{}", "{\"p\": {\"t\": \"\xc3\x28\"}}", "42", "\"text\"", ""};
    for (const auto& text : cases) {
        store.reset();
        fs::remove_all(data);
        fs::create_directories(data);
        write_file(file("projects.json"), text);
        store = std::make_unique<Store>(data, ctx.get_executor());

        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(store->list_projects().empty());
        const std::string log = ::testing::internal::GetCapturedStderr();
        auto aside = set_aside("projects.json");
        ASSERT_EQ(aside.size(), 1u) << text;
        EXPECT_EQ(read_file(aside[0]), text);
        EXPECT_NE(log.find(" - store - ERROR - "), std::string::npos) << log;
        EXPECT_NE(log.find(aside[0].filename().string()), std::string::npos) << log;

        ASSERT_FALSE(settle(store->save_project(Json{{"id", "new"}})));
        EXPECT_EQ(read_file(aside[0]), text);
        EXPECT_EQ(ids(store->all_projects()), std::vector<std::string>{"new"});
    }
}

// A FIFO without a writer would hold a blocking read forever; a folder cannot be linked, only renamed.
TEST_F(StoreTest, DocumentsThatAreNoRegularFileAreMovedAsideWithoutBlocking) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::function<bool(const fs::path&)> kept;
    };
    const std::vector<Case> cases = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }},
        {"folder", [](const fs::path& p) { fs::create_directories(p / "inside"); },
         [](const fs::path& p) { return fs::is_directory(p / "inside"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.reset();
        fs::remove_all(data);
        fs::create_directories(data);
        c.make(file("projects.json"));
        c.make(file("settings.json"));
        store = std::make_unique<Store>(data, ctx.get_executor());

        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(store->list_projects().empty());
        EXPECT_THROW(store->get_settings(), SettingsUnreadable);
        ASSERT_FALSE(settle(store->save_settings(Json{{"llm_model", "new"}})));
        ASSERT_FALSE(settle(store->save_project(Json{{"id", "new"}})));
        ::testing::internal::GetCapturedStderr();
        for (const char* name : {"projects.json", "settings.json"}) {
            auto aside = set_aside(name);
            ASSERT_EQ(aside.size(), 1u) << name;
            EXPECT_TRUE(c.kept(aside[0])) << name;
        }
        EXPECT_EQ(Json::parse(read_file(file("settings.json")))["llm_model"], "new");
        EXPECT_EQ(ids(store->all_projects()), std::vector<std::string>{"new"});
    }
}

TEST_F(StoreTest, ByteOrderMarkAndTheOlderListFormAreRead) {
    write_file(file("projects.json"), "\xEF\xBB\xBF{\"p\": {\"id\": \"p\"}}");
    EXPECT_EQ(ids(store->all_projects()), std::vector<std::string>{"p"});

    reopen();
    write_file(file("projects.json"),
               R"([{"id": "a", "v": 1}, {"v": 2}, {"id": "b"}, {"id": "a", "v": 3}, 5, {"id": 7}])");
    auto all = store->all_projects();
    EXPECT_EQ(ids(all), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(all[0]["v"], 3);
    EXPECT_TRUE(set_aside("projects.json").empty());
    ASSERT_FALSE(settle(store->save_project(Json{{"id", "c"}})));
    EXPECT_TRUE(Json::parse(read_file(file("projects.json"))).is_object());
}

TEST_F(StoreTest, ChapterWriteStampsOnlyWhenAskedAndRefusesAMissingChapterOnlyWhenAsked) {
    ASSERT_FALSE(settle(store->save_project(
        Json::parse(R"({"id": "p", "updated_at": "then", "chapters": [{"id": "c1", "status": "draft"}]})"))));
    store->write_chapter("p", "c1", Json{{"status", "kept"}}, Stamp::keep);
    EXPECT_EQ(store->get_project("p")->at("updated_at"), "then");
    store->write_chapter(
        "p", "c1", [](Json&, Json& chapter) { chapter["status"] = "stamped"; }, Stamp::now);
    const Json stamped = *store->get_project("p");
    EXPECT_NE(stamped["updated_at"], "then");
    EXPECT_EQ(stamped["chapters"][0]["status"], "stamped");

    const struct {
        const char* pid;
        const char* cid;
        const char* refusal;
    } missing[] = {{"nope", "c1", "Project not found"}, {"p", "c9", "Chapter not found"}};
    for (const auto& m : missing) {
        bool called = false;
        const auto change = [&](Json&, Json&) { called = true; };
        store->write_chapter(m.pid, m.cid, change, Stamp::now, IfMissing::skip);
        try {
            store->write_chapter(m.pid, m.cid, change, Stamp::now, IfMissing::fail);
            ADD_FAILURE() << m.refusal;
        } catch (const kelvo::HttpError& e) {
            EXPECT_EQ(e.status(), 404);
            EXPECT_EQ(e.detail(), m.refusal);
        }
        EXPECT_FALSE(called) << m.refusal;
    }
    EXPECT_EQ(*store->get_project("p"), stamped);
}

TEST_F(StoreTest, PatchChangesOnlyNamedMembersAndWritesOnlyWhenSomethingMatched) {
    Json doc = Json::parse(R"({"id": "p", "status": "idle", "chapters": [
        {"id": "c1", "status": "draft", "video": {"a": 1, "b": 2}}, {"id": "c2", "status": "draft"}]})");
    ASSERT_FALSE(settle(store->save_project(doc)));
    const ino_t before = inode_of(file("projects.json"));

    store->patch_project("nope", Json{{"status", "x"}});
    store->write_chapter("p", "c9", Json{{"status", "x"}}, Stamp::keep);
    settle();
    EXPECT_EQ(inode_of(file("projects.json")), before);
    EXPECT_EQ(store->get_project("p"), doc);

    ASSERT_FALSE(
        settle(store->write_chapter("p", "c1", Json{{"status", "voiced"}, {"video", {{"c", 3}}}}, Stamp::keep)));
    doc["chapters"][0]["status"] = "voiced";
    doc["chapters"][0]["video"] = Json{{"c", 3}};
    EXPECT_EQ(store->get_project("p"), doc);

    const ino_t patched = inode_of(file("projects.json"));
    ASSERT_FALSE(settle(store->patch_project("p", Json::object())));
    EXPECT_NE(inode_of(file("projects.json")), patched) << "an empty patch still writes";
    EXPECT_EQ(Json::parse(read_file(file("projects.json")))["p"], doc);
}

TEST_F(StoreTest, UpdateRunsTheChangeOnACopy) {
    int calls = 0;
    EXPECT_FALSE(store->update_project("nope", [&](Json&) { ++calls; }).doc);
    EXPECT_EQ(calls, 0);

    ASSERT_FALSE(settle(store->save_project(Json{{"id", "p"}, {"n", 1}})));
    const ino_t before = inode_of(file("projects.json"));
    EXPECT_THROW(store->update_project("p",
                                       [](Json& d) {
                                           d["n"] = 99;
                                           throw std::runtime_error("half done");
                                       }),
                 std::runtime_error);
    settle();
    EXPECT_EQ(store->get_project("p")->at("n"), 1);
    EXPECT_EQ(inode_of(file("projects.json")), before);

    Updated u = store->update_project("p", [](Json& d) { d["n"] = d["n"].get<int>() + 1; });
    EXPECT_EQ(u.doc->at("n"), 2);
    EXPECT_FALSE(settle(u.commit));
    EXPECT_EQ(Json::parse(read_file(file("projects.json")))["p"]["n"], 2);

    ASSERT_FALSE(settle(store->save_settings(Json{{"llm_model", "m"}})));
    EXPECT_THROW(store->update_settings([](Json& s) {
        s["llm_model"] = "changed";
        throw std::runtime_error("no");
    }),
                 std::runtime_error);
    EXPECT_EQ(store->get_settings()["llm_model"], "m");
}

TEST_F(StoreTest, TextsOfUnchangedMembersAreReusedButNeverStale) {
    // The file must hold what memory holds, laid out as a fresh serialisation would be.
    auto check = [&](const char* step) {
        const std::string text = read_file(file("projects.json"));
        const Json parsed = Json::parse(text);
        EXPECT_EQ(parsed["p"], *store->get_project("p")) << step;
        EXPECT_EQ(text, parsed.dump(2)) << step;
    };
    ASSERT_FALSE(settle(store->save_project(Json::parse(
        R"({"id": "p", "n": 1, "chapters": [{"id": "c1", "status": "draft"}], "o": {"k": [1, 2]}})"))));
    store->save_project(Json{{"id", "q"}, {"n", 1}});
    ASSERT_FALSE(settle(store->patch_project("p", Json{{"n", 2}})));
    check("top-level patch");
    ASSERT_FALSE(settle(store->write_chapter("p", "c1", Json{{"status", "voiced"}}, Stamp::keep)));
    check("chapter patch");
    ASSERT_FALSE(settle(store->patch_project("p", Json{{"o", Json::object()}, {"new", {{"a", "\u00e9"}}}})));
    check("patch of an object member and a new member");
    ASSERT_FALSE(settle(store->update_project("p", [](Json& d) { d["chapters"][0]["status"] = "x"; }).commit));
    check("update");
    const auto both = [](Json& doc, Json& chapter) {
        doc["o"]["k"] = 3;
        chapter["seen"] = true;
    };
    ASSERT_FALSE(settle(store->write_chapter("p", "c1", both, Stamp::now)));
    check("chapter change that also changes the project");

    fs::create_directory(file("projects.json.tmp"));
    EXPECT_TRUE(settle(store->write_chapter("p", "c1", Json{{"status", "lost"}}, Stamp::keep)));
    fs::remove(file("projects.json.tmp"));
    ASSERT_FALSE(settle(store->patch_project("p", Json{{"n", 3}})));
    check("patch after a failed write");
    EXPECT_EQ(store->get_project("p")->at("chapters")[0]["status"], "x");
}

TEST_F(StoreTest, VersionsAndLoansFollowTheStoredDocument) {
    EXPECT_FALSE(store->project_version("p"));
    EXPECT_FALSE(store->read_project("p", [](const Json&) { ADD_FAILURE(); }));
    ASSERT_FALSE(settle(store->save_project(Json{{"id", "p"}, {"n", 1}})));
    const auto first = store->project_version("p");
    ASSERT_TRUE(first);
    int seen = 0;
    EXPECT_TRUE(store->read_project("p", [&](const Json& d) { seen = d["n"]; }));
    EXPECT_EQ(seen, 1);

    fs::create_directory(file("projects.json.tmp"));
    Commit lost = store->patch_project("p", Json{{"n", 2}});
    const auto changed = store->project_version("p");
    EXPECT_NE(changed, first);
    EXPECT_TRUE(settle(lost));
    EXPECT_EQ(store->project_version("p"), first) << "memory is back at the stored document";
    fs::remove(file("projects.json.tmp"));

    store->save_project(Json{{"id", "p"}, {"n", 1}});
    EXPECT_NE(store->project_version("p"), first) << "a new change gets a new version, equal content or not";
    EXPECT_NE(store->project_version("p"), changed);
    store->delete_project("p");
    EXPECT_FALSE(store->project_version("p"));
    settle();
}

TEST_F(StoreTest, FailedWriteBringsMemoryBackAndFailsEveryChangeItHeld) {
    ASSERT_FALSE(settle(store->save_project(Json{{"id", "p1"}, {"v", 1}})));
    fs::create_directory(file("projects.json.tmp"));  // makes the next writes fail

    Commit first = store->save_project(Json{{"id", "p1"}, {"v", 2}});
    Commit second = store->save_project(Json{{"id", "p2"}});
    EXPECT_EQ(store->get_project("p1")->at("v"), 2) << "a change is in memory at once";
    std::exception_ptr error = settle(first);
    ASSERT_TRUE(error);
    EXPECT_NE(message_of(error).find("projects.json.tmp"), std::string::npos) << message_of(error);
    EXPECT_TRUE(settle(second));
    EXPECT_EQ(store->get_project("p1")->at("v"), 1);
    EXPECT_FALSE(store->get_project("p2"));

    fs::remove(file("projects.json.tmp"));
    ASSERT_FALSE(settle(store->save_project(Json{{"id", "p3"}})));
    EXPECT_TRUE(settle(first)) << "a lost change stays lost after later writes succeed";
    EXPECT_EQ(ids(store->all_projects()), (std::vector<std::string>{"p1", "p3"}));
    EXPECT_EQ(Json::parse(read_file(file("projects.json")))["p1"]["v"], 1);
}

TEST_F(StoreTest, DocumentsThatCannotBeWrittenAreRefusedWithAReason) {
    ASSERT_FALSE(settle(store->save_project(Json{{"id", "p"}, {"v", 1}})));
    const struct {
        Json bad;
        const char* reason;
    } cases[] = {
        {Json{{"id", "p"}, {"t", "\xc3\x28"}}, "not valid UTF-8"},
        {Json{{"id", "p"}, {"n", std::numeric_limits<double>::quiet_NaN()}}, "not finite"},
        {Json{{"id", "p"}, {"n", {1.0, std::numeric_limits<double>::infinity()}}}, "not finite"},
    };
    for (const auto& c : cases) {
        std::exception_ptr error = settle(store->save_project(c.bad));
        ASSERT_TRUE(error);
        EXPECT_NE(message_of(error).find(c.reason), std::string::npos) << message_of(error);
        EXPECT_EQ(store->get_project("p")->at("v"), 1);
    }
    EXPECT_EQ(Json::parse(read_file(file("projects.json")))["p"]["v"], 1);
}

TEST_F(StoreTest, ManySavesBeforeTheWriterRunsAllBecomeDurable) {
    std::vector<Commit> commits;
    for (int i = 0; i < 200; ++i) commits.push_back(store->save_project(Json{{"id", "p"}, {"n", i}}));
    for (const auto& c : commits) EXPECT_FALSE(settle(c));
    EXPECT_EQ(Json::parse(read_file(file("projects.json")))["p"]["n"], 199);
}

TEST_F(StoreTest, SecretsAreSealedInTheFileAndPlainInMemory) {
    ASSERT_FALSE(settle(store->save_settings(Json{{"openai_api_key", "sk-abc"}, {"llm_model", "m"}})));
    const std::string text = read_file(file("settings.json"));
    EXPECT_EQ(text.find("sk-abc"), std::string::npos);
    EXPECT_TRUE(Json::parse(text)["openai_api_key"].contains("dpapi"));
    EXPECT_EQ(mode_of(file("settings.json")), 0600u);
    EXPECT_EQ(mode_of(file("secrets.key")), 0600u);
    reopen();
    EXPECT_EQ(store->get_settings()["openai_api_key"], "sk-abc");
}

TEST_F(StoreTest, PlainSecretsFoundInTheFileAreWrittenBackSealed) {
    write_file(file("settings.json"), R"({"openai_api_key": "sk-plain", "suwayomi": {"password": "pw"}})");
    Json s = store->get_settings();
    EXPECT_EQ(s["openai_api_key"], "sk-plain");
    settle();
    const std::string text = read_file(file("settings.json"));
    EXPECT_EQ(text.find("sk-plain"), std::string::npos);
    EXPECT_EQ(text.find("\"pw\""), std::string::npos);

    reopen();
    const ino_t before = inode_of(file("settings.json"));
    EXPECT_EQ(store->get_settings(), s);
    settle();
    EXPECT_EQ(inode_of(file("settings.json")), before) << "nothing to seal, nothing written";
}

// The caller that loads the settings learns when the sealing write fails; nothing is handed out then, and a
// later read tries again.
TEST_F(StoreTest, PlainSecretsAreSealedBeforeTheReadReturnsAndAFailedSealReachesTheReader) {
    write_file(file("settings.json"), R"({"openai_api_key": "sk-plain"})");
    fs::create_directories(file("settings.json.tmp") / "blocker");  // makes the write fail
    EXPECT_THROW(store->get_settings(), std::runtime_error);
    EXPECT_NE(read_file(file("settings.json")).find("sk-plain"), std::string::npos) << "the file is as it was";

    fs::remove_all(file("settings.json.tmp"));
    EXPECT_EQ(store->get_settings()["openai_api_key"], "sk-plain");
    EXPECT_EQ(read_file(file("settings.json")).find("sk-plain"), std::string::npos) << "sealed before returning";
}

// What a killed engine left (half-written documents, spooled uploads) is gone once the next store opens.
TEST_F(StoreTest, LeftoversOfAKilledEngineAreRemovedAtStart) {
    ASSERT_FALSE(settle(store->save_project(Json{{"id", "p"}})));
    write_file(file("projects.json.tmp"), "{\"half");
    write_file(file("settings.json.tmp"), "{");
    fs::create_directories(data / "spool" / "nested");
    write_file(data / "spool" / "upload-abc123", std::string(1000, 'x'));
    reopen();
    EXPECT_FALSE(fs::exists(file("projects.json.tmp")));
    EXPECT_FALSE(fs::exists(file("settings.json.tmp")));
    EXPECT_TRUE(fs::is_empty(data / "spool"));
    EXPECT_EQ(mode_of(data / "spool"), 0700u);
    EXPECT_EQ(ids(store->all_projects()), (std::vector<std::string>{"p"}));
}

TEST_F(StoreTest, UnreadableSettingsFailEveryReadUntilRepaired) {
    const std::string cases[] = {"{bad", "{\"llm_model\": \"\xff\"}", "\xEF\xBB\xBF{", "{\"llm_model\": \"sk-\x01\"}"};
    for (const auto& text : cases) {
        reopen();
        write_file(file("settings.json"), text);
        ::testing::internal::CaptureStderr();
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                store->get_settings();
                ADD_FAILURE() << text;
            } catch (const SettingsUnreadable& e) {
                EXPECT_STREQ(e.what(), "Settings could not be read; restore the settings file before continuing.");
            }
        }
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(" - store - ERROR - "), std::string::npos);
        EXPECT_EQ(log.find("llm_model"), std::string::npos) << "the log quotes nothing of the file: " << log;
        settle();
        EXPECT_EQ(read_file(file("settings.json")), text);
        write_file(file("settings.json"), "\xEF\xBB\xBF{\"llm_model\": \"fixed\"}");
        EXPECT_EQ(store->get_settings()["llm_model"], "fixed");
    }
}

TEST_F(StoreTest, UnreadableSettingsAreKeptAsideWhenReplaced) {
    TempDir other;
    kelvo::local_secrets::SecretProtector foreign(other.path() / "k");
    const std::string sealed_elsewhere =
        kelvo::local_secrets::encode(Json{{"openai_api_key", "x"}}, foreign).dump();
    for (const std::string& text : {std::string("{bad"), sealed_elsewhere}) {
        reopen();
        for (const auto& p : set_aside("settings.json")) fs::remove(p);
        write_file(file("settings.json"), text);
        ASSERT_FALSE(settle(store->save_settings(Json{{"llm_model", "new"}})));
        auto aside = set_aside("settings.json");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(aside[0]), text);
        EXPECT_EQ(Json::parse(read_file(file("settings.json")))["llm_model"], "new");
    }
}

TEST_F(StoreTest, SettingsThatAreNotAnObjectAreMovedAside) {
    for (const char* text : {"[1, 2]", "7"}) {
        reopen();
        for (const auto& p : set_aside("settings.json")) fs::remove(p);
        write_file(file("settings.json"), text);
        EXPECT_EQ(store->get_settings(), Json::object());
        auto aside = set_aside("settings.json");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(aside[0]), text);
    }
}

TEST_F(StoreTest, SecretThatCannotBeOpenedReadsAsUnsetAndIsKeptUntilSaved) {
    TempDir other;
    kelvo::local_secrets::SecretProtector foreign(other.path() / "k");
    const std::string text =
        kelvo::local_secrets::encode(Json{{"gemini_api_key", "g"}, {"llm_model", "m"}}, foreign).dump();
    write_file(file("settings.json"), text);
    EXPECT_EQ(store->get_settings(), (Json{{"gemini_api_key", ""}, {"llm_model", "m"}}));
    settle();
    EXPECT_EQ(read_file(file("settings.json")), text);
}

TEST_F(StoreTest, FailedSettingsWriteLeavesTheLastSavedSettings) {
    ASSERT_FALSE(settle(store->save_settings(Json{{"llm_model", "a"}})));
    fs::create_directory(file("settings.json.tmp"));
    EXPECT_TRUE(settle(store->update_settings([](Json& s) { s["llm_model"] = "b"; }).commit));
    EXPECT_EQ(store->get_settings()["llm_model"], "a");
}

// A job's final state outlives the writes a full disk refuses, so its project never shows the job running
// again; the first write that succeeds stores it, and from then on it is an ordinary stored state.
TEST_F(StoreTest, AFinalStateOutlivesFailedWritesUntilOneSucceeds) {
    const Json running{{"id", "p"},
                       {"title", "A"},
                       {"production_status", "voicing"},
                       {"chapters", Json::array({Json{{"id", "c"}, {"status", "voicing"}}})}};
    const auto chapter_status = [](const Json& doc) { return doc["chapters"][0]["status"]; };
    const auto project_status = [](const Json& doc) { return doc["production_status"]; };
    const auto on_disk = [&] { return Json::parse(read_file(file("projects.json")))["p"]; };
    const struct {
        const char* kind;
        std::function<Commit()> write;
        std::function<Json(const Json&)> mark;  // what the final state sets
    } cases[] = {
        {"chapter fields", chapter_fields_write(*store, "p", "c", Json{{"status", "error"}}), chapter_status},
        {"project fields", project_fields_write(*store, "p", Json{{"production_status", "error"}}), project_status},
        {"project change",
         [&s = *store] { return s.update_project("p", [](Json& d) { d["production_status"] = "error"; }).commit; },
         project_status},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_FALSE(settle(store->save_project(running)));
        fs::create_directory(file("projects.json.tmp"));  // every write fails from here
        EXPECT_TRUE(settle(store->write_final(c.write)));
        EXPECT_EQ(c.mark(*store->get_project("p")), "error") << "kept in memory although not saved";
        EXPECT_TRUE(settle(store->patch_project("p", Json{{"title", "B"}})));
        const Json after = *store->get_project("p");
        EXPECT_EQ(after["title"], "A") << "an ordinary change is still undone";
        EXPECT_EQ(c.mark(after), "error") << "the final state is applied again";
        EXPECT_EQ(c.mark(on_disk()), "voicing");

        fs::remove(file("projects.json.tmp"));
        ASSERT_FALSE(settle(store->save_project(Json{{"id", "q"}})));
        EXPECT_EQ(c.mark(on_disk()), "error") << "stored with the next write that succeeds";

        // Once stored it is held no longer: a job started afterwards is not overwritten by it.
        ASSERT_FALSE(settle(store->save_project(running)));
        fs::create_directory(file("projects.json.tmp"));
        EXPECT_TRUE(settle(store->patch_project("p", Json{{"title", "B"}})));
        EXPECT_EQ(c.mark(*store->get_project("p")), "voicing");
        fs::remove(file("projects.json.tmp"));
    }
    EXPECT_FALSE(settle(store->write_final(chapter_fields_write(*store, "p", "gone", Json{{"status", "error"}}))))
        << "a chapter that has gone: nothing to write or keep";
}

// Without any other write, the store writes a held final state again by itself once the disk takes it.
TEST_F(StoreTest, AHeldFinalStateIsWrittenAgainByItself) {
    ASSERT_FALSE(settle(store->save_project(Json{{"id", "p"}, {"production_status", "voicing"}})));
    fs::create_directory(file("projects.json.tmp"));
    EXPECT_TRUE(settle(store->write_final(project_fields_write(*store, "p", Json{{"production_status", "error"}}))));
    fs::remove(file("projects.json.tmp"));

    const auto stored_status = [&] { return Json::parse(read_file(file("projects.json")))["p"]["production_status"]; };
    auto busy = asio::make_work_guard(ctx);  // the writer posts its retry to the loop
    ctx.restart();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stored_status() != "error" && std::chrono::steady_clock::now() < give_up)
        ctx.run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stored_status(), "error");
}

}  // namespace
