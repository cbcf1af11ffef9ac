// The library operations of the comic-library client: one GraphQL document each, reshaped for the routes.

#include <algorithm>
#include <array>
#include <cmath>

#include "suwayomi/suwayomi.hpp"
#include "text/text.hpp"

namespace kelvo::suwayomi {

const std::string MANGA_FIELDS =
    "\n  id title thumbnailUrl inLibrary sourceId\n  source { id displayName name lang }\n";
const std::string MANGA_DETAIL_FIELDS =
    MANGA_FIELDS + "\n  author artist description genre status realUrl initialized\n  chapters { totalCount }\n";
const std::string CHAPTER_FIELDS =
    "id name chapterNumber uploadDate pageCount scanlator sourceOrder isRead isDownloaded realUrl";

namespace {

constexpr const char* EXTENSION_FIELDS = "pkgName name lang iconUrl versionName isInstalled hasUpdate isNsfw isObsolete";

constexpr std::array<std::pair<const char*, const char*>, 7> STATUS_LABEL = {{
    {"UNKNOWN", "Unknown"},
    {"ONGOING", "Ongoing"},
    {"COMPLETED", "Completed"},
    {"LICENSED", "Licensed"},
    {"PUBLISHING_FINISHED", "Publishing finished"},
    {"CANCELLED", "Cancelled"},
    {"ON_HIATUS", "On hiatus"},
}};

// Plain text substitution of the one "%s" of a document.
std::string fill(std::string_view document, const std::string& fields) {
    std::string out(document);
    out.replace(out.find("%s"), 2, fields);
    return out;
}

// The member at `path` of a reply; a missing or null step means a reply the engine cannot read.
const Json& at_path(const Json& data, std::initializer_list<const char*> path) {
    const Json* node = &data;
    for (const char* key : path) {
        if (!node->is_object()) throw UnreadableAnswer();
        auto it = node->find(key);
        if (it == node->end() || it->is_null()) throw UnreadableAnswer();
        node = &*it;
    }
    return *node;
}

const Json& list_at(const Json& data, std::initializer_list<const char*> path) {
    const Json& list = at_path(data, path);
    if (!list.is_array()) throw UnreadableAnswer();
    return list;
}

std::string text_member(const Json& record, const char* key) {
    if (!record.is_object()) throw UnreadableAnswer();
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) throw UnreadableAnswer();
    return it->get<std::string>();
}

template <class Key>
Json stable_sorted(const Json& list, Key key_of) {
    using K = decltype(key_of(list.front()));
    std::vector<std::pair<K, std::size_t>> keys;
    keys.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) keys.emplace_back(key_of(list[i]), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::array();
    for (const auto& [key, index] : keys) out.push_back(list[index]);
    return out;
}

std::string id_text(const Json& id) {
    if (id.is_string()) return id.get<std::string>();
    if (id.is_number_integer()) return std::to_string(id.get<std::int64_t>());
    return id.dump();
}

}  // namespace

std::string status_label(const Json& status) {
    std::string s = status.is_string() ? status.get<std::string>() : "";
    for (const auto& [code, label] : STATUS_LABEL)
        if (s == code) return label;
    return s;
}

Json sort_extensions(Json list) {
    if (!list.is_array()) throw UnreadableAnswer();
    return stable_sorted(list, [](const Json& e) {
        if (!e.is_object() || !e.contains("isInstalled")) throw UnreadableAnswer();
        const Json& installed = e["isInstalled"];
        bool not_installed = !(installed.is_boolean() && installed.get<bool>());
        return std::make_pair(not_installed, text::lower(text_member(e, "name")));
    });
}

Json sort_library(Json list) {
    if (!list.is_array()) throw UnreadableAnswer();
    return stable_sorted(list, [](const Json& m) { return text::lower(text_member(m, "title")); });
}

Json sort_chapters(Json list) {
    if (!list.is_array()) throw UnreadableAnswer();
    return stable_sorted(list, [](const Json& c) {
        if (!c.is_object()) throw UnreadableAnswer();
        auto number = c.find("chapterNumber");
        double key = 1e9;
        if (number != c.end() && number->is_number() && number->get<double>() >= 0) key = number->get<double>();
        auto order = c.find("sourceOrder");
        if (order == c.end() || !order->is_number()) throw UnreadableAnswer();
        return std::make_pair(key, -order->get<double>());
    });
}

// Documents and variables are named before they are awaited: GCC 12 mishandles a string literal that
// initialises a parameter inside a co_await expression.
static Json id_variables(std::int64_t id) {
    Json variables = Json::object();
    variables["id"] = id;
    return variables;
}

static Json one_variable(const char* name, std::string value) {
    Json variables = Json::object();
    variables[name] = std::move(value);
    return variables;
}

boost::asio::awaitable<Json> Client::stores() const {
    const std::string document = "{ extensionStores { nodes { indexUrl name } } }";
    Json data = co_await gql(document);
    co_return list_at(data, {"extensionStores", "nodes"});
}

boost::asio::awaitable<void> Client::add_store(std::string index_url) const {
    const std::string document =
        "mutation($url: String!) { addExtensionStore(input: {indexUrl: $url}) { clientMutationId } }";
    Json variables = one_variable("url", std::move(index_url));
    co_await gql(document, std::move(variables));
}

boost::asio::awaitable<void> Client::remove_store(std::string index_url) const {
    const std::string document =
        "mutation($url: String!) { removeExtensionStore(input: {indexUrl: $url}) { clientMutationId } }";
    Json variables = one_variable("url", std::move(index_url));
    co_await gql(document, std::move(variables));
}

