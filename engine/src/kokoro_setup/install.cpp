// The one-click install of the Kokoro runtime: the set-up record the front end polls, the pinned download
// (size and digest checked on the way), the safe extraction, the self-test of the new worker and the swap of
// the runtime folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "http_client/http_client.hpp"
#include "kokoro_setup/kokoro_setup.hpp"
#include "kokoro_setup/state.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "tts_providers/tts_providers.hpp"
#include "process/process.hpp"
#include "sys/files.hpp"
#include "sys/unique_fd.hpp"

namespace kelvo::kokoro_setup {

using tts_providers::truthy;

namespace {

constexpr std::uint64_t NEEDED_SPACE = 2'000'000'000;
constexpr std::size_t MAX_ENTRIES = 20'000;
constexpr std::int64_t MAX_UNPACKED = 2'000'000'000;
constexpr const char* MANIFEST = "runtime-manifest.json";
// A manifest lists each file in about a hundred bytes: 20,000 of them fit many times over.
constexpr std::size_t MAX_MANIFEST_BYTES = 16 << 20;
constexpr const char* GENERIC =
    "Kokoro setup could not finish. Check your internet connection and free disk space, then try again.";
// An installation built without a Kokoro archive: the set-up box shows this sentence.
constexpr const char* NOT_CONFIGURED =
    "This installation has no Kokoro download configured, so the Kokoro voice cannot be set up here. "
    "Choose another voice.";

// The worker of a fresh install did not start; the advice depends on the system.
[[noreturn]] void could_not_start() { throw InvalidValue(std::string(platform::texts().kokoro_could_not_start)); }

struct Record {
    std::string state = "not_installed";
    int progress = 0;
    std::string error;
};

struct State {
    std::recursive_mutex lock;
    Record record;
};

// Never destroyed: the detached install thread may still use it while the process ends.
State& state() {
    static State* s = new State;
    return *s;
}

bool in_progress(const std::string& s) { return s == "downloading" || s == "checking" || s == "installing"; }

void update(std::optional<std::string> s, std::optional<int> progress, std::optional<std::string> error = {}) {
    std::lock_guard hold(state().lock);
    if (s) state().record.state = *s;
    if (progress) state().record.progress = *progress;
    if (error) state().record.error = *error;
}

std::shared_ptr<spdlog::logger> logger() { return log::get("kokoro_setup"); }

std::string random_suffix() {
    static constexpr char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    std::random_device rd;
    std::string out;
    for (int i = 0; i < 8; ++i) out += chars[rd() % (sizeof chars - 1)];
    return out;
}

fs::path make_temp_folder(const fs::path& parent) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = parent / ("kokoro-install-" + random_suffix());
        if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
        if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "Cannot create " + candidate.string());
    }
    throw std::runtime_error("Cannot create a temporary folder in " + parent.string());
}

// Folders an interrupted install left behind would otherwise fill the disk, one archive each.
void remove_leftovers(const fs::path& parent) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("kokoro-install-") && entry.is_directory(ec) && !entry.is_symlink(ec))
            fs::remove_all(entry.path(), ec);
    }
}

void write_all(int fd, std::string_view bytes, const fs::path& path) {
    sys::write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), path);
}

// Starts the new worker with its input closed at once; it must print a true "ready" and exit 0.
void self_test(const fs::path& staging) {
    process::RunOptions options;
    options.cwd = _process_path(staging.string());
    options.input = std::string();
    options.timeout = timings().self_test;
    options.die_with_parent = true;
    process::RunResult result;
    try {
        result = process::run({_process_path((staging / WORKER).string())}, options);
    } catch (const process::SpawnError&) {
        throw std::runtime_error("the new worker could not be started");
    }
    if (result.timed_out) throw std::runtime_error("the new worker did not end in time");
    if (result.returncode != 0) could_not_start();
    LineSplitter splitter;
    auto lines = splitter.feed(result.out);
    std::string first = lines.empty() ? splitter.finish() : lines.front();
    if (first.empty()) throw std::runtime_error("the new worker printed nothing");
    Json parsed;
    try {
        parsed = Json::parse(first);
    } catch (const Json::exception& e) {
        throw InvalidValue(e.what());
    }
    if (!parsed.is_object()) throw std::runtime_error("the new worker's first line is not an object");
    if (!parsed.contains("ready") || !truthy(parsed.at("ready"))) could_not_start();
}

