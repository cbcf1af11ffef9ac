#include <set>

#include <gtest/gtest.h>

#include "tts_studio/tts_studio.hpp"

namespace kelvo::tts_studio {
namespace {

using json = nlohmann::ordered_json;

TEST(Catalog, NineEnginesAndTwentyTwoDefaultsInOrder) {
    const json c = catalog();
    std::vector<std::string> ids;
    for (const auto& e : c["engines"]) ids.push_back(e["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"edge", "openai", "elevenlabs", "google", "minimax", "fish", "wellsaid",
                                             "chatterbox", "kokoro"}));
    std::vector<std::string> keys;
    for (const auto& [k, v] : c["defaults"].items()) keys.push_back(k);
    EXPECT_EQ(keys.size(), 22u);
    EXPECT_EQ(keys.front(), "model");
    EXPECT_EQ(keys.back(), "trim");
    EXPECT_EQ(c["engines"][0].dump(),
              R"({"id":"edge","name":"Edge TTS","kind":"Online","needsKey":false,"description":"A world of voices. No API key needed.","models":[],"voice":"en-US-JennyNeural","format":"mp3","language":""})");
    // The groups of the providers agree with the entries' kinds.
    for (const auto& e : ENGINES())
        EXPECT_EQ(tts_providers::is_cloud(e.id), e.kind == "Cloud") << e.id;
}

// The table makes every row name every fact; what it cannot see is a fact stated empty where it is needed.
TEST(Catalog, EveryRowCanSpeakListAndLimit) {
    std::set<std::string_view> ids;
    for (const auto& e : ENGINES()) {
        EXPECT_TRUE(ids.insert(e.id).second) << e.id;
        EXPECT_TRUE(e.kind == "Online" || e.kind == "Cloud" || e.kind == "Local") << e.id;
        const bool cloud = e.kind == "Cloud";
        EXPECT_EQ(!e.address.empty(), cloud) << e.id << ": a keyed service has an address, the others none";
        EXPECT_EQ(e.speak != nullptr, cloud) << e.id << ": a keyed service speaks through its own call";
        EXPECT_TRUE(e.voices && e.line_limit && e.check) << e.id;
        if (e.line_limit) {
            EXPECT_GT(e.line_limit(merged_params(e.id)).size, 0u) << e.id;
        }
        EXPECT_TRUE(e.format == "mp3" || e.format == "wav") << e.id;
    }
}

TEST(Catalog, MergeTakesTheEntryThenEveryNonNullUserValue) {
    struct Case {
        std::string engine;
        json user;
        json expected;  // a subset of the merged record
    };
    const Case cases[] = {
        {"edge", json::object(), {{"model", ""}, {"voice", "en-US-JennyNeural"}, {"format", "mp3"}, {"language", ""}}},
        {"google", json::object(), {{"model", ""}, {"language", "en-US"}}},
        {"chatterbox", json::object(), {{"model", "turbo"}, {"format", "wav"}, {"language", "en"}}},
        {"kokoro", {{"speed", 1.2}, {"voice", nullptr}},
         {{"model", "Kokoro 82M"}, {"voice", "af_heart"}, {"format", "wav"}, {"speed", 1.2}, {"trim", false}}},
        {"openai", {{"model", ""}, {"extra", "kept"}}, {{"model", ""}, {"extra", "kept"}, {"voice", "coral"}}},
    };
    for (const Case& c : cases) {
        const json merged = merged_params(c.engine, c.user);
        EXPECT_GE(merged.size(), 22u);
        for (const auto& [k, v] : c.expected.items()) EXPECT_EQ(merged[k], v) << c.engine << " " << k;
    }
    EXPECT_EQ(DEFAULT_PARAMS()["voice"], "");  // the merge changes no default
}

TEST(Catalog, UnknownEngineNamesTheGivenText) {
    for (std::string engine : {"Kokoro", "", "foo"}) {
        try {
            (void)engine_info(engine);
            FAIL() << engine;
        } catch (const SpeechRequestError& e) {
            EXPECT_EQ(std::string(e.what()), "Unknown engine '" + engine + "'");
        }
        EXPECT_THROW((void)merged_params(engine), SpeechRequestError);
    }
}

}  // namespace
}  // namespace kelvo::tts_studio
