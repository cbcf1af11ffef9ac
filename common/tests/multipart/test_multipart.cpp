#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "errors/errors.hpp"
#include "multipart/multipart.hpp"

namespace kelvo::multipart {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// What a test compares of a part.
struct Seen {
    std::string name, filename, content_type, data;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << s.name << ", " << s.filename << ", " << s.content_type << ", " << s.data.size() << " bytes}";
}

std::vector<Seen> seen(const std::vector<Part>& parts) {
    std::vector<Seen> out;
    for (const auto& p : parts) out.push_back({p.name(), p.filename().value_or("<none>"), p.content_type(), p.read()});
    return out;
}

// A folder of its own, so tests can run side by side and count what is left behind.
class SpoolDir {
public:
    SpoolDir() {
        std::string pattern = (fs::temp_directory_path() / "kelvo-multipart-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~SpoolDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    std::size_t files() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(path_), {})); }

private:
    fs::path path_;
};

const std::string png_bytes = "\x89PNG\r\n\0\x01\r\n--XyY\r\n-\r"s;  // near-misses of the delimiter

const std::string form_body =
    "preamble is ignored\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"name\"\r\n"
    "\r\n"
    "Voice one\r\n"
    "--XyZ \t\r\n"
    "Content-Disposition: form-data; name=\"files\"; filename=\"a \\\"b\\\".png\"\r\n"
    "Content-Type: image/png\r\n"
    "\r\n" + png_bytes + "\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"files\"; filename=\"fallback.txt\"; "
    "FILENAME*=UTF-8''%E2%82%AC%20rates.txt\r\n"
    "\r\n"
    "line\r\n\r\n"
    "--XyZ\r\n"
    "content-disposition: FORM-DATA; NAME=empty\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue is ignored too";

const std::vector<Seen> form_parts = {
    {"name", "<none>", "", "Voice one"},
    {"files", "a \"b\".png", "image/png", png_bytes},
    {"files", "\xe2\x82\xac rates.txt", "", "line\r\n"},
    {"empty", "<none>", "", ""},
};

TEST(Multipart, BoundaryFromContentType) {
    struct Case {
        std::string content_type, boundary;  // empty boundary: refused
    };
    const Case cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data; charset=utf-8; boundary=\"a b:c\"", "a b:c"},
        {"multipart/form-data;BOUNDARY=----WebKitFormBoundary7MA4YWxkTrZu0gW", "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
        {"multipart/form-data; boundary=" + std::string(70, 'x'), std::string(70, 'x')},
        {"multipart/form-data; boundary=" + std::string(71, 'x'), ""},
        {"multipart/form-data", ""},
        {"multipart/form-data; boundary=", ""},
        {"multipart/mixed; boundary=abc", ""},
        {"application/json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type);
        if (c.boundary.empty()) {
            try {
                boundary_from_content_type(c.content_type);
                ADD_FAILURE() << "accepted";
            } catch (const HttpError& e) {
                EXPECT_EQ(e.status(), 400);
            }
        } else {
            EXPECT_EQ(boundary_from_content_type(c.content_type), c.boundary);
        }
    }
}

TEST(Multipart, SameFormWhereverTheBodyIsSplit) {
    SpoolDir dir;
    for (std::uint64_t threshold : {std::uint64_t{1} << 20, std::uint64_t{3}}) {
        Limits limits;
        limits.spool_threshold = threshold;
        for (std::size_t split = 0; split <= form_body.size(); ++split) {
            SCOPED_TRACE("threshold " + std::to_string(threshold) + ", split at " + std::to_string(split));
            Parser parser("XyZ", limits, dir.path());
            parser.feed(std::string_view(form_body).substr(0, split));
            parser.feed(std::string_view(form_body).substr(split));
            parser.finish();
            ASSERT_EQ(seen(parser.take_parts()), form_parts);
        }
        Parser bytewise("XyZ", limits, dir.path());
        for (char c : form_body) bytewise.feed(std::string_view(&c, 1));
        bytewise.finish();
        EXPECT_EQ(seen(bytewise.take_parts()), form_parts);
    }
    EXPECT_EQ(dir.files(), 0u) << "spooled parts leave nothing behind";
}

TEST(Multipart, LargeFilesGoToAPrivateFileThatDiesWithThePart) {
    SpoolDir dir;
    Limits limits;
    limits.spool_threshold = 16;
    const std::string big(100, 'z');
    const std::string body =
        "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n\r\n" + big +
        "\r\n--B\r\nContent-Disposition: form-data; name=\"small\"; filename=\"s.bin\"\r\n\r\n0123456789abcdef"
        "\r\n--B\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\n" + big + "\r\n--B--";
    {
        auto parts = parse("multipart/form-data; boundary=B", body, limits, dir.path());
        ASSERT_EQ(parts.size(), 3u);
        ASSERT_TRUE(parts[0].spooled());
        EXPECT_EQ(parts[0].spool_path().parent_path(), dir.path());
        struct stat st {};
        ASSERT_EQ(::stat(parts[0].spool_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(parts[0].size(), big.size());
        EXPECT_EQ(parts[0].read(), big);
        EXPECT_FALSE(parts[1].spooled()) << "at the threshold a file stays in memory";
        EXPECT_EQ(parts[1].memory(), "0123456789abcdef");
        EXPECT_FALSE(parts[2].spooled()) << "fields are never spooled";
        EXPECT_EQ(dir.files(), 1u);
        parts.erase(parts.begin());
        EXPECT_EQ(dir.files(), 0u);
    }
}

TEST(Multipart, FileNames) {
    struct Case {
        std::string disposition_params, filename;
    };
    const Case cases[] = {
        {"filename=\"C:\\Users\\me\\a.png\"", "C:\\Users\\me\\a.png"},  // bare backslashes are kept
        {"filename=\"say \\\"hi\\\" \\\\ bye\"", "say \"hi\" \\ bye"},
        {"filename*=iso-8859-1'fr'%E9t%E9.txt", "\xc3\xa9t\xc3\xa9.txt"},
        {"filename*=UTF-8''bad%zz; filename=\"plain.txt\"", "plain.txt"},
        {"filename*=koi8-r''%C1; filename=plain.txt", "plain.txt"},
        {"filename*=UTF-8''%FF.txt", "\xef\xbf\xbd.txt"},
        {"filename=\"\"", ""},
        {"filename=\"caf\xc3\xa9.txt\"", "caf\xc3\xa9.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disposition_params);
        const auto parts = parse("multipart/form-data; boundary=B",
                                 "--B\r\nContent-Disposition: form-data; name=f; " + c.disposition_params +
                                     "\r\n\r\nx\r\n--B--");
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0].filename(), c.filename);
    }
}

TEST(Multipart, RefusedBodies) {
    struct Case {
        const char* what;
        std::function<void(Limits&)> limit;
        std::string body;
        int status;
        std::string sentence;
    };
    const std::string field = "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n";
    const std::string file = "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n";
    const Case cases[] = {
        {"field over its cap", [](Limits& l) { l.max_field_bytes = 4; }, field + "hello\r\n--B--", 413,
         "A form field is larger than the limit of 4 bytes."},
        {"file over its cap", [](Limits& l) { l.max_file_bytes = 1024; }, file + std::string(1025, 'x') + "\r\n--B--",
         413, "A file is larger than the limit of 1 KB."},
        {"body over its cap", [](Limits& l) { l.max_total_bytes = 10; }, field + "x\r\n--B--", 413,
         "The upload is larger than the limit of 10 bytes."},
        {"too many parts", [](Limits& l) { l.max_parts = 1; }, field + "x\r\n" + field + "y\r\n--B--", 413,
         "The form has too many parts (the limit is 1)."},
        {"headers over their cap", [](Limits& l) { l.max_header_bytes = 10; }, field + "x\r\n--B--", 400,
         "The headers of a part of the multipart body are too large."},
        {"no final boundary", {}, field + "x", 400, "The multipart body ended before its final boundary."},
        {"no boundary at all", {}, "just text", 400, "The multipart body ended before its final boundary."},
        {"header without colon", {}, "--B\r\nContent-Disposition form-data\r\n\r\nx\r\n--B--", 400,
         "A part of the multipart body has a malformed header."},
        {"no disposition", {}, "--B\r\nContent-Type: text/plain\r\n\r\nx\r\n--B--", 400,
         "A part of the multipart body has no Content-Disposition header."},
        {"not form data", {}, "--B\r\nContent-Disposition: attachment; name=a\r\n\r\nx\r\n--B--", 400,
         "A part of the multipart body is not form data."},
        {"no field name", {}, "--B\r\nContent-Disposition: form-data; filename=a\r\n\r\nx\r\n--B--", 400,
         "A part of the multipart body has no field name."},
        {"junk after boundary", {}, field + "x\r\n--Bjunk\r\n", 400, "The multipart body has a malformed boundary line."},
    };
    SpoolDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Limits limits;
        if (c.limit) c.limit(limits);
        Parser parser("B", limits, dir.path());
        auto run = [&] {
            parser.feed(c.body);
            parser.finish();
        };
        try {
            run();
            ADD_FAILURE() << "accepted";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(e.detail(), c.sentence);
        }
        // A failed parser stays failed.
        EXPECT_THROW(parser.feed("\r\n--B--"), HttpError);
    }
    EXPECT_EQ(dir.files(), 0u);
}

}  // namespace
}  // namespace kelvo::multipart
