#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "tts_studio/tts_studio.hpp"

namespace kelvo::tts_providers {
namespace {

using json = nlohmann::ordered_json;

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// The sentence `validate` refuses with, or "" when it accepts.
std::string refusal(std::string_view engine, const json& user, const std::vector<std::string>& texts,
                    std::string_view key = "k") {
    json p = tts_studio::is_engine(engine) ? tts_studio::merged_params(engine, user) : user;
    try {
        validate(engine, p, texts, key);
        return "";
    } catch (const SpeechRequestError& e) {
        return e.what();
    }
}

TEST(Validate, RulesInOrder) {
    testing::TempDir dir;
    std::ofstream(dir.path() / "ref.wav") << "x";
    const std::string ref = (dir.path() / "ref.wav").string();
    const std::string line_msg = " limit. Split it into shorter lines in Batch.";
    struct Case {
        std::string engine;
        json user;
        std::vector<std::string> texts;
        std::string key;
        std::string expected;
    };
    const std::vector<std::string> hi = {"Hi"};
    const std::vector<Case> cases = {
        {"nope", {}, {""}, "k", "Unknown speech engine."},
        {"openai", {}, {""}, "", "Add this engine's API key in Settings first."},
        {"openai", {}, hi, " ", ""},
        {"edge", {}, {}, "", "Enter some text first."},
        {"edge", {}, {"  "}, "", "Enter some text first."},
        {"edge", {}, {"a", "\u3000", "b"}, "", "Enter some text first."},
        {"edge", {}, std::vector<std::string>(10000, "a"), "", ""},
        {"edge", {}, std::vector<std::string>(10001, "a"), "", "Use at most 10,000 lines per batch."},
        {"edge", {{"format", "MP3"}}, hi, "", "Choose WAV or MP3 output."},
        {"edge", {{"format", "ogg"}}, hi, "", "Choose WAV or MP3 output."},
        {"kokoro", {{"voice", " "}}, hi, "", "Choose a voice or enter its ID first."},
        {"google", {{"voice", ""}}, hi, "k", "Choose a voice or enter its ID first."},
        {"chatterbox", {{"voice", ""}}, hi, "", ""},
        {"wellsaid", {{"voice", 42}}, hi, "k", ""},
        {"wellsaid", {{"voice", "abc"}}, hi, "k", "invalid literal for int() with base 10: 'abc'"},
        {"wellsaid", {{"voice", "4.5"}}, hi, "k", "invalid literal for int() with base 10: '4.5'"},
        {"openai", {}, {repeat("a", 4096)}, "k", ""},
        {"openai", {}, {repeat("a", 4097)}, "k", "Line 1 exceeds the 4,096 characters" + line_msg},
        {"google", {}, {repeat("\u4e00", 2000)}, "k", "Line 1 exceeds the 5,000 UTF-8 bytes" + line_msg},
        {"elevenlabs", {{"voice", "v"}, {"model", "eleven_v3"}}, {repeat("a", 6000)}, "k",
         "Line 1 exceeds the 5,000 characters" + line_msg},
        {"elevenlabs", {{"voice", "v"}}, {repeat("a", 6000)}, "k", ""},
        {"chatterbox", {}, {repeat("a", 2001)}, "", "Line 1 exceeds the 2,000 characters" + line_msg},
        {"wellsaid", {{"voice", "1"}}, {repeat("a", 1001)}, "k", "Line 1 exceeds the 1,000 characters" + line_msg},
        {"edge", {}, {repeat("\u00e9", 10000)}, "", ""},
        {"edge", {}, {"a", repeat("a", 10001), "b", repeat("a", 10001)}, "", "Line 2 exceeds the 10,000 characters" + line_msg},
        {"edge", {{"speed", 0.25}}, hi, "", ""},
        {"edge", {{"speed", 4}}, hi, "", ""},
        {"edge", {{"speed", 0.24}}, hi, "", "speed must be between 0.25 and 4."},
        {"edge", {{"speed", 4.01}}, hi, "", "speed must be between 0.25 and 4."},
        {"edge", {{"speed", " 1.5 "}}, hi, "", ""},
        {"edge", {{"speed", "fast"}}, hi, "", "could not convert string to float: 'fast'"},
        {"edge", {{"speed", "nan"}}, hi, "", "speed must be between 0.25 and 4."},
        {"edge", {{"temperature", 1}}, hi, "", ""},
        {"edge", {{"temperature", 1.01}}, hi, "", "temperature must be between 0 and 1."},
        {"openai", {{"exaggeration", 2}}, hi, "k", "exaggeration must be between 0 and 1."},
        {"edge", {{"style", true}}, hi, "", ""},
        {"chatterbox", {{"model", "fast"}}, hi, "", "Choose a supported Chatterbox model."},
        {"chatterbox", {{"reference", dir.path().string()}}, hi, "",
         "The reference audio file no longer exists. Choose it again."},
        {"chatterbox", {{"reference", ref + ".gone"}}, hi, "",
         "The reference audio file no longer exists. Choose it again."},
        {"chatterbox", {{"reference", ref}}, hi, "", ""},
        {"elevenlabs", {{"voice", "v"}, {"model", "eleven_v3"}, {"stability", 0.3}}, hi, "k",
         "Eleven v3 stability must be 0, 0.5, or 1."},
        {"elevenlabs", {{"voice", "v"}, {"model", "eleven_v3"}, {"stability", 1.5}}, hi, "k",
         "stability must be between 0 and 1."},
        {"elevenlabs", {{"voice", "v"}, {"model", "eleven_v3"}, {"stability", 1.0}}, hi, "k", ""},
        {"elevenlabs", {{"voice", "v"}, {"model", "eleven_flash_v2_5"}, {"stability", 0.3}}, hi, "k", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusal(c.engine, c.user, c.texts, c.key), c.expected)
            << c.engine << " " << c.user.dump() << " lines " << c.texts.size();
    }
}

}  // namespace
}  // namespace kelvo::tts_providers
