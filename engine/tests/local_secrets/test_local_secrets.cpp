#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <vector>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "local_secrets/local_secrets.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using kelvo::local_secrets::Json;
using kelvo::local_secrets::SecretProtector;
using kelvo::local_secrets::UnlockError;
namespace ls = kelvo::local_secrets;

namespace {

using kelvo::testing::TempDir;

Json every_secret_set() {
    return Json::parse(R"({
      "llm_provider": "openai",
      "gemini_api_key": "g-1", "openai_api_key": "sk-é中", "anthropic_api_key": "   ", "ollama_api_key": "o-4",
      "suwayomi": {"url": "http://127.0.0.1:4567", "password": "pw-5"},
      "youtube": {"client_id": "cid", "client_secret": "cs-6", "refresh_token": "rt-7"},
      "tts_engine_keys": {"openai": "", "elevenlabs": "el-8"}
    })");
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class LocalSecrets : public ::testing::Test {
protected:
    TempDir dir;
    SecretProtector protector{dir.path() / "secrets.key"};
};

TEST_F(LocalSecrets, EncodeSealsEveryNonEmptySecretAndDecodeGivesItBack) {
    const Json plain = every_secret_set();
    const Json before = plain;
    Json sealed = ls::encode(plain, protector);
    EXPECT_EQ(plain, before);

    const std::string text = sealed.dump();
    for (const char* secret : {"g-1", "sk-é中", "o-4", "pw-5", "cs-6", "rt-7", "el-8"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    EXPECT_TRUE(sealed["anthropic_api_key"].contains("dpapi")) << "white space is a value";
    EXPECT_EQ(sealed["tts_engine_keys"]["openai"], "") << "empty secrets stay empty";
    EXPECT_TRUE(sealed["tts_engine_keys"]["elevenlabs"].contains("dpapi"));
    EXPECT_EQ(sealed["youtube"]["client_id"], "cid");
    EXPECT_EQ(sealed["tts_engine_keys"].begin().key(), "openai");

    const Json sealed_before = sealed;
    EXPECT_EQ(ls::decode(sealed, protector), plain);
    EXPECT_EQ(sealed, sealed_before);
}

TEST_F(LocalSecrets, DocumentsWithoutSecretsNeedNoKeyAndGainNoMembers) {
    const Json doc = Json::parse(R"({"llm_model": "m", "openai_api_key": "", "youtube": "not an object"})");
    EXPECT_EQ(ls::encode(doc, protector), doc);
    EXPECT_EQ(ls::decode(doc, protector), doc);
    EXPECT_FALSE(fs::exists(protector.key_file()));
}

TEST_F(LocalSecrets, FurtherMembersBesideTheSealedValueAreIgnored) {
    Json sealed = ls::encode(Json{{"openai_api_key", "sk"}}, protector);
    sealed["openai_api_key"]["note"] = 1;
    EXPECT_EQ(ls::decode(sealed, protector)["openai_api_key"], "sk");
}

TEST_F(LocalSecrets, ValuesThatCannotBeOpenedNameTheirField) {
    TempDir other_dir;
    SecretProtector other(other_dir.path() / "secrets.key");
    const std::string foreign = ls::encode(Json{{"k", ""}, {"openai_api_key", "x"}}, other)["openai_api_key"]["dpapi"];
    const std::string not_utf8 = ls::base64_encode(protector.protect("\xff\xfe"));
    const struct {
        Json value;
        const char* reason;
    } cases[] = {
        {Json::object(), "no \"dpapi\""},
        {Json{{"dpapi", 5}}, "not text"},
        {Json{{"dpapi", foreign.substr(0, 8) + "\n" + foreign.substr(8)}}, "not valid base64"},
        {Json{{"dpapi", "AAAA"}}, "too short"},
        {Json{{"dpapi", foreign}}, "another key"},
        {Json{{"dpapi", not_utf8}}, "UTF-8"},
    };
    for (const auto& c : cases) {
        Json doc = Json::parse(R"({"suwayomi": {"password": ""}})");
        doc["suwayomi"]["password"] = c.value;
        try {
            ls::decode(doc, protector);
            ADD_FAILURE() << c.reason;
        } catch (const UnlockError& e) {
            EXPECT_EQ(e.field(), "suwayomi.password");
            EXPECT_NE(std::string(e.what()).find("\"suwayomi.password\""), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

TEST(Base64, DecodingIsStrict) {
    const struct {
        const char* text;
        bool ok;
        const char* bytes;
    } cases[] = {
        {"", true, ""},       {"YQ==", true, "a"},   {"YWI=", true, "ab"},  {"YWJj", true, "abc"},
        {"+/+/", true, "\xfb\xff\xbf"},
        {"YQ", false, ""},    {"YQ=", false, ""},    {"YQ===", false, ""},  {"Y Q==", false, ""},
        {"YQ==\n", false, ""}, {"YR==", false, ""},  {"-_-_", false, ""},  {"YWJj=", false, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(ls::base64_decode(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.bytes) << c.text;
        }
    }
    EXPECT_EQ(ls::base64_encode("\xfb\xff\xbf" "a"), "+/+/YQ==");
}

TEST(HasPlainSecret, OnlyNonEmptyTextCounts) {
    const struct {
        const char* doc;
        bool plain;
    } cases[] = {
        {R"({})", false},
        {R"({"openai_api_key": ""})", false},
        {R"({"openai_api_key": {"dpapi": "AAAA"}})", false},
        {R"({"llm_model": "not a secret"})", false},
        {R"({"openai_api_key": " "})", true},
        {R"({"suwayomi": {"password": "p"}})", true},
        {R"({"youtube": {"refresh_token": "t"}})", true},
        {R"({"tts_engine_keys": {"a": "", "b": "k"}})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(ls::has_plain_secret(Json::parse(c.doc)), c.plain) << c.doc;
}

TEST_F(LocalSecrets, KeyFileIsPrivateAndSharedByLaterProtectors) {
    const std::string sealed = protector.protect("secret");
    struct stat st {};
    ASSERT_EQ(::stat(protector.key_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(st.st_size, 32);
    SecretProtector again(protector.key_file());
    EXPECT_EQ(again.unprotect(sealed), "secret");
}

// Everything in the directory but the key file itself.
std::vector<fs::path> beside(const fs::path& dir, const fs::path& key) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path() != key) out.push_back(entry.path());
    }
    return out;
}

void expect_fresh_private_key(const fs::path& key) {
    struct stat st {};
    ASSERT_EQ(::lstat(key.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600);
    EXPECT_EQ(st.st_size, 32);
}

TEST_F(LocalSecrets, AnythingButAKeySizedRegularFileIsSetAsideAndReplaced) {
    const fs::path key = protector.key_file();
    TempDir elsewhere;
    const fs::path good_key = elsewhere.path() / "good.key";
    std::ofstream(good_key) << std::string(32, 'k');
    struct Case {
        const char* name;
        std::function<void()> make;
        std::function<void(const fs::path& aside)> check;
    };
    const std::vector<Case> cases = {
        {"short file", [&] { std::ofstream(key) << "short"; },
         [](const fs::path& aside) { EXPECT_EQ(read(aside), "short"); }},
        {"long file", [&] { std::ofstream(key) << std::string(33, 'x'); },
         [](const fs::path& aside) { EXPECT_EQ(fs::file_size(aside), 33u); }},
        {"folder", [&] { fs::create_directories(key / "inside"); },
         [](const fs::path& aside) { EXPECT_TRUE(fs::is_directory(aside / "inside")); }},
        {"link to a key-sized file", [&] { fs::create_symlink(good_key, key); },
         [&](const fs::path& aside) { EXPECT_EQ(fs::read_symlink(aside), good_key); }},
        {"dangling link", [&] { fs::create_symlink(elsewhere.path() / "gone", key); },
         [](const fs::path& aside) { EXPECT_TRUE(fs::is_symlink(fs::symlink_status(aside))); }},
        // Without a writer, a blocking open of a FIFO would never return.
        {"fifo", [&] { ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0); },
         [](const fs::path& aside) { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside))); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry.path());
        c.make();
        SecretProtector fresh(key);
        EXPECT_EQ(fresh.unprotect(fresh.protect("x")), "x");
        expect_fresh_private_key(key);
        const auto aside = beside(dir.path(), key);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(aside[0].filename().string().starts_with("secrets.key.damaged-"));
        c.check(aside[0]);
    }
    EXPECT_EQ(read(good_key), std::string(32, 'k'));
}

TEST_F(LocalSecrets, ADamagedKeyNeverReplacesOneSetAsideBefore) {
    const fs::path key = protector.key_file();
    // Whatever second this runs in, the plain name for it is taken already, by a folder that a rename could
    // not replace and by a file that it could.
    const auto now = ::time(nullptr);
    std::vector<fs::path> earlier;
    for (auto t = now - 1; t <= now + 30; ++t) {
        const fs::path taken = dir.path() / ("secrets.key.damaged-" + std::to_string(t));
        if (t % 2 == 0) {
            fs::create_directories(taken / "inside");
        } else {
            std::ofstream(taken) << "earlier";
        }
        earlier.push_back(taken);
    }
    std::ofstream(key) << "short";
    SecretProtector fresh(key);
    EXPECT_EQ(fresh.unprotect(fresh.protect("x")), "x");
    expect_fresh_private_key(key);
    for (const auto& taken : earlier) {
        if (fs::is_directory(taken)) {
            EXPECT_TRUE(fs::is_directory(taken / "inside")) << taken;
        } else {
            EXPECT_EQ(read(taken), "earlier") << taken;
        }
    }
    const auto aside = beside(dir.path(), key);
    ASSERT_EQ(aside.size(), earlier.size() + 1);
    EXPECT_EQ(std::count_if(aside.begin(), aside.end(),
                            [](const fs::path& p) { return fs::is_regular_file(p) && read(p) == "short"; }),
              1);
}

TEST_F(LocalSecrets, AKeyFileOpenToOthersIsMadePrivateAndKept) {
    const std::string sealed = protector.protect("secret");
    ASSERT_EQ(::chmod(protector.key_file().c_str(), 0644), 0);
    SecretProtector again(protector.key_file());
    EXPECT_EQ(again.unprotect(sealed), "secret");
    expect_fresh_private_key(protector.key_file());
    EXPECT_TRUE(beside(dir.path(), protector.key_file()).empty());
}

TEST_F(LocalSecrets, ValuesThatDoNotOpenCanReadAsUnset) {
    TempDir other_dir;
    SecretProtector other(other_dir.path() / "secrets.key");
    const Json doc = ls::encode(every_secret_set(), other);
    Json mine = doc;
    mine["gemini_api_key"] = ls::encode(Json{{"gemini_api_key", "g-1"}}, protector)["gemini_api_key"];
    std::vector<std::string> unset;
    const Json opened = ls::decode_or_unset(mine, protector, unset);
    EXPECT_EQ(unset, (std::vector<std::string>{"openai_api_key", "anthropic_api_key", "ollama_api_key", "suwayomi.password",
                                               "youtube.client_secret", "youtube.refresh_token",
                                               "tts_engine_keys.elevenlabs"}));
    EXPECT_EQ(opened["gemini_api_key"], "g-1");
    EXPECT_EQ(opened["openai_api_key"], "");
    EXPECT_EQ(opened["tts_engine_keys"]["elevenlabs"], "");
    EXPECT_EQ(opened["suwayomi"]["url"], "http://127.0.0.1:4567");
    EXPECT_EQ(opened["youtube"]["client_id"], "cid");
}

TEST_F(LocalSecrets, EmptyKeyFileFromAnInterruptedStartIsReplaced) {
    { std::ofstream(protector.key_file()); }
    EXPECT_EQ(protector.unprotect(protector.protect("x")), "x");
    EXPECT_EQ(fs::file_size(protector.key_file()), 32u);
}

}  // namespace
