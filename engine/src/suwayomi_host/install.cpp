#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <system_error>

#include <spdlog/spdlog.h>

#include "async/pools.hpp"
#include "log/log.hpp"
#include "suwayomi_host/names.hpp"
#include "suwayomi_host/suwayomi_host.hpp"
#include "sys/files.hpp"
#include "sys/unique_fd.hpp"
#include "text/dumps.hpp"

namespace kelvo::suwayomi_host {
namespace {

namespace fs = std::filesystem;

const std::string kOutside = "The download contains a file outside its folder, so it wasn't unpacked.";

// A release unpacks to a few times its archive's size (its Java runtime compresses well, its server program
// hardly at all); far more than that is not the server but an archive made to fill the disk.
constexpr std::int64_t kUnpackedPerArchiveByte = 16;
constexpr std::int64_t kMostUnpackedBytes = std::int64_t{4} << 30;

// The most bytes the archive may unpack to: a multiple of its size, which the download checked against the
// size the release lists, within a fixed ceiling.
std::int64_t unpack_limit(const fs::path& archive) {
    const auto size = static_cast<std::int64_t>(fs::file_size(archive));
    return size > kMostUnpackedBytes / kUnpackedPerArchiveByte ? kMostUnpackedBytes : size * kUnpackedPerArchiveByte;
}

SetupError too_large(std::int64_t limit) {
    const std::int64_t mb = (limit + (std::int64_t{1} << 20) - 1) >> 20;
    return SetupError("The download would unpack to more than " + std::to_string(std::max<std::int64_t>(mb, 1)) +
                      " MB, far more than a release of its size holds, so it wasn't unpacked.");
}

// Removes a folder with everything in it when the scope ends, however it ends.
struct RemovedAtExit {
    fs::path path;
    ~RemovedAtExit() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveHandle = std::unique_ptr<archive, ArchiveFree>;

ArchiveHandle open_archive(const fs::path& path) {
    ArchiveHandle a(archive_read_new());
    if (!a) throw std::runtime_error("Could not set up the archive reader.");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_zip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), kBlock) != ARCHIVE_OK)
        throw std::runtime_error("The archive " + path.filename().string() + " can't be read: " +
                                 archive_error_string(a.get()));
    return a;
}

// The next member, or nullptr at the end; a damaged archive throws.
archive_entry* next_member(archive* a) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return nullptr;
    if (rc < ARCHIVE_WARN) throw std::runtime_error(std::string("The archive is damaged: ") + archive_error_string(a));
    return entry;
}

std::string member_name(archive_entry* entry) {
    const char* name = archive_entry_pathname_utf8(entry);
    if (!name) name = archive_entry_pathname(entry);
    return name ? name : "";
}

bool skipped(const std::string& name) {
    std::string probe = "/" + name;
    return std::any_of(SKIP.begin(), SKIP.end(), [&](const std::string& f) { return probe.find(f) != std::string::npos; });
}

// Whether `path` is `base` or below it, compared by whole components (".../v1.unpacking2" is not below
// ".../v1.unpacking").
bool inside(const fs::path& base, const fs::path& path) {
    auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    return b == base.end();
}

fs::path resolve(const fs::path& base, const fs::path& folder, const std::string& name) {
    fs::path joined = fs::path(name).is_absolute() ? fs::path(name) : folder / name;
    fs::path normal = joined.lexically_normal();
    // A trailing "/" leaves an empty last component that would not compare.
    if (!normal.empty() && normal.filename().empty()) normal = normal.parent_path();
    return normal;
}

// Depth first in name order, links not followed: the first server program inside a folder named "bin".
std::optional<fs::path> find_jar(const fs::path& folder) {
    std::vector<fs::directory_entry> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& entry : entries) {
        auto status = entry.symlink_status();
        if (fs::is_regular_file(status) && entry.path().filename() == "Suwayomi-Server.jar" &&
            folder.filename() == "bin")
            return entry.path();
        if (fs::is_directory(status))
            if (auto found = find_jar(entry.path())) return found;
    }
    return std::nullopt;
}

bool executable_place(const fs::path& relative) {
    fs::path parent = relative.parent_path();
    return parent.filename() == "bin" && parent.parent_path().filename() == "jre";
}

// Writes the member to `out`, taking its bytes from `room` (what the whole unpacking may still write).
void write_member(archive* a, archive_entry* entry, const fs::path& out, bool executable, std::int64_t& room,
                  std::int64_t limit) {
    sys::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "Could not write " + out.string());
    std::string block(kBlock, '\0');
    for (;;) {
        la_ssize_t n = archive_read_data(a, block.data(), block.size());
        if (n < 0) throw std::runtime_error(std::string("The archive is damaged: ") + archive_error_string(a));
        if (n == 0) break;
        // Sizes in an archive's headers are claims: the bytes that really come out are counted too.
        if (n > room) throw too_large(limit);
        room -= n;
        sys::write_all(fd.get(), std::span(reinterpret_cast<const std::uint8_t*>(block.data()), static_cast<std::size_t>(n)),
                       out);
    }
    // Only read and execute bits: nothing from an archive becomes setuid, setgid or sticky.
    bool exec = executable || (archive_entry_perm(entry) & 0111) != 0;
    if (::fchmod(fd.get(), exec ? 0755 : 0644) != 0)
        throw std::system_error(errno, std::generic_category(), "Could not set the mode of " + out.string());
}

