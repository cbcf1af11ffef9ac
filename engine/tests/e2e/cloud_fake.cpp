// The cloud fake: a plausible story for the generated "Night Ferry" chapters, one beat and one narration line
// per panel, and the service's sign-in rule checked against the tokens the sign-in fake issued.
#include <array>
#include <cctype>
#include <map>
#include <mutex>

#include "fakes.hpp"

namespace kelvo::e2e {

namespace {

using Json = nlohmann::ordered_json;
using testing::RecordedRequest;
using testing::Reply;

// Answers the cloud service's calls with canned text, so an end-to-end run gets a repeatable story
// without any model. The constructor registers each route on `peer_` through `handle`, which
// parses the body, looks the bearer token up in the shared `Accounts`, answers 401 or 403 itself
// or calls the route's own function, and then logs one event. /analysis hands out receipts and
// remembers their chapter, so a later call that names a receipt continues the story. /script keeps
// no state: it picks its chapter from the number in the request.
struct ChapterStory {
    const char* summary;
    std::array<const char*, 8> beats;
    std::array<const char*, 8> lines;
};

// Index 0 is chapter 1. Within a chapter, beat and narration line at the same index describe the
// same panel, so the two arrays must be edited together.
const ChapterStory stories[] = {
    {"Mara pilots the last ferry across the black bay while a stranger in a grey coat watches the water; halfway "
     "over, the engine dies and the lights of the harbour go out one by one.",
     {"The ferry waits at the pier under a single lamp.", "Mara checks the engine gauges in the wheelhouse.",
      "A stranger in a grey coat boards without a ticket.", "The ferry pulls away from the harbour.",
      "The stranger stares at something beneath the waves.", "The engine coughs and falls silent.",
      "The harbour lights go out one by one.", "Mara grips the wheel as the fog closes in."},
     {"The last ferry of the night waited under one tired lamp.", "Mara ran her eyes over the gauges, as she had a thousand times.",
      "A man in a grey coat stepped aboard without a word or a ticket.", "They slipped away from the pier into the black bay.",
      "The stranger watched the water as if it owed him something.", "Halfway across, the engine coughed once and died.",
      "Behind them, the harbour lights went out, one by one.", "Mara held the wheel and waited for the fog to speak."}},
    {"Adrift in the fog, Mara learns that the stranger is searching for a ship that sank on this crossing years "
     "ago; together they follow a faint bell to a lighthouse that should not exist.",
     {"Fog surrounds the silent ferry.", "The stranger shows Mara an old photograph of a ship.",
      "A faint bell rings somewhere in the fog.", "Mara restarts the engine by hand.",
      "A lighthouse beam cuts through the mist.", "The ferry drifts toward a rocky island.",
      "The stranger steps onto the old jetty.", "Mara sees her own name carved on the lighthouse door."},
     {"The fog pressed close, and the ferry drifted without a sound.", "The stranger unfolded a photograph of a ship lost years ago.",
      "Somewhere out in the grey, a bell began to ring.", "Mara cranked the engine by hand until it caught.",
      "A lighthouse beam swept across the water where no lighthouse stood.", "The current carried them toward a ragged island.",
      "The stranger stepped onto the rotten jetty as if he knew it.", "On the lighthouse door, Mara found her own name carved deep."}},
};

const Json characters = Json::array({
    {{"name", "Mara"}, {"role", "ferry pilot"}, {"description", "A tired, steady pilot of the night ferry."}, {"aliases", {"the pilot"}}},
    {{"name", "The Stranger"}, {"role", "passenger"}, {"description", "A silent man in a grey coat."}, {"aliases", {"the man in grey"}}},
});

// The prefix is matched with its exact case and its one space, 7 characters in all. A missing
// header or another scheme gives an empty string, which `handle` takes as not signed in.
std::string bearer(const RecordedRequest& request) {
    const std::string value = request.header("authorization").value_or("");
    return value.starts_with("Bearer ") ? value.substr(7) : std::string();
}

// What the log keeps of a request body: everything but the panel images, which become their count and sizes.
Json body_summary(const Json& body) {
    if (!body.is_object()) return body;
    Json out = Json::object();
    for (const auto& [key, value] : body.items()) {
        if (key == "panels" && value.is_array()) {
            Json sizes = Json::array();
            // Sizes count base64 characters, not decoded bytes. A panel that is not a string
            // counts as 0, so the list stays as long as `panel_count`: panels "AAAA", 5,
            // "AAAAAAAA" give 3 and [4, 0, 8].
            for (const auto& panel : value) sizes.push_back(panel.is_string() ? panel.get_ref<const std::string&>().size() : 0);
            out["panel_count"] = value.size();
            out["panel_base64_sizes"] = std::move(sizes);
        } else {
            out[key] = value;
        }
    }
    return out;
}

// A missing key, a string such as "2" and a fraction such as 2.0 all give the fallback, since only
// JSON integers pass.
int int_member(const Json& body, const char* key, int fallback) {
    auto it = body.find(key);
    return it != body.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

}  // namespace

// The handlers keep `this`, so the object has to stay in place while they can run. `peer_` is
// declared last in the class and is therefore destroyed before `log_`, which the handlers write
// to.
CloudFake::CloudFake(const Accounts& accounts, const std::filesystem::path& log_file)
    : accounts_(accounts), log_(log_file) {
    // Receipts issued for analyses, and the chapter of the story each one told (1-based).
    auto receipts = std::make_shared<std::pair<std::mutex, std::map<std::string, int>>>();

    // Logs the request and its answer; `make` sees the parsed body and the event, and answers.
    auto handle = [this](bool needs_sign_in, std::function<Reply(const RecordedRequest&, const Json&, Json&)> make) {
        // The flag and the function are captured by copy because requests arrive after the
        // constructor and its locals are gone. The same holds for `receipts`, which the analysis
        // handler keeps alive through its shared pointer.
        return [this, needs_sign_in, make](const RecordedRequest& request) {
            // An empty body becomes null and leaves no "body" in the event. With exceptions off,
            // malformed text becomes a discarded value; that is no object, so the POST routes
            // answer it with 400.
            const Json body = Json::parse(request.body.empty() ? "null" : request.body, nullptr, false);
            Json event{{"fake", "cloud"}, {"method", request.method}, {"path", request.path}};
            if (auto auth = request.header("authorization")) event["authorization"] = *auth;
            const std::string token = bearer(request);
            const auto account = token.empty() ? std::nullopt : accounts_.issued(token);
            // Recorded for public routes too, so the log tells whether a token came along even
            // where none is needed.
            event["token_issued"] = account.has_value();
            if (account) event["email"] = account->email;
            if (!body.is_null()) event["body"] = body_summary(body);
            Reply reply;
            // The order matters: the 403 test reads `account`, which is known to be set only once
            // the 401 case is ruled out.
            if (needs_sign_in && !account)
                reply = Reply::json(R"({"detail":"Sign in again: the sign-in token was not accepted."})", 401);
            else if (needs_sign_in && !account->email_verified)
                reply = Reply::json(R"({"detail":"Verify your e-mail address first."})", 403);
            else
                reply = make(request, body, event);
            // Set after `make`, which may add its own fields to the event. The line is written
            // before the reply is returned, so a client that has its answer can already find the
            // request in the log.
            event["status"] = reply.status;
            log_.write(event);
            return reply;
        };
    };

    // `handle` has already refused missing and unverified accounts, so the account is used
    // unchecked and "email_verified" is a plain true. The lookup is repeated because `make` is not
    // given the account.
    peer_.on("GET", "/account", handle(true, [this](const RecordedRequest& request, const Json&, Json&) {
        const auto account = accounts_.issued(bearer(request));
        return Reply::json(Json{{"uid", account->local_id}, {"email", account->email}, {"email_verified", true}}.dump());
    }));
    peer_.on("GET", "/sponsors", handle(false, [](const RecordedRequest&, const Json&, Json&) {
        return Reply::json(R"({"placements":[]})");
    }));
    // Each provider gets a route of its own, so another name matches none of these. Capturing the
    // bare pointer is fine because it points to a string literal, which outlives the loop.
    for (const char* provider : {"gemini", "openai", "anthropic", "openrouter", "ollama", "grok", "deepseek"}) {
        peer_.on("GET", std::string("/models/") + provider, handle(false, [provider](const RecordedRequest&, const Json&, Json&) {
            const std::string p = provider;
            Json list = Json::array();
            if (p == "gemini") {
                list.push_back({{"id", "gemini-2.5-flash"}, {"label", "Gemini 2.5 Flash"}});
                list.push_back({{"id", "gemini-2.5-pro"}, {"label", "Gemini 2.5 Pro"}});
            } else {
                list.push_back({{"id", p + "-vision"}, {"label", p + " vision"}});
            }
            return Reply::json(Json{{"models", list}}.dump());
        }));
    }

    peer_.on("POST", "/analysis", handle(true, [receipts](const RecordedRequest&, const Json& body, Json& event) {
        // The tests run left to right and each relies on the one before: `[]` on a const object
        // needs the key to exist. An empty panel list is refused as well.
        if (!body.is_object() || !body.contains("panels") || !body["panels"].is_array() || body["panels"].empty())
            return Reply::json(R"({"detail":"Send the chapter's panels."})", 400);
        const std::size_t count = body["panels"].size();
        const std::string previous = body.value("previous_receipt", "");
        std::string receipt;
        int chapter = 1;
        {
            std::lock_guard lock(receipts->first);
            // An absent or unknown receipt starts at chapter 1. For example, a first call gets
            // receipt-1 (chapter 1), a call naming receipt-1 gets receipt-2 (chapter 2), and a
            // call naming nothing gets receipt-3 (chapter 1 again).
            if (auto it = receipts->second.find(previous); it != receipts->second.end()) chapter = it->second + 1;
            // Numbering by map size stays unique because entries are never removed and the count
            // and the insertion share one lock.
            receipt = "receipt-" + std::to_string(receipts->second.size() + 1);
            receipts->second[receipt] = chapter;
        }
        // Later chapters repeat the last story: chapter 1 takes index 0, chapter 2 index 1, and
        // chapter 5 is cut to 2 and takes index 1 too.
        const ChapterStory& story = stories[std::min<std::size_t>(chapter, std::size(stories)) - 1];
        Json beats = Json::array();
        Json keys = Json::array();
        for (std::size_t i = 0; i < count; ++i) {
            // There is one beat per panel sent, however many. The ninth is past the eight written
            // ones and reads "The night goes on (panel 9)."
            const std::string description = i < story.beats.size() ? story.beats[i] : "The night goes on (panel " + std::to_string(i + 1) + ").";
            beats.push_back({{"panel_order", i + 1}, {"description", description}});
            // Keys look like receipt-1/panel-1 and start at 1, as `panel_order` does.
            keys.push_back(receipt + "/panel-" + std::to_string(i + 1));
        }
        Json cast = characters;
        // Only the copy for "cast" gets this field, and it names the current chapter alone, not
        // earlier ones. The "characters" list in the analysis goes out without it.
        for (auto& c : cast) c["appears_in"] = Json::array({chapter});
        event["receipt_id"] = receipt;
        return Reply::json(Json{{"analysis",
                                 {{"genre_detected", "mystery"},
                                  {"story_summary", story.summary},
                                  {"characters", characters},
                                  {"beats", beats}}},
                                {"receipt_id", receipt},
                                {"cast", cast},
                                {"panel_keys", keys}}
                               .dump());
    }));

    peer_.on("POST", "/script", handle(true, [](const RecordedRequest&, const Json& body, Json&) {
        // Unlike /analysis, this accepts an empty list and answers with no segments.
        if (!body.is_object() || !body.contains("panel_keys") || !body["panel_keys"].is_array())
            return Reply::json(R"({"detail":"Send the chapter's panel keys."})", 400);
        const int number = int_member(body, "chapter_number", 1);
        // The chapter comes from the request, not from the receipt inside the keys. A missing
        // number means 1, 0 is raised to 1, and anything above 2 gets the second story.
        const ChapterStory& story = stories[std::clamp<std::size_t>(number, 1, std::size(stories)) - 1];
        Json segments = Json::array();
        // Only the number of keys counts; their text is not looked at. Panels beyond the eighth
        // share one filler line.
        for (std::size_t i = 0; i < body["panel_keys"].size(); ++i) {
            const std::string text = i < story.lines.size() ? story.lines[i] : "And the night went on.";
            segments.push_back({{"panel_order", i + 1}, {"text", text}});
        }
        return Reply::json(Json{{"segments", segments}}.dump());
    }));
}

}  // namespace kelvo::e2e
