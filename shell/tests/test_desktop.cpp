// Opening links, folders and files through the user's applications, with a recording application set up
// as the default for every type involved (also for programs, so that running one would be seen).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/desktop_open.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kelvo::shell::platform;

namespace {

// GIO reads these folders once, so they are in place before any test runs.
struct DesktopFixture {
    kelvo::shell::testing::TempDir tmp;
    fs::path fifo = tmp.path / "opened";
    int fifo_fd = -1;

    DesktopFixture() {
        fs::create_directories(tmp.path / "data/applications");
        fs::create_directories(tmp.path / "config");
        fs::path recorder = tmp.path / "recorder";
        std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"" << fifo.string() << "\"\n";
        fs::permissions(recorder, fs::perms::owner_all);
        std::ofstream(tmp.path / "data/applications/kelvo-test-opener.desktop")
            << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string() << " %u\n"
            << "MimeType=inode/directory;image/png;x-scheme-handler/https;application/x-shellscript;"
               "application/x-desktop;text/plain;application/x-executable;\n";
        std::ofstream(tmp.path / "config/mimeapps.list")
            << "[Default Applications]\n"
            << "inode/directory=kelvo-test-opener.desktop\nimage/png=kelvo-test-opener.desktop\n"
            << "x-scheme-handler/https=kelvo-test-opener.desktop\napplication/x-shellscript=kelvo-test-opener.desktop\n"
            << "application/x-desktop=kelvo-test-opener.desktop\ntext/plain=kelvo-test-opener.desktop\n"
            << "application/x-executable=kelvo-test-opener.desktop\n";
        ::setenv("XDG_DATA_HOME", (tmp.path / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (tmp.path / "config").c_str(), 1);
        ::mkfifo(fifo.c_str(), 0600);
        fifo_fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    }

    // The next thing the recorder was asked to open; the time-out only guards against a hang.
    std::string next_opened() {
        std::string line;
        pollfd p{fifo_fd, POLLIN, 0};
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) == 1) {
            char c;
            if (::read(fifo_fd, &c, 1) == 1) line += c;
        }
        return line.substr(0, line.find('\n'));
    }
};

DesktopFixture& desktop() {
    static DesktopFixture fixture;
    return fixture;
}

const int setup_before_main = (desktop(), 0);

}  // namespace

TEST(DesktopOpen, OpensFoldersFilesAndLinksWithTheDefaultApplication) {
    auto& d = desktop();
    fs::path folder = d.tmp.path / "Exports";
    fs::create_directories(folder);
    fs::copy_file(fs::path(KELVO_SOURCE_DIR) / "shell/tests/fixtures/images/sample.png", folder / "cover.png");

    EXPECT_EQ(open_path(folder.string()), std::nullopt);
    EXPECT_EQ(d.next_opened(), folder.string());
    EXPECT_EQ(open_path((folder / "cover.png").string()), std::nullopt);
    EXPECT_EQ(d.next_opened(), (folder / "cover.png").string());
    EXPECT_EQ(open_in_browser("https://example.com/sign-in?x=1"), std::nullopt);
    EXPECT_EQ(d.next_opened(), "https://example.com/sign-in?x=1");
}

TEST(DesktopOpen, NeverStartsAProgram) {
    auto& d = desktop();
    fs::path script = d.tmp.path / "run-me.sh";
    std::ofstream(script) << "#!/bin/sh\ntouch " << (d.tmp.path / "ran").string() << "\n";
    fs::permissions(script, fs::perms::owner_all);
    fs::path entry = d.tmp.path / "launcher.desktop";
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=x\nExec=/bin/true\n";
    fs::path binary = d.tmp.path / "tool";
    fs::copy_file("/bin/true", binary);

    for (const fs::path& program : {script, entry, binary}) {
        EXPECT_EQ(open_path(program.string()), "This file is a program; it is not started from here.") << program;
    }
    // Nothing reached the recorder: the next thing it sees is this folder.
    EXPECT_EQ(open_path(d.tmp.path.string()), std::nullopt);
    EXPECT_EQ(d.next_opened(), d.tmp.path.string());
    EXPECT_FALSE(fs::exists(d.tmp.path / "ran"));
}

TEST(DesktopOpen, PassesOnTheSystemsReasonForAMissingPath) {
    auto error = open_path("/no/such/kelvo/folder");
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("No such file or directory"), std::string::npos) << *error;
}
