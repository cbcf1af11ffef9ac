// Chapter folder names and the download of a chapter's pages into its folder.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fcntl.h>
#include <pcre2.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/mutex.hpp"
#include "async/pools.hpp"
#include "suwayomi/suwayomi.hpp"
#include "sys/files.hpp"
#include "sys/unique_fd.hpp"
#include "text/text.hpp"

namespace kelvo::suwayomi {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::size_t MAX_NAME_CHARS = 120;
// Linux allows 255 bytes in a name; the download folder's ".part" sibling must fit too.
constexpr std::size_t MAX_NAME_BYTES = 250;
constexpr int ATTEMPTS = 3;
constexpr const char* PART_SUFFIX = ".part";
constexpr const char* REPLACED_SUFFIX = ".replaced";
// A system's longest file name, in bytes.
constexpr std::size_t NAME_MAX_BYTES = 255;
// "<name> (2)" up to "<name> (999)" before a chapter gives up looking for a free name.
constexpr int MOST_COPIES = 999;

// Python's white space, spelled out for the pattern so it agrees with text::is_space.
#define KELVO_SPACE "[\\t-\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}]"
constexpr const char* CHAPTER_PREFIX =
    "^(chapter|ch\\.?|episode|ep\\.?)" KELVO_SPACE "*[\\d.]+" KELVO_SPACE "*[:.\\-\\x{2013}\\x{2014}]*" KELVO_SPACE "*";
#undef KELVO_SPACE

bool is_unsafe(char32_t cp) {
    return cp < 0x20 || cp == '<' || cp == '>' || cp == ':' || cp == '"' || cp == '/' || cp == '\\' || cp == '|' ||
           cp == '?' || cp == '*';
}

// Decodes valid UTF-8 (the caller made it valid) into code points.
std::u32string code_points(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        for (int k = 1; k < n && i + k < s.size(); ++k) cp = cp << 6 | (s[i + k] & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// Full stops and leaders of any script, which a system may read, or best-fit map, as "." (U+2025 and U+2026
// stand for two and three dots).
bool reads_as_dot(char32_t cp) {
    return cp == U'.' || cp == 0x2024 || cp == 0x2025 || cp == 0x2026 || cp == 0x3002 || cp == 0xFE52 ||
           cp == 0xFF0E || cp == 0xFF61;
}

std::u32string_view trim(std::u32string_view s) {
    while (!s.empty() && text::is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && text::is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The chapter prefix ("Ch. 12 -") at the start of `name`, removed.
std::string without_chapter_prefix(const std::string& name) {
    struct Code {
        pcre2_code* code = nullptr;
        Code() {
            int error = 0;
            PCRE2_SIZE offset = 0;
            code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(CHAPTER_PREFIX), PCRE2_ZERO_TERMINATED,
                                 PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &error, &offset, nullptr);
        }
    };
    static const Code compiled;
    if (!compiled.code) throw std::logic_error("the chapter prefix pattern does not compile");
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(compiled.code, nullptr);
    int rc = pcre2_match(compiled.code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, match, nullptr);
    std::string rest = name;
    if (rc > 0) rest = name.substr(pcre2_get_ovector_pointer(match)[1]);
    pcre2_match_data_free(match);
    return rest;
}

// A chapter number as Python's str() would show it after the whole-number rule: 12, 12.5, 1.23457e+06.
std::string number_label(double number) {
    char buffer[64];
    if (number == std::floor(number) && std::isfinite(number))
        std::snprintf(buffer, sizeof buffer, "%.0f", number);
    else
        std::snprintf(buffer, sizeof buffer, "%g", number);
    return buffer;
}

std::optional<double> usable_number(const Json& chapter) {
    auto it = chapter.find("chapterNumber");
    if (it == chapter.end() || !it->is_number()) return std::nullopt;
    double value = it->get<double>();
    if (value < 0) return std::nullopt;
    return value + 0.0;  // -0.0 reads as "Chapter 0"
}

std::optional<std::string> text_of(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void remove_tree(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// `path` with its links, "." and ".." resolved as far as it exists, the rest appended as written.
std::optional<fs::path> resolved(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return std::nullopt;
    fs::path real = fs::weakly_canonical(absolute, ec);
    if (ec) return std::nullopt;
    return real;
}

[[noreturn]] void outside(const fs::path& folder) {
    throw SuwayomiError("The chapter folder " + folder.string() +
                        " lies outside the download folder, so the chapter wasn't saved.");
}

// The resolved folder that holds the chapter folder `folder` (its name left as it is, so a link at that name
// is met as a link), when the chapter folder and that folder both lie below the download folder `root`.
std::optional<fs::path> parent_below(const fs::path& root, const fs::path& folder) {
    if (!resolved_below(root, folder)) return std::nullopt;
    if (auto dir = resolved_below(root, folder.parent_path())) return dir;
    const auto dir = resolved(folder.parent_path());
    if (dir && dir == resolved(root)) return dir;
    return std::nullopt;
}

// As parent_below, or the chapter's failure: nothing may be written, moved or removed outside the download
// folder, whatever the names and whatever links inside it lead elsewhere.
fs::path checked_parent(const fs::path& root, const fs::path& folder) {
    auto dir = parent_below(root, folder);
    if (!dir) outside(folder);
    return *dir;
}

[[noreturn]] void taken(const fs::path& path) {
    throw SuwayomiError("Something else took the name " + path.string() +
                        " while the chapter was downloading, so it wasn't saved. Queue it again.");
}

// Whether `folder` holds the mark of `chapter`.
bool marked_for(const fs::path& folder, const ChapterMark& chapter) {
    try {
        const auto bytes = sys::read_regular_file(folder / CHAPTER_MARK, 4096);
        const Json mark = Json::parse(bytes.begin(), bytes.end());
        return mark.value("manga_id", Json()) == chapter.manga_id && mark.value("chapter_id", Json()) == chapter.chapter_id;
    } catch (...) {
        return false;
    }
}

void write_mark(const fs::path& folder, const ChapterMark& chapter) {
    const fs::path file = folder / CHAPTER_MARK;
    const std::string text = Json{{"manga_id", chapter.manga_id}, {"chapter_id", chapter.chapter_id}}.dump();
    sys::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "Could not write " + file.string());
    sys::write_all(fd.get(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), file);
}

// Who a name in a chapter's series folder belongs to. Anything but a folder marked for the chapter, and
// anything that cannot be looked at, belongs to someone else.
enum class Holder { none, chapter, other };

Holder holder_of(const fs::path& path, const ChapterMark& chapter) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Holder::none : Holder::other;
    if (!S_ISDIR(st.st_mode)) return Holder::other;
    return marked_for(path, chapter) ? Holder::chapter : Holder::other;
}

// `name`, followed by " (n)" when n > 1, cut on a character boundary so that its ".replaced" sibling still
// fits a file name.
std::string copy_name(const std::string& name, int n) {
    const std::string suffix = n > 1 ? " (" + std::to_string(n) + ")" : "";
    const std::size_t room = NAME_MAX_BYTES - std::strlen(REPLACED_SUFFIX) - suffix.size();
    std::string stem = name;
    if (stem.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
        stem.resize(cut);
    }
    return stem + suffix;
}

// The name in `dir` a download of `chapter` named `name` lands under: the first copy name whose folder was
// made for the chapter, else the first one that is free; each only while its ".part" sibling (and, to set an
// older chapter aside, its ".replaced" sibling) is free or the chapter's too. Copies are named in turn, so
// the chapter's own folder comes before the first free name. Blocks.
std::string landing_name(const fs::path& dir, const std::string& name, const ChapterMark& chapter) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        throw SuwayomiError("The series folder " + dir.string() + " is a file, so the chapter wasn't saved.");
    std::optional<std::string> vacant;
    for (int n = 1; n <= MOST_COPIES; ++n) {
        const std::string candidate = copy_name(name, n);
        const Holder at = holder_of(dir / candidate, chapter);
        if (at == Holder::other || holder_of(dir / (candidate + PART_SUFFIX), chapter) == Holder::other) continue;
        // Only an older chapter is set aside.
        if (at == Holder::chapter) {
            if (holder_of(dir / (candidate + REPLACED_SUFFIX), chapter) == Holder::other) continue;
            return candidate;
        }
        vacant = candidate;
        break;
    }
    if (!vacant)
        throw SuwayomiError("Every folder name for the chapter " + (dir / name).string() +
                            " is taken, so the chapter wasn't saved.");
    return *vacant;
}

// Thrown inside a page task that the download has given up on.
struct Stopped {};

// A first-come, first-served counting semaphore for the page tasks of one download, on one loop. The gate
// mutex keeps arrivals in order; only the waiter at its head waits for a permit to come back (or for the
// download to stop, which wakes it).
class Permits {
public:
    Permits(asio::any_io_executor ex, int count) : free_(count), returned_(ex) {}

    asio::awaitable<void> acquire(const std::atomic<bool>& stop) {
        async::Mutex::Lock turn = co_await gate_.lock();
        while (free_ == 0 && !stop) {
            returned_.expires_at(asio::steady_timer::time_point::max());
            co_await returned_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        if (stop) throw Stopped{};
        --free_;
    }
    void release() {
        ++free_;
        returned_.cancel();
    }
    void wake() { returned_.cancel(); }

private:
    async::Mutex gate_;
    int free_;
    asio::steady_timer returned_;
};

// What the page tasks of one download share; touched only on the loop (`stop` is also read by the transfers).
// A download stops its page tasks with a flag they check, never by cancelling them one by one: the tasks are
// spawned without a cancellation slot, and an in-flight transfer sees the same flag.
struct Download {
    Download(Client c, fs::path part, std::size_t w, int n, PageCallback page, Sleeper s, asio::any_io_executor ex,
             int parallel)
        : client(std::move(c)), partial(std::move(part)), width(w), total(n), on_page(std::move(page)),
          sleep(std::move(s)), permits(ex, parallel), ended(ex), files(static_cast<std::size_t>(n)), running(n) {}
    Client client;
    fs::path partial;
    std::size_t width;
    int total;
    PageCallback on_page;
    Sleeper sleep;
    Permits permits;
    int done = 0;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::exception_ptr failure;  // the first page's failure
    asio::steady_timer ended;    // woken as the last page task ends
    std::vector<fs::path> files;
    int running;

    void stop_all() {
        stop->store(true);
        permits.wake();
    }
    void check() const {
        if (*stop) throw Stopped{};
    }
};

// Runs blocking file work on the I/O pool; its page task waits for it to end, so the work never outlives the
// download that owns its files.
template <class F>
asio::awaitable<void> file_work(F f) {
    return async::run_on(async::io_pool(), std::move(f));
}

asio::awaitable<void> timer_sleep(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<fs::path> one_page(std::shared_ptr<Download> d, std::size_t index, std::string address) {
    http_client::Response reply;
    {
        co_await d->permits.acquire(*d->stop);
        struct Release {
            Permits& permits;
            ~Release() { permits.release(); }
        } release{d->permits};
        for (int attempt = 1;; ++attempt) {
            try {
                reply = co_await d->client.fetch(address, d->stop);
                break;
            } catch (const SuwayomiError&) {
                if (attempt == ATTEMPTS) throw;
            }
            co_await d->sleep(std::chrono::milliseconds(1500 * attempt));
            d->check();
        }
    }
    std::string name = std::to_string(index + 1);
    if (name.size() < d->width) name.insert(0, d->width - name.size(), '0');
    name += page_extension(reply.header("content-type").value_or(""));
    fs::path target = d->partial / name;

    d->check();
    auto write = [&target, body = std::move(reply.body)] {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
        out.close();
        if (!out) throw std::runtime_error("Could not write the page file " + target.string() + ".");
    };
    co_await file_work(std::move(write));
    d->done += 1;
    d->check();
    if (d->on_page) co_await d->on_page(d->done, d->total);
    co_return target;
}

// One page task: its file, or the download's first failure, which stops the others.
asio::awaitable<void> page_task(std::shared_ptr<Download> d, std::size_t index, std::string address) {
    try {
        d->files[index] = co_await one_page(d, index, std::move(address));
    } catch (const Stopped&) {
    } catch (...) {
        // A transfer the stop flag ended fails too; only the first failure is the download's.
        if (!*d->stop) {
            d->failure = std::current_exception();
            d->stop_all();
        }
    }
    if (--d->running == 0) d->ended.cancel();
}

}  // namespace

std::string safe_name(const std::optional<std::string>& name, const std::string& fallback) {
    std::u32string cps = code_points(text::decode_lossy(name.value_or("")));
    for (char32_t& cp : cps)
        if (is_unsafe(cp)) cp = U' ';
    std::u32string_view view = trim(cps);
    while (!view.empty() && view.back() == U'.') view.remove_suffix(1);
    view = trim(view);
    std::u32string collapsed;
    for (char32_t cp : view) {
        if (text::is_space(cp)) {
            if (collapsed.empty() || collapsed.back() != U' ') collapsed.push_back(U' ');
        } else {
            collapsed.push_back(cp);
        }
    }
    if (collapsed.size() > MAX_NAME_CHARS) collapsed.resize(MAX_NAME_CHARS);
    if (std::all_of(collapsed.begin(), collapsed.end(), [](char32_t cp) { return reads_as_dot(cp) || cp == U' '; }))
        return fallback;
    std::string out;
    for (char32_t cp : collapsed) {
        std::string next = out;
        text::append_utf8(next, cp);
        if (next.size() > MAX_NAME_BYTES) break;
        out = std::move(next);
    }
    return out.empty() ? fallback : out;
}

std::string chapter_folder_name(const Json& chapter) {
    if (auto number = usable_number(chapter)) {
        std::string label = "Chapter " + number_label(*number);
        std::string name(text::strip(text_of(chapter, "name").value_or("")));
        std::string extra(text::strip(without_chapter_prefix(name)));
        return safe_name(extra.empty() ? label : label + " - " + extra);
    }
    if (auto name = text_of(chapter, "name"); name && !name->empty()) return safe_name(*name);
    auto id = chapter.find("id");
    std::string id_text = id == chapter.end()          ? "None"
                          : id->is_number_integer()    ? std::to_string(id->get<std::int64_t>())
                          : id->is_string()            ? id->get<std::string>()
                                                       : id->dump();
    return safe_name("Chapter " + id_text);
}

fs::path chapter_dir(const fs::path& root, const std::optional<std::string>& manga_title, const Json& chapter) {
    return root / safe_name(manga_title) / chapter_folder_name(chapter);
}

std::vector<fs::path> downloaded_pages(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return {};
    std::vector<fs::path> pages;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string suffix = text::lower(entry.path().extension().string());
        if (suffix == ".avif" || suffix == ".jpeg" || suffix == ".jpg" || suffix == ".png" || suffix == ".webp" ||
            suffix == ".gif")
            pages.push_back(entry.path());
    }
    std::sort(pages.begin(), pages.end());
    return pages;
}

std::string page_extension(const std::string& content_type) {
    std::string type = text::lower(text::strip(std::string_view(content_type).substr(0, content_type.find(';'))));
    if (type == "image/jpeg" || type == "image/jpg") return ".jpg";
    if (type == "image/png") return ".png";
    if (type == "image/webp") return ".webp";
    if (type == "image/gif") return ".gif";
    if (type == "image/avif") return ".avif";
    return ".jpg";
}

asio::awaitable<DownloadedChapter> download_chapter(Client client, ChapterMark chapter, fs::path root, fs::path folder,
                                                   DownloadOptions options) {
    const fs::path dir = co_await async::run_on(async::io_pool(), [&] { return checked_parent(root, folder); });
    Json urls = co_await client.pages(chapter.chapter_id);
    if (urls.is_null() || (urls.is_array() && urls.empty()))
        throw SuwayomiError("The source returned no pages for this chapter.");
    if (!urls.is_array()) throw UnreadableAnswer();
    for (const Json& url : urls)
        if (!url.is_string()) throw UnreadableAnswer();

    const std::string name = co_await async::run_on(
        async::io_pool(), [&] { return landing_name(dir, folder.filename().string(), chapter); });
    const fs::path landing = folder.parent_path() / name;
    if (options.on_folder) co_await options.on_folder(landing);
    // Named from the resolved folder, so it lies in the folder that was checked.
    const fs::path partial = dir / (name + PART_SUFFIX);
    // Pages a failed download left behind may belong to another page list; the folder starts empty, with the
    // chapter's mark, which moves into place with the pages.
    auto start = [&partial, &chapter] {
        if (holder_of(partial, chapter) == Holder::chapter) remove_tree(partial);
        fs::create_directories(partial.parent_path());
        std::error_code ec;
        if (!fs::create_directory(partial, ec)) {
            if (ec && ec != std::errc::file_exists) throw fs::filesystem_error("Could not create", partial, ec);
            taken(partial);
        }
        write_mark(partial, chapter);
    };
    co_await file_work(start);

    auto ex = co_await asio::this_coro::executor;
    std::size_t width = std::max<std::size_t>(3, std::to_string(urls.size()).size());
    Sleeper sleep = options.sleep ? std::move(options.sleep) : Sleeper(timer_sleep);
    auto d = std::make_shared<Download>(client, partial, width, static_cast<int>(urls.size()),
                                        std::move(options.on_page), std::move(sleep), ex, std::max(1, options.parallel));

    for (std::size_t i = 0; i < urls.size(); ++i) asio::co_spawn(ex, page_task(d, i, urls[i].get<std::string>()), asio::detached);
    // Every page task ends before this does, even when the download itself is cancelled: that stops them.
    co_await asio::this_coro::throw_if_cancelled(false);
    bool cancelled = false;
    while (d->running > 0) {
        d->ended.expires_at(asio::steady_timer::time_point::max());
        co_await d->ended.async_wait(asio::as_tuple(asio::use_awaitable));
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none && !cancelled) {
            cancelled = true;
            d->stop_all();
            co_await asio::this_coro::reset_cancellation_state();
        }
    }
    co_await asio::this_coro::throw_if_cancelled(true);
    if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    if (d->failure) std::rethrow_exception(d->failure);
    const std::vector<fs::path>& files = d->files;

    // The older chapter stays under its name until the new one is in place, and comes back if the move fails.
    // The folder is checked again first: a link swapped in while the pages came must not lead the move out,
    // and a name something else took meanwhile is never replaced.
    auto replace = [&] {
        const fs::path target = checked_parent(root, landing) / name;
        const fs::path aside = target.string() + REPLACED_SUFFIX;
        const Holder at = holder_of(target, chapter);
        if (at == Holder::other) taken(target);
        const bool had_old = at == Holder::chapter;
        if (had_old) {
            const Holder set = holder_of(aside, chapter);
            if (set == Holder::other) taken(aside);
            if (set == Holder::chapter) remove_tree(aside);
            if (!sys::rename_no_replace(target, aside)) taken(aside);
        }
        try {
            if (!sys::rename_no_replace(partial, target)) taken(target);
        } catch (...) {
            if (had_old) {
                try {
                    sys::rename_no_replace(aside, target);
                } catch (...) {
                    // The older chapter stays set aside; the next start puts it back.
                }
            }
            throw;
        }
        // Also an older copy of the chapter that an earlier failed move left set aside.
        if (holder_of(aside, chapter) == Holder::chapter) remove_tree(aside);
    };
    co_await file_work(replace);

    DownloadedChapter out{landing, {}};
    out.pages.reserve(files.size());
    for (const fs::path& file : files) out.pages.push_back(landing / file.filename());
    co_return out;
}

std::optional<fs::path> resolved_below(const fs::path& root, const fs::path& path) {
    const auto real_root = resolved(root);
    const auto real = resolved(path);
    if (!real_root || !real) return std::nullopt;
    auto r = real_root->begin();
    auto f = real->begin();
    for (; r != real_root->end(); ++r, ++f) {
        if (f == real->end() || *r != *f) return std::nullopt;
    }
    // Strictly below (the download folder itself is never set aside or replaced), and naming a folder, not
    // its parent through a trailing "/".
    if (f == real->end() || !real->has_filename()) return std::nullopt;
    return real;
}

void settle_cut_download(const fs::path& root, const fs::path& folder, const ChapterMark& chapter) {
    try {
        const auto dir = parent_below(root, folder);
        if (!dir) return;
        const fs::path target = *dir / folder.filename();
        const fs::path partial = target.string() + PART_SUFFIX;
        const fs::path aside = target.string() + REPLACED_SUFFIX;
        if (holder_of(partial, chapter) == Holder::chapter) remove_tree(partial);
        if (holder_of(aside, chapter) != Holder::chapter) return;
        switch (holder_of(target, chapter)) {
            case Holder::chapter:
                remove_tree(aside);
                break;
            case Holder::none:
                sys::rename_no_replace(aside, target);
                break;
            case Holder::other:
                // Whatever took the name stays, and so does the older chapter beside it.
                break;
        }
    } catch (...) {
        // Whatever stays is met again by the chapter's next download, which empties ".part" first.
    }
}

}  // namespace kelvo::suwayomi
