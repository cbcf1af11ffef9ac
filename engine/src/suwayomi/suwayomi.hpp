#pragma once
// The engine's client of a Suwayomi comic-library server (its GraphQL API and its files), the download of a
// chapter's pages into a chapter folder, small JSON record files, and a series' rating on AniList.
//
// Every operation opens its own HTTP exchange on the I/O pool and awaits it from the calling coroutine; a
// `Client` holds no connection and never changes, so any number of operations may run at once. Failures a
// user should see are `SuwayomiError` sentences; a reply the engine cannot read is `UnreadableAnswer`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "errors/errors.hpp"
#include "http_client/http_client.hpp"

namespace kelvo::suwayomi {

using Json = nlohmann::ordered_json;

/// A failure of the comic-library client, a chapter download or the rating lookup; its text is a complete
/// sentence for the user.
class SuwayomiError : public UserError {
public:
    using UserError::UserError;
};

/// A status-200 reply of the server that is not JSON, or lacks a member the operation reads: answered 502
/// "Suwayomi sent an answer the engine can't read.".
class UnreadableAnswer : public HttpError {
public:
    UnreadableAnswer();
};

/// The one parsed CA bundle of the comic code (and of video publishing): `KELVO_CA_BUNDLE` when set, else
/// the system bundle, parsed on first use and shared by every request for the life of the process. Throws
/// std::runtime_error when the bundle cannot be read.
std::shared_ptr<const http_client::TrustStore> ssl_context();

/// The address used when none is given.
inline constexpr const char* DEFAULT_URL = "http://127.0.0.1:4567";
/// Most bytes `Client::fetch` keeps of one file.
inline constexpr std::size_t MAX_FILE_BYTES = 64u * 1024u * 1024u;

/// How long a client waits for the server. Each limit is one wait, never the whole exchange: `connect` for
/// the connection (and TLS handshake), then `reply` (GraphQL) or `file` (fetch) with nothing arriving. A
/// stalled image ends within 30 s by default, even after a slow connection and a few bytes (libcurl's speed
/// average takes up to 5 s to fall); GraphQL calls that make the server ask its source may take longer.
struct Waits {
    std::chrono::milliseconds connect{std::chrono::seconds(10)};
    std::chrono::milliseconds reply{std::chrono::seconds(120)};
    std::chrono::milliseconds file{std::chrono::seconds(15)};
};

class Client {
public:
    /// `url` empty means DEFAULT_URL; every trailing "/" is removed. Basic credentials are kept only when
    /// `username` is not empty (the password may be).
    explicit Client(std::string url = {}, std::string username = {}, std::string password = {}, Waits waits = {});

    const std::string& url() const noexcept { return url_; }
    bool has_auth() const noexcept { return auth_.has_value(); }

    /// One GraphQL request to url() + "/api/graphql"; returns the reply's `data` (an empty object when it
    /// has none). Throws SuwayomiError for transport failures, 401, any status but 200 and GraphQL errors,
    /// UnreadableAnswer for a 200 reply that is not JSON. Redirects are followed only on the server's own
    /// scheme, host and port; one that leaves it is answered as the server's status.
    boost::asio::awaitable<Json> gql(std::string query, Json variables = Json::object()) const;

    /// GET of `path` (a complete address when it starts with "http", else url() + path). Returns the
    /// status-200 reply. Throws SuwayomiError for transport failures, any other status, and bodies over
    /// MAX_FILE_BYTES. Credentials go only to the server's own origin, and redirects are followed only there.
    /// A transfer with nothing arriving for `Waits::file` ends as a transport failure.
    /// `stop`, when given, ends the transfer once set (from any thread).
    boost::asio::awaitable<http_client::Response> fetch(std::string path,
                                                        std::shared_ptr<std::atomic<bool>> stop = nullptr) const;

    /// {name, version, buildType} of the server; also the liveness probe.
    boost::asio::awaitable<Json> about() const;

