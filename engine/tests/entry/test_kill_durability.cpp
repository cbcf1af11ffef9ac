// What the engine answered stays answered: changes of the voice library survive a kill -9 that comes right
// after their answer, and the voices folder holds exactly the recordings the library lists.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_process.hpp"

namespace kelvo::entry {
namespace {

using namespace harness;
using Json = nlohmann::ordered_json;

// Half a second of a tone at `hz`, as 16-bit mono PCM WAV at 16 kHz.
std::string tone_wav(double hz) {
    constexpr std::uint32_t rate = 16000, frames = rate / 2;
    std::string out;
    auto put = [&out](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    out += "RIFF";
    put(36 + frames * 2, 4);
    out += "WAVEfmt ";
    put(16, 4), put(1, 2), put(1, 2), put(rate, 4), put(rate * 2, 4), put(2, 2), put(16, 2);
    out += "data";
    put(frames * 2, 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double sample = 8000.0 * std::sin(2.0 * M_PI * hz * i / rate);
        put(static_cast<std::uint16_t>(static_cast<std::int16_t>(sample)), 2);
    }
    return out;
}

struct Answer {
    int status = 0;
    Json body;
};

Answer request(int port, const std::string& method, const std::string& target, const std::string& body = "") {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!body.empty())
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    const std::string raw = send_raw(port, text + "\r\n" + body);
    Answer answer;
    if (raw.size() < 12) return answer;
    answer.status = std::stoi(raw.substr(9, 3));
    const auto start = raw.find("\r\n\r\n");
    if (start != std::string::npos) answer.body = Json::parse(raw.substr(start + 4), nullptr, false);
    return answer;
}

// The library as the test knows it from the answers it was given.
struct Voice {
    std::string id, name, file;
};

class KillAfterAnswer : public EngineProcess {
protected:
    fs::path data() const { return dir_ / "data"; }

    // Starts the engine, checks that the library is what the answers so far acknowledged and that the voices
    // folder holds nothing else, and returns the running engine with its port.
    std::unique_ptr<Engine> start_and_check(int& port) {
        auto engine = std::make_unique<Engine>(data(), std::map<std::string, std::string>{{"PORT", "0"}});
        const auto serving = engine->wait_until_serving();
        EXPECT_TRUE(serving) << engine->all_stderr();
        if (!serving) return nullptr;
        port = *serving;
        const Answer listed = request(port, "GET", "/api/voices");
        EXPECT_EQ(listed.status, 200);
        std::vector<std::string> got, wanted;
        std::set<fs::path> listed_files;
        for (const auto& v : listed.body) {
            got.push_back(v["id"].get<std::string>() + ":" + v["name"].get<std::string>() + ":" +
                          v["missing"].dump());
            listed_files.insert(v["file"].get<std::string>());
        }
        for (const auto& v : library) wanted.push_back(v.id + ":" + v.name + ":false");
        EXPECT_EQ(got, wanted);
        std::set<fs::path> on_disk;
        std::error_code ec;
        for (auto it = fs::directory_iterator(data() / "voices", ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            on_disk.insert(it->path());
        EXPECT_EQ(on_disk, listed_files) << "the voices folder holds exactly the listed recordings";
        return engine;
    }

    // Sends one change, kills the engine the moment its answer is in, and returns the answer.
    Answer change_then_kill(Engine& engine, int port, const std::string& method, const std::string& target,
                            const std::string& body = "") {
        Answer answer = request(port, method, target, body);
        ::kill(engine.pid(), SIGKILL);
        engine.wait();
        EXPECT_EQ(answer.status, 200) << method << " " << target << ": " << answer.body.dump();
        return answer;
    }

    std::vector<Voice> library;
};

TEST_F(KillAfterAnswer, VoiceImportsRenamesAndDeletesAreKept) {
    constexpr int kVoices = 6;
    std::vector<fs::path> sources;
    for (int i = 0; i < kVoices; ++i) {
        sources.push_back(dir_ / ("take" + std::to_string(i) + ".wav"));
        std::ofstream(sources.back(), std::ios::binary) << tone_wav(220.0 + 40.0 * i);
    }
    int port = 0;
    for (int i = 0; i < kVoices; ++i) {
        SCOPED_TRACE("import " + std::to_string(i));
        auto engine = start_and_check(port);
        ASSERT_TRUE(engine);
        const std::string name = "Voice " + std::to_string(i);
        const Answer added = change_then_kill(*engine, port, "POST", "/api/voices/import",
                                              Json{{"name", name}, {"path", sources[i].string()}}.dump());
        ASSERT_EQ(added.status, 200);
        library.push_back({added.body["id"], name, added.body["file"]});
    }
    for (auto& voice : library) {
        SCOPED_TRACE("rename " + voice.id);
        auto engine = start_and_check(port);
        ASSERT_TRUE(engine);
        voice.name = "Renamed " + voice.name;
        change_then_kill(*engine, port, "PATCH", "/api/voices/" + voice.id, Json{{"name", voice.name}}.dump());
    }
    while (!library.empty()) {
        SCOPED_TRACE("delete " + library.front().id);
        auto engine = start_and_check(port);
        ASSERT_TRUE(engine);
        const std::string vid = library.front().id;
        library.erase(library.begin());
        change_then_kill(*engine, port, "DELETE", "/api/voices/" + vid);
    }
    start_and_check(port);
    for (const auto& source : sources) EXPECT_TRUE(fs::exists(source)) << "imports leave their source in place";
}

}  // namespace
}  // namespace kelvo::entry
