#pragma once
// The three fakes of the end-to-end run, each on its own 127.0.0.1 port: the sign-in service's local
// emulator, the studio's cloud service and the Edge online voices. See fakes_main.cpp for the program.

#include <filesystem>
#include <memory>
#include <string>

#include "accounts.hpp"
#include "event_log.hpp"
#include "testing/fake_peer.hpp"

namespace kelvo::e2e {

/// The sign-in service's Identity Toolkit and token calls as the sign-in library sends them to an emulator
/// (sign up, sign in, look up, update, send a code, refresh), with CORS for the page. POST /emulator/verify
/// {"email"} marks an address verified, as following the emailed link would.
class SignInFake {
public:
    SignInFake(Accounts& accounts, const std::filesystem::path& log_file);
    std::string base_url() const { return peer_.base_url(); }

private:
    Accounts& accounts_;
    EventLog log_;
    testing::FakePeer peer_;
};

/// The cloud service as the engine's cloud client calls it: /account, /models/{provider}, /sponsors,
/// /analysis and /script. Every call but the public ones (models, sponsors) needs a bearer token this run's
/// sign-in fake issued (else 401) for a verified address (else 403).
class CloudFake {
public:
    CloudFake(const Accounts& accounts, const std::filesystem::path& log_file);
    std::string base_url() const { return peer_.base_url(); }

private:
    const Accounts& accounts_;
    EventLog log_;
    testing::FakePeer peer_;
};

/// The Edge online voices over TLS: the WebSocket speech endpoint (every SSML turn answered with real speech
/// of its text, 24 kHz mono MP3 made by espeak-ng and ffmpeg; a handshake without the service's second token
/// form for this machine's clock refused 403 with a Date, as the service refuses it) and the HTTPS voice list.
class SpeechFake {
public:
    explicit SpeechFake(const std::filesystem::path& log_file);
    ~SpeechFake();
    std::string speech_url() const;
    std::string voices_url() const;
    /// The certificate authority (PEM) a client must trust to reach this fake.
    const std::string& ca_pem() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::e2e