    boost::asio::awaitable<Json> stores() const;
    boost::asio::awaitable<void> add_store(std::string index_url) const;
    boost::asio::awaitable<void> remove_store(std::string index_url) const;
    /// Installed first, then by lower-cased name; `refresh` makes the server fetch its lists anew.
    boost::asio::awaitable<Json> extensions(bool refresh = false) const;
    /// `action` is exactly "install", "update" or "uninstall", else SuwayomiError before any request.
    boost::asio::awaitable<void> change_extension(std::string pkg, std::string action) const;
    /// The server's sources without its local source (id "0").
    boost::asio::awaitable<Json> sources() const;
    /// {mangas, has_next} of one listing page. `source_id` is text or a number; `kind` (upper-cased) is
    /// POPULAR, LATEST or SEARCH, else SuwayomiError before any request.
    boost::asio::awaitable<Json> browse(Json source_id, std::string kind = "POPULAR", std::int64_t page = 1,
                                        std::string query = {}) const;
    /// The library's series, by lower-cased title.
    boost::asio::awaitable<Json> library() const;
    /// One series with `status_label`; with `refresh` the server first refreshes it (a SuwayomiError of that
    /// step is ignored).
    boost::asio::awaitable<Json> manga(std::int64_t manga_id, bool refresh = true) const;
    boost::asio::awaitable<void> set_in_library(std::int64_t manga_id, bool in_library) const;
    /// By chapter number (missing, negative or not a number last), then by source order descending.
    boost::asio::awaitable<Json> chapters(std::int64_t manga_id, bool refresh = true) const;
    /// The page addresses of a chapter, in reading order.
    boost::asio::awaitable<Json> pages(std::int64_t chapter_id) const;

private:
    using Send = std::function<boost::asio::awaitable<http_client::Response>(http_client::Request)>;

    http_client::Request request(std::string url) const;
    /// `first` sent with `send`, then each redirect that stays on the server's origin; the first reply that
    /// is not such a redirect is returned. Throws TransportError too_many_redirects past the limit.
    boost::asio::awaitable<http_client::Response> exchange(http_client::Request first, const Send& send) const;

