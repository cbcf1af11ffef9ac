#pragma once
// A fake of the Edge online voices for tests: a WebSocket server over TLS on 127.0.0.1 that records what a
// client sends and, like the real service, answers only the first SSML request of each connection (later ones
// get silence). Like the service it refuses a handshake with 403 and its Date header when the Sec-MS-GEC token
// is stale by its own clock (which a test may set off the machine's) or the browser's "muid" cookie is missing.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelvo::testing {

class FakeEdge {
public:
    /// The first SSML turn of a connection is answered with `chunks` as separate binary audio frames, then
    /// turn.end.
    explicit FakeEdge(std::vector<std::string> chunks);
    ~FakeEdge();
    FakeEdge(const FakeEdge&) = delete;
    FakeEdge& operator=(const FakeEdge&) = delete;

    std::string url() const;
    const std::filesystem::path& ca_file() const;

    /// Answers each turn with one more frame holding the turn's text, so the audio tells which text it is.
    void echo();
    /// Sets the fake's clock this far from the machine's.
    void clock_offset(std::chrono::seconds offset);
    /// Refuses the next `count` handshakes as stale whatever their token, stating the fake's time.
    void refuse_next(int count);

    /// Every text message received, all connections together.
    std::vector<std::string> messages() const;
    /// The text messages of each accepted connection, in the order the connections opened.
    std::vector<std::vector<std::string>> connections() const;
    /// Handshakes refused.
    int refusals() const;
    /// The request target and the user agent of the last handshake.
    std::string target() const;
    std::string user_agent() const;
    /// Every header of each handshake, accepted or refused, in order (names as sent).
    std::vector<std::map<std::string, std::string>> handshakes() const;

private:
    struct Server;
    std::unique_ptr<Server> server_;
};

}  // namespace kelvo::testing
