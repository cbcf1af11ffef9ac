// Sponsor placements: the local file's rules, and the route's choice between that file and the cloud.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "httpd/testing.hpp"
#include "log/log.hpp"
#include "server/app.hpp"
#include "store/store.hpp"
#include "testing/fake_peer.hpp"
#include "varaveda/sponsors.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using kelvo::testing::FakePeer;
using kelvo::testing::Reply;

constexpr const char* warning = "Sponsor configuration is invalid; leaving the placement empty.";

// Collects the lines of one logger.
class Capture : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines.emplace_back(spdlog::level::to_string_view(msg.level).data());
        lines.back() += " " + std::string(msg.payload.data(), msg.payload.size());
    }
    void flush_() override {}
};

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::string entry(std::string_view name, std::string_view url, std::string_view extra = "") {
    return R"({"id":"s-)" + std::string(name) + R"(","name":")" + std::string(name) +
           R"(","headline":"Read it","category":"anime","url":")" + std::string(url) + "\"" + std::string(extra) +
           "}";
}

std::string placement(std::string_view name, std::string_view url, std::string_view image = "null") {
    return R"({"id":"s-)" + std::string(name) + R"(","name":")" + std::string(name) +
           R"(","headline":"Read it","category":"anime","url":")" + std::string(url) + R"(","image_url":)" +
           std::string(image) + "}";
}

class Sponsors : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kelvo-sponsors-XXXXXX";
        base_ = ::mkdtemp(tmpl);
        for (const char* name : {"VARAVEDA_SPONSORS_FILE", "VARAVEDA_CLOUD_API_URL", "VARAVEDA_EMULATORS"})
            ::unsetenv(name);
        capture_ = std::make_shared<Capture>();
        kelvo::log::get("varaveda")->sinks().push_back(capture_);
    }
    void TearDown() override {
        auto& sinks = kelvo::log::get("varaveda")->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), capture_), sinks.end());
        fs::remove_all(base_);
    }
    void write(const fs::path& p, const std::string& text) const {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    fs::path data_dir() const { return base_ / "data"; }

    fs::path base_;
    std::shared_ptr<Capture> capture_;
};

