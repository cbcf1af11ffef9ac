#pragma once
// The engine's client of Google sign-in and the YouTube Data API (PKCE consent, code exchange, an in-memory
// access-token cache, revocation, the signed-in channel, resumable video upload, thumbnails), the publish
// metadata built from a project (templates, cleaned texts, the video resource, the 16:9 thumbnail) and the
// matching of finished videos in a watch folder to their projects.
//
// Every refused Google or YouTube request becomes a YouTubeError whose text is one sentence for the user.
// Tokens, the client secret, codes, the PKCE verifier and upload session addresses never appear in an error
// text or a log line. The network operations are coroutines on the event loop; every request, and every read
// of the video file, runs on the I/O pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "errors/errors.hpp"
#include "http_client/http_client.hpp"
#include "mp4_service/mp4_service.hpp"

namespace kelvo::youtube {

using json = nlohmann::ordered_json;

/// A refused Google or YouTube request, or a sign-in that is missing or unusable; the text is a sentence.
class YouTubeError : public kelvo::UserError {
public:
    using kelvo::UserError::UserError;
};

/// A video file that is missing or cannot be read; the sentence names the file.
class VideoFileError : public kelvo::UserError {
public:
    using kelvo::UserError::UserError;
};

/// The video file was written, or its path given to another file, while it was being uploaded; the upload
/// stopped before YouTube had the whole file, so nothing was published.
class VideoChangedError : public VideoFileError {
public:
    using VideoFileError::VideoFileError;
};

/// The file to upload is not a video that ffprobe reads (a pick of the user's, probed as a found one is);
/// nothing was sent.
class NotAVideoError : public VideoFileError {
public:
    using VideoFileError::VideoFileError;
};

// ---- Sign-in and API client ----

/// The service addresses. Google's own, unless a developer build has KELVO_GOOGLE_URL (an https address, or
/// http on 127.0.0.1), which then replaces the three hosts with the paths kept. A refused override throws
/// YouTubeError.
struct Endpoints {
    std::string auth_url;    ///< consent page, ".../o/oauth2/v2/auth"
    std::string token_url;   ///< ".../token"
    std::string revoke_url;  ///< ".../revoke", on the token host
    std::string api;         ///< ".../youtube/v3", no trailing "/"
    std::string upload_api;  ///< ".../upload/youtube/v3"
};
Endpoints endpoints();

/// The two OAuth scopes: upload first, then read-only.
extern const std::vector<std::string> SCOPES;

/// Public web hosts named in sentences.
inline constexpr std::string_view WEB_HOST = "www.youtube.com";
inline constexpr std::string_view ACCOUNT_HOST = "myaccount.google.com";
inline constexpr std::string_view SHORT_HOST = "youtu.be";

/// Time-outs of every request: to connect, and for each wait with nothing moving.
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{15};
inline constexpr std::chrono::seconds IDLE_TIMEOUT{120};

/// The sentence for an API error reason, or nullopt when the reason has none.
std::optional<std::string> reason_sentence(std::string_view reason);

struct Pkce {
    std::string verifier;   ///< 86 characters of base64url
    std::string challenge;  ///< 43 characters: base64url of the verifier's SHA-256
};
/// A fresh PKCE pair from the system's secure random source.
Pkce pkce();

/// The consent address with its nine parameters form-encoded in their fixed order.
std::string auth_url(std::string_view client_id, std::string_view redirect_uri, std::string_view state,
                     std::string_view challenge);

/// The one sentence for a refused answer; `doing` names what was attempted ("the upload").
YouTubeError _problem(const http_client::Response& resp, std::string_view doing);

/// A request with the client's settings: the time-outs above and no redirects (a 3xx reaches the caller).
http_client::Request _http(std::string method, std::string url);

/// Seconds since the Unix epoch: the token cache's clock. Callers that must show expiry without waiting
/// give their own.
using Clock = std::function<double()>;
/// The system clock as a Clock.
double system_seconds();

/// Exchanges an authorization code; gives Google's token answer and caches its access token, which expires
/// by `clock`.
boost::asio::awaitable<json> exchange_code(std::string client_id, std::string client_secret, std::string code,
                                           std::string verifier, std::string redirect_uri,
                                           Clock clock = system_seconds);

/// A valid access token for the refresh token, from the cache while more than 60 s remain by `clock`, else
/// refreshed.
boost::asio::awaitable<std::string> access_token(std::string client_id, std::string client_secret,
                                                 std::string refresh_token, Clock clock = system_seconds);

/// Forgets the cached access token and asks Google to revoke the grant; never fails.
boost::asio::awaitable<void> revoke(std::string refresh_token);

/// The signed-in account's channel: "id", "title", "handle", "thumbnail".
boost::asio::awaitable<json> my_channel(std::string token);

/// The cached access token and its expiry for a refresh token, if any.
std::optional<std::pair<std::string, double>> cached_token(const std::string& refresh_token);

// ---- Resumable upload and thumbnail ----

inline constexpr std::int64_t CHUNK = 8388608;
inline constexpr double RETRY_WAIT = 1.0;

/// Awaited with (bytes the server holds, file size) after each accepted chunk.
using OnProgress = std::function<boost::asio::awaitable<void>(std::int64_t, std::int64_t)>;
/// Waits between failed chunk requests; the default is a timer on the caller's executor.
using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

/// What the watch remembers of a file between two looks: the entry itself, never what a link names.
struct FileState {
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;  ///< modification time, nanoseconds since the Unix epoch
    std::int64_t ctime_ns = 0;  ///< change time: moves with every write, and with every change of the times
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileState&, const FileState&) = default;
};

