/*
 * Turns a multipart/form-data body, fed in pieces, into a list of parts. feed() appends to a
 * buffer and process() runs a state machine over it: find a delimiter, read the rest of its line,
 * parse the header block, then stream the content into the current part until the next delimiter.
 * Bytes that can't be judged yet stay in the buffer for the next call. Content starts in memory,
 * and a file part moves to a SpoolFile once it outgrows the threshold. The first failure is stored
 * and rethrown by later feed() and finish() calls. Callers feed, then finish, then take the parts.
 */
#include "multipart/multipart.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "errors/errors.hpp"
#include "sys/files.hpp"
#include "text/text.hpp"

namespace kelvo::multipart {

namespace {

constexpr std::size_t max_boundary = 70;
constexpr std::size_t max_padding = 256;  // blanks allowed after a boundary before its line end

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The result is a view into the argument, so it must not outlive that text. A string of blanks
// alone gives an empty view.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// A header value's parameters: `type; a=token; b="quoted"`. Names are lower-cased; the first of a repeated
// name wins. Inside quotes only \" and \\ are escapes: browsers send other backslashes (Windows paths) bare.
struct HeaderValue {
    std::string type;
    std::vector<std::pair<std::string, std::string>> params;

    const std::string* param(std::string_view name) const {
        for (const auto& [k, v] : params)
            if (k == name) return &v;
        return nullptr;
    }
};

// At the top of the loop i stands on a ';' or at the end. For `form-data; name="a;b"` the type is
// form-data and the quoted scan steps over the inner ';', giving name = a;b. A parameter without
// '=' gets an empty value, and a trailing ';' yields an empty name, which is dropped.
HeaderValue parse_header_value(std::string_view v) {
    HeaderValue out;
    std::size_t i = std::min(v.find(';'), v.size());
    out.type = to_lower(trim(v.substr(0, i)));
    while (i < v.size()) {
        ++i;  // past ';'
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
        const std::size_t name_start = i;
        while (i < v.size() && v[i] != '=' && v[i] != ';') ++i;
        std::string name = to_lower(trim(v.substr(name_start, i - name_start)));
        std::string value;
        if (i < v.size() && v[i] == '=') {
            ++i;
            while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
            if (i < v.size() && v[i] == '"') {
                for (++i; i < v.size() && v[i] != '"'; ++i) {
                    // Skips the backslash so that the escaped character is the one appended; it
                    // also keeps an escaped quote from ending the loop. In "C:\dir" the backslash
                    // is followed by d, so it is kept as text.
                    if (v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == '"' || v[i + 1] == '\\')) ++i;
                    value += v[i];
                }
                // An unclosed quote has run to the end of the value by now, and what was read is
                // accepted. Text between a closing quote and the next ';' is ignored.
                if (i < v.size()) ++i;  // closing quote
                while (i < v.size() && v[i] != ';') ++i;
            } else {
                const std::size_t start = i;
                while (i < v.size() && v[i] != ';') ++i;
                value = std::string(trim(v.substr(start, i - start)));
            }
        }
        if (!name.empty() && !out.param(name)) out.params.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// filename*=charset'language'percent-encoded (UTF-8 or ISO-8859-1); nothing when it cannot be read.
std::optional<std::string> decode_extended(std::string_view v) {
    // The two quotes split the value in three: UTF-8'en'a%20b gives charset UTF-8, a language that
    // is ignored, and the encoded text a%20b, which becomes "a b".
    const auto q1 = v.find('\'');
    const auto q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    const auto charset = v.substr(0, q1);
    const bool utf8 = iequals(charset, "utf-8");
    if (!utf8 && !iequals(charset, "iso-8859-1")) return std::nullopt;
    std::string bytes;
    const auto enc = v.substr(q2 + 1);
    for (std::size_t i = 0; i < enc.size(); ++i) {
        if (enc[i] != '%') {
            bytes += enc[i];
            continue;
        }
        // Both hex digits must be present: "%41" has size 3 and passes at i = 0, while "%4" is
        // rejected.
        if (i + 2 >= enc.size()) return std::nullopt;
        const int hi = hex_value(enc[i + 1]), lo = hex_value(enc[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (utf8) return text::decode_lossy(bytes);
    std::string out;
    // ISO-8859-1 byte values equal their Unicode code points, so byte 0xE9 is appended as U+00E9.
    // The loop variable is unsigned because a signed char would turn bytes from 0x80 up into
    // negative numbers.
    for (unsigned char c : bytes) text::append_utf8(out, c);
    return out;
}

}  // namespace

/// A private temporary file, removed with its owner.
class SpoolFile {
public:
    // mkostemp replaces the six X's in place, so the pattern must be a writable string and the
    // real path is known only after the call succeeds.
    explicit SpoolFile(const std::filesystem::path& dir) {
        std::string pattern = (dir / "upload-XXXXXX").string();
        fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
        if (fd_ < 0)
            throw std::system_error(errno, std::generic_category(),
                                    "Could not create a temporary file for an upload in " + dir.string());
        path_ = pattern;
    }
    ~SpoolFile() {
        ::close(fd_);
        // The error_code overload keeps a failed removal, such as a file already gone, from
        // throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    // write() may accept fewer bytes than asked, so the loop drops what was taken and goes on with
    // the rest; a call interrupted by a signal is simply repeated.
    void write(std::string_view data) {
        while (!data.empty()) {
            const auto n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_if_disk_full(errno);
                throw std::system_error(errno, std::generic_category(), "Could not write an upload to disk");
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // pread takes an explicit offset and leaves the descriptor's own position alone, so reading
    // can be repeated and does not disturb where the next write lands. Reaching the end before
    // `size` bytes means the file is shorter than recorded, and is reported as EIO.
    std::string read(std::uint64_t size) const {
        std::string out(size, '\0');
        std::size_t done = 0;
        while (done < out.size()) {
            const auto n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                throw std::system_error(n < 0 ? errno : EIO, std::generic_category(),
                                        "Could not read an upload back from disk");
            done += static_cast<std::size_t>(n);
        }
        return out;
    }

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

// These are defaulted here, not in the header, because destroying the unique_ptr member needs the
// complete SpoolFile type.
Part::Part() = default;
Part::Part(Part&&) noexcept = default;
Part& Part::operator=(Part&&) noexcept = default;
Part::~Part() = default;

// The view points into this part's header list, so it is valid only while the part is alive and
// has not been moved from or assigned to.
std::optional<std::string_view> Part::header(std::string_view name) const {
    for (const auto& [k, v] : headers_)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

const std::filesystem::path& Part::spool_path() const noexcept {
    // Gives parts held in memory an empty path with static lifetime, since the function returns a
    // reference.
    static const std::filesystem::path none;
    return spool_ ? spool_->path() : none;
}

std::string Part::read() const { return spool_ ? spool_->read(size_) : memory_; }

// Type and parameter names are compared in lower case, but the boundary keeps its case because
// delimiters are matched byte for byte.
std::string boundary_from_content_type(std::string_view content_type) {
    const auto value = parse_header_value(content_type);
    if (value.type != "multipart/form-data")
        throw HttpError(400, "The request body must be sent as multipart/form-data.");
    const auto* boundary = value.param("boundary");
    if (!boundary || boundary->empty() || boundary->size() > max_boundary)
        throw HttpError(400, "The multipart/form-data body has no valid boundary.");
    return *boundary;
}

namespace {

std::mutex default_spool_mutex;
std::filesystem::path default_spool;

// Returns a copy made under the lock, so a later set_default_spool_dir() can't change it under the
// caller. A parser takes its folder at construction and is not affected by later changes.
std::filesystem::path default_spool_dir() {
    std::lock_guard lock(default_spool_mutex);
    return default_spool.empty() ? std::filesystem::temp_directory_path() : default_spool;
}

}  // namespace

void set_default_spool_dir(std::filesystem::path dir) {
    std::lock_guard lock(default_spool_mutex);
    default_spool = std::move(dir);
}

Parser::Parser(std::string boundary, Limits limits, std::filesystem::path spool_dir)
    : delimiter_("\r\n--" + boundary),
      limits_(limits),
      spool_dir_(spool_dir.empty() ? default_spool_dir() : std::move(spool_dir)),
      // The first boundary may open the body with no line end before it; a virtual one makes it look like
      // every other.
      buffer_("\r\n") {}

Parser::~Parser() = default;

void Parser::fail(int status, std::string sentence) {
    // Dropping the unfinished part also removes its temporary file, if it has one. Parts already
    // completed stay in the list.
    current_.reset();
    error_ = std::make_exception_ptr(HttpError(status, std::move(sentence)));
    std::rethrow_exception(error_);
}

void Parser::feed(std::string_view chunk) {
    if (error_) std::rethrow_exception(error_);
    // Counted before the epilogue check, so bytes sent after the final boundary still use up the
    // total limit although they are discarded.
    total_ += chunk.size();
    if (total_ > limits_.max_total_bytes)
        fail(413, "The upload is larger than the limit of " + sys::describe_size(limits_.max_total_bytes) + ".");
    if (state_ == State::epilogue) return;
    buffer_.append(chunk);
    try {
        process();
    } catch (const HttpError&) {
        throw;
    } catch (...) {
        current_.reset();
        error_ = std::current_exception();
        throw;
    }
}

void Parser::finish() {
    if (error_) std::rethrow_exception(error_);
    if (state_ != State::epilogue) fail(400, "The multipart body ended before its final boundary.");
}

std::vector<Part> Parser::take_parts() { return std::exchange(parts_, {}); }

// pos marks how far the buffer has been consumed; a state that lacks input leaves it at the first
// byte still needed and stops the loop. The consumed prefix is erased once at the end, so views
// handed to start_part() and append() stay valid during the call.
void Parser::process() {
    // With boundary abc the delimiter is 7 bytes, so 6 are held back: a chunk may end in
    // "\r\n--ab" and the next begin with "c". Releasing them early would put part of a delimiter
    // into the content.
    const std::size_t keep = delimiter_.size() - 1;  // a delimiter may start in the last bytes
    std::size_t pos = 0;
    for (bool more = true; more;) {
        const std::size_t avail = buffer_.size() - pos;
        switch (state_) {
            case State::preamble: {
                const auto at = buffer_.find(delimiter_, pos);
                if (at == std::string::npos) {
                    if (avail > keep) pos = buffer_.size() - keep;
                    more = false;
                } else {
                    pos = at + delimiter_.size();
                    state_ = State::after_delimiter;
                }
                break;
            }
            case State::after_delimiter: {
                // Two bytes are needed to tell the closing "--" from a line end; a lone '-' at the
                // end of a chunk decides nothing.
                if (avail < 2) {
                    more = false;
                    break;
                }
                if (buffer_.compare(pos, 2, "--") == 0) {
                    state_ = State::epilogue;
                    buffer_.clear();
                    return;
                }
                std::size_t q = pos;
                while (q < buffer_.size() && (buffer_[q] == ' ' || buffer_[q] == '\t')) ++q;
                if (q - pos > max_padding) fail(400, "The multipart body has a malformed boundary line.");
                // pos still points just after the delimiter, so the blanks are scanned again when
                // more input arrives. The padding limit above bounds how much can pile up here.
                if (buffer_.size() - q < 2) {
                    more = false;
                    break;
                }
                if (buffer_.compare(q, 2, "\r\n") != 0) fail(400, "The multipart body has a malformed boundary line.");
                pos = q + 2;
                if (++part_count_ > limits_.max_parts)
                    fail(413, "The form has too many parts (the limit is " + std::to_string(limits_.max_parts) + ").");
                state_ = State::headers;
                break;
            }
            case State::headers: {
                if (avail < 2) {
                    more = false;
                    break;
                }
                std::size_t end;
                std::size_t next;
                // A line end right away means an empty header block. It needs its own case because
                // the search for a blank line would run past it into the content; start_part()
                // then rejects it for having no Content-Disposition.
                if (buffer_.compare(pos, 2, "\r\n") == 0) {
                    end = pos;
                    next = pos + 2;
                } else {
                    end = buffer_.find("\r\n\r\n", pos);
                    if (end == std::string::npos) {
                        // Stops an endless header block from growing the buffer while its end is
                        // not in sight. The check after this branch covers a block whose end was
                        // found but which is still too long.
                        if (avail > limits_.max_header_bytes)
                            fail(400, "The headers of a part of the multipart body are too large.");
                        more = false;
                        break;
                    }
                    next = end + 4;
                }
                if (end - pos > limits_.max_header_bytes)
                    fail(400, "The headers of a part of the multipart body are too large.");
                start_part(std::string_view(buffer_).substr(pos, end - pos));
                pos = next;
                state_ = State::body;
                break;
            }
            case State::body: {
                const auto at = buffer_.find(delimiter_, pos);
                if (at == std::string::npos) {
                    if (avail > keep) {
                        append(std::string_view(buffer_).substr(pos, avail - keep));
                        pos = buffer_.size() - keep;
                    }
                    more = false;
                } else {
                    // The delimiter includes the line end before the dashes, so that line end is
                    // not part of the content. The slice may be empty, which append() accepts.
                    append(std::string_view(buffer_).substr(pos, at - pos));
                    end_part();
                    pos = at + delimiter_.size();
                    state_ = State::after_delimiter;
                }
                break;
            }
            case State::epilogue:
                buffer_.clear();
                return;
        }
    }
    buffer_.erase(0, pos);
}

void Parser::start_part(std::string_view block) {
    auto part = std::unique_ptr<Part>(new Part());
    std::size_t i = 0;
    // The block comes without its final line end, so the last line runs to block.size(), and i
    // then becomes size + 2 and ends the loop.
    while (!block.empty() && i <= block.size()) {
        auto eol = block.find("\r\n", i);
        if (eol == std::string_view::npos) eol = block.size();
        const auto line = block.substr(i, eol - i);
        i = eol + 2;
        // On the first line there is no header to continue, so leading blanks there are just
        // trimmed off the name.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !part->headers_.empty()) {
            // A folded line continues the previous header.
            part->headers_.back().second.append(" ").append(text::decode_lossy(trim(line)));
            continue;
        }
        // A line without a colon gets an empty name and is rejected by the same test as a name
        // containing blanks.
        const auto colon = line.find(':');
        const auto name = colon == std::string_view::npos ? std::string_view{} : trim(line.substr(0, colon));
        if (name.empty() || name.find_first_of(" \t") != std::string_view::npos)
            fail(400, "A part of the multipart body has a malformed header.");
        part->headers_.emplace_back(to_lower(name), text::decode_lossy(trim(line.substr(colon + 1))));
    }

    const auto disposition = part->header("content-disposition");
    if (!disposition) fail(400, "A part of the multipart body has no Content-Disposition header.");
    const auto value = parse_header_value(*disposition);
    if (value.type != "form-data") fail(400, "A part of the multipart body is not form data.");
    const auto* name = value.param("name");
    if (!name) fail(400, "A part of the multipart body has no field name.");
    part->name_ = *name;
    if (const auto* ext = value.param("filename*"))
        part->filename_ = decode_extended(*ext);
    // Also reached when filename* was present but could not be decoded, so the plain filename
    // serves as fallback. With neither, the part counts as a field and gets the field size limit.
    if (!part->filename_)
        if (const auto* plain = value.param("filename")) part->filename_ = *plain;
    if (const auto type = part->header("content-type")) part->content_type_ = std::string(*type);
    current_ = std::move(part);
}

void Parser::append(std::string_view data) {
    if (data.empty()) return;
    Part& part = *current_;
    // Added before the checks, so the limits apply to the size including this piece, and a piece
    // that would pass them is not stored.
    part.size_ += data.size();
    if (!part.is_file()) {
        if (part.size_ > limits_.max_field_bytes)
            fail(413, "A form field is larger than the limit of " + sys::describe_size(limits_.max_field_bytes) + ".");
        part.memory_.append(data);
        return;
    }
    if (part.size_ > limits_.max_file_bytes)
        fail(413, "A file is larger than the limit of " + sys::describe_size(limits_.max_file_bytes) + ".");
    // With a threshold of 1,048,576, a part holding 1,000,000 bytes that receives 100,000 more
    // moves to disk: the old bytes are written first, then the new ones, which keeps their order.
    // A part of exactly the threshold stays in memory.
    if (!part.spool_ && part.size_ > limits_.spool_threshold) {
        part.spool_ = std::make_unique<SpoolFile>(spool_dir_);
        part.spool_->write(part.memory_);
        // Swapping with an empty string releases the allocation, which clear() would normally
        // keep.
        std::string().swap(part.memory_);
    }
    if (part.spool_)
        part.spool_->write(data);
    else
        part.memory_.append(data);
}

// The exchange leaves current_ null before the part is moved into the list. Ownership of a spool
// file moves along, so destroying the emptied original does not remove it.
void Parser::end_part() { parts_.push_back(std::move(*std::exchange(current_, nullptr))); }

std::vector<Part> parse(std::string_view content_type, std::string_view body, const Limits& limits,
                        const std::filesystem::path& spool_dir) {
    Parser parser(boundary_from_content_type(content_type), limits, spool_dir);
    parser.feed(body);
    // Without this call a body cut off before its final boundary would pass as a shorter form.
    parser.finish();
    return parser.take_parts();
}

}  // namespace kelvo::multipart
