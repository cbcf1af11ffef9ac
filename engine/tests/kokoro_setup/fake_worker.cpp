// A stand-in for the downloaded Kokoro worker: the same line protocol, with faults chosen by
// KOKORO_FAKE_MODE ("" speaks; "hang" never answers a request; "exit1" ends at once with status 1; "badjson"
// starts with a line that is not JSON; "nofile" confirms without writing; "error" answers with an error;
// "cr" ends its lines with a lone CR, split across writes). Every request line is appended to the file
// KOKORO_FAKE_LOG when set.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

void say(const std::string& line, bool cr) {
    if (cr) {
        // The line and its ending in separate writes, so the reader sees the CR alone.
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        std::fputs("\r", stdout);
    } else {
        std::fputs((line + "\n").c_str(), stdout);
    }
    std::fflush(stdout);
}

// A short silent mono WAV file, enough for ffmpeg to convert.
void write_wav(const std::string& path) {
    const std::uint32_t rate = 24000, samples = 2400, data = samples * 2;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4), u32(36 + data), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(rate),
        u32(rate * 2), u16(2), u16(16), out.write("data", 4), u32(data);
    std::string zeros(data, '\0');
    out.write(zeros.data(), zeros.size());
}

}  // namespace

int main() {
    const char* m = std::getenv("KOKORO_FAKE_MODE");
    const std::string mode = m ? m : "";
    const char* log = std::getenv("KOKORO_FAKE_LOG");
    if (mode == "exit1") return 1;
    const bool cr = mode == "cr";
    say(mode == "badjson" ? "not json" : R"({"ready": true})", cr);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (log) std::ofstream(log, std::ios::app) << line << "\n";
        if (mode == "hang") {
            pause();
            continue;
        }
        if (mode == "error") {
            say(R"({"error": "voice xx_none is not installed"})", cr);
            continue;
        }
        const auto request = nlohmann::json::parse(line);
        if (mode != "nofile") write_wav(request.at("output").get<std::string>());
        say(R"({"ok": true})", cr);
    }
    return 0;
}
