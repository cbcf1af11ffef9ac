#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "datadir/data_dir.hpp"

namespace fs = std::filesystem;
using kelvo::datadir::HomeSource;

namespace {

void set(const char* name, const char* value) {
    if (value) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

TEST(DataDir, VariablesAreTakenInOrderAndEmptyOnesIgnored) {
    const struct {
        const char *app, *local, *appdata, *home;
        HomeSource source;
        const char* expected;
    } cases[] = {
        {"/d/app", "/d/local", "/d/roam", "/h", HomeSource::engine, "/d/app"},
        {"rel/dir", nullptr, nullptr, "/h", HomeSource::engine, "rel/dir"},
        {"", "/d/local", "/d/roam", "/h", HomeSource::engine, "/d/local/KelvoVaduzStudioVaraveda"},
        {"", "", "/d/roam", "/h", HomeSource::engine, "/d/roam/KelvoVaduzStudioVaraveda"},
        {nullptr, nullptr, nullptr, "/h", HomeSource::engine, "/h/.kelvo-vaduz-studio-varaveda"},
        {"", "", "", "/h", HomeSource::shell, "/h/.kelvo-vaduz-studio-varaveda"},
        {"", "", "", "", HomeSource::shell, ".kelvo-vaduz-studio-varaveda"},
    };
    for (const auto& c : cases) {
        set("APP_DATA_DIR", c.app);
        set("LOCALAPPDATA", c.local);
        set("APPDATA", c.appdata);
        set("HOME", c.home);
        EXPECT_EQ(kelvo::datadir::resolve(c.source), fs::path(c.expected)) << c.expected;
    }
}

TEST(DataDir, PrivateFoldersAreMadeAndTightened) {
    std::string tmpl = (fs::temp_directory_path() / "kelvo-datadir-XXXXXX").string();
    const fs::path root = ::mkdtemp(tmpl.data());
    const fs::path made = root / "a" / "b";
    kelvo::datadir::create_private_dir(made);
    const fs::path open = root / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0755);
    kelvo::datadir::create_private_dir(open);
    for (const fs::path& p : {root / "a", made, open}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    fs::remove_all(root);
}

}  // namespace
