#pragma once
// A clean speech environment for one test: no overrides, no proxies, no CA bundle, unless the test sets them.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "errors/errors.hpp"

#include <gtest/gtest.h>

namespace kelvo::testing {

/// The sentence `f` fails with, or "" when it succeeds.
inline std::string failure_of(const std::function<void()>& f) {
    try {
        f();
        return "";
    } catch (const UserError& e) {
        return e.what();
    }
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class SpeechEnv : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"KELVO_SPEECH_OPENAI_URL", "KELVO_SPEECH_ELEVENLABS_URL", "KELVO_SPEECH_GOOGLE_URL",
                                 "KELVO_SPEECH_MINIMAX_URL", "KELVO_SPEECH_FISH_URL", "KELVO_SPEECH_WELLSAID_URL",
                                 "KELVO_EDGE_SPEECH_URL", "KELVO_EDGE_VOICES_URL", "KELVO_CA_BUNDLE", "http_proxy",
                                 "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
    }
    static void point(const char* variable, const std::string& url) { ::setenv(variable, url.c_str(), 1); }
};

}  // namespace kelvo::testing
