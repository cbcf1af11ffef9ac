#pragma once
// Stand-ins for the language-model providers on 127.0.0.1: Gemini, OpenAI and Anthropic behind one TLS peer
// (each under its own path prefix, trusted through KELVO_CA_BUNDLE), Ollama over plain http. The engine
// reaches them through its own address overrides; every request is recorded.

#include <stdlib.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/fake_peer.hpp"

namespace kelvo::testing {

class FakeProviders {
public:
    static constexpr const char* gemini_root = "/gemini/v1beta";
    static constexpr const char* openai_root = "/openai/v1";
    static constexpr const char* anthropic_root = "/anthropic/v1";

    FakeProviders() {
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
        ::setenv("KELVO_CA_BUNDLE", tls_.ca_file().c_str(), 1);
        ::setenv("KELVO_GEMINI_URL", (tls_.base_url() + gemini_root).c_str(), 1);
        ::setenv("KELVO_OPENAI_URL", (tls_.base_url() + openai_root).c_str(), 1);
        ::setenv("KELVO_ANTHROPIC_URL", (tls_.base_url() + anthropic_root).c_str(), 1);
    }
    ~FakeProviders() {
        for (const char* name : {"KELVO_CA_BUNDLE", "KELVO_GEMINI_URL", "KELVO_OPENAI_URL", "KELVO_ANTHROPIC_URL"})
            ::unsetenv(name);
    }
    FakeProviders(const FakeProviders&) = delete;
    FakeProviders& operator=(const FakeProviders&) = delete;

    /// The peer behind Gemini, OpenAI and Anthropic; paths carry the provider's prefix.
    FakePeer& cloud() { return tls_; }
    /// The Ollama server; `ollama_url()` is its base address for the `ollama_base_url` setting.
    FakePeer& ollama() { return ollama_; }
    std::string ollama_url() const { return ollama_.base_url(); }

    void gemini(std::string method, const std::string& path, Reply reply) {
        tls_.on(std::move(method), gemini_root + path, std::move(reply));
    }
    void openai(std::string method, const std::string& path, Reply reply) {
        tls_.on(std::move(method), openai_root + path, std::move(reply));
    }
    void anthropic(std::string method, const std::string& path, Reply reply) {
        tls_.on(std::move(method), anthropic_root + path, std::move(reply));
    }

    /// Every request either peer received.
    std::vector<RecordedRequest> all_requests() const {
        auto seen = tls_.requests();
        auto local = ollama_.requests();
        seen.insert(seen.end(), local.begin(), local.end());
        return seen;
    }

private:
    FakePeer tls_{FakePeer::Options{.tls = true}};
    FakePeer ollama_;
};

/// Runs `task` on a loop of its own to its end; its result, or its failure rethrown.
template <class T>
T run_task(boost::asio::awaitable<T> task) {
    boost::asio::io_context loop;
    auto future = boost::asio::co_spawn(loop, std::move(task), boost::asio::use_future);
    loop.run();
    return future.get();
}

}  // namespace kelvo::testing
