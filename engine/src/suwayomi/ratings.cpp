// A series' rating on AniList: one search, the candidate that belongs to the title, a small record.

#include <cstdlib>

#include <boost/url/parse.hpp>

#include "suwayomi/failure_words.hpp"
#include "suwayomi/suwayomi.hpp"
#include "text/dumps.hpp"
#include "text/numbers.hpp"
#include "text/text.hpp"

namespace kelvo::suwayomi {

const std::string ANILIST_QUERY =
    "\nquery($q: String) {\n"
    "  Page(perPage: 5) {\n"
    "    media(search: $q, type: MANGA) {\n"
    "      id siteUrl averageScore meanScore popularity favourites chapters status format countryOfOrigin\n"
    "      title { romaji english native } synonyms\n"
    "    }\n"
    "  }\n"
    "}";

namespace {

constexpr const char* ANILIST_ADDRESS = "https://graphql.anilist.co";
constexpr const char* ANILIST_VARIABLE = "KELVO_ANILIST_URL";

#if !(defined(KELVO_PACKAGED) && KELVO_PACKAGED)
// Where the override may point: TLS, or this computer.
bool secure_or_local(std::string_view address) {
    auto url = boost::urls::parse_absolute_uri(address);
    if (!url || !url->has_authority() || url->has_userinfo()) return false;
    const std::string scheme = text::lower(url->scheme());
    if (scheme == "https") return !url->host().empty();
    if (scheme != "http") return false;
    const std::string host = url->host();
    return host == "127.0.0.1" || host == "localhost";
}
#endif

class NoAnswer : public SuwayomiError {
public:
    explicit NoAnswer(std::string_view kind)
        : SuwayomiError("AniList didn't answer (" + std::string(kind) + ").") {}
};

const Json& member(const Json& object, const char* key) {
    if (!object.is_object()) throw NoAnswer(WRONG_TYPE);
    auto it = object.find(key);
    if (it == object.end()) throw NoAnswer(MISSING_MEMBER);
    return *it;
}

std::optional<std::string> text_at(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A positive number at `key`, else nothing (missing, null, 0 or not a number).
std::optional<double> score_at(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number() || it->get<double>() == 0) return std::nullopt;
    return it->get<double>();
}

Json count_at(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return 0;
    return *it;
}

}  // namespace

std::string anilist_url() {
#if !(defined(KELVO_PACKAGED) && KELVO_PACKAGED)
    if (const char* value = std::getenv(ANILIST_VARIABLE); value && *value) {
        if (!secure_or_local(value))
            throw SuwayomiError(std::string(ANILIST_VARIABLE) +
                                " must be an https address, or an http address on 127.0.0.1 or localhost.");
        return value;
    }
#endif
    return ANILIST_ADDRESS;
}

std::string fold_title(const std::optional<std::string>& title) {
    std::string lowered = text::lower(title.value_or(""));
    std::string out;
    bool gap = false;
    for (char c : lowered) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!keep) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out += c;
    }
    return out;
}

std::optional<Json> best_match(const std::string& title, const Json& media) {
    if (!media.is_array() || media.empty()) return std::nullopt;
    const std::string wanted = fold_title(title);
    if (!wanted.empty()) {
        for (const Json& candidate : media) {
            std::vector<std::string> names;
            if (candidate.is_object() && candidate.contains("title")) {
                for (const char* key : {"english", "romaji", "native"})
                    if (auto name = text_at(candidate["title"], key)) names.push_back(*name);
            }
            if (candidate.is_object() && candidate.contains("synonyms") && candidate["synonyms"].is_array()) {
                for (const Json& synonym : candidate["synonyms"])
                    if (synonym.is_string()) names.push_back(synonym.get<std::string>());
            }
            for (const std::string& name : names) {
                if (!name.empty() && fold_title(name) == wanted) {
                    Json copy = candidate;
                    copy["exact"] = true;
                    return copy;
                }
            }
        }
    }
    Json copy = media.front();
    copy["exact"] = false;
    return copy;
}

boost::asio::awaitable<Json> anilist_rating(std::string title) {
    http_client::Request request;
    request.url = anilist_url();
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/json");
    request.connect_timeout = std::chrono::seconds(8);
    request.idle_timeout = std::chrono::seconds(15);
    request.max_redirects = 0;
    if (text::lower(request.url).starts_with("https:")) request.trust_store = ssl_context();
    Json body = Json::object();
    body["query"] = ANILIST_QUERY;
    body["variables"] = Json{{"q", title}};
    request.body = text::dumps(body);

    http_client::Response reply;
    try {
        reply = co_await http_client::fetch(std::move(request));
    } catch (const http_client::TransportError& e) {
        if (e.kind() == http_client::ErrorKind::cancelled) throw;
        throw NoAnswer(failure_word(e.kind()));
    }
    if (reply.status >= 400) throw NoAnswer(HTTP_STATUS_ERROR);
    Json answer = Json::parse(reply.body, nullptr, false);
    if (answer.is_discarded()) throw NoAnswer(DECODING_ERROR);
    const Json& media = member(member(member(answer, "data"), "Page"), "media");
    if (!media.is_null() && !media.is_array()) throw NoAnswer(WRONG_TYPE);
    for (const Json& candidate : media.is_array() ? media : Json::array())
        if (!candidate.is_object()) throw NoAnswer(WRONG_TYPE);

    std::optional<Json> m = best_match(title, media);
    if (!m) co_return Json{{"found", false}};
    std::string english = text_at(m->value("title", Json()), "english").value_or("");
    std::string romaji = text_at(m->value("title", Json()), "romaji").value_or("");
    std::optional<double> score = score_at(*m, "averageScore");
    if (!score) score = score_at(*m, "meanScore");

    Json rating = Json::object();
    rating["found"] = true;
    rating["exact"] = (*m)["exact"];
    rating["url"] = text_at(*m, "siteUrl").value_or("");
    rating["title"] = !english.empty() ? english : romaji;
    rating["score"] = score ? Json(text::py_round_n(*score / 10, 1)) : Json(nullptr);
    rating["popularity"] = count_at(*m, "popularity");
    rating["favourites"] = count_at(*m, "favourites");
    rating["chapters"] = m->value("chapters", Json());
    rating["country"] = text_at(*m, "countryOfOrigin").value_or("");
    co_return rating;
}

}  // namespace kelvo::suwayomi
