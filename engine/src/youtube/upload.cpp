// Resumable video upload in chunks and the custom thumbnail.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/pools.hpp"
#include "sys/unique_fd.hpp"
#include "youtube/detail.hpp"
#include "youtube/youtube.hpp"

namespace kelvo::youtube {

namespace {

constexpr const char* KEPT_FAILING = "The upload kept failing. Check the internet connection and try again.";
constexpr const char* CHANGED =
    "The video file changed while it was being uploaded, so the upload stopped and nothing was published. Upload "
    "it again once the file is finished.";
constexpr const char* SWAPPED =
    "The video file is no longer the one that was found and checked, so nothing was published. Upload it again "
    "once the watch folder has found it again, or pick the file yourself.";
constexpr int MAX_FAILURES = 5;
// 308 answers in a row that report the whole file held without the final answer.
constexpr int MAX_HELD_ALL = 3;

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

[[noreturn]] void file_failed(const std::filesystem::path& path, int err) {
    if (err == ELOOP)
        throw VideoFileError("The video file " + path.string() + " is a link. Choose the file it points to.");
    throw VideoFileError("Could not read the video file " + path.string() + ": " + std::strerror(err) + ".");
}

}  // namespace

// The upload's own types live in a named namespace: an upload call's coroutine frame holds them, and that
// frame belongs to a function other files call.
namespace resumable {

// The video file, opened once: every chunk is read from this descriptor, and what it was at the opening is
// kept, so that a file written or replaced during the upload is noticed before its bytes are mixed in.
class VideoFile {
public:
    explicit VideoFile(std::filesystem::path path) : path_(std::move(path)) {
        // No link is followed: a link in the watch folder could name any file the user may read.
        fd_ = sys::UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
        if (fd_.get() < 0) file_failed(path_, errno);
        if (::fstat(fd_.get(), &opened_) != 0) file_failed(path_, errno);
        if (!S_ISREG(opened_.st_mode)) file_failed(path_, S_ISDIR(opened_.st_mode) ? EISDIR : EINVAL);
    }

    std::int64_t size() const { return opened_.st_size; }

    /// Throws unless the opened file is the one `demand` found, or, without one, a video to its probe. Blocking.
    void meets(const FileDemand& demand) const {
        if (demand.found) {
            if (detail::state_of(opened_) != *demand.found) throw VideoChangedError(SWAPPED);
            return;
        }
        // A write while ffprobe reads moves the times, which every read of a chunk compares with the opening.
        if (!is_video(fd_.get(), demand.tools))
            throw NotAVideoError("The file " + path_.string() +
                                 " is not a video that can be uploaded, so nothing was published. Choose an exported "
                                 "video file.");
    }

    /// Reads up to `buffer.size()` bytes at `offset`, then checks that nothing was written since the opening
    /// (size, modification and change times) and that the path still names this file, so every byte handed
    /// out comes from the file as it was opened. Throws VideoChangedError otherwise. Blocking.
    std::size_t read_at(std::span<char> buffer, std::int64_t offset) const {
        ssize_t got = ::pread(fd_.get(), buffer.data(), buffer.size(), offset);
        if (got < 0) file_failed(path_, errno);
        if (got == 0 || !unchanged()) throw VideoChangedError(CHANGED);
        return static_cast<std::size_t>(got);
    }

private:
    bool unchanged() const {
        struct stat now {};
        if (::fstat(fd_.get(), &now) != 0) file_failed(path_, errno);
        struct stat named {};
        return now.st_size == opened_.st_size && same_time(now.st_mtim, opened_.st_mtim) &&
               same_time(now.st_ctim, opened_.st_ctim) && ::lstat(path_.c_str(), &named) == 0 &&
               named.st_dev == opened_.st_dev && named.st_ino == opened_.st_ino;
    }

    std::filesystem::path path_;
    sys::UniqueFd fd_;
    struct stat opened_ {};
};

}  // namespace resumable

namespace {

// The offset after the last byte a "range" value reports ("bytes=0-999" gives 1000); 0 without one.
std::int64_t next_offset(const std::string& rng) {
    if (rng.empty()) return 0;
    std::string_view last = std::string_view(rng).substr(rng.rfind('-') + 1);
    while (!last.empty() && last.back() == ' ') last.remove_suffix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), value);
    if (ec != std::errc() || end != last.data() + last.size() || last.empty())
        throw std::invalid_argument("YouTube answered with an upload range that is not a number.");
    return value + 1;
}

