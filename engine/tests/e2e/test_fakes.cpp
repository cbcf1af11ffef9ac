// One round trip through each fake of the end-to-end program, started as the run starts it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_edge.hpp"
#include "http_client/http_client.hpp"
#include "process/process.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "tts_studio/tts_studio.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using kelvo::http_client::Request;

class Fakes : public ::testing::Test {
protected:
    void SetUp() override {
        child.emplace(kelvo::process::Child::spawn(
            {KELVO_E2E_FAKES, "--log-dir", logs.string(), "--account", "old@example.com:pw-1"},
            {.stdout_sink = kelvo::process::Sink::pipe(), .stderr_sink = kelvo::process::Sink::null()}));
        std::string line;
        char c;
        while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
        addresses = Json::parse(line);
    }
    void TearDown() override {
        if (child && !child->try_wait()) {
            child->kill_group(SIGTERM);
            child->wait();
        }
    }

    Json post(const std::string& url, const Json& body, const std::string& token = "") {
        Request r{.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
        if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
        const auto reply = kelvo::http_client::perform(r);
        return Json{{"status", reply.status}, {"body", Json::parse(reply.body, nullptr, false)}};
    }
    int get_status(const std::string& url, const std::string& token) {
        Request r{.url = url, .headers = {{"Authorization", "Bearer " + token}}};
        return kelvo::http_client::perform(r).status;
    }
    std::vector<Json> log_lines(const char* name) {
        std::ifstream in(logs / name);
        std::vector<Json> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
        return lines;
    }

    kelvo::testing::TempDir dir{"kelvo-e2e-fakes"};
    fs::path logs = dir.path() / "logs";
    std::optional<kelvo::process::Child> child;
    Json addresses;
};

TEST_F(Fakes, SignInIssuesTheTokensTheCloudAccepts) {
    const std::string signin = addresses["signin"].get<std::string>() + "/identitytoolkit.googleapis.com/v1/accounts:";
    const std::string cloud = addresses["cloud"];
    const Json made = post(signin + "signUp?key=k", {{"email", "new@example.com"}, {"password", "pw-2"}, {"returnSecureToken", true}});
    ASSERT_EQ(made["status"], 200) << made;
    const std::string unverified = made["body"]["idToken"];
    const Json old = post(signin + "signInWithPassword?key=k", {{"email", "old@example.com"}, {"password", "pw-1"}});
    ASSERT_EQ(old["status"], 200) << old;
    const std::string verified = old["body"]["idToken"];

    // The page's own calls, and the account check of the cloud for each kind of token.
    EXPECT_EQ(post(signin + "signUp?key=k", {{"email", "new@example.com"}, {"password", "x"}})["body"]["error"]["message"], "EMAIL_EXISTS");
    EXPECT_EQ(post(signin + "lookup?key=k", {{"idToken", unverified}})["body"]["users"][0]["emailVerified"], false);
    EXPECT_EQ(get_status(cloud + "/account", unverified), 403);
    EXPECT_EQ(get_status(cloud + "/account", verified), 200);
    EXPECT_EQ(get_status(cloud + "/account", verified + "x"), 401);
    EXPECT_EQ(post(addresses["signin"].get<std::string>() + "/emulator/verify", {{"email", "new@example.com"}})["status"], 200);
    const Json refreshed = [&] {
        Request r{.method = "POST", .url = addresses["signin"].get<std::string>() + "/securetoken.googleapis.com/v1/token?key=k",
                  .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                  .body = "grant_type=refresh_token&refresh_token=" + made["body"]["refreshToken"].get<std::string>()};
        return Json::parse(kelvo::http_client::perform(r).body);
    }();
    EXPECT_EQ(get_status(cloud + "/account", refreshed["id_token"]), 200);

    // A chapter of three panels: one beat per panel, then one line per panel key.
    const Json analysis = post(cloud + "/analysis", {{"provider", "gemini"}, {"model", "m"}, {"api_key", "key"},
                                                      {"panels", {"AAAA", "BBBB", "CCCC"}}, {"previous_receipt", ""}, {"regenerate", false}},
                               verified);
    ASSERT_EQ(analysis["status"], 200) << analysis;
    EXPECT_EQ(analysis["body"]["analysis"]["beats"].size(), 3u);
    const Json script = post(cloud + "/script", {{"receipt_id", analysis["body"]["receipt_id"]},
                                                  {"panel_keys", analysis["body"]["panel_keys"]}, {"chapter_number", 1}},
                             verified);
    ASSERT_EQ(script["status"], 200) << script;
    EXPECT_EQ(script["body"]["segments"][2]["panel_order"], 3);
    EXPECT_EQ(post(cloud + "/script", {{"panel_keys", Json::array()}}, "forged")["status"], 401);

    const auto cloud_log = log_lines("cloud.jsonl");
    ASSERT_EQ(cloud_log.size(), 7u);
    EXPECT_EQ(cloud_log[4]["path"], "/analysis");
    EXPECT_EQ(cloud_log[4]["authorization"], "Bearer " + verified);
    EXPECT_EQ(cloud_log[4]["body"]["panel_count"], 3);
    EXPECT_FALSE(cloud_log[4]["body"].contains("panels"));
    EXPECT_EQ(cloud_log[6]["token_issued"], false);

    child->kill_group(SIGTERM);
    EXPECT_EQ(child->wait(), 0);
}

TEST_F(Fakes, SpeechAnswersEachTextWithItsOwnSpokenAudio) {
    kelvo::testing::ScopedEnv env;
    env.set("KELVO_EDGE_SPEECH_URL", addresses["speech"].get<std::string>());
    env.set("KELVO_EDGE_VOICES_URL", addresses["voices"].get<std::string>());
    env.set("KELVO_CA_BUNDLE", addresses["ca_file"].get<std::string>());
    const fs::path out = dir.path() / "line.mp3";
    kelvo::tts_studio::synthesize("edge", "The last ferry of the night & its one tired lamp.", out);
    const auto probe = kelvo::process::run({*kelvo::process::find_program("ffprobe"), "-v", "error", "-show_entries",
                                            "format=duration:stream=codec_name,sample_rate", "-of", "json", out.string()});
    const Json info = Json::parse(probe.out);
    EXPECT_EQ(info["streams"][0]["codec_name"], "mp3");
    EXPECT_EQ(info["streams"][0]["sample_rate"], "24000");
    EXPECT_GT(std::stod(info["format"]["duration"].get<std::string>()), 1.5);

    const auto speech_log = log_lines("speech.jsonl");
    ASSERT_EQ(speech_log.size(), 2u);
    EXPECT_EQ(speech_log[1]["text"], "The last ferry of the night & its one tired lamp.");
    EXPECT_GT(speech_log[1]["audio_bytes"], 1000);
}

TEST_F(Fakes, SpeechRefusesAHandshakeThatIsNotTheSecondTokenForm) {
    const std::string url = addresses["speech"].get<std::string>();
    const fs::path ca = addresses["ca_file"].get<std::string>();
    long refused = 0;
    for (const auto& c : kelvo::testing::edge_token_cases(std::chrono::system_clock::now())) {
        SCOPED_TRACE(c.version + " " + c.token);
        EXPECT_EQ(kelvo::testing::edge_handshake_status(url, ca, c.token, c.version), c.status);
        refused += c.status == 403;
    }
    // Each refusal is logged before it is answered.
    const auto speech_log = log_lines("speech.jsonl");
    EXPECT_EQ(std::count_if(speech_log.begin(), speech_log.end(), [](const Json& l) { return l["kind"] == "refused"; }),
              refused);
    EXPECT_GT(refused, 0);
}

}  // namespace
