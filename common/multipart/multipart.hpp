#pragma once
// multipart/form-data bodies, parsed as they arrive. Fields stay in memory; a file part that grows past a
// threshold moves to a private temporary file, so an upload never has to fit in memory. Every size is capped,
// and a body that breaks the format fails with a sentence rather than producing half a form.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::multipart {

struct Limits {
    std::uint64_t max_field_bytes = 1 << 20;            ///< one part without a file name
    std::uint64_t max_file_bytes = 512ull << 20;        ///< one part with a file name
    std::uint64_t max_total_bytes = 1ull << 30;         ///< the whole body as sent
    std::size_t max_parts = 1000;
    std::size_t max_header_bytes = 16 << 10;            ///< the header block of one part
    std::uint64_t spool_threshold = 1 << 20;            ///< file parts above this size go to disk
};

class SpoolFile;

/// One part of a form. Move-only; a spooled part's temporary file is removed when the part is destroyed.
class Part {
public:
    Part(Part&&) noexcept;
    Part& operator=(Part&&) noexcept;
    ~Part();

    /// The field name from Content-Disposition.
    const std::string& name() const noexcept { return name_; }
    /// The file name as the sender gave it (filename* wins over filename), UTF-8; absent for plain fields.
    /// Untrusted: never use it as a path.
    const std::optional<std::string>& filename() const noexcept { return filename_; }
    bool is_file() const noexcept { return filename_.has_value(); }
    /// The part's Content-Type value as sent; empty when it had none.
    const std::string& content_type() const noexcept { return content_type_; }
    /// Every header of the part in order, names lower-cased, values as UTF-8.
    const std::vector<std::pair<std::string, std::string>>& headers() const noexcept { return headers_; }
    /// The first value of the header `name` (any case), if present.
    std::optional<std::string_view> header(std::string_view name) const;

    std::uint64_t size() const noexcept { return size_; }
    /// True when the content lives in a temporary file (spool_path()) instead of memory.
    bool spooled() const noexcept { return spool_ != nullptr; }
    /// The temporary file (mode 0600) holding a spooled part; empty otherwise.
    const std::filesystem::path& spool_path() const noexcept;
    /// The content of a part kept in memory; empty for a spooled part.
    const std::string& memory() const noexcept { return memory_; }
    /// The whole content, read from the temporary file when spooled. Throws std::system_error when that
    /// file cannot be read.
    std::string read() const;

private:
    friend class Parser;
    Part();

    std::string name_;
    std::optional<std::string> filename_;
    std::string content_type_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::uint64_t size_ = 0;
    std::string memory_;
    std::unique_ptr<SpoolFile> spool_;
};

/// The boundary of a "multipart/form-data" Content-Type value (quoted or not). Throws kelvo::HttpError 400
/// when the type is not multipart/form-data or the boundary is missing or not 1 to 70 characters.
std::string boundary_from_content_type(std::string_view content_type);

/// Parses one body fed in chunks of any size. Errors are kelvo::HttpError with a sentence: 413 when a cap of
/// `Limits` is passed, 400 when the body is malformed. After an error every later call throws it again.
class Parser {
public:
    /// `spool_dir` holds temporary files of large file parts; empty means the default spool folder.
    explicit Parser(std::string boundary, Limits limits = {}, std::filesystem::path spool_dir = {});
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    void feed(std::string_view chunk);
    /// Declares the end of the body; throws 400 unless the final boundary was seen.
    void finish();
    /// The parts completed so far, in body order; after finish() that is the whole form.
    std::vector<Part> take_parts();

private:
    enum class State { preamble, after_delimiter, headers, body, epilogue };

    void process();
    void start_part(std::string_view header_block);
    void append(std::string_view data);
    void end_part();
    [[noreturn]] void fail(int status, std::string sentence);

    std::string delimiter_;
    Limits limits_;
    std::filesystem::path spool_dir_;
    State state_ = State::preamble;
    std::string buffer_;
    std::uint64_t total_ = 0;
    std::size_t part_count_ = 0;
    std::unique_ptr<Part> current_;
    std::vector<Part> parts_;
    std::exception_ptr error_;
};

/// Makes `dir` the folder for spool files of parsers given none; until then (or with an empty path) that is
/// the system's temporary folder. The engine points it into its data folder, where leftovers of a killed run
/// are removed at the next start.
void set_default_spool_dir(std::filesystem::path dir);

/// Parses a whole body held in memory.
std::vector<Part> parse(std::string_view content_type, std::string_view body, const Limits& limits = {},
                        const std::filesystem::path& spool_dir = {});

}  // namespace kelvo::multipart