void swap_into_place(const fs::path& root, const fs::path& staging, const fs::path& temp) {
    std::lock_guard hold(generation_lock());
    stop();
    std::error_code ec;
    if (fs::exists(fs::symlink_status(root, ec))) {
        if (fs::is_symlink(fs::symlink_status(root, ec)) || fs::canonical(root) != fs::absolute(root))
            throw InvalidValue("Invalid Kokoro install directory.");
        const fs::path previous = temp / "previous";
        fs::rename(root, previous);
        try {
            fs::rename(staging, root);
        } catch (...) {
            fs::rename(previous, root);
            throw;
        }
    } else {
        fs::rename(staging, root);
    }
}

void write_installed_mark(const fs::path& staging) {
    const std::string content = R"({"version": ")" + std::string(VERSION) + "\"}";
    const fs::path file = staging / "installed.json";
    sys::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "Cannot write " + file.string());
    write_all(fd.get(), content, file);
}

}  // namespace

std::mutex& generation_lock() {
    static std::mutex* m = new std::mutex;
    return *m;
}

std::uint64_t volume_free_space(const fs::path& folder) {
    struct statvfs s {};
    if (::statvfs(folder.c_str(), &s) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot read the free space of " + folder.string());
    return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
}

Timings& timings() {
    static Timings t;
    return t;
}

Json status() {
    Record copy;
    {
        std::lock_guard hold(state().lock);
        copy = state().record;
    }
    bool ready = false;
    if (!in_progress(copy.state)) {
        try {
            const fs::path root = runtime_dir();
            std::error_code ec;
            if (fs::is_regular_file(fs::symlink_status(root / "installed.json", ec))) {
                verify(root, false);
                ready = true;
            }
        } catch (...) {
            ready = false;
        }
    }
    Json out;
    out["state"] = ready ? std::string("ready") : copy.state;
    out["progress"] = copy.progress;
    out["error"] = copy.error;
    out["ready"] = ready;
    out["engine"] = "kokoro";
    out["kind"] = "Local";
    out["download_bytes"] = build_settings().archive_bytes;
    out["hint"] = ready ? std::string()
                        : std::string("Set up Kokoro to download its voice files. Nothing else needs installing, and "
                                      "no API key is required.");
    return out;
}

Json start_install(FreeSpace free_space) {
    std::lock_guard hold(state().lock);
    Json now = status();
    if (in_progress(state().record.state) || now.value("ready", false)) return now;
    const BuildSettings settings = build_settings();
    if (settings.archive_bytes <= 0 || settings.archive_sha256.size() != 64 || settings.url.empty())
        throw InvalidValue(NOT_CONFIGURED);
    update("downloading", 0, "");
    std::thread([free_space = std::move(free_space)] { _install(free_space); }).detach();
    return status();
}

void download_archive(const fs::path& zip) {
    const BuildSettings settings = build_settings();
    sys::UniqueFd fd(::open(zip.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "Cannot write " + zip.string());
    Sha256 digest;
    std::int64_t received = 0;
    int last_progress = 0;
    http_client::Request request;
    request.url = settings.url;
    request.connect_timeout = std::chrono::seconds(40);
    request.idle_timeout = std::chrono::seconds(40);
    request.max_redirects = 0;
    request.on_data = [&](std::string_view block) {
        received += static_cast<std::int64_t>(block.size());
        if (received > settings.archive_bytes) throw InvalidValue("Unexpected Kokoro download size.");
        write_all(fd.get(), block, zip);
        digest.add(block);
        const int progress =
            static_cast<int>(std::nearbyint(static_cast<double>(received) / settings.archive_bytes * 85.0));
        if (progress != last_progress) update({}, last_progress = progress);
        return true;
    };
    const http_client::Response reply = http_client::perform(request);
    // Nothing follows a redirect: the archive comes from its pinned address or not at all.
    if (reply.status >= 300 && reply.status < 400)
        throw InvalidValue("Unexpected Kokoro download location.");
    if (reply.status < 200 || reply.status >= 300)
        throw std::runtime_error("the download answered " + std::to_string(reply.status));
    if (::fsync(fd.get()) != 0) throw std::system_error(errno, std::generic_category(), "Cannot write " + zip.string());
    fd.reset();
    update("checking", 86);
    if (received != settings.archive_bytes || digest.hex() != settings.archive_sha256)
        throw InvalidValue("Kokoro download was incomplete or damaged. Try setup again.");
}

namespace {

struct ArchiveReader {
    archive* a = archive_read_new();
    explicit ArchiveReader(const fs::path& file) {
        archive_read_support_format_zip(a);
        archive_read_support_filter_none(a);
        if (archive_read_open_filename(a, file.c_str(), 1 << 16) != ARCHIVE_OK) fail();
    }
    ~ArchiveReader() { archive_read_free(a); }
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;
    [[noreturn]] void fail() const {
        const char* why = archive_error_string(a);
        throw std::runtime_error(std::string("The Kokoro archive cannot be read: ") + (why ? why : "unknown error"));
    }
    // The next entry, or null at the end.
    archive_entry* next() {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) return nullptr;
        if (r < ARCHIVE_WARN) fail();
        return entry;
    }
};

bool within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (const auto& part : root) {
        if (part.empty()) continue;
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

// The parts of an entry's or a listed file's name: backslashes read as slashes, empty and "." parts dropped.
std::vector<std::string> name_parts(std::string name) {
    for (char& c : name)
        if (c == '\\') c = '/';
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        std::string part = name.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = slash + 1;
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : "/") + part;
    return out;
}

// The entry's parts, or a refusal: absolute names, ".." parts, colons and links never reach the disk.
std::vector<std::string> safe_parts(const std::string& name, bool link) {
    if (link || name.starts_with("/") || name.starts_with("\\") || name.find(':') != std::string::npos)
        throw InvalidValue("Unsafe path in Kokoro download.");
    auto parts = name_parts(name);
    if (std::find(parts.begin(), parts.end(), "..") != parts.end()) throw InvalidValue("Unsafe path in Kokoro download.");
    return parts;
}

[[noreturn]] void unexpected_size() { throw InvalidValue("Unexpected Kokoro download size."); }

// What the archive may unpack: every file its manifest lists, each no larger than listed, and the manifest.
struct Listing {
    std::string manifest;
    std::map<std::string, std::uint64_t> sizes;
};

// Streams the current entry's content into `target`. The bytes it inflates to count, not the size it
// declares: past `limit`, or past MAX_UNPACKED for the whole archive, it is refused.
void write_entry(archive* a, const fs::path& target, mode_t mode, std::uint64_t limit, std::uint64_t& unpacked) {
    sys::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "Cannot write " + target.string());
    // The zip's own modes are not trusted: only the worker may run.
    if (::fchmod(fd.get(), mode) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot write " + target.string());
    const void* buffer = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int r = archive_read_data_block(a, &buffer, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            const char* why = archive_error_string(a);
            throw std::runtime_error(std::string("The Kokoro archive cannot be read: ") + (why ? why : "unknown error"));
        }
        unpacked += size;
        if (offset < 0 || static_cast<std::uint64_t>(offset) + size > limit || unpacked > static_cast<std::uint64_t>(MAX_UNPACKED))
            unexpected_size();
        if (::lseek(fd.get(), offset, SEEK_SET) < 0)
            throw std::system_error(errno, std::generic_category(), "Cannot write " + target.string());
        write_all(fd.get(), std::string_view(static_cast<const char*>(buffer), size), target);
    }
}

// The content of the current entry, refused as soon as it passes `limit` bytes.
std::string read_entry(archive* a, std::size_t limit) {
    std::string content;
    std::array<char, 1 << 16> block;
    for (;;) {
        const la_ssize_t n = archive_read_data(a, block.data(), block.size());
        if (n < 0) {
            const char* why = archive_error_string(a);
            throw std::runtime_error(std::string("The Kokoro archive cannot be read: ") + (why ? why : "unknown error"));
        }
        if (n == 0) return content;
        if (content.size() + static_cast<std::size_t>(n) > limit) unexpected_size();
        content.append(block.data(), static_cast<std::size_t>(n));
    }
}

// Counts the entries and their declared sizes, and reads the manifest (whose digest is pinned) for the
// files the archive may hold; nothing is written.
Listing list_archive(const fs::path& archive_file) {
    ArchiveReader listing(archive_file);
    std::size_t count = 0;
    std::int64_t declared = 0;
    std::optional<std::string> manifest;
    while (archive_entry* entry = listing.next()) {
        ++count;
        if (archive_entry_size_is_set(entry)) declared += archive_entry_size(entry);
        if (count > MAX_ENTRIES || declared > MAX_UNPACKED) unexpected_size();
        const char* raw = archive_entry_pathname(entry);
        if (!manifest && archive_entry_filetype(entry) == AE_IFREG && joined(name_parts(raw ? raw : "")) == MANIFEST) {
            manifest = read_entry(listing.a, MAX_MANIFEST_BYTES);
        } else {
            archive_read_data_skip(listing.a);
        }
    }
    if (!manifest) throw InvalidValue("Kokoro files need repair. Click Set up Kokoro again.");
    Listing out{*manifest, {}};
    const Json parsed = parse_manifest(out.manifest);
    for (const auto& [name, file] : parsed.at("files").items())
        out.sizes[joined(name_parts(name))] = file.at("size").get<std::uint64_t>();
    return out;
}

}  // namespace