std::string local_now() {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
    return buffer;
}

}  // namespace

fs::path Host::unpack(const fs::path& archive_path, const std::string& version) {
    // The version names folders that are replaced and deleted: it must stay one folder of the server folder.
    if (!plain_segment(version))
        throw SetupError("The latest Suwayomi release has an unusable name, so it wasn't installed.");
    const fs::path dest = server_dir() / version;
    const fs::path work = server_dir() / (version + ".unpacking");
    std::error_code ignored;
    fs::remove_all(work, ignored);
    // Whatever stops the unpacking (a refused archive, a full disk), nothing of it stays.
    const RemovedAtExit partial_unpack{work};
    fs::create_directories(server_dir());
    if (!fs::create_directory(work))
        throw fs::filesystem_error("Could not create the work folder", work, std::make_error_code(std::errc::file_exists));
    const fs::path base = fs::canonical(work);

    // The headers' sizes are checked before anything is written.
    const std::int64_t limit = unpack_limit(archive_path);
    std::int64_t total = 0;
    {
        auto a = open_archive(archive_path);
        while (archive_entry* entry = next_member(a.get())) {
            if (!skipped(member_name(entry))) {
                const std::int64_t size = archive_entry_size(entry);
                if (size < 0 || size > limit - total) throw too_large(limit);
                total += size;
            }
            archive_read_data_skip(a.get());
        }
    }
    _set({{"phase", "unpacking"}, {"done", 0}, {"total", total}});

    auto logger = log::get("suwayomi_host");
    std::int64_t done = 0;
    std::int64_t room = limit;
    auto a = open_archive(archive_path);
    while (archive_entry* entry = next_member(a.get())) {
        const std::string name = member_name(entry);
        if (skipped(name)) continue;
        const fs::path out = resolve(base, base, name);
        if (!inside(base, out)) throw SetupError(kOutside);
        const auto type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        if (hardlink || type == AE_IFLNK) {
            // Links are never created from an archive; one that leads outside marks the archive as unsafe.
            fs::path target = hardlink ? resolve(base, base, hardlink)
                                       : resolve(base, out.parent_path(), archive_entry_symlink(entry) ? archive_entry_symlink(entry) : "");
            if (!inside(base, target)) throw SetupError(kOutside);
            logger->info("Skipped the link {} in the server download", name);
            continue;
        }
        if (type == AE_IFDIR || name.ends_with('/')) {
            fs::create_directories(out);
            continue;
        }
        if (type != AE_IFREG) {
            logger->info("Skipped the special file {} in the server download", name);
            continue;
        }
        fs::create_directories(out.parent_path());
        write_member(a.get(), entry, out, executable_place(out.lexically_relative(base)), room, limit);
        done += archive_entry_size(entry);
        _set({{"done", done}});
    }
    a.reset();

    auto jar = find_jar(work);
    if (!jar) throw SetupError("The download has no Suwayomi-Server.jar in it.");
    const fs::path top = jar->parent_path().parent_path();
    if (!fs::is_regular_file(fs::symlink_status(java_and_jar(top).first)))
        throw SetupError("The download has no Java runtime in it.");

    // Swapped as a whole: the old folder aside, the new one in, the old one deleted; back on failure.
    const fs::path aside = server_dir() / (version + ".previous");
    fs::remove_all(aside, ignored);
    bool had_old = fs::exists(fs::symlink_status(dest));
    if (had_old) fs::rename(dest, aside);
    try {
        fs::rename(top, dest);
    } catch (...) {
        if (had_old) fs::rename(aside, dest, ignored);
        throw;
    }
    fs::remove_all(aside, ignored);
    fs::remove(archive_path, ignored);

    nlohmann::ordered_json record{{"version", version}, {"path", dest.string()}, {"installed_at", local_now()}};
    std::string line = text::dumps(record);
    sys::replace_file(server_dir() / "installed.json",
                      std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    return dest;
}

boost::asio::awaitable<Release> Host::install_latest() {
    _set({{"phase", "checking"}, {"error", ""}});
    Release release = co_await latest(true);
    auto inst = installed();
    if (inst && inst->contains("version") && (*inst)["version"] == release.version) co_return release;
    fs::path archive_path = co_await download(release);
    co_await async::run_on(async::io_pool(), [&] { return unpack(archive_path, release.version); });
    co_return release;
}

void Host::remove_old(const std::string& keep) {
    for (const auto& entry : fs::directory_iterator(server_dir())) {
        std::error_code ec;
        if (!entry.is_directory(ec) || entry.path().filename() == keep) continue;
        fs::remove_all(entry.path(), ec);
    }
}

}  // namespace kelvo::suwayomi_host
