#pragma once
// A stand-in for Google sign-in and the YouTube Data API on 127.0.0.1, on FakePeer: consent (302 back to the
// redirect address with the state and a new code), token (checks the PKCE verifier against the challenge and
// the redirect address), revoke, channels, the resumable upload (held bytes in 256 KiB steps, 308 with Range,
// 200 with the resource at the end) and thumbnails/set. Refusals have the shape of Google's JSON errors
// ("code", "message", "errors" with "message", "domain" and "reason", "status"). POST /_script sets coming
// answers, GET /_log lists what it got; finished and partial uploads land in the folder given.
//
// /_script takes a JSON object whose members are all optional:
//   "chunks": answers for the next chunk PUTs, in turn: a status number, "ok" (as usual), "drop" (close unanswered), "stall"
//             (never answer) or {"cut": n} (close after n body bytes); appended to what is queued
//   "statuses": answers for the next status queries (PUT with "bytes */<size>"), in turn: a status number
//               (308 answers as usual) or "drop" (close unanswered); appended to what is queued
//   "privacy": the privacy the finished resource reports
//   "starts": answers for the next session starts (POST), in turn: a status number (with an API error body)
//             or "drop" (close unanswered); appended to what is queued
//   "expire": a number of sessions that expire at their next chunk: it is answered 404, as is every later
//             request to that session
//   "thumbnail": a status number for thumbnails/set (refused with the reason "forbidden"), {"status": s,
//                "reason": r} (refused with the message Google gives for that reason), {"status": s, "body":
//                {...}}, or "drop" (close unanswered)
//   "token_error": {"status": s, "body": {...}} for the next token request
//   "accept_token": an access token the API takes from now on
//   "no_channel": true makes channels answer no items
//   "session_location": the upload session address handed out by the next session start

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "testing/fake_peer.hpp"

namespace kelvo::youtube::testing {

class FakeGoogle {
public:
    /// Listens on 127.0.0.1:port (0: any free port) and writes uploads into `dir`.
    FakeGoogle(std::filesystem::path dir, std::uint16_t port = 0);
    ~FakeGoogle();

    std::string base_url() const;
    kelvo::testing::FakePeer& peer();
    /// What the log route answers: one object per request with method, target, content_range,
    /// content_length, body_length and body_sha256.
    std::string log_json() const;
    /// Applies a script object (as POST /_script does).
    void script(const std::string& json_text);
    /// The file an upload with this video id lands in.
    std::filesystem::path upload_file(const std::string& video_id) const;
    /// Calls `hook` with the session's video id when a chunk has arrived, before it is answered.
    void on_chunk(std::function<void(const std::string&)> hook);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kelvo::youtube::testing