void extract_archive(const fs::path& archive_file, const fs::path& destination) {
    const Listing listed = list_archive(archive_file);
    const fs::path real_destination = fs::canonical(destination);
    std::uint64_t unpacked = 0;
    ArchiveReader reader(archive_file);
    while (archive_entry* entry = reader.next()) {
        const char* raw = archive_entry_pathname(entry);
        const std::string name = raw ? raw : "";
        const bool link = archive_entry_filetype(entry) == AE_IFLNK || archive_entry_symlink(entry) != nullptr ||
                          archive_entry_hardlink(entry) != nullptr;
        const auto parts = safe_parts(name, link);
        fs::path target = destination;
        for (const auto& part : parts) target /= part;
        if (!within(fs::weakly_canonical(target), real_destination)) throw InvalidValue("Unsafe Kokoro download.");
        const bool folder = archive_entry_filetype(entry) == AE_IFDIR || name.ends_with("/") || name.ends_with("\\");
        if (folder || parts.empty()) {
            fs::create_directories(target);
            continue;
        }
        const std::string file = joined(parts);
        std::uint64_t limit = listed.manifest.size();
        if (file != MANIFEST) {
            const auto size = listed.sizes.find(file);
            if (size == listed.sizes.end()) throw InvalidValue("Unexpected file in Kokoro download.");
            limit = size->second;
        }
        fs::create_directories(target.parent_path());
        const bool worker = parts.size() == 1 && parts.front() == WORKER;
        write_entry(reader.a, target, worker ? 0755 : 0644, limit, unpacked);
    }
}