boost::asio::awaitable<Json> Client::extensions(bool refresh) const {
    const std::string fields = EXTENSION_FIELDS;
    if (refresh) {
        const std::string document = "mutation { fetchExtensions(input: {}) { extensions { " + fields + " } } }";
        Json data = co_await gql(document);
        co_return sort_extensions(list_at(data, {"fetchExtensions", "extensions"}));
    }
    const std::string document = "{ extensions { nodes { " + fields + " } } }";
    Json data = co_await gql(document);
    co_return sort_extensions(list_at(data, {"extensions", "nodes"}));
}

boost::asio::awaitable<void> Client::change_extension(std::string pkg, std::string action) const {
    if (action != "install" && action != "update" && action != "uninstall")
        throw SuwayomiError("Unknown extension action: " + action);
    const std::string document = fill(
        "mutation($pkg: String!) { updateExtension(input: {id: $pkg, patch: {%s: true}}) { clientMutationId } }",
        action);
    Json variables = one_variable("pkg", std::move(pkg));
    co_await gql(document, std::move(variables));
}

boost::asio::awaitable<Json> Client::sources() const {
    const std::string document = "{ sources { nodes { id name lang displayName iconUrl supportsLatest isNsfw } } }";
    Json data = co_await gql(document);
    Json out = Json::array();
    for (const Json& source : list_at(data, {"sources", "nodes"})) {
        if (!source.is_object() || !source.contains("id")) throw UnreadableAnswer();
        if (id_text(source["id"]) != "0") out.push_back(source);
    }
    co_return out;
}

boost::asio::awaitable<Json> Client::browse(Json source_id, std::string kind, std::int64_t page,
                                            std::string query) const {
    std::string type = text::upper(kind);
    if (type != "POPULAR" && type != "LATEST" && type != "SEARCH") throw SuwayomiError("Unknown listing: " + type);
    Json variables = Json::object();
    variables["source"] = id_text(source_id);
    variables["type"] = type;
    variables["page"] = page;
    variables["query"] = query.empty() ? Json(nullptr) : Json(query);
    const std::string document =
        fill("mutation($source: LongString!, $type: FetchSourceMangaType!, $page: Int!, $query: String) { "
             "fetchSourceManga(input: {source: $source, type: $type, page: $page, query: $query}) { hasNextPage "
             "mangas { %s } } }",
             MANGA_FIELDS);
    Json data = co_await gql(document, std::move(variables));
    const Json& result = at_path(data, {"fetchSourceManga"});
    Json out = Json::object();
    out["mangas"] = at_path(result, {"mangas"});
    out["has_next"] = at_path(result, {"hasNextPage"});
    co_return out;
}

boost::asio::awaitable<Json> Client::library() const {
    const std::string document =
        fill("{ mangas(condition: {inLibrary: true}) { nodes { %s chapters { totalCount } } } }", MANGA_FIELDS);
    Json data = co_await gql(document);
    co_return sort_library(list_at(data, {"mangas", "nodes"}));
}

boost::asio::awaitable<Json> Client::manga(std::int64_t manga_id, bool refresh) const {
    if (refresh) {
        const std::string document = "mutation($id: Int!) { fetchManga(input: {id: $id}) { clientMutationId } }";
        try {
            co_await gql(document, id_variables(manga_id));
        } catch (const SuwayomiError&) {
            // The stored details are still worth showing when the source cannot be refreshed.
        }
    }
    const std::string document = fill("query($id: Int!) { manga(id: $id) { %s } }", MANGA_DETAIL_FIELDS);
    Json data = co_await gql(document, id_variables(manga_id));
    Json record = at_path(data, {"manga"});
    if (!record.is_object()) throw UnreadableAnswer();
    record["status_label"] = status_label(record.value("status", Json()));
    co_return record;
}

boost::asio::awaitable<void> Client::set_in_library(std::int64_t manga_id, bool in_library) const {
    Json variables = id_variables(manga_id);
    variables["on"] = in_library;
    const std::string document =
        "mutation($id: Int!, $on: Boolean!) { updateManga(input: {id: $id, patch: {inLibrary: $on}}) { "
        "clientMutationId } }";
    co_await gql(document, std::move(variables));
}

boost::asio::awaitable<Json> Client::chapters(std::int64_t manga_id, bool refresh) const {
    if (refresh) {
        const std::string document =
            fill("mutation($id: Int!) { fetchChapters(input: {mangaId: $id}) { chapters { %s } } }", CHAPTER_FIELDS);
        Json data = co_await gql(document, id_variables(manga_id));
        co_return sort_chapters(list_at(data, {"fetchChapters", "chapters"}));
    }
    const std::string document =
        fill("query($id: Int!) { chapters(condition: {mangaId: $id}) { nodes { %s } } }", CHAPTER_FIELDS);
    Json data = co_await gql(document, id_variables(manga_id));
    co_return sort_chapters(list_at(data, {"chapters", "nodes"}));
}

boost::asio::awaitable<Json> Client::pages(std::int64_t chapter_id) const {
    const std::string document = "mutation($id: Int!) { fetchChapterPages(input: {chapterId: $id}) { pages } }";
    Json data = co_await gql(document, id_variables(chapter_id));
    co_return at_path(data, {"fetchChapterPages", "pages"});
}

}  // namespace kelvo::suwayomi