std::string range_of(const http_client::Response& resp) {
    return resp.status == 308 ? resp.header("Range").value_or("") : std::string();
}

boost::asio::awaitable<void> timer_sleep(std::chrono::milliseconds wait) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

json resource_of(const http_client::Response& resp) { return json::parse(resp.body); }

// An answer worth asking again after a wait: none at all, too many requests, or a server error.
bool passing(const std::optional<http_client::Response>& resp) {
    return !resp || resp->status == 429 || resp->status >= 500;
}

// 404 and 410: the session is gone at the server (it expired), and only a new one can take the file.
bool session_gone(const http_client::Response& resp) { return resp.status == 404 || resp.status == 410; }

}  // namespace

namespace resumable {

// One upload call: its file, its session and its run of failures.
class ResumableUpload {
public:
    ResumableUpload(std::string token, std::filesystem::path path, OnProgress on_progress, UploadOptions options)
        : auth_("Bearer " + std::move(token)),
          path_(std::move(path)),
          on_progress_(std::move(on_progress)),
          chunk_(options.chunk),
          sleep_(options.sleep ? std::move(options.sleep) : Sleeper(timer_sleep)),
          demand_(std::move(options.demand)) {}

    boost::asio::awaitable<json> run(json body) {
        auto open = [path = path_, demand = demand_] {
            std::optional<VideoFile> file(std::in_place, path);
            if (demand) file->meets(*demand);
            return file;
        };
        file_ = co_await async::run_on(async::io_pool(), std::move(open));
        size_ = file_->size();
        if (size_ == 0) throw YouTubeError(*reason_sentence("mediaBodyRequired"));
        total_ = std::to_string(size_);
        metadata_ = body.dump();
        session_ = co_await start_session();

        for (;;) {
            // Everything is held but no final answer came: ask for it instead of sending an empty chunk.
            http_client::Request request = sent_ >= size_ ? status_query() : chunk_at(sent_);
            std::optional<http_client::Response> resp = co_await ask(std::move(request));
            if (resp && (resp->status == 200 || resp->status == 201)) {
                if (on_progress_) co_await on_progress_(size_, size_);
                co_return resource_of(*resp);
            }
            if (resp && resp->status == 308) {
                held(next_offset(range_of(*resp)));
                failures_ = 0;
                if (on_progress_) co_await on_progress_(sent_, size_);
                continue;
            }
            if (!passing(resp)) {
                co_await start_again(*resp);
                continue;
            }

            // The chunk failed. Ask what the server holds, with the same waits, until it says so or the run of
            // failures is too long: a drop that outlasts one wait must not end the upload with retries left,
            // and only an offset the server reports is ever sent from.
            for (;;) {
                co_await wait_after_failure();
                http_client::Request query = status_query();
                std::optional<http_client::Response> status = co_await ask(std::move(query));
                if (status && (status->status == 200 || status->status == 201)) co_return resource_of(*status);
                if (status && status->status == 308) {
                    held(next_offset(range_of(*status)));
                    break;
                }
                if (!passing(status)) {
                    co_await start_again(*status);
                    break;
                }
            }
        }
    }

private:
    // Sends the request; a failure of the connection gives no answer, a cancelled call ends the upload.
    static boost::asio::awaitable<std::optional<http_client::Response>> ask(http_client::Request request) {
        try {
            co_return co_await detail::send(std::move(request));
        } catch (const http_client::TransportError& e) {
            if (e.kind() == http_client::ErrorKind::cancelled) throw;
        }
        co_return std::nullopt;
    }

    // The server holds the bytes before `offset`: the next chunk starts there.
    void held(std::int64_t offset) {
        sent_ = offset;
        held_all_ = sent_ >= size_ ? held_all_ + 1 : 0;
        if (held_all_ >= MAX_HELD_ALL) throw YouTubeError(KEPT_FAILING);
    }

    // A refusal of the session's request. Only an expired session is answered, once, as the protocol asks: a
    // new session and the file again from its start; anything else, or a second expiry, ends the upload.
    boost::asio::awaitable<void> start_again(const http_client::Response& refused) {
        if (!session_gone(refused) || started_again_) throw _problem(refused, "the upload");
        started_again_ = true;
        session_ = co_await start_session();
        sent_ = 0;
        held_all_ = 0;
        if (on_progress_) co_await on_progress_(0, size_);
    }

