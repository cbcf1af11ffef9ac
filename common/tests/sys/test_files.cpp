#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "errors/errors.hpp"
#include "sys/files.hpp"
#include "testing/bytes_read.hpp"
#include "testing/sync_recorder.hpp"
#include "testing/temp_dir.hpp"

namespace kelvo::sys {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A writer that dies in the middle of its content, as the engine does when it is killed or the power goes.
TEST(ReplaceFile, AWriterThatDiesOrFailsLeavesTheOldContentWhole) {
    for (const std::string temporary : {"", "doc.json.tmp"}) {
        testing::TempDir dir;
        const fs::path target = dir.path() / "doc.json";
        replace_file(target, bytes("{\"old\": true}"), {.name = temporary});

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            replace_file(target,
                         [](int fd, const fs::path&) {
                             (void)!::write(fd, "{\"ne", 4);
                             ::_exit(0);
                         },
                         {.name = temporary});
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child died inside the writer";
        EXPECT_EQ(read(target), "{\"old\": true}") << temporary;

        EXPECT_THROW(replace_file(target,
                                  [](int fd, const fs::path&) {
                                      (void)!::write(fd, "{", 1);
                                      throw std::logic_error("given up");
                                  },
                                  {.name = temporary}),
                     std::logic_error);
        EXPECT_EQ(read(target), "{\"old\": true}") << temporary;
        // The failed writer removed its temporary; the dead one's stays for its owner to clear, unless it was
        // the fixed name the failed writer took over.
        EXPECT_EQ(names_in(dir.path()).size(), temporary.empty() ? 2u : 1u) << temporary;
    }
}

TEST(ReplaceFile, TheTemporaryIsNamedAndProtectedAsAsked) {
    testing::TempDir dir;
    const fs::path target = dir.path() / "doc.json";
    // A leftover under a fixed name is taken over, whatever its mode and length.
    std::ofstream(dir.path() / "doc.json.tmp") << "a much longer leftover of an earlier attempt";
    ::chmod((dir.path() / "doc.json.tmp").c_str(), 0644);
    fs::path seen;
    replace_file(target,
                 [&](int fd, const fs::path& temporary) { seen = temporary, write_all(fd, bytes("new"), temporary); },
                 {.name = "doc.json.tmp", .mode = 0600});
    EXPECT_EQ(seen, dir.path() / "doc.json.tmp");
    EXPECT_EQ(read(target), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    replace_file(target,
                 [&](int fd, const fs::path& temporary) { seen = temporary, write_all(fd, bytes("x"), temporary); });
    const std::string name = seen.filename().string();
    EXPECT_TRUE(name.starts_with("doc.") && name.ends_with(".part.json") && name.size() == 20) << name;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.json"});

    try {
        replace_file(dir.path() / "missing" / "doc.json", bytes("x"));
        FAIL();
    } catch (const ReplaceError& e) {
        EXPECT_EQ(e.step(), ReplaceError::Step::create);
        EXPECT_EQ(e.error(), ENOENT);
        EXPECT_EQ(e.file().parent_path(), dir.path() / "missing");
    }
}

ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The new files of a batch, then the folders that name them, then the document that names the files: a crash
// at any point leaves a document that names only files whose content and names are on disk.
TEST(NewFiles, FilesAndTheFoldersNamingThemAreFlushedOnceBeforeTheDocumentThatNamesThem) {
    testing::TempDir dir;
    testing::SyncRecorder recorder;
    const fs::path pages = dir.path() / "p1" / "c1" / "pages";
    const fs::path made_by_another = dir.path() / "voice.wav";
    std::ofstream(made_by_another) << "RIFF";

    NewFiles batch;
    batch.make_folder(pages);
    batch.make_folder(pages);  // already there: nothing more to flush
    batch.write(pages / "a.png", bytes("first"));
    batch.write(pages / "b.png", bytes("second"));
    batch.adopt(made_by_another);
    EXPECT_TRUE(recorder.flushes().empty()) << "nothing is flushed before the batch is";
    batch.flush();
    replace_file(dir.path() / "projects.json", bytes("{}"), {.name = "projects.json.tmp"});

    const auto flushes = recorder.flushes();
    std::vector<fs::path> order;
    for (const auto& f : flushes) order.push_back(f.path);
    // The folders this batch made are named in their parents, which are flushed with the rest.
    const std::vector<fs::path> expected{pages / "a.png",      pages / "b.png", made_by_another,
                                         pages.parent_path(),  dir.path() / "p1", dir.path(), pages,
                                         dir.path() / "projects.json.tmp", dir.path()};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(read(pages / "b.png"), "second");
    // Each file is flushed on the descriptor that wrote it (never one opened again for reading), or, for a
    // file another writer made, on one that names the same file.
    EXPECT_EQ(flushes[0].access_mode, O_WRONLY);
    EXPECT_EQ(flushes[0].inode, inode_of(pages / "a.png"));
    EXPECT_EQ(flushes[1].access_mode, O_WRONLY);
    EXPECT_EQ(flushes[2].inode, inode_of(made_by_another));
    struct stat st {};
    ASSERT_EQ(::stat((pages / "a.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A batch flushed again has nothing left to flush; a later file brings only its own folder.
    batch.flush();
    EXPECT_EQ(recorder.flushes().size(), flushes.size());
    batch.write(pages / "c.png", bytes("third"));
    batch.flush_files();
    batch.flush();
    EXPECT_EQ(recorder.count(pages / "c.png"), 1u);
    EXPECT_EQ(recorder.count(pages), 2u);
    EXPECT_EQ(recorder.flushes().size(), flushes.size() + 2);
}

TEST(NewFiles, AFlushTheSystemRefusesIsAnError) {
    struct Case {
        int error;
        bool disk_full;
    };
    for (const Case c : {Case{EIO, false}, Case{ENOSPC, true}, Case{EDQUOT, true}}) {
        testing::TempDir dir;
        testing::SyncRecorder recorder([&](const fs::path&) { return c.error; });
        NewFiles batch;
        batch.write(dir.path() / "a.png", bytes("x"));
        try {
            batch.flush();
            ADD_FAILURE() << c.error;
        } catch (const DiskFullError&) {
            EXPECT_TRUE(c.disk_full) << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.disk_full) << c.error;
            EXPECT_EQ(std::string(e.what()), "Could not write a.png: " + std::string(std::strerror(c.error)) + ".");
        }
    }
}

// A sparse file costs no disk; one byte over the bound must be refused from its size alone.
TEST(ReadRegularFile, AFileOverTheBoundIsRefusedBeforeAnyOfItIsRead) {
    constexpr std::uint64_t gib = 1ull << 30;
    struct Case {
        std::uint64_t size, bound;
        const char* refusal;  // empty: read whole
    };
    for (const Case c : {Case{5, 5, ""}, Case{5, 4, "The file huge.png is larger than the limit of 4 bytes."},
                         Case{gib + 1, gib, "The file huge.png is larger than the limit of 1024 MB."}}) {
        testing::TempDir dir;
        const fs::path file = dir.path() / "huge.png";
        std::ofstream(file, std::ios::binary) << "\x89PNG\r";
        ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(c.size)), 0);
        const std::uint64_t before = testing::bytes_read_so_far();
        try {
            EXPECT_EQ(read_regular_file(file, c.bound).size(), c.size);
            EXPECT_STREQ(c.refusal, "");
        } catch (const ReadError& e) {
            EXPECT_EQ(e.reason(), ReadError::Reason::too_large);
            EXPECT_STREQ(e.what(), c.refusal);
            EXPECT_LT(testing::bytes_read_so_far() - before, 1u << 20) << "the file was read";
        }
    }
}

}  // namespace
}  // namespace kelvo::sys