TEST_F(Sponsors, LocalFileRules) {
    const std::string a = entry("A", "https://a.example/"), b = entry("B", "https://b.example/x?y=1");
    struct Case {
        std::string label;
        std::optional<std::string> file;  // sponsors.json; none: no file
        std::string expected;
        bool warns;
    };
    const Case cases[] = {
        {"no file", std::nullopt, "[]", false},
        {"empty list", "[]", "[]", false},
        {"two valid", "[" + a + "," + b + "]",
         "[" + placement("A", "https://a.example/") + "," + placement("B", "https://b.example/x?y=1") + "]", false},
        {"http left out", "[" + entry("H", "http://h.example/") + "," + a + "]",
         "[" + placement("A", "https://a.example/") + "]", false},
        {"http image left out", "[" + entry("I", "https://i.example/", R"(,"image_url":"http://i.example/p.png")") +
                                    "]", "[]", false},
        {"https image kept", "[" + entry("I", "https://i.example/", R"(,"image_url":"HTTPS://i.example/p.png")") +
                                 "]", "[" + placement("I", "https://i.example/", R"("HTTPS://i.example/p.png")") + "]",
         false},
        {"null image", "[" + entry("N", "https://n.example/", R"(,"image_url":null)") + "]",
         "[" + placement("N", "https://n.example/") + "]", false},
        {"extra key", "[" + a + "," + entry("X", "https://x.example/", R"(,"rank":1)") + "]", "[]", true},
        {"empty image", "[" + entry("E", "https://e.example/", R"(,"image_url":"")") + "]", "[]", true},
        {"javascript", "[" + entry("J", "javascript:alert(1)") + "]", "[]", true},
        {"no host", "[" + entry("J", "https://") + "]", "[]", true},
        {"long url", "[" + entry("L", "https://l.example/" + std::string(2066, 'a')) + "]", "[]", true},
        {"url at limit", "[" + entry("L", "https://l.example/" + std::string(2065, 'a')) + "]",
         "[" + placement("L", "https://l.example/" + std::string(2065, 'a')) + "]", false},
        {"name 80", "[" + entry(std::string(80, 'n'), "https://a.example/") + "]",
         "[" + placement(std::string(80, 'n'), "https://a.example/") + "]", false},
        // Lengths count characters, not bytes.
        {"name 80 characters", "[" + entry(repeat("\xC3\xA9", 80), "https://a.example/") + "]",
         "[" + placement(repeat("\xC3\xA9", 80), "https://a.example/") + "]", false},
        {"name 81 characters", "[" + entry(repeat("\xC3\xA9", 81), "https://a.example/") + "]", "[]", true},
        {"name 81", "[" + entry(std::string(81, 'n'), "https://a.example/") + "]", "[]", true},
        {"empty name", "[" + entry("", "https://a.example/") + "]", "[]", true},
        {"blank name", "[" + entry(" ", "https://a.example/") + "]", "[" + placement(" ", "https://a.example/") + "]",
         false},
        {"category case", R"([{"id":"","name":"n","headline":"h","category":"Anime","url":"https://a.example/"}])", "[]",
         true},
        {"empty id", R"([{"id":"","name":"n","headline":"h","category":"kelvo","url":"https://a.example/"}])",
         R"([{"id":"","name":"n","headline":"h","category":"kelvo","url":"https://a.example/","image_url":null}])",
         false},
        {"number id", R"([{"id":1,"name":"n","headline":"h","category":"kelvo","url":"https://a.example/"}])", "[]", true},
        {"missing headline", R"([{"id":"","name":"n","category":"kelvo","url":"https://a.example/"}])", "[]", true},
        {"byte-order mark", "\xEF\xBB\xBF[" + a + "]", "[]", true},
        {"not json", "[" + a, "[]", true},
        {"not a list", a, "[]", true},
        {"not utf-8", "[" + entry("\xFF", "https://a.example/") + "]", "[]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(data_dir());
        if (c.file) write(data_dir() / "sponsors.json", *c.file);
        capture_->lines.clear();
        EXPECT_EQ(kelvo::varaveda::sponsors(data_dir()).dump(), json::parse(c.expected).dump());
        EXPECT_EQ(capture_->lines,
                  c.warns ? std::vector<std::string>{std::string("warning ") + warning} : std::vector<std::string>{});
    }
}

TEST_F(Sponsors, FileVariableTakesThePlaceOfTheDataFolder) {
    write(data_dir() / "sponsors.json", "[" + entry("D", "https://d.example/") + "]");
    write(base_ / "mine.json", "[" + entry("M", "https://m.example/") + "]");
    const std::pair<std::string, std::string> cases[] = {
        {(base_ / "mine.json").string(), "[" + placement("M", "https://m.example/") + "]"},
        {(base_ / "missing.json").string(), "[]"},
        // Empty names the working folder, which is no file.
        {"", "[]"},
    };
    for (const auto& [variable, expected] : cases) {
        ::setenv("VARAVEDA_SPONSORS_FILE", variable.c_str(), 1);
        capture_->lines.clear();
        EXPECT_EQ(kelvo::varaveda::sponsors(data_dir()).dump(), json::parse(expected).dump()) << variable;
        EXPECT_TRUE(capture_->lines.empty()) << variable;
    }
}

class SponsorRoute : public Sponsors {
protected:
    void SetUp() override {
        Sponsors::SetUp();
        config_.data_dir = data_dir();
        config_.storage_dir = kelvo::store::prepare_data_dir(config_.data_dir).storage_dir;
        config_.frontend_build = base_ / "frontend" / "build";
        config_.cors_origins = {"http://127.0.0.1:8776"};
        app_ = kelvo::server::assemble(config_);
    }
    kelvo::httpd::Response get(std::vector<std::pair<std::string, std::string>> headers = {}) {
        return kelvo::httpd::call(*app_, kelvo::httpd::make_request("GET", "/api/sponsors", "", std::move(headers)));
    }

    kelvo::server::Config config_;
    std::unique_ptr<kelvo::httpd::App> app_;
};

TEST_F(SponsorRoute, AnswersTheLocalFileWithoutACloudService) {
    write(data_dir() / "sponsors.json", "[" + entry("A", "https://a.example/") + "," + entry("H", "http://h/") + "]");
    auto res = get();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body_text(), R"({"placements":[)" + placement("A", "https://a.example/") + "]}");
}

TEST_F(SponsorRoute, AnswersTheCloudsValidPlacementsWithoutPassingTheToken) {
    FakePeer cloud;
    cloud.on("GET", "/prefix/sponsors",
             Reply::json(R"({"placements":[)" + entry("A", "https://a.example/") + "," +
                         entry("J", "javascript:alert(1)") + "," + entry("H", "http://h.example/") + "," +
                         entry("X", "https://x.example/", R"(,"extra":true)") + R"(],"rotate_seconds":12})"));
    ::setenv("VARAVEDA_EMULATORS", "1", 1);
    ::setenv("VARAVEDA_CLOUD_API_URL", (cloud.base_url() + "/prefix/").c_str(), 1);
    // The cloud is in use, so the local file is not read.
    write(data_dir() / "sponsors.json", "[" + entry("L", "https://l.example/") + "]");

    auto res = get({{"Authorization", "Bearer user-token"}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body_text(),
              R"({"placements":[)" + placement("A", "https://a.example/") + R"(],"rotate_seconds":12})");
    auto seen = cloud.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/prefix/sponsors");
    EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
}

TEST_F(SponsorRoute, CloudFailuresReachThePage) {
    FakePeer cloud;
    cloud.on("GET", "/sponsors", Reply::json(R"({"detail":"Sponsors are resting"})", 500));
    ::setenv("VARAVEDA_EMULATORS", "1", 1);
    write(data_dir() / "sponsors.json", "[" + entry("L", "https://l.example/") + "]");

    const std::pair<std::string, std::string> cases[] = {
        {cloud.base_url(), R"(500 {"detail":"Sponsors are resting"})"},
        {"http://cloud.example", R"(503 {"detail":"Cloud service configuration is invalid."})"},
        {"http://127.0.0.1:1", R"(503 {"detail":"The cloud service could not be reached. Please retry."})"},
    };
    for (const auto& [address, expected] : cases) {
        ::setenv("VARAVEDA_CLOUD_API_URL", address.c_str(), 1);
        auto res = get();
        EXPECT_EQ(std::to_string(res.status) + " " + res.body_text(), expected) << address;
    }
}

}  // namespace