    // One more failure in the current run: the run's wait, or the end when the run is too long.
    boost::asio::awaitable<void> wait_after_failure() {
        ++failures_;
        if (failures_ > MAX_FAILURES) throw YouTubeError(KEPT_FAILING);
        const double seconds = std::min(30.0, RETRY_WAIT * static_cast<double>(1 << failures_));
        co_await sleep_(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
    }

    // A new upload session; a server error or a lost answer is asked again after the same waits as a chunk.
    boost::asio::awaitable<std::string> start_session() {
        const Endpoints ep = endpoints();
        for (;;) {
            auto start = _http("POST", ep.upload_api + "/videos?" +
                                           detail::form_encode({{"uploadType", "resumable"}, {"part", "snippet,status"}}));
            start.headers = {{"Authorization", auth_},
                             {"X-Upload-Content-Type", "video/*"},
                             {"X-Upload-Content-Length", total_},
                             {"Content-Type", "application/json"}};
            start.body = metadata_;
            std::optional<http_client::Response> started = co_await ask(std::move(start));
            if (passing(started)) {
                co_await wait_after_failure();
                continue;
            }
            std::optional<std::string> location = started->header("Location");
            if (started->status != 200 || !location) throw _problem(*started, "the upload");
            // The session address carries the bearer token's authority: it may only lead back to the upload
            // server.
            if (!detail::same_origin(*location, ep.upload_api))
                throw YouTubeError("The upload was stopped: YouTube answered with an upload address on another server.");
            failures_ = 0;
            co_return *location;
        }
    }

    // The status query: an empty PUT that asks how many bytes the server holds.
    http_client::Request status_query() const {
        auto request = _http("PUT", session_);
        request.headers = {{"Authorization", auth_}, {"Content-Range", "bytes */" + total_}};
        request.body = std::string();
        return request;
    }

    http_client::Request chunk_at(std::int64_t sent) const {
        const std::int64_t length = std::min(chunk_, size_ - sent);
        auto request = _http("PUT", session_);
        request.headers = {{"Authorization", auth_},
                           {"Content-Range",
                            "bytes " + std::to_string(sent) + "-" + std::to_string(sent + length - 1) + "/" + total_}};
        request.read_body_size = length;
        // Runs on the I/O worker that sends the request, so the file is read off the event loop.
        request.read_body = [file = &*file_, offset = sent, left = length](std::span<char> buffer) mutable {
            if (left == 0) return std::size_t{0};
            const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, buffer.size()));
            const std::size_t got = file->read_at(buffer.first(want), offset);
            offset += static_cast<std::int64_t>(got);
            left -= static_cast<std::int64_t>(got);
            return got;
        };
        return request;
    }

    const std::string auth_;
    const std::filesystem::path path_;
    const OnProgress on_progress_;
    const std::int64_t chunk_;
    const Sleeper sleep_;
    const std::optional<FileDemand> demand_;
    std::optional<VideoFile> file_;
    std::int64_t size_ = 0;
    std::string total_;
    std::string metadata_;
    std::string session_;
    std::int64_t sent_ = 0;  // always an offset the server reported, or 0
    int held_all_ = 0;
    bool started_again_ = false;
    int failures_ = 0;  // failed requests since the last one the server answered in the protocol's terms
};

}  // namespace resumable

boost::asio::awaitable<json> upload_video(std::string token, std::filesystem::path path, json body,
                                          OnProgress on_progress, UploadOptions options) {
    if (options.chunk <= 0) throw std::invalid_argument("The upload chunk must be at least one byte.");
    resumable::ResumableUpload upload(std::move(token), std::move(path), std::move(on_progress), std::move(options));
    co_return co_await upload.run(std::move(body));
}

boost::asio::awaitable<void> set_thumbnail(std::string token, std::string video_id,
                                           std::vector<std::uint8_t> image) {
    auto request = _http("POST", endpoints().upload_api + "/thumbnails/set?" +
                                     detail::form_encode({{"videoId", video_id}}));
    request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "image/jpeg"}};
    request.body = std::string(image.begin(), image.end());
    http_client::Response resp = co_await detail::send(std::move(request));
    if (resp.status == 200) co_return;
    // YouTube names a channel that may not set custom thumbnails (one not verified) "forbidden"; any other
    // refusal, a used-up quota among them, says what it is.
    if (resp.status == 403 && detail::api_reason(resp) == "forbidden")
        throw YouTubeError(*reason_sentence("uploadLimitExceededThumbnail"));
    throw _problem(resp, "the thumbnail");
}

}  // namespace kelvo::youtube
