// kelvo-speech: the speech engines from the command line, for developers.
//
//   kelvo-speech catalog
//   kelvo-speech validate ENGINE [--key K] [--param NAME=VALUE]... --text TEXT...
//   kelvo-speech synth ENGINE [--key K] [--param NAME=VALUE]... TEXT OUT
//   kelvo-speech voices ENGINE [--key K] [--param NAME=VALUE]...
//   kelvo-speech check ENGINE
//   kelvo-speech trim FILE [--settings JSON]
//   kelvo-speech edge-token UNIX-SECONDS
//
// A parameter value is read as JSON when it is JSON (1.5, true), else as text. Failures print their
// sentence on standard error and exit 1. edge-token prints the Edge token and its version value, one per line,
// as the engine sends them when the Edge service's clock reads UNIX-SECONDS.

#include <charconv>
#include <chrono>
#include <iostream>

#include "silence/silence.hpp"
#include "tts_providers/edge.hpp"
#include "tts_studio/tts_studio.hpp"

using json = nlohmann::ordered_json;
namespace studio = kelvo::tts_studio;

namespace {

struct Args {
    std::string command;
    std::string engine;
    std::string key;
    json params = json::object();
    std::vector<std::string> texts;
    std::vector<std::string> rest;
    json silence;
};

Args parse(int argc, char** argv) {
    Args a;
    if (argc < 2) throw std::invalid_argument("usage: kelvo-speech catalog|validate|synth|voices|check|trim|edge-token ...");
    a.command = argv[1];
    int i = 2;
    if (a.command == "edge-token") {
        if (argc != 3) throw std::invalid_argument("edge-token takes UNIX-SECONDS.");
        a.rest.emplace_back(argv[2]);
        return a;
    }
    if (a.command != "catalog") {
        if (argc < 3) throw std::invalid_argument("Name an engine.");
        a.engine = argv[i++];
    }
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--key" && i + 1 < argc) {
            a.key = argv[++i];
        } else if (arg == "--param" && i + 1 < argc) {
            const std::string pair = argv[++i];
            const auto eq = pair.find('=');
            if (eq == std::string::npos) throw std::invalid_argument("--param takes NAME=VALUE.");
            auto value = json::parse(pair.substr(eq + 1), nullptr, false);
            a.params[pair.substr(0, eq)] = value.is_discarded() ? json(pair.substr(eq + 1)) : value;
        } else if (arg == "--settings" && i + 1 < argc) {
            a.silence = json::parse(argv[++i]);
        } else if (arg == "--text" && i + 1 < argc) {
            a.texts.emplace_back(argv[++i]);
        } else {
            a.rest.push_back(arg);
        }
    }
    return a;
}

int run(const Args& a) {
    if (a.command == "catalog") {
        std::cout << studio::catalog().dump(2) << "\n";
    } else if (a.command == "validate") {
        kelvo::tts_providers::validate(a.engine, studio::merged_params(a.engine, a.params), a.texts, a.key);
        std::cout << "ok\n";
    } else if (a.command == "synth") {
        if (a.rest.size() != 2) throw std::invalid_argument("synth takes TEXT and OUT.");
        std::cout << studio::synthesize(a.engine, a.rest[0], a.rest[1], a.key, a.params) << "\n";
    } else if (a.command == "voices") {
        json out = json::array();
        for (const auto& v : studio::list_voices(a.engine, a.key, a.params))
            out.push_back({{"id", v.id}, {"name", v.name}, {"language", v.language}});
        std::cout << out.dump(2) << "\n";
    } else if (a.command == "trim") {
        // The second word is the file here.
        std::cout << kelvo::silence::to_json(kelvo::silence::trim_file(a.engine, a.silence)).dump() << "\n";
    } else if (a.command == "edge-token") {
        const std::string& text = a.rest[0];
        long long seconds = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
        if (error != std::errc() || end != text.data() + text.size())
            throw std::invalid_argument("edge-token takes UNIX-SECONDS, a whole number.");
        const std::chrono::system_clock::time_point at{std::chrono::seconds(seconds)};
        std::cout << kelvo::tts_providers::edge_gec(at) << "\n" << kelvo::tts_providers::edge_gec_version() << "\n";
    } else if (a.command == "check") {
        std::cout << studio::check_engine(a.engine).dump() << "\n";
    } else {
        throw std::invalid_argument("Unknown command " + a.command + ".");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse(argc, argv));
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