/// What an upload demands of the file it opened, checked on that descriptor before anything is sent.
struct FileDemand {
    /// The file as the watch folder found and probed it: the opened file must be that one (device, inode,
    /// size, modification and change times), else VideoChangedError.
    std::optional<FileState> found;
    /// Without `found`: ffprobe from these tools must read the opened file as a video (`is_video`), else
    /// NotAVideoError.
    mp4_service::Tools tools;
};

struct UploadOptions {
    std::int64_t chunk = CHUNK;
    Sleeper sleep;
    /// None: any regular file is sent.
    std::optional<FileDemand> demand;
};

/// Uploads the file with a resumable session in chunks, resuming from the offset the server confirms, and
/// gives the created video resource. The file is opened once, without following a link, and each chunk
/// streams from that descriptor on the I/O pool as the request body; only a small buffer is held at a time.
/// A session start or a chunk that gets no answer, 429 or a server error is tried again after a wait (2, 4, 8,
/// 16, then 30 s; the sixth failure in a row ends the upload); a session that expired (404 or 410) is replaced
/// once by a new one that takes the file from its start. Throws VideoChangedError as soon as the file is seen
/// written or replaced, before its last byte is sent, and before anything is sent when it is not the file
/// `options.demand` found; NotAVideoError when it is not a video the demand's probe accepts.
boost::asio::awaitable<json> upload_video(std::string token, std::filesystem::path path, json body,
                                          OnProgress on_progress = {}, UploadOptions options = {});

/// Sets the JPEG as the video's custom thumbnail. A channel that may not set one (403 "forbidden") gets the
/// verified-channel sentence; every other refusal is told by its own reason.
boost::asio::awaitable<void> set_thumbnail(std::string token, std::string video_id,
                                           std::vector<std::uint8_t> image);

// ---- Watch-folder matching ----

/// Accepted video extensions, lower case with the dot.
extern const std::set<std::string> VIDEO_EXT;

/// The name reduced to a-z and 0-9, after one trailing "(n)" or "[n]" counter (with the white space around
/// it) is removed. Linear in the name's length, whatever it holds.
std::string fold(std::string_view name);
/// The folded names of a project (none empty).
std::set<std::string> names_for(const json& project, std::string_view timeline_name = "");
/// The video files directly inside the folder, in listing order: regular files only, never a link (a link
/// could name any file the user may read). Any failure gives an empty list.
std::vector<std::filesystem::path> videos_in(const std::filesystem::path& folder);

