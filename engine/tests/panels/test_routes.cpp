/*
 * Drives the panel, page, thumbnail and context routes through the app in process, and compares
 * each answer with the stored project document and the files under the storage folder. A fixture
 * creates a project and remembers its first chapter; helpers build multipart bodies, read the
 * stored state back, or plant state that a request cannot produce directly. Tests of changes set
 * up a chapter, send a request, then read the document and folder again, since an answer alone
 * would not show leftovers on disk. The last test needs no server: it calls set_raw_pages on
 * chapters built in memory.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "../server/api_fixture.hpp"
#include "log/log.hpp"
#include "models/models.hpp"
#include "panels/context.hpp"
#include "panels/panels.hpp"
#include "panels/picture.hpp"
#include "panels/storage.hpp"
#include "pictures.hpp"
#include "testing/bytes_read.hpp"
#include "testing/sync_recorder.hpp"

namespace kelvo::panels {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace testing;
using Size = std::pair<std::int64_t, std::int64_t>;

// One part of a multipart body. Without a filename the part is sent as a plain text field, which
// the upload routes refuse; an empty content with a filename is a file of zero bytes.
struct FormPart {
    std::string name = "files";
    std::optional<std::string> filename;
    Bytes content;
};

// Must be the same in the body and in the content-type header, and must not occur inside a part's
// content, because form() does not look for clashes.
constexpr const char* kBoundary = "kelvo-test-boundary";

// Writes each part as delimiter line, header, blank line, content and line end, then the closing
// delimiter with its extra two dashes. Names go in unescaped, so a quote or line break in one
// would break the header. Parts carry no content type of their own, so a route has just the name
// and the bytes to judge by.
std::string form(const std::vector<FormPart>& parts) {
    std::string body;
    for (const auto& p : parts) {
        body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.filename) body += "; filename=\"" + *p.filename + "\"";
        body += "\r\n\r\n";
        body.append(p.content.begin(), p.content.end());
        body += "\r\n";
    }
    return body + "--" + kBoundary + "--\r\n";
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Uses the field name the upload routes read; the same file under another field name counts as a
// missing field.
FormPart file(std::string name, Bytes content) { return {"files", std::move(name), std::move(content)}; }

// Holds the ids that the URLs and folders are built from. project_ is the answer to the creation
// request and is not refreshed, so current state has to come from chapter() or stored().
class PanelRoutesTest : public kelvo::testing::ApiFixture {
protected:
    // The base set-up has to run first, because creating the project already goes through the app.
    void SetUp() override {
        ApiFixture::SetUp();
        project_ = send_json("POST", "/api/projects", R"({"title":"Series"})");
        pid_ = project_["id"];
        cid_ = project_["chapters"][0]["id"];
    }

    std::string chapter_url() const { return "/api/projects/" + pid_ + "/chapters/" + cid_; }
    // Pictures lie under storage folder, project id, chapter id and kind, where kind is "panels",
    // "pages" or "thumbs". The path is only computed; a test that plants files itself must create
    // the folder first.
    fs::path folder(const char* kind) const { return config_.storage_dir / pid_ / cid_ / kind; }
    // A folder that does not exist gives an empty set instead of the exception directory_iterator
    // would throw. "No files left" therefore holds whether or not a refused request had created
    // the folder.
    std::set<std::string> files_in(const char* kind) const {
        std::set<std::string> names;
        std::error_code ec;
        if (fs::exists(folder(kind), ec))
            for (const auto& e : fs::directory_iterator(folder(kind))) names.insert(e.path().filename().string());
        return names;
    }
    // Reads the stored document again on each call and returns a copy: edits to it reach the store
    // only through seed() with a whole document.
    Json chapter() { return stored(pid_)["chapters"][0]; }

    httpd::Response post_form(const std::string& target, const std::vector<FormPart>& parts) {
        return httpd::call(io_, app(),
                           httpd::make_request("POST", target, form(parts),
                                               {{"content-type", std::string("multipart/form-data; boundary=") + kBoundary}}));
    }
    httpd::Response get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return httpd::call(io_, app(), httpd::make_request("GET", target, {}, std::move(headers)));
    }
    // Returns the detail as JSON text, so a plain message comes back with its quotes. Expected
    // values are written with quotes or built with Json(...).dump(), which escapes paths in the
    // same way.
    static std::string detail(const httpd::Response& r) { return Json::parse(r.body_text())["detail"].dump(); }

    // Gives the chapter derived state that every panel or page change must drop.
    void mark_analyzed() {
        // Each value set here differs from the one expect_derived_state_dropped() wants, such as
        // width 800 against 0, so a field the route forgets to reset fails the check. Panels must
        // exist before this call to be given a match.
        Json doc = stored(pid_);
        auto& ch = doc["chapters"][0];
        ch["status"] = "analyzed";
        ch["strip_width"] = 800;
        ch["match_state"] = "done";
        ch["analysis_source"] = "receipt";
        for (auto& p : ch["panels"]) p["match"] = Json{{"page_id", "x"}, {"top", 1.0}, {"bottom", 2.0}};
        seed(doc);
    }
    // Reads the stored chapter, not the answer, so the reset must have been saved. With no panels
    // the loop checks nothing and the four chapter fields carry the test.
    void expect_derived_state_dropped() {
        const Json ch = chapter();
        EXPECT_EQ(ch["status"], "draft");
        EXPECT_EQ(ch["strip_width"], 0);
        EXPECT_EQ(ch["match_state"], "idle");
        EXPECT_EQ(ch["analysis_source"], "");
        for (const auto& p : ch["panels"]) EXPECT_TRUE(p["match"].is_null());
    }

    Json project_;
    std::string pid_, cid_;
};

// Keeps the list's own sequence, so comparing with {1, 2, 3} checks the numbering and the position
// together.
std::vector<std::int64_t> orders(const Json& list) {
    std::vector<std::int64_t> out;
    for (const auto& item : list) out.push_back(item["order"]);
    return out;
}

TEST_F(PanelRoutesTest, UploadStoresPanelsInOrderSkippingEmptyParts) {
    auto r = post_form(chapter_url() + "/panels", {file("anim.gif", fixture("anim.gif")), file("empty.bin", {}),
                                                   file("wide4400x5.png", rgb_png(4400, 5))});
    ASSERT_EQ(r.status, 200) << r.body_text();
    const Json panels = Json::parse(r.body_text())["chapters"][0]["panels"];
    EXPECT_EQ(orders(panels), (std::vector<std::int64_t>{1, 2}));
    EXPECT_TRUE(std::regex_match(panels[0]["filename"].get<std::string>(), std::regex("panel_1_[0-9a-f]{6}\\.png")));
    // The number in the file name is the part's place in the form, here the third, while the order
    // counts stored panels and is 2. The two must not be taken for each other.
    EXPECT_TRUE(std::regex_match(panels[1]["filename"].get<std::string>(), std::regex("panel_3_[0-9a-f]{6}\\.png")));
    const imaging::Image wide = imaging::load_rgb(panels[1]["file_path"].get<std::string>());
    // An upload wider than 2200 is scaled down to that width: 4400 x 5 is halved, and the height
    // of 2.5 ends as 2, not 3.
    EXPECT_EQ(wide.width, 2200);
    EXPECT_EQ(wide.height, 2);
    EXPECT_EQ(panels, chapter()["panels"]);

    // Numbering goes on from the last panel; an empty part still takes its number.
    mark_analyzed();
    // The last order is 2, so the empty part uses up 3 and the two pictures get 4 and 5 in their
    // names, while their orders go on as 3 and 4. Counting on from the name panel_3 would have
    // given 5 and 6.
    r = post_form(chapter_url() + "/panels", {file("e", {}), file("a.png", rgb_png(3, 3)), file("b.png", rgb_png(3, 3))});
    ASSERT_EQ(r.status, 200) << r.body_text();
    const Json after = chapter()["panels"];
    EXPECT_EQ(orders(after), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_TRUE(after[2]["filename"].get<std::string>().starts_with("panel_4_"));
    EXPECT_TRUE(after[3]["filename"].get<std::string>().starts_with("panel_5_"));
    expect_derived_state_dropped();
}

TEST_F(PanelRoutesTest, AFailedUploadChangesNothingAndLeavesNoFiles) {
    // A panel already in place lets the later comparison catch both a new file left behind and an
    // old one removed.
    post_form(chapter_url() + "/panels", {file("first.png", rgb_png(2, 2))});
    const Json before = stored(pid_);
    const auto files_before = files_in("panels");
    // The good picture comes before the bad one, so the failure arrives when there may already be
    // something to undo.
    const auto r = post_form(chapter_url() + "/panels", {file("a.png", rgb_png(2, 2)), file("notes.txt", {'h', 'i'})});
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(detail(r).starts_with("\"Invalid image notes.txt: ")) << detail(r);
    EXPECT_EQ(stored(pid_), before);
    EXPECT_EQ(files_in("panels"), files_before);
}

TEST_F(PanelRoutesTest, UploadFormsWithoutFilesAreRefused) {
    // The first form has a file under the wrong field name; the second has the right field without
    // a filename, which counts as text. Details are compared as parsed JSON, so spacing does not
    // matter.
    const std::pair<std::vector<FormPart>, const char*> cases[] = {
        {{{"other", "x.png", rgb_png(1, 1)}}, R"([{"loc":["body","files"],"msg":"Field required","type":"missing"}])"},
        {{{"files", std::nullopt, {'x'}}},
         R"([{"loc":["body","files",0],"msg":"Value error, Expected UploadFile, received: <class 'str'>","type":"value_error"}])"},
    };
    for (const auto& [parts, expected] : cases) {
        const auto r = post_form(chapter_url() + "/panels", parts);
        EXPECT_EQ(r.status, 422);
        EXPECT_EQ(Json::parse(r.body_text())["detail"], Json::parse(expected));
    }
    const auto r = post_form("/api/projects/nope/chapters/" + cid_ + "/panels", {file("a.png", rgb_png(1, 1))});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(detail(r), "\"Project not found\"");
}

TEST_F(PanelRoutesTest, ImportChecksEveryPathFirstAndTakesRegularFilesOnly) {
    const fs::path a = base_ / "a.jpg", fifo = base_ / "pipe.png";
    // PNG bytes under a .jpg name: the import has to go by the content. The width of 3000 is
    // checked further down, where an import keeps it although an upload would be cut to 2200.
    write_all(a, rgb_png(3000, 2));
    // Opening a pipe that has no writer blocks, so a route that tried to read it would hang the
    // test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing1 = (base_ / "m1.png").string();
    auto r = send("POST", chapter_url() + "/panels/import",
                  Json{{"paths", {a.string(), missing1, "m2.png", a.string(), "m3.png"}}}.dump());
    EXPECT_EQ(r.status, 400);
    // m1, m2 and m3 are counted, relative paths included, and the first missing one in request
    // order is the example named.
    EXPECT_EQ(detail(r), Json("3 file(s) not found, e.g. " + missing1).dump());

    // These paths exist, so they get past the "not found" count and are refused one by one with
    // their own message. The good file listed first must leave nothing in the folder either.
    for (const fs::path& bad : {base_, fifo, fs::path("/dev/null")}) {
        r = send("POST", chapter_url() + "/panels/import", Json{{"paths", {a.string(), bad.string()}}}.dump());
        EXPECT_EQ(r.status, 400);
        EXPECT_TRUE(detail(r).starts_with("\"Could not import " + bad.string() + ": ")) << detail(r);
        EXPECT_TRUE(files_in("panels").empty());
    }

    post_form(chapter_url() + "/panels", {file("x.png", rgb_png(2, 2))});
    // The same path given twice makes two panels; paths are not merged.
    r = send("POST", chapter_url() + "/panels/import", Json{{"paths", {a.string(), a.string()}}}.dump());
    ASSERT_EQ(r.status, 200) << r.body_text();
    Json panels = chapter()["panels"];
    EXPECT_EQ(orders(panels), (std::vector<std::int64_t>{1, 2}));  // replaced by default
    EXPECT_EQ(imaging::load_rgb(panels[0]["file_path"].get<std::string>()).width, 3000);
    r = send("POST", chapter_url() + "/panels/import", Json{{"paths", {a.string()}}, {"replace", false}}.dump());
    EXPECT_EQ(orders(chapter()["panels"]), (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(PanelRoutesTest, ReorderNeedsEveryPanelExactlyOnce) {
    post_form(chapter_url() + "/panels", {file("a.png", rgb_png(2, 2)), file("b.png", rgb_png(2, 2)),
                                          file("c.png", rgb_png(2, 2))});
    const Json panels = chapter()["panels"];
    const std::string a = panels[0]["id"], b = panels[1]["id"], c = panels[2]["id"];
    // {a, a, b} has the right length, so counting is not enough; {a, b, c, c} names each panel, so
    // comparing sets is not enough. The other two leave a panel out, one of them with an unknown
    // id in its place.
    const std::vector<std::string> refused[] = {{a, a, b}, {a, b}, {a, b, c, c}, {a, b, "other"}};
    for (const auto& ids : refused) {
        const auto r = send("PUT", chapter_url() + "/panels/reorder", Json{{"panel_ids", ids}}.dump());
        EXPECT_EQ(r.status, 422);
        EXPECT_EQ(detail(r), "\"Include every panel exactly once when reordering.\"");
    }
    mark_analyzed();
    const auto r = send("PUT", chapter_url() + "/panels/reorder", Json{{"panel_ids", {c, a, b}}}.dump());
    ASSERT_EQ(r.status, 200);
    const Json after = chapter()["panels"];
    EXPECT_EQ(after[0]["id"], c);
    EXPECT_EQ(after[2]["id"], b);
    EXPECT_EQ(orders(after), (std::vector<std::int64_t>{1, 2, 3}));
    expect_derived_state_dropped();
}

TEST_F(PanelRoutesTest, DeletingAPanelKeepsItsFileAndRenumbers) {
    post_form(chapter_url() + "/panels", {file("a.png", rgb_png(2, 2)), file("b.png", rgb_png(2, 2)),
                                          file("c.png", rgb_png(2, 2))});
    const Json panels = chapter()["panels"];
    ASSERT_EQ(send("DELETE", chapter_url() + "/panels/" + panels[1]["id"].get<std::string>()).status, 200);
    const Json after = chapter()["panels"];
    EXPECT_EQ(orders(after), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(after[1]["id"], panels[2]["id"]);
    // Deleting a panel leaves its picture on disk, unlike deleting a raw page, which removes the
    // file.
    EXPECT_TRUE(fs::exists(panels[1]["file_path"].get<std::string>()));
    mark_analyzed();
    // An unknown id is answered like a successful delete, and the derived state is dropped even
    // though no panel went away.
    EXPECT_EQ(send("DELETE", chapter_url() + "/panels/unknown").status, 200);
    expect_derived_state_dropped();
}

TEST_F(PanelRoutesTest, PagesAreStoredAsReceivedOrConvertedAndAFailedUploadLeavesTheFolderAsItWas) {
    const Bytes narrow = rgb_png(800, 4);
    // A PNG 800 wide is kept byte for byte. The JPEG is one pixel over the 2200 limit, so it is
    // scaled and stored as PNG, and its name changes with it.
    auto r = post_form(chapter_url() + "/pages", {file("p1.png", narrow), file("p2.jpg", rgb_jpeg(2201, 6))});
    ASSERT_EQ(r.status, 200) << r.body_text();
    const Json pages = chapter()["raw_pages"];
    ASSERT_EQ(orders(pages), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(read_all(pages[0]["file_path"].get<std::string>()), narrow);
    EXPECT_EQ(pages[0]["width"], 800);
    EXPECT_TRUE(pages[1]["filename"].get<std::string>().ends_with(".png"));
    EXPECT_EQ(pages[1]["width"], 2200);

    const auto before = files_in("pages");
    const Json doc_before = stored(pid_);
    // The bad file stands between two good ones, so neither an earlier nor a later picture may
    // stay in the folder.
    r = post_form(chapter_url() + "/pages",
                  {file("a.png", rgb_png(5, 5)), file("b.txt", {'n', 'o'}), file("c.png", rgb_png(5, 5))});
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(detail(r).starts_with("\"Invalid image b.txt: "));
    EXPECT_EQ(files_in("pages"), before);
    EXPECT_EQ(stored(pid_), doc_before);

    r = post_form(chapter_url() + "/pages?replace=maybe", {file("a.png", rgb_png(5, 5))});
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(Json::parse(r.body_text())["detail"][0]["loc"], Json::parse(R"(["query","replace"])"));

    mark_analyzed();
    r = post_form(chapter_url() + "/pages?replace=true", {file("a.png", rgb_png(5, 5))});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(chapter()["raw_pages"].size(), 1u);
    EXPECT_EQ(files_in("pages").size(), 1u);  // the old pages' files went after the save
    expect_derived_state_dropped();
}

TEST_F(PanelRoutesTest, PageImportTakesExistingRegularFilesOnly) {
    const fs::path a = base_ / "a.png", fifo = base_ / "pipe.png";
    write_all(a, rgb_png(10, 10));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = send("POST", chapter_url() + "/pages/import",
                  Json{{"paths", {a.string(), base_.string(), fifo.string(), "/dev/null", a.string()}}}.dump());
    EXPECT_EQ(r.status, 400);
    // The page import counts a directory, a pipe and a device as not found, where the panel import
    // reports them as failed imports. Three of the five paths are bad, and the first of them is
    // named.
    EXPECT_EQ(detail(r), Json("3 file(s) not found, e.g. " + base_.string()).dump());
    r = send("POST", chapter_url() + "/pages/import", Json{{"paths", {a.string(), a.string()}}}.dump());
    ASSERT_EQ(r.status, 200);
    const Json pages = chapter()["raw_pages"];
    EXPECT_EQ(files_in("pages").size(), 2u);
    ASSERT_EQ(send("DELETE", chapter_url() + "/pages/" + pages[0]["id"].get<std::string>()).status, 200);
    EXPECT_FALSE(fs::exists(pages[0]["file_path"].get<std::string>()));
    EXPECT_EQ(orders(chapter()["raw_pages"]), (std::vector<std::int64_t>{1}));
    // Replacing is the default, so an empty list is a valid request that clears the chapter's
    // pages and their files.
    r = send("POST", chapter_url() + "/pages/import", Json{{"paths", Json::array()}}.dump());
    EXPECT_EQ(chapter()["raw_pages"].size(), 0u);
    EXPECT_TRUE(files_in("pages").empty());
}

// A sparse file costs no disk: one byte more than the largest picture accepted, with a PNG signature, must be
// refused from its size alone, as an upload of that size is.
TEST_F(PanelRoutesTest, ImportsLargerThanAnyPictureAreRefusedUnread) {
    const fs::path huge = base_ / "huge.png";
    write_all(huge, rgb_png(2, 2));
    // Growing the file leaves the valid small PNG at its front, so the size is the reason left for
    // refusing it.
    ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(imaging::kMaxPictureBytes + 1)), 0);
    const Json before = stored(pid_);
    for (const char* kind : {"panels", "pages"}) {
        const std::uint64_t read_before = kelvo::testing::bytes_read_so_far();
        const auto r = send("POST", chapter_url() + "/" + kind + "/import", Json{{"paths", {huge.string()}}}.dump());
        const std::uint64_t read = kelvo::testing::bytes_read_so_far() - read_before;
        EXPECT_EQ(r.status, 400) << kind;
        EXPECT_EQ(detail(r), Json("Could not import " + huge.string() +
                                  ": The file huge.png is larger than the limit of 1024 MB.")
                                 .dump())
            << kind;
        // 16u << 20 is 16 MiB: small reads during the request stay under it, while reading the
        // whole file of over 1024 MB could not.
        EXPECT_LT(read, 16u << 20) << kind << ": the file was read";
        EXPECT_TRUE(files_in(kind).empty()) << kind;
    }
    EXPECT_EQ(stored(pid_), before);
}

// Every new picture, and the folder entry that names it, is flushed before the project that names it is
// written, and never on the event loop (this thread runs it).
TEST_F(PanelRoutesTest, NewPicturesAreOnDiskBeforeTheProjectNamesThem) {
    const fs::path a = base_ / "a.png", b = base_ / "b.jpg";
    write_all(a, rgb_png(10, 10));
    write_all(b, rgb_jpeg(2201, 6));
    struct Case {
        const char* name;
        std::function<httpd::Response()> request;
        const char* list;
    };
    // One picture that can be stored as it is and one that is too wide and, as a page, gets
    // converted, so both ways of writing a file are covered.
    const std::vector<FormPart> two{file("a.png", rgb_png(3, 3)), file("b.jpg", rgb_jpeg(2201, 6))};
    const std::string paths = Json{{"paths", {a.string(), b.string()}}}.dump();
    const std::vector<Case> cases{
        {"panel upload", [&] { return post_form(chapter_url() + "/panels", two); }, "panels"},
        {"panel import", [&] { return send("POST", chapter_url() + "/panels/import", paths); }, "panels"},
        {"page upload", [&] { return post_form(chapter_url() + "/pages", two); }, "raw_pages"},
        {"page import", [&] { return send("POST", chapter_url() + "/pages/import", paths); }, "raw_pages"},
    };
    // The document is flushed under its temporary name, so that is the path to look for in the
    // recording.
    const fs::path document = config_.data_dir / "projects.json.tmp";
    for (const Case& c : cases) {
        // A new recorder for each case keeps the positions and counts of one request apart from
        // the next.
        kelvo::testing::SyncRecorder recorder;
        const auto r = c.request();
        ASSERT_EQ(r.status, 200) << c.name << ": " << r.body_text();
        const Json list = Json::parse(r.body_text())["chapters"][0][c.list];
        ASSERT_EQ(list.size(), 2u) << c.name;
        const std::size_t saved = recorder.first(document);
        ASSERT_NE(saved, recorder.npos) << c.name;
        for (const Json& item : list) {
            const fs::path file = item["file_path"].get<std::string>();
            // The folder's first flush is compared with both pictures, so a folder flush between
            // the two would fail: all pictures come first, then the folder, then the document.
            const std::size_t flushed = recorder.first(file), folder = recorder.first(file.parent_path());
            EXPECT_EQ(recorder.count(file), 1u) << c.name << ": " << file;
            EXPECT_LT(flushed, folder) << c.name << ": " << file;
            EXPECT_LT(folder, saved) << c.name << ": " << file;
            ASSERT_NE(flushed, recorder.npos);
            EXPECT_NE(recorder.flushes()[flushed].thread, std::this_thread::get_id()) << c.name;
            EXPECT_NE(recorder.flushes()[folder].thread, std::this_thread::get_id()) << c.name;
        }
    }
}

TEST_F(PanelRoutesTest, ThumbnailsAreBuiltOnceAndAgainWhenTheSourceIsNewer) {
    auto r = post_form(chapter_url() + "/panels", {file("tall.png", rgb_png(604, 1510))});
    const std::string name = chapter()["panels"][0]["filename"];
    const std::string url = "/api/thumbs/" + pid_ + "/" + cid_ + "/" + name;
    r = get(url);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("content-type"), "image/jpeg");
    EXPECT_EQ(r.headers.get("cache-control"), "private, max-age=86400");
    const PictureInfo first = inspect(bytes_of(r.body_text()));
    // The width is cut to 360. The exact height would be 1510 * 360 / 604 = 900, yet 899 is
    // expected, so a change in how the scale is computed or rounded shows up here.
    EXPECT_EQ(Size(first.width, first.height), Size(360, 899));

    const fs::path source = folder("panels") / name;
    write_all(source, rgb_png(100, 50));
    // The time is set five seconds past the thumbnail's because two writes in quick succession may
    // get equal timestamps. The new source is narrower than 360 and must not be enlarged.
    fs::last_write_time(source, fs::last_write_time(thumbnail_path(folder("thumbs"), name)) + std::chrono::seconds(5));
    const PictureInfo second = inspect(bytes_of(get(url).body_text()));
    EXPECT_EQ(Size(second.width, second.height), Size(100, 50));
}

TEST_F(PanelRoutesTest, ThumbnailReferencesMustBePlainNamesOfStoredFiles) {
    // A name of the wrong shape gives 400 before any file is looked up; a well-formed name without
    // a file gives 404. The limit is tighter than the usual 255 bytes for a file name: 250 letters
    // plus ".png" make 254 and are still refused.
    const std::pair<std::string, int> cases[] = {
        {"/api/thumbs/" + pid_ + "/" + cid_ + "/..", 400},
        {"/api/thumbs/" + pid_ + "/../x.png", 400},
        {"/api/thumbs/" + pid_ + "/" + cid_ + "/.hidden.png", 400},
        {"/api/thumbs/" + pid_ + "/" + cid_ + "/a%20b.png", 400},
        {"/api/thumbs/" + pid_ + "/" + cid_ + "/missing.png", 404},
        // Longer than any file name: no file can be meant.
        {"/api/thumbs/" + pid_ + "/" + cid_ + "/" + std::string(10240, 'a') + ".png", 400},
        {"/api/thumbs/" + pid_ + "/" + cid_ + "/" + std::string(250, 'a') + ".png", 400},
        {"/api/thumbs/" + std::string(300, 'p') + "/" + cid_ + "/x.png", 400},
    };
    for (const auto& [url, status] : cases) {
        const auto r = get(url);
        EXPECT_EQ(r.status, status) << url;
        EXPECT_EQ(detail(r), status == 400 ? "\"Invalid panel reference.\"" : "\"Panel not found.\"") << url;
    }
}

// Links are followed as the static files follow them: to a file inside the storage folder, never out of it.
TEST_F(PanelRoutesTest, ThumbnailSourcesNeverLeadOutOfStorage) {
    fs::create_directories(folder("panels"));
    const fs::path outside = base_ / "outside.html";
    write_all(outside, Bytes{'<', 'h', 't', 'm', 'l', '>'});
    // The link's own name is acceptable, so the refusal has to come from where it leads. The
    // second link leaves the panels folder but stays within storage, and must work.
    fs::create_symlink(outside, folder("panels") / "out.png");
    fs::create_directories(folder("pages"));
    write_all(folder("pages") / "inside.png", rgb_png(40, 20));
    fs::create_symlink(folder("pages") / "inside.png", folder("panels") / "in.png");

    const auto out = get("/api/thumbs/" + pid_ + "/" + cid_ + "/out.png");
    EXPECT_EQ(out.status, 404);
    EXPECT_EQ(detail(out), "\"Panel not found.\"");
    EXPECT_FALSE(fs::exists(thumbnail_path(folder("thumbs"), "out.png")));
    const auto in = get("/api/thumbs/" + pid_ + "/" + cid_ + "/in.png");
    EXPECT_EQ(in.status, 200);
    EXPECT_EQ(in.headers.get("content-type"), "image/jpeg");
}

TEST_F(PanelRoutesTest, AThumbnailThatCannotBeBuiltServesTheSourceAsAnImageOnly) {
    fs::create_directories(folder("panels"));
    // Both files hold the same HTML bytes, so the type sent follows the extension: .png stays an
    // image and .html becomes a plain download type.
    const std::pair<const char*, const char*> cases[] = {
        {"page.html", "application/octet-stream"}, {"trick.png", "image/png"}};
    std::ostringstream lines;
    // The logger outlives this test and the sink refers to the local stream, so it has to be
    // popped before the stream goes. The checks in between are EXPECTs, which do not leave the
    // function early.
    log::get("server")->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
    for (auto [name, type] : cases) {
        write_all(folder("panels") / name, Bytes{'<', 'h', 't', 'm', 'l', '>'});
        const auto r = get("/api/thumbs/" + pid_ + "/" + cid_ + "/" + name);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body_text(), "<html>");
        EXPECT_EQ(r.headers.get("content-type"), type);
        EXPECT_EQ(r.headers.get("x-content-type-options"), "nosniff");
        // The source stands in for a thumbnail here; caching it like one would go on hiding a
        // thumbnail that can be built later.
        EXPECT_FALSE(r.headers.has("cache-control"));
        EXPECT_NE(lines.str().find(std::string("Thumbnail failed for ") + name + ": "), std::string::npos);
    }
    log::get("server")->sinks().pop_back();
}

TEST_F(PanelRoutesTest, ContextShowsAMatchedPanelWithinItsRawPages) {
    // At strip width 800 the two pages stack unscaled into a strip 4000 high, with the second page
    // starting at 2000.
    post_form(chapter_url() + "/pages", {file("p1.png", rgb_png(800, 2000)), file("p2.png", rgb_png(800, 2000))});
    post_form(chapter_url() + "/panels", {file("a.png", rgb_png(8, 8)), file("b.png", rgb_png(8, 8)),
                                          file("c.png", rgb_png(8, 8))});
    Json doc = stored(pid_);
    auto& ch = doc["chapters"][0];
    ch["strip_width"] = 800;
    // Top and bottom are positions in the whole strip, not in the page: 3000 to 3500 on the second
    // page is 1000 to 1500 within it. The middle panel is never placed, which gives the "hasn't
    // been found" case below.
    auto place = [&](int i, int page, double top, double bottom) {
        ch["panels"][i]["match"] = Json{{"page_id", ch["raw_pages"][page]["id"]}, {"top", top}, {"bottom", bottom},
                                        {"left", 0.0}, {"right", 800.0}, {"score", 0.9}};
    };
    place(0, 0, 100, 600);
    place(2, 1, 3000, 3500);
    seed(doc);
    const std::string base = "/api/context/" + pid_ + "/" + cid_ + "/";
    const std::string a = ch["panels"][0]["id"], b = ch["panels"][1]["id"], c = ch["panels"][2]["id"];

    auto r = get(base + a);
    ASSERT_EQ(r.status, 200) << r.body_text();
    EXPECT_EQ(r.headers.get("content-type"), "image/jpeg");
    EXPECT_EQ(r.headers.get("cache-control"), "private, max-age=3600");
    EXPECT_EQ(inspect(bytes_of(r.body_text())).format, imaging::Format::jpeg);

    // The leading-dot cases expect 400 rather than 404, so the shape of each id is checked before
    // the project or panel is looked up.
    const std::pair<std::string, std::pair<int, std::string>> refused[] = {
        {base + b, {404, "This panel hasn't been found in the raw chapter."}},
        {base + "unknown", {404, "Panel not found."}},
        {base + ".hidden", {400, "Invalid panel reference."}},
        {"/api/context/" + pid_ + "/other/" + a, {404, "Chapter not found"}},
        {"/api/context/missing/" + cid_ + "/" + a, {404, "Project not found"}},
        {"/api/context/.missing/" + cid_ + "/" + a, {400, "Invalid panel reference."}},
    };
    for (const auto& [url, answer] : refused) {
        r = get(url);
        EXPECT_EQ(r.status, answer.first) << url;
        EXPECT_EQ(detail(r), Json(answer.second).dump()) << url;
    }

    // A missing raw page costs that panel's picture only.
    const models::Chapter chapter = models::model_validate<models::Project>(stored(pid_)).chapters[0];
    fs::remove(chapter.raw_pages[1].file_path);
    EXPECT_EQ(get(base + c).status, 500);
    std::ostringstream lines;
    log::get("server")->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
    const auto tiles = context_tiles(config_.storage_dir, pid_, chapter);
    // Popped before the ASSERTs, since a failed one returns at once and would leave the logger
    // with a sink on a dead stream.
    log::get("server")->sinks().pop_back();
    // Of three panels, the second has no match and the third lost its page, so just the first has
    // an entry. The lost one is logged by its order, 3.
    ASSERT_EQ(tiles.size(), 1u);
    ASSERT_EQ(tiles.at(a).size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(tiles.at(a)[0]));
    EXPECT_NE(lines.str().find("No raw-strip context for panel 3: "), std::string::npos);

    models::Chapter without_pages = chapter;
    without_pages.raw_pages.clear();
    EXPECT_TRUE(context_tiles(config_.storage_dir, pid_, without_pages).empty());
}

}  // namespace
}  // namespace kelvo::panels

namespace kelvo::panels {
namespace {

// Pages are added in the sequence given, and each path carries the original order, so a page can
// still be recognised after renumbering.
models::Chapter chapter_with_pages(std::initializer_list<std::int64_t> orders) {
    models::Chapter chapter;
    chapter.status = "analyzed";
    for (auto order : orders) {
        models::RawPage page;
        page.order = order;
        page.file_path = "old" + std::to_string(order);
        chapter.raw_pages.push_back(page);
    }
    return chapter;
}

TEST(SetRawPages, AppendsOrReplacesRenumbersAndDropsMatches) {
    const std::vector<PageFile> two = {{"a", "/a", "new-a", 1, 1}, {"b", "/b", "new-b", 2, 2}};
    // dropped is what set_raw_pages returns: the paths of the pages taken out, in the chapter's
    // list sequence, not sorted by order. For {3, 1, 2} that is old3, old1, old2.
    struct Case {
        std::initializer_list<std::int64_t> orders;
        std::vector<PageFile> stored;
        bool replace;
        std::vector<std::string> dropped, paths_after;
    };
    // Renumbering closes gaps: orders 1 and 5 plus one new page become 1, 2 and 3. An empty upload
    // clears the list when replacing and leaves the pages alone when appending.
    const Case cases[] = {
        {{1, 2, 3}, two, false, {}, {"old1", "old2", "old3", "new-a", "new-b"}},
        {{3, 1, 2}, two, true, {"old3", "old1", "old2"}, {"new-a", "new-b"}},
        {{1, 5}, {two[0]}, false, {}, {"old1", "old5", "new-a"}},
        {{1, 2}, {}, true, {"old1", "old2"}, {}},
        {{1, 2}, {}, false, {}, {"old1", "old2"}},
    };
    for (const auto& c : cases) {
        models::Chapter chapter = chapter_with_pages(c.orders);
        EXPECT_EQ(set_raw_pages(chapter, c.stored, c.replace), c.dropped);
        std::vector<std::string> paths;
        std::int64_t expected_order = 0;
        for (const auto& page : chapter.raw_pages) {
            paths.push_back(page.file_path);
            EXPECT_EQ(page.order, ++expected_order);
        }
        EXPECT_EQ(paths, c.paths_after);
        // Holds for the last case too, where no page is added or removed: the call itself sends
        // the chapter back to draft.
        EXPECT_EQ(chapter.status, "draft");
    }
}

}  // namespace
}  // namespace kelvo::panels