    std::string url_;
    std::optional<std::pair<std::string, std::string>> auth_;
    Waits waits_;
};

// The documents the client sends, byte for byte.
extern const std::string MANGA_FIELDS;
extern const std::string MANGA_DETAIL_FIELDS;
extern const std::string CHAPTER_FIELDS;
/// The readable label of a publication status; an unlisted status stands for itself.
std::string status_label(const Json& status);

/// Operations on one JSON reply, exposed for the tool and the tests.
Json sort_extensions(Json list);
Json sort_library(Json list);
Json sort_chapters(Json list);

// ---- chapter folders and downloads

/// A name usable as one file or folder name: unsafe characters become spaces, white space is trimmed and
/// collapsed, trailing dots are dropped once, then the name is cut to 120 characters and to 250 UTF-8 bytes
/// on a character boundary. `fallback` when nothing is left, or only dots (of any script) and white space,
/// so a name is never "." or ".." nor one that a system could read as them.
std::string safe_name(const std::optional<std::string>& name, const std::string& fallback = "untitled");
/// "Chapter 12 - The Gate" for a chapter record (chapterNumber, name, id).
std::string chapter_folder_name(const Json& chapter);
/// root / safe series title / chapter folder name. Creates nothing.
std::filesystem::path chapter_dir(const std::filesystem::path& root, const std::optional<std::string>& manga_title,
                                  const Json& chapter);
/// The page files directly in `folder` (by suffix), in page order; empty when it is not a folder.
std::vector<std::filesystem::path> downloaded_pages(const std::filesystem::path& folder);
/// The file extension for a page's content type (".jpg" for anything unknown).
std::string page_extension(const std::string& content_type);

/// Awaited after each saved page with (pages saved so far, page count).
using PageCallback = std::function<boost::asio::awaitable<void>(int done, int total)>;
/// Waits the given time; tests replace it.
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
/// Awaited with the chapter folder a download chose, before anything is made for it.
using FolderCallback = std::function<boost::asio::awaitable<void>(const std::filesystem::path& folder)>;

struct DownloadOptions {
    PageCallback on_page;
    /// Most pages fetched at once; at least 1.
    int parallel = 4;
    /// The pause between attempts; a timer on the caller's executor when empty.
    Sleeper sleep;
    FolderCallback on_folder;
};

/// The chapter a chapter folder was made for: every folder a download makes holds CHAPTER_MARK, a JSON
/// object {"manga_id": <integer>, "chapter_id": <integer>}, and a download replaces or removes only folders
/// whose mark names its own chapter.
struct ChapterMark {
    std::int64_t manga_id = 0;
    std::int64_t chapter_id = 0;
};
/// The mark's file name inside a chapter folder (no page suffix, so never listed as a page).
inline constexpr const char* CHAPTER_MARK = ".kelvo-chapter.json";

/// Where a chapter landed and its page files in page order.
struct DownloadedChapter {
    std::filesystem::path folder;
    std::vector<std::filesystem::path> pages;
};

/// Downloads every page of `chapter` into a ".part" sibling of its folder (emptied first), up to `parallel`
/// at a time in page order, three attempts each with pauses of 1.5 s and 3 s; then moves it into place, so a
/// folder under its final name always holds a complete chapter (an older one is kept until the new one is
/// in place). The first failed page cancels the others and waits for them, then its error is thrown; the
/// older folder stays as it was. Throws SuwayomiError "The source returned no pages for this chapter."
/// before touching the disk when there are no pages.
/// The folder is `folder` when nothing stands there or the folder there was made for this same chapter;
/// otherwise the first of "<name> (2)", "<name> (3)", ... that is free, so a user's file or folder, or
/// another chapter whose name reads the same, is never replaced. The ".part" and ".replaced" siblings of
/// the name are used only when free or made for this chapter too.
/// `folder` must lie below the download folder `root` once links, "." and ".." are resolved; it is checked
/// before the disk is touched and again before the move, and otherwise SuwayomiError says so and nothing
/// is moved or removed.
boost::asio::awaitable<DownloadedChapter> download_chapter(Client client, ChapterMark chapter,
                                                           std::filesystem::path root, std::filesystem::path folder,
                                                           DownloadOptions options = {});

/// `path` with its links, "." and ".." resolved (as far as it exists) when that lies strictly below `root`
/// resolved the same way, compared component by component; nullopt otherwise. Blocks.
std::optional<std::filesystem::path> resolved_below(const std::filesystem::path& root,
                                                    const std::filesystem::path& path);

/// Puts right what a download of `chapter` into `folder` that a kill cut short left beside it: removes its
/// ".part" folder, and puts a set-aside older chapter back (or removes it when the new chapter is in place).
/// Touches only folders marked for `chapter`, and nothing unless `folder` lies below `root` once resolved.
/// Blocks; never throws.
void settle_cut_download(const std::filesystem::path& root, const std::filesystem::path& folder,
                         const ChapterMark& chapter);

// ---- record files

/// The JSON value in `path`; an empty object when it is missing, unreadable, not UTF-8 or not JSON. Blocks.
Json load_record(const std::filesystem::path& path);
/// Writes `record` with one-space indentation and non-ASCII kept, through a temporary that only this call
/// uses, creating missing folders. Throws on every failure (the old file then stays). Blocks.
void save_record(const std::filesystem::path& path, const Json& record);

// ---- series ratings

/// AniList's GraphQL address; developer builds honour KELVO_ANILIST_URL (https, or http to 127.0.0.1 or
/// localhost).
std::string anilist_url();
extern const std::string ANILIST_QUERY;
/// The comparable form of a title: lower-cased, runs of anything but a-z and 0-9 made one space, trimmed.
std::string fold_title(const std::optional<std::string>& title);
/// The first candidate one of whose names folds to the title, with "exact" true; else the first with
/// "exact" false; nullopt for no candidates.
std::optional<Json> best_match(const std::string& title, const Json& media);
/// {"found", "exact", "url", "title", "score", "popularity", "favourites", "chapters", "country"}, or
/// {"found": false}. Throws SuwayomiError "AniList didn't answer (<kind>)." when no usable answer came.
boost::asio::awaitable<Json> anilist_rating(std::string title);

}  // namespace kelvo::suwayomi