/// The state of the regular file at `path` (a link is not followed); nullopt for anything else or a file that
/// can't be examined.
std::optional<FileState> regular_file_state(const std::filesystem::path& path);

/// True when ffprobe reads the file as a video: a video stream that is not only an attached picture, and a
/// positive duration. A file ffprobe can't read, or that it needs more than a minute for, is not a video.
/// Runs the ffprobe `tools` find; throws UserError when there is none. Blocking.
bool is_video(const std::filesystem::path& path, const mp4_service::Tools& tools = {});
/// The same for the regular file open at `fd`: ffprobe reads that file whatever its name names meanwhile.
bool is_video(int fd, const mp4_service::Tools& tools = {});

/// Reports files that kept their state (size, times, inode) since the previous call, and tells which of them
/// hold a video. Not thread-safe: one scan uses it at a time.
class Watcher {
public:
    std::map<std::string, FileState> sizes;
    std::vector<std::filesystem::path> settled(const std::vector<std::filesystem::path>& files);
    /// True when the file, as the last `settled` call saw it, holds a video (`is_video` of the file opened
    /// without following a link, in that very state). ffprobe runs once for each state of a file; a file that
    /// changes while it is read gets no verdict and counts as none. Blocking.
    bool holds_video(const std::filesystem::path& file, const mp4_service::Tools& tools = {});

private:
    std::map<std::string, std::pair<FileState, bool>> probed_;
};

/// Which videos may be matched: called at most once per video, and only for videos whose name matches.
using VideoTest = std::function<bool(const std::filesystem::path&)>;

/// Project id -> the newest video whose folded name is one of the project's names (and that `accepts`, when
/// given). Throws std::filesystem::filesystem_error when a candidate vanished.
std::map<std::string, std::filesystem::path> match(const std::vector<json>& projects,
                                                   const std::vector<std::filesystem::path>& videos,
                                                   const VideoTest& accepts = {});

/// The extension of a file name by the rule above: from its last "." when that is neither first nor last.
std::string extension_of(std::string_view name);
/// The file name without that extension.
std::string stem_of(std::string_view name);

// ---- Publish metadata ----

extern const std::vector<std::string> PLACEHOLDERS;
inline constexpr std::size_t TITLE_MAX = 100;
inline constexpr std::size_t DESCRIPTION_MAX = 5000;
inline constexpr std::size_t TAGS_MAX = 500;
inline constexpr std::size_t THUMBNAIL_MAX_BYTES = 2096128;

std::string _range(std::vector<long long> numbers);
/// Placeholder name -> value, in the order of PLACEHOLDERS.
std::vector<std::pair<std::string, std::string>> template_values(const json& project,
                                                                 std::string_view genre_label = "");
std::string render(std::string_view tmpl, const std::vector<std::pair<std::string, std::string>>& values);
std::string clean_title(std::string_view title);
std::string clean_description(std::string_view text);
/// Tags from one comma-separated text, a list (items in their text form) or null.
std::vector<std::string> clean_tags(const json& tags);
json video_body(const json& form, const json& yt);

/// The crop box (left, top, right, bottom) that gives a 16:9 picture of a w × h one.
std::array<int, 4> crop_box(int w, int h);
/// A 1280 × 720 JPEG of the picture, below THUMBNAIL_MAX_BYTES where quality 60 allows. Throws
/// imaging::ImageError for a missing, refused or broken file. Blocking.
std::vector<std::uint8_t> thumbnail_jpeg(const std::filesystem::path& source);
/// The first existing panel image by chapter number and panel order, or nullopt.
std::optional<std::string> first_panel(const json& project);
/// True for a non-empty path naming an existing regular file (links followed).
bool exists(std::string_view path);

}  // namespace kelvo::youtube
