/*
 * Tests how a line of text becomes an audio file through synthesize(): which refusals come first,
 * what a cloud engine is sent, how the written audio is brought into the container the caller
 * asked for, and how local engines are reached. The fixture points the Google engine at a fake
 * peer that answers with a short WAV, and tests compare results with those same bytes. Local
 * engines are callbacks in a LocalRuntime, filled here with lambdas that write that WAV. Files go
 * below a temporary directory owned by the fixture.
 */
#include <openssl/evp.h>

#include <fstream>

#include <gtest/gtest.h>

#include "../mp4_service/media_kit.hpp"
#include "mp4_service/mp4_service.hpp"
#include "speech_env.hpp"
#include "testing/fake_peer.hpp"
#include "testing/temp_dir.hpp"
#include "tts_studio/tts_studio.hpp"

namespace kelvo::tts_studio {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::FakePeer;
using testing::Reply;
using testing::failure_of;
using testing::read_file;

// Base64 takes 4 characters for every 3 bytes, rounded up, and EVP_EncodeBlock also writes a
// closing NUL, hence the + 1. It returns the length without that NUL, and the resize drops it. For
// 4 bytes the buffer is 4 * (6 / 3) + 1 = 9 and the result has 8 characters; for none the buffer
// is 1 and the result is empty.
std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

class Dispatch : public testing::SpeechEnv {
protected:
    // The tone is read back into wav, so the peer's reply and the later comparisons share the same
    // bytes. tone.wav stays on disk, where the Chatterbox test uses it as the one good reference.
    void SetUp() override {
        SpeechEnv::SetUp();
        wav = read_file(testing::make_sound(dir.path() / "tone.wav", 0.2));
        point("KELVO_SPEECH_GOOGLE_URL", peer.base_url());
        peer.on("POST", "/v1/text:synthesize", Reply::json(json{{"audioContent", base64(wav)}}.dump()));
    }
    testing::TempDir dir;
    FakePeer peer;
    std::string wav;
};

TEST_F(Dispatch, RefusalsComeFirstAndLeaveNothing) {
    const fs::path out = dir.path() / "new" / "x.mp3";
    // Engine and text are both bad here, and the engine is what gets named, which fixes the order
    // of the two checks.
    EXPECT_EQ(failure_of([&] { synthesize("nope", "", out); }), "Unknown engine 'nope'");
    // Blanks and tabs alone count as no text.
    EXPECT_EQ(failure_of([&] { synthesize("edge", " \t ", out); }), "Nothing to speak.");
    EXPECT_EQ(failure_of([&] { synthesize("google", "Hi", out); }), "Add this engine's API key in Settings first.");
    EXPECT_EQ(failure_of([&] { synthesize("kokoro", "Hi", out); }),
              "Click Set up Kokoro in Settings before generating voice.");
    // The folder may exist or not, but it must hold nothing. exists() is asked first because
    // is_empty() throws on a missing path.
    EXPECT_FALSE(fs::exists(out.parent_path()) && !fs::is_empty(out.parent_path()));
    // This has to stand before the next call, which does reach the peer.
    EXPECT_TRUE(peer.requests().empty());
    // Replaces the fixture's reply for the same route. With a key given, the call gets as far as
    // the answer, and audio of zero length is an error, not an empty file.
    peer.on("POST", "/v1/text:synthesize", Reply::json(R"({"audioContent":""})"));
    EXPECT_EQ(failure_of([&] { synthesize("google", "Hi", out, "K"); }), "google returned no audio.");
}

TEST_F(Dispatch, CloudWavBecomesTheWantedMp3) {
    const fs::path out = dir.path() / "o" / "x.mp3";
    // The provider is asked for WAV while the path asks for MP3, so the audio is first written as
    // x.wav and then converted. The caller gets the converted path, and the next check shows that
    // the WAV is removed.
    EXPECT_EQ(synthesize("google", " Hi ", out, "SECRET", {{"format", "wav"}}), out.string());
    EXPECT_FALSE(fs::exists(dir.path() / "o" / "x.wav"));
    // An MP3 that ffmpeg writes begins with an ID3 tag, so these three bytes tell a real
    // conversion from a renamed WAV.
    EXPECT_EQ(read_file(out).substr(0, 3), "ID3");
    const auto sent = peer.requests().at(0);
    EXPECT_EQ(sent.header("x-goog-api-key"), "SECRET");
    // The text was passed as " Hi "; the blanks around it are cut off before it is sent.
    EXPECT_EQ(json::parse(sent.body)["input"]["text"], "Hi");
    // The same suffix in other letters needs no conversion.
    EXPECT_EQ(synthesize("google", "Hi", dir.path() / "o" / "y.WAV", "K", {{"format", "wav"}}),
              (dir.path() / "o" / "y.wav").string());
}

TEST_F(Dispatch, WithoutFfmpegTheWrittenFileIsReturned) {
    const char* old_path = std::getenv("PATH");
    // Copied at once, because the setenv() below may invalidate the pointer that getenv()
    // returned.
    const std::string saved = old_path ? old_path : "";
    ::setenv("PATH", "/var/empty", 1);
    const fs::path out = dir.path() / "x.mp3";
    // Both places to look must miss: PATH names a folder without ffmpeg, and this tools folder is
    // never created.
    const mp4_service::Tools none{dir.path() / "no-tools"};
    const std::string got = synthesize("google", "Hi", out, "K", {{"format", "wav"}}, {}, engine_runtime(), none);
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(got, (dir.path() / "x.wav").string());
    // The same bytes as the peer sent: without a converter the audio is kept as it came, under the
    // suffix that fits it.
    EXPECT_EQ(read_file(got), wav);
}

// Calls _match_container directly. On success it returns the wanted path and the source is gone;
// on failure it returns the source path and no partial output is left behind.
TEST_F(Dispatch, ConversionOutcomes) {
    const fs::path tools = dir.path() / "tools";
    const fs::path written = dir.path() / "w.wav";
    struct Case {
        std::string name;
        std::string script;  // the fake ffmpeg; empty uses the real one
        bool converted;
    };
    // The scripts take the fourth argument as the output path. If the ffmpeg command changes its
    // argument order, the partial file lands elsewhere and the check that it was removed proves
    // nothing. The hanging script uses exec so that sleep replaces the shell and ending that one
    // process ends the wait.
    const Case cases[] = {
        {"real", "", true},
        {"fails", "echo partial > \"$4\"; exit 1", false},
        {"exits 0 without output", "exit 0", false},
        {"hangs", "echo partial > \"$4\"; exec sleep 600", false},
    };
    for (const Case& c : cases) {
        // Written anew each round, since a successful conversion removes it.
        std::ofstream(written, std::ios::binary) << wav;
        // The index, taken from the pointer difference, gives each case its own target, w-0.mp3 to
        // w-3.mp3. With one shared name the file left by the successful first case would fail the
        // later checks.
        const fs::path wanted = dir.path() / ("w-" + std::to_string(&c - cases) + ".mp3");
        if (!c.script.empty()) testing::write_tool(tools / "ffmpeg", c.script);
        // Only the hanging tool needs the deadline; real ffmpeg gets time enough on a loaded machine.
        const auto deadline = c.name == "hangs" ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(60000);
        const std::string got = _match_container(written, wanted, deadline,
                                                 c.script.empty() ? mp4_service::Tools{} : mp4_service::Tools{tools});
        EXPECT_EQ(got, c.converted ? wanted.string() : written.string()) << c.name;
        EXPECT_EQ(fs::exists(written), !c.converted) << c.name;
        if (!c.converted) {
            EXPECT_FALSE(fs::exists(wanted)) << c.name;
        }
    }
    // No suffix: ffmpeg cannot choose a container, so the written file stays.
    std::ofstream(written, std::ios::binary) << wav;
    EXPECT_EQ(_match_container(written, dir.path() / "bare"), written.string());
}

TEST_F(Dispatch, ReadinessAndLocalRuntimes) {
    const json edge = check_engine("edge");
    // Compared as text, so the order of the keys counts too; ordered_json keeps them as they were
    // inserted. The value() call needs an ffmpeg on PATH and throws without one.
    EXPECT_EQ(edge.dump(),
              R"({"engine":"edge","kind":"Online","ready":true,"packages":{"edge_tts":true},"missing":[],"hint":"",)"
              R"("ffmpeg":")" + process::find_program("ffmpeg").value().string() + R"("})");
    const json cloud = check_engine("openai");
    // Ready although this call passes no key: a cloud engine needs no packages, and a missing key
    // is refused later, by synthesize().
    EXPECT_TRUE(cloud["ready"]);
    EXPECT_TRUE(cloud["packages"].empty());
    const json chatterbox = check_engine("chatterbox");
    EXPECT_FALSE(chatterbox["ready"]);
    EXPECT_EQ(chatterbox["missing"], json::parse(R"(["torch","chatterbox"])"));
    const std::string hint = chatterbox["hint"];
    EXPECT_EQ(hint.rfind("Install the Chatterbox ", 0), 0u);
    EXPECT_NE(hint.find("torch chatterbox  ("), std::string::npos);
    // The refusal must be the hint word for word, so both have to come from the same text.
    EXPECT_EQ(failure_of([&] { synthesize("chatterbox", "Hi", dir.path() / "c.mp3"); }), hint);
    EXPECT_EQ(check_engine("kokoro")["state"], "not_installed");
    // Kokoro is not installed at this point, yet its voices can be listed. Further down, a runtime
    // that is ready replaces the 20 names with its own.
    EXPECT_EQ(list_voices("kokoro", "", {{"modelDir", dir.path().string()}}).size(), 20u);

    // Kokoro set up: its own voices, and its WAV converted to the wanted MP3.
    LocalRuntime r;
    r.kokoro_status = [] { return json{{"ready", true}}; };
    r.kokoro_voices = [] { return std::vector<Voice>{{"af_x", "", ""}}; };
    // The caller gives no params, so the voice must have been filled in before this callback runs.
    // It is a fixed default: kokoro_voices above lists only af_x.
    r.kokoro_synthesize = [&](const std::string&, const fs::path& out, const Params& p) {
        EXPECT_EQ(p["voice"], "af_heart");
        std::ofstream(out, std::ios::binary) << wav;
    };
    r.component_installed = [](std::string_view) { return true; };
    int generated = 0;
    r.generate = [&](std::string_view, const Params&, const std::string&, const fs::path& out,
                     const std::function<void(const std::string&)>&) {
        ++generated;
        std::ofstream(out, std::ios::binary) << wav;
    };
    const auto voices = list_voices("kokoro", {}, Params::object(), r);
    ASSERT_EQ(voices.size(), 1u);
    EXPECT_EQ(voices[0].name, "af_x");
    EXPECT_EQ(synthesize("kokoro", "Hi", dir.path() / "k.mp3", {}, Params::object(), {}, r),
              (dir.path() / "k.mp3").string());
    EXPECT_FALSE(fs::exists(dir.path() / "k.wav"));
    EXPECT_EQ(synthesize("chatterbox", "Hi", dir.path() / "c.wav", {}, Params::object(), {}, r),
              (dir.path() / "c.wav").string());
    // Only Chatterbox went through generate; Kokoro has its own callback.
    EXPECT_EQ(generated, 1);
}

// Whatever file the Chatterbox reference names, the model only ever hears a bounded, decoded copy of a
// recording, as a library voice is; anything else is refused before the sidecar is asked.
TEST_F(Dispatch, AChatterboxReferenceIsDecodedAndBoundedBeforeTheModelHearsIt) {
    // Over three minutes of silence: a few kilobytes of FLAC, far more once decoded.
    const fs::path bomb = dir.path() / "long.flac";
    // 200 seconds exceed the limit of 3 minutes. As 16-bit samples they would take 8000 * 2 * 200
    // = 3,200,000 bytes, while the assertion below keeps the file under 65,536, so its size on
    // disk cannot be the reason for the refusal.
    testing::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "200", "-c:a", "flac", bomb.string()});
    ASSERT_LT(fs::file_size(bomb), 64u << 10);
    // A WAV header that claims 2 GiB of samples over a sparse file of that size.
    const fs::path sparse = dir.path() / "huge.wav";
    {
        // The inner block closes the stream, so the header is on disk before resize_file() extends
        // the file.
        std::ofstream out(sparse, std::ios::binary);
        const std::uint32_t data = 0x7FFFFFF0u, rate = 8000, byte_rate = 16000;
        const std::uint16_t pcm = 1, mono = 1, align = 2, bits = 16;
        // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the fmt chunk and 8 of
        // the data chunk's head, 36 in all, plus the samples.
        const std::uint32_t riff = data + 36, fmt_size = 16;
        // Writes a value as it lies in memory, so the variable types set the field widths. WAV
        // fields are little-endian, so the machine must be too.
        auto put = [&out](const auto& v) { out.write(reinterpret_cast<const char*>(&v), sizeof v); };
        out << "RIFF";
        put(riff);
        out << "WAVEfmt ";
        put(fmt_size), put(pcm), put(mono), put(rate), put(byte_rate), put(align), put(bits);
        out << "data";
        put(data);
    }
    fs::resize_file(sparse, 2ull << 30);
    const fs::path text = dir.path() / "notes.wav";
    std::ofstream(text) << "not a recording, only words";
    const fs::path tone = dir.path() / "tone.wav";

    std::vector<Params> heard;
    LocalRuntime r;
    r.component_installed = [](std::string_view) { return true; };
    r.generate = [&](std::string_view, const Params& p, const std::string&, const fs::path& out,
                     const std::function<void(const std::string&)>&) {
        // A copy of the params, because the reference path is looked at again after the call has
        // ended.
        heard.push_back(p);
        const std::string reference = p["reference"];
        // What the model reads is the decoded copy: a 16-bit WAV of the same sound, not the file named.
        EXPECT_NE(reference, tone.string());
        EXPECT_EQ(read_file(reference).substr(0, 4), "RIFF");
        std::ofstream(out, std::ios::binary) << wav;
    };

    const std::string refused = "The reference audio can't be used. ";
    // An empty failure marks the case that must succeed.
    struct Case {
        fs::path reference;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {bomb, refused + "That recording is too long. Use at most 3 minutes: 10 to 30 seconds of clear speech is "
                         "plenty."},
        {sparse, refused + "That recording is too large. 10 to 30 seconds of clear speech is plenty."},
        {text, refused + "That file holds no audio that can be played. Use a WAV, MP3, FLAC, OGG or M4A "
                         "recording of the voice."},
        {tone, ""},
    };
    for (const Case& c : cases) {
        const fs::path out = dir.path() / "line.wav";
        EXPECT_EQ(failure_of([&] {
                      synthesize("chatterbox", "Hi", out, {}, {{"reference", c.reference.string()}}, {}, r);
                  }),
                  c.failure)
            << c.reference.filename();
    }
    // One entry for four cases: the three refused references never reached generate.
    ASSERT_EQ(heard.size(), 1u);
    // The copy is gone once the line is spoken; the user's file is left as it was.
    EXPECT_FALSE(fs::exists(heard[0]["reference"].get<std::string>()));
    EXPECT_EQ(read_file(tone), wav);
}

}  // namespace
}  // namespace kelvo::tts_studio
