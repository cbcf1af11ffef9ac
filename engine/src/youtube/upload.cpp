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
constexpr int MAX_FAILURES = 5;
// 308 answers in a row that report the whole file held without the final answer.
constexpr int MAX_HELD_ALL = 3;

struct VideoFile {
    sys::UniqueFd fd;
    std::int64_t size = 0;
};

[[noreturn]] void file_failed(const std::filesystem::path& path, int err) {
    throw VideoFileError("Could not read the video file " + path.string() + ": " + std::strerror(err) + ".");
}

VideoFile open_video(const std::filesystem::path& path) {
    VideoFile file;
    file.fd = sys::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.fd.get() < 0) file_failed(path, errno);
    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0) file_failed(path, errno);
    if (!S_ISREG(st.st_mode)) file_failed(path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    file.size = st.st_size;
    return file;
}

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

}  // namespace

boost::asio::awaitable<json> upload_video(std::string token, std::filesystem::path path, json body,
                                          OnProgress on_progress, UploadOptions options) {
    if (options.chunk <= 0) throw std::invalid_argument("The upload chunk must be at least one byte.");
    const Endpoints ep = endpoints();
    VideoFile file = co_await async::run_on(async::io_pool(), [&] { return open_video(path); });
    const std::int64_t size = file.size;
    if (size == 0) throw YouTubeError(*reason_sentence("mediaBodyRequired"));
    const std::string auth = "Bearer " + token;
    const std::string total = std::to_string(size);
    Sleeper sleep = options.sleep ? options.sleep : Sleeper(timer_sleep);

    auto start = _http("POST", ep.upload_api + "/videos?" +
                                   detail::form_encode({{"uploadType", "resumable"}, {"part", "snippet,status"}}));
    start.headers = {{"Authorization", auth},
                     {"X-Upload-Content-Type", "video/*"},
                     {"X-Upload-Content-Length", total},
                     {"Content-Type", "application/json"}};
    start.body = body.dump();
    http_client::Response started = co_await detail::send(std::move(start));
    std::optional<std::string> location = started.header("Location");
    if (started.status != 200 || !location) throw _problem(started, "the upload");
    // The session address carries the bearer token's authority: it may only lead back to the upload server.
    if (!detail::same_origin(*location, ep.upload_api))
        throw YouTubeError("The upload was stopped: YouTube answered with an upload address on another server.");
    const std::string session = *location;

    // The status query: an empty PUT that asks how many bytes the server holds.
    auto status_query = [&] {
        auto request = _http("PUT", session);
        request.headers = {{"Authorization", auth}, {"Content-Range", "bytes */" + total}};
        request.body = std::string();
        return request;
    };

    std::int64_t sent = 0;
    int failures = 0;
    int held_all = 0;
    const int fd = file.fd.get();
    for (;;) {
        http_client::Request request;
        if (sent >= size) {
            // Everything is held but no final answer came: ask for it instead of sending an empty chunk.
            request = status_query();
        } else {
            const std::int64_t length = std::min(options.chunk, size - sent);
            request = _http("PUT", session);
            request.headers = {{"Authorization", auth},
                               {"Content-Range", "bytes " + std::to_string(sent) + "-" +
                                                     std::to_string(sent + length - 1) + "/" + total}};
            request.read_body_size = length;
            // Runs on the I/O worker that sends the request, so the file is read off the event loop.
            request.read_body = [fd, offset = sent, left = length, &path](std::span<char> buffer) mutable {
                if (left == 0) return std::size_t{0};
                std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, buffer.size()));
                ssize_t got = ::pread(fd, buffer.data(), want, offset);
                if (got < 0) file_failed(path, errno);
                if (got == 0)
                    throw VideoFileError("The video file " + path.string() + " got shorter while it was uploaded.");
                offset += got;
                left -= got;
                return static_cast<std::size_t>(got);
            };
        }

        std::optional<http_client::Response> resp;
        try {
            resp = co_await detail::send(std::move(request));
        } catch (const http_client::TransportError& e) {
            if (e.kind() == http_client::ErrorKind::cancelled) throw;
        }

        if (resp && (resp->status == 200 || resp->status == 201)) {
            if (on_progress) co_await on_progress(size, size);
            co_return resource_of(*resp);
        }
        if (resp && resp->status == 308) {
            sent = next_offset(range_of(*resp));
            failures = 0;
            held_all = sent >= size ? held_all + 1 : 0;
            if (held_all >= MAX_HELD_ALL) throw YouTubeError(KEPT_FAILING);
            if (on_progress) co_await on_progress(sent, size);
            continue;
        }
        if (resp && resp->status < 500 && resp->status != 429) throw _problem(*resp, "the upload");

        // The chunk failed. Ask what the server holds, with the same waits, until it says so or the run of
        // failures is too long: a drop that outlasts one wait must not end the upload with retries left, and
        // only an offset the server reports is ever sent from.
        for (;;) {
            ++failures;
            if (failures > MAX_FAILURES) throw YouTubeError(KEPT_FAILING);
            const double seconds = std::min(30.0, RETRY_WAIT * static_cast<double>(1 << failures));
            co_await sleep(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
            std::optional<http_client::Response> held;
            try {
                held = co_await detail::send(status_query());
            } catch (const http_client::TransportError& e) {
                if (e.kind() == http_client::ErrorKind::cancelled) throw;
            }
            if (held && (held->status == 200 || held->status == 201)) co_return resource_of(*held);
            if (held && held->status == 308) {
                sent = next_offset(range_of(*held));
                held_all = sent >= size ? held_all + 1 : 0;
                if (held_all >= MAX_HELD_ALL) throw YouTubeError(KEPT_FAILING);
                break;
            }
            // A refusal (an ended session, a revoked token) will not change by asking again.
            if (held && held->status < 500 && held->status != 429) throw _problem(*held, "the upload");
        }
    }
}

boost::asio::awaitable<void> set_thumbnail(std::string token, std::string video_id,
                                           std::vector<std::uint8_t> image) {
    auto request = _http("POST", endpoints().upload_api + "/thumbnails/set?" +
                                     detail::form_encode({{"videoId", video_id}}));
    request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "image/jpeg"}};
    request.body = std::string(image.begin(), image.end());
    http_client::Response resp = co_await detail::send(std::move(request));
    if (resp.status == 200) co_return;
    if (resp.status == 403) throw YouTubeError(*reason_sentence("uploadLimitExceededThumbnail"));
    throw _problem(resp, "the thumbnail");
}

}  // namespace kelvo::youtube
