#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store_test_support.hpp"

namespace fs = std::filesystem;
using kelvo::store::testing::read_file;
using kelvo::store::testing::TempDir;

namespace {

// Starts the writer on `data` and returns its pid and the read end of its standard output.
std::pair<pid_t, int> start_writer(const fs::path& data) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, -1};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::execl(CRASH_WRITER, CRASH_WRITER, data.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

// Reads `lines` lines and returns the last number, or -1 when the writer ended first.
long read_acknowledged(int fd, int lines) {
    std::string line;
    long last = -1;
    char c;
    while (lines > 0 && ::read(fd, &c, 1) == 1) {
        if (c != '\n') {
            line += c;
            continue;
        }
        last = std::stol(line);
        line.clear();
        --lines;
    }
    return lines == 0 ? last : -1;
}

TEST(StoreCrash, KilledWriterAlwaysLeavesAReadableMapWithEveryAcknowledgedSave) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    long acknowledged = 0;
    for (int round = 0; round < 30; ++round) {
        auto [pid, out] = start_writer(data);
        ASSERT_GT(pid, 0);
        const long seen = read_acknowledged(out, 1 + (round * 7) % 23);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(out);
        ASSERT_GE(seen, acknowledged) << "round " << round;
        acknowledged = seen;

        const std::string text = read_file(data / "projects.json");
        nlohmann::ordered_json map;
        ASSERT_NO_THROW(map = nlohmann::ordered_json::parse(text)) << "round " << round;
        EXPECT_GE(map["p"]["n"].get<long>(), acknowledged) << "round " << round;
        EXPECT_TRUE(map.contains("q"));
        for (const auto& e : fs::directory_iterator(data)) {
            EXPECT_EQ(e.path().filename().string().find("unreadable"), std::string::npos);
        }
    }
}

}  // namespace