// The temporary folder goes before the outcome is published, so a runtime reported ready stands alone.
void remove_temp(const fs::path& temp) {
    std::error_code ec;
    fs::remove_all(temp, ec);
    if (ec) throw std::system_error(ec, "Cannot remove " + temp.string());
}

void _install(const FreeSpace& free_space) {
    fs::path temp;
    try {
        const fs::path root = runtime_dir();
        const fs::path runtimes = root.parent_path();
        fs::create_directories(runtimes);
        remove_leftovers(runtimes);
        if (free_space(runtimes) < NEEDED_SPACE)
            throw InvalidValue("Free at least 2 GB of disk space, then try setup again.");
        temp = make_temp_folder(runtimes);
        download_archive(temp / "runtime.zip");
        const fs::path staging = temp / "runtime";
        fs::create_directory(staging);
        update("installing", 90);
        extract_archive(temp / "runtime.zip", staging);
        verify(staging, true);
        self_test(staging);
        write_installed_mark(staging);
        swap_into_place(root, staging, temp);
        try {
            remove_temp(std::exchange(temp, {}));
            update("ready", 100, "");
        } catch (const std::exception& e) {
            // The new runtime is in place all the same.
            logger()->error("Kokoro setup failed: {}", e.what());
            update("error", 100, std::string(GENERIC));
        }
    } catch (const std::exception& e) {
        logger()->error("Kokoro setup failed: {}", e.what());
        const auto* sentence = dynamic_cast<const InvalidValue*>(&e);
        update("error", {}, sentence ? std::string(sentence->what()) : std::string(GENERIC));
    } catch (...) {
        logger()->error("Kokoro setup failed");
        update("error", {}, std::string(GENERIC));
    }
    if (!temp.empty()) {
        std::error_code ec;
        fs::remove_all(temp, ec);
        if (ec) logger()->error("Kokoro setup could not remove {}: {}", temp.string(), ec.message());
    }
}

}  // namespace kelvo::kokoro_setup
