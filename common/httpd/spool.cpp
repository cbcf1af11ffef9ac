#include "httpd/spool.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "async/pools.hpp"
#include "errors/errors.hpp"

namespace kelvo::httpd {

namespace {

// An open file without a name; closing it frees its blocks.
class UnnamedFile {
public:
    explicit UnnamedFile(const std::filesystem::path& dir) {
        fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            // File systems without unnamed files: a named one, unlinked at once.
            std::string pattern = (dir / "body-XXXXXX").string();
            fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
            if (fd_ >= 0) ::unlink(pattern.c_str());
        }
        if (fd_ < 0) fail(errno);
    }
    ~UnnamedFile() { ::close(fd_); }
    UnnamedFile(const UnnamedFile&) = delete;
    UnnamedFile& operator=(const UnnamedFile&) = delete;

    void append(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail(errno);
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    std::size_t read_at(std::uint64_t offset, char* data, std::size_t size) const {
        for (;;) {
            const ssize_t n = ::pread(fd_, data, size, static_cast<off_t>(offset));
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) fail(errno);
        }
    }

private:
    [[noreturn]] static void fail(int err) {
        throw_if_disk_full(err);
        throw std::runtime_error(std::string("The request body could not be kept on disk: ") + std::strerror(err));
    }
    int fd_ = -1;
};

class SpooledBody final : public BodySource {
public:
    explicit SpooledBody(std::shared_ptr<UnnamedFile> file) : file_(std::move(file)) {}

    Task<std::size_t> read_some(char* data, std::size_t size) override {
        // Page-cache reads of a just-written file; small enough for the loop.
        const std::size_t n = file_->read_at(offset_, data, size);
        offset_ += n;
        co_return n;
    }

private:
    std::shared_ptr<UnnamedFile> file_;
    std::uint64_t offset_ = 0;
};

}  // namespace

Middleware spool_streamed_bodies(std::filesystem::path dir) {
    return [dir = std::move(dir)](Request& request, const Next& next) -> Task<Response> {
        if (!request.body_source) co_return co_await next(request);
        auto file = std::make_shared<UnnamedFile>(dir);
        constexpr std::size_t kChunk = 1u << 20;
        auto buffer = std::make_shared<std::vector<char>>(kChunk);
        for (;;) {
            std::size_t filled = 0;
            while (filled < kChunk) {
                const std::size_t n = co_await request.body_source->read_some(buffer->data() + filled, kChunk - filled);
                if (n == 0) break;
                filled += n;
            }
            if (filled == 0) break;
            // Writes can wait on the disk: they run on the I/O pool while the loop serves others.
            co_await async::run_on(async::io_pool(), [&file, &buffer, filled] { file->append(buffer->data(), filled); });
            if (filled < kChunk) break;
        }
        request.body_source = std::make_shared<SpooledBody>(std::move(file));
        co_return co_await next(request);
    };
}

}  // namespace kelvo::httpd
