#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <system_error>

#include "async/pools.hpp"
#include "http_client/http_client.hpp"
#include "suwayomi/failure_words.hpp"
#include "suwayomi_host/names.hpp"
#include "suwayomi_host/suwayomi_host.hpp"
#include "sys/files.hpp"
#include "sys/unique_fd.hpp"
#include "text/text.hpp"

namespace kelvo::suwayomi_host {
namespace {

using nlohmann::json;


// SHA-256 fed block by block.
class Sha256 {
public:
    Sha256() { reset(); }
    void reset() {
        ctx_.reset(EVP_MD_CTX_new());
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("Could not start a SHA-256 hash.");
    }
    void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &length);
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < length; ++i) {
            out += digits[digest[i] >> 4];
            out += digits[digest[i] & 15];
        }
        return out;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

http_client::Request release_request(std::string url, std::chrono::seconds wait) {
    http_client::Request request;
    request.url = std::move(url);
    request.headers.assign(HEADERS.begin(), HEADERS.end());
    request.connect_timeout = std::chrono::seconds(15);
    request.idle_timeout = wait;
    request.max_redirects = 20;
    request.https_only = true;
    return request;
}

std::string text_of(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first line of a checksums file that names `asset` gives its digest.
std::string checksum_line(std::string_view listing, const std::string& asset) {
    for (const auto& line : text::splitlines(listing)) {
        if (!text::strip(line).ends_with(asset)) continue;
        auto fields = text::split(line);
        return fields.empty() ? std::string() : fields.front();
    }
    return {};
}

void throw_unusable_unless_plain(const Release& release) {
    if (!plain_segment(release.version) || !plain_segment(release.name))
        throw SetupError("The latest Suwayomi release has an unusable name, so it wasn't installed.");
}

}  // namespace

boost::asio::awaitable<Release> Host::latest(bool force) {
    auto [when, cached] = _latest;
    if (cached && !force && timing_.now() - when < 3600) co_return *cached;

    auto unreachable = [](const http_client::TransportError& e) {
        return SetupError("Couldn't reach GitHub to find Suwayomi (" + std::string(suwayomi::failure_word(e.kind())) +
                          "). Check the internet connection.");
    };
    http_client::Response answer;
    try {
        answer = co_await http_client::fetch(release_request(RELEASES_URL(), std::chrono::seconds(30)));
    } catch (const http_client::TransportError& e) {
        throw unreachable(e);
    }
    if (answer.status != 200)
        throw SetupError("GitHub answered " + std::to_string(answer.status) +
                         " when asked for the latest Suwayomi release.");
    json release = json::parse(answer.body);
    json assets = release.contains("assets") && !release["assets"].is_null() ? release["assets"] : json::array();
    const json* chosen = nullptr;
    for (const auto& asset : assets) {
        if (asset.at("name").get<std::string>().ends_with(platform().asset_suffix)) {
            chosen = &asset;
            break;
        }
    }
    if (!chosen) throw SetupError("The latest Suwayomi release has no " + platform().system_name + " download.");

    Release record;
    record.version = text_of(release, "tag_name");
    record.name = chosen->at("name").get<std::string>();
    record.url = chosen->at("browser_download_url").get<std::string>();
    record.size = chosen->contains("size") && (*chosen)["size"].is_number_integer() ? (*chosen)["size"].get<std::int64_t>() : 0;
    std::string digest = text_of(*chosen, "digest");
    if (digest.starts_with("sha256:")) digest.erase(0, 7);
    if (digest.empty()) {
        for (const auto& asset : assets) {
            if (!text::lower(asset.at("name").get<std::string>()).starts_with("checksums")) continue;
            try {
                auto listing =
                    co_await http_client::fetch(release_request(asset.at("browser_download_url").get<std::string>(),
                                                                std::chrono::seconds(30)));
                digest = checksum_line(listing.body, record.name);
            } catch (const http_client::TransportError& e) {
                throw unreachable(e);
            }
            break;
        }
    }
    record.sha256 = text::lower(digest);
    throw_unusable_unless_plain(record);
    _latest = {timing_.now(), record};
    co_return record;
}

boost::asio::awaitable<std::filesystem::path> Host::download(Release asset) {
    throw_unusable_unless_plain(asset);
    // Downloaded code runs only when a published digest vouches for it.
    if (asset.sha256.empty()) throw SetupError("The latest Suwayomi release has no checksum, so it wasn't installed.");
    if (!asset.url.starts_with("https://"))
        throw SetupError("The Suwayomi download isn't offered over https, so it wasn't installed.");
    std::filesystem::create_directories(server_dir());
    const std::filesystem::path target = server_dir() / asset.name;
    const std::filesystem::path part = server_dir() / (asset.name + ".part");

    // What the worker that receives the body shares with this coroutine.
    struct Transfer {
        Sha256 hash;
        std::int64_t have = 0;
        std::int64_t reported = 0;
        int status = 0;
        sys::UniqueFd file;
    };
    auto t = std::make_shared<Transfer>();

    auto read_part = [t, part, size = asset.size] {
        std::error_code ec;
        auto length = std::filesystem::file_size(part, ec);
        t->have = ec ? 0 : static_cast<std::int64_t>(length);
        // A part file longer than the archive cannot be a prefix of it.
        if (size > 0 && t->have > size) {
            std::filesystem::remove(part, ec);
            t->have = 0;
        }
        if (t->have == 0) return;
        sys::UniqueFd fd(::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "Could not read " + part.string());
        std::string block(kBlock, '\0');
        std::int64_t hashed = 0;
        while (hashed < t->have) {
            ssize_t n = ::read(fd.get(), block.data(), block.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "Could not read " + part.string());
            if (n == 0) break;
            t->hash.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
            hashed += n;
        }
        t->have = hashed;
    };
    co_await async::run_on(async::io_pool(), std::move(read_part));
    _set({{"phase", "downloading"}, {"done", t->have}, {"total", asset.size}, {"error", ""}});

    auto open_part = [t, part](bool append) {
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
        t->file = sys::UniqueFd(::open(part.c_str(), flags, 0600));
        if (t->file.get() < 0) throw std::system_error(errno, std::generic_category(), "Could not write " + part.string());
    };
    auto restart = [t] {
        t->have = 0;
        t->reported = 0;
        t->hash.reset();
    };

    // A part file as long as the archive needs no request; a 416 means the part file is no prefix the server
    // knows, so it is discarded and the whole file fetched once more.
    bool complete = asset.size > 0 && t->have == asset.size;
    for (int attempt = 0; !complete && attempt < 2; ++attempt) {
        auto request = release_request(asset.url, std::chrono::seconds(60));
        if (t->have != 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(t->have) + "-");
        request.on_status = [this, t, open_part, restart](int status) {
            t->status = status;
            if (status == 200) {
                restart();
                open_part(false);
                _set({{"done", 0}});
            } else if (status == 206) {
                open_part(true);
            }
            return true;
        };
        request.on_data = [this, t, part](std::string_view bytes) {
            if (!t->file.get() || (t->status != 200 && t->status != 206)) return true;
            sys::write_all(t->file.get(),
                           std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), part);
            t->hash.update(bytes);
            t->have += static_cast<std::int64_t>(bytes.size());
            if (t->have - t->reported >= static_cast<std::int64_t>(kBlock)) {
                t->reported = t->have;
                _set({{"done", t->have}});
            }
            return true;
        };
        http_client::Response answer;
        try {
            answer = co_await http_client::fetch(std::move(request));
        } catch (const http_client::TransportError& e) {
            t->file.reset();
            throw SetupError("The download was interrupted (" + std::string(suwayomi::failure_word(e.kind())) +
                             "). Try again: it carries on where it stopped.");
        }
        t->file.reset();
        if (answer.status == 416 && attempt == 0) {
            std::error_code ec;
            std::filesystem::remove(part, ec);
            restart();
            continue;
        }
        if (answer.status != 200 && answer.status != 206)
            throw SetupError("The Suwayomi download failed (" + std::to_string(answer.status) + ").");
        if (answer.status == 200 && t->status == 0) {
            // A 200 without a body: the archive is empty.
            restart();
            open_part(false);
            t->file.reset();
        }
        _set({{"done", t->have}});
        complete = true;
    }

    _set({{"phase", "verifying"}});
    if (asset.size != 0 && t->have != asset.size)
        throw SetupError("The download is incomplete (" + std::to_string(t->have) + " of " + std::to_string(asset.size) +
                         " bytes). Try again.");
    if (t->hash.hex() != asset.sha256) {
        std::error_code ec;
        std::filesystem::remove(part, ec);
        throw SetupError("The download didn't match GitHub's checksum, so it was deleted. Try again.");
    }
    std::filesystem::rename(part, target);
    co_return target;
}

}  // namespace kelvo::suwayomi_host
