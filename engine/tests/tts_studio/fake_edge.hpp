#pragma once
// A fake of the Edge online voices for tests: a WebSocket server over TLS on 127.0.0.1 that records what a
// client sends and, like the real service, answers only the first SSML request of each connection (later ones
// get silence). Like the service it refuses a handshake with 403 and its Date header when the token is not
// what the service accepts by the fake's own clock (which a test may set off the machine's; see
// `edge_token_accepted`) or the browser's "muid" cookie is missing.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::testing {

/// Whether a handshake's request target carries what the Edge service accepts when its clock reads
/// `service_now`: a "Sec-MS-GEC-Version" of the second token form ("2-...") and a "Sec-MS-GEC" equal to the
/// engine's token for that time's five-minute window or either neighbour (the service tolerates some drift).
/// Every Edge fake asks this, so none accepts a form the service refuses.
bool edge_token_accepted(std::string_view target, std::chrono::system_clock::time_point service_now);

/// `at` as an HTTP "Date" header writes it ("Sun, 06 Nov 1994 08:49:37 GMT"): how the fakes state their time.
std::string http_date(std::chrono::system_clock::time_point at);

/// A handshake's token and version value, and the status the Edge service answers them with.
struct EdgeTokenCase {
    std::string token;
    std::string version;
    int status;
};

/// The cases that show what the service accepts when its clock reads `now`: the engine's second token form with
/// its "2-" version (101); the first form (the upper-case hexadecimal SHA-256 of the rounded file time and the
/// client token) with its "1-" version, either form with the other's version, and a token an hour old (403).
std::vector<EdgeTokenCase> edge_token_cases(std::chrono::system_clock::time_point now);

/// Opens a WebSocket to an Edge fake's `url` (wss://127.0.0.1:PORT/PATH, its certificate trusted through
/// `ca_file`) with the query the engine sends, carrying `token` and `version`, and the browser's machine cookie;
/// returns the status of the handshake's answer: 101 when it was accepted (the socket is then closed).
int edge_handshake_status(const std::string& url, const std::filesystem::path& ca_file, const std::string& token,
                          const std::string& version);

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
