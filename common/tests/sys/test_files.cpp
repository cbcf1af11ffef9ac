#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "sys/files.hpp"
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

}  // namespace
}  // namespace kelvo::sys
