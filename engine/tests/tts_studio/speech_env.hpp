#pragma once
// A clean speech environment for one test: no overrides, no proxies, no CA bundle, unless the test sets them.

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

namespace kelvo::testing {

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
