#include "process/process.hpp"
#include "testing/temp_dir.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvo::process::Child;
using kelvo::process::RunOptions;
using kelvo::process::run;

namespace {

using kelvo::testing::TempDir;

void write_file(const fs::path& p, const std::string& text, fs::perms perms) {
    std::ofstream(p) << text;
    fs::permissions(p, perms);
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Whether `pid` has ended or ends within a generous bound; a killed process may take a moment to go.
bool ends(pid_t pid) {
    int fd = open_pidfd(pid);
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    bool ended = ::poll(&p, 1, 60000) == 1;
    ::close(fd);
    return ended;
}

// The sockets among a process's descriptors. Only sockets are compared: a freshly started program's
// loader briefly holds its libraries open on descriptors above 2, which says nothing about inheritance.
std::set<std::string> open_sockets(pid_t pid) {
    std::set<std::string> sockets;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        auto target = fs::read_symlink(e.path(), ec);
        if (!ec && target.string().starts_with("socket:")) sockets.insert(e.path().filename().string());
    }
    return sockets;
}

}  // namespace

TEST(FindProgram, SearchesToolFoldersThenAbsolutePathEntries) {
    TempDir tmp;
    auto tools = tmp.path() / "tools", bin = tmp.path() / "bin", rel = tmp.path() / "rel";
    auto rel_tools = tmp.path() / "tools-relative";
    for (auto& d : {tools, bin, rel, rel_tools}) fs::create_directories(d);
    const auto exec = fs::perms::owner_all;
    const auto plain = fs::perms::owner_read | fs::perms::owner_write;
    write_file(rel_tools / "both", "", exec);
    write_file(tools / "both", "", exec);
    write_file(bin / "both", "", exec);
    write_file(bin / "only_path", "", exec);
    write_file(tools / "not_exec", "", plain);
    write_file(bin / "not_exec", "", exec);
    fs::create_directories(tools / "a_dir");
    write_file(bin / "a_dir", "", exec);
    write_file(rel / "in_rel", "", exec);

    // Relative tool folders and PATH entries are skipped even where the working folder would resolve them.
    auto cwd = fs::current_path();
    fs::current_path(tmp.path());
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ("rel:" + bin.string() + "::").c_str(), 1);
    const fs::path tool_dirs[] = {fs::path("tools-relative"), tools};

    const std::pair<std::string, std::optional<fs::path>> cases[] = {
        {"both", tools / "both"},
        {"only_path", bin / "only_path"},
        {"not_exec", bin / "not_exec"},
        {"a_dir", bin / "a_dir"},
        {"in_rel", std::nullopt},
        {"missing", std::nullopt},
        {"rel/in_rel", std::nullopt},
        {"./both", std::nullopt},
        {(bin / "only_path").string(), bin / "only_path"},
        {(tools / "not_exec").string(), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(kelvo::process::find_program(name, tool_dirs), expected) << name;
    fs::current_path(cwd);
    ::setenv("PATH", saved_path.c_str(), 1);
}

TEST(Run, CapturesOutputsExitStatusAndEnvironment) {
    TempDir tmp;
    struct Case {
        std::vector<std::string> argv;
        RunOptions options;
        std::string out, err;
        int returncode;
    };
    const Case cases[] = {
        {{"/bin/sh", "-c", "printf '%s|%s' \"$KELVO_A\" \"$HOME\""},
         {.env = {{"KELVO_A", "x y"}, {"HOME", "/nowhere"}}},
         "x y|/nowhere", "", 0},
        // Standard input is /dev/null, so cat ends at once instead of waiting for the parent's input.
        {{"/bin/cat"}, {}, "", "", 0},
        {{"/bin/cat"}, {.input = "h\xC3\xA9llo\n"}, "h\xC3\xA9llo\n", "", 0},
        {{"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, {}, "out\n", "err\n", 3},
        {{"/bin/sh", "-c", "kill -TERM $$"}, {}, "", "", -15},
        {{"/bin/sh", "-c", "printf '\\377a\\342\\202'"}, {}, "\xEF\xBF\xBD" "a\xEF\xBF\xBD", "", 0},
        {{"/bin/sh", "-c", "printf '\\377'"}, {.raw_output = true}, "\xFF", "", 0},
        {{"/bin/pwd"}, {.cwd = tmp.path()}, tmp.path().string() + "\n", "", 0},
    };
    for (const auto& c : cases) {
        auto r = run(c.argv, c.options);
        EXPECT_EQ(r.out, c.out) << c.argv.back();
        EXPECT_EQ(r.err, c.err) << c.argv.back();
        EXPECT_EQ(r.returncode, c.returncode) << c.argv.back();
        EXPECT_FALSE(r.timed_out);
    }
}

// Standard input from a descriptor reads the file the caller opened, even once its name is another file's; a
// program that opens its input by name through /proc/self/fd/0 (as ffprobe does, to seek) gets that file too.
TEST(Run, InputFromADescriptorIsTheFileTheCallerOpened) {
    TempDir tmp;
    const auto named = tmp.path() / "named", other = tmp.path() / "other";
    std::ofstream(named) << "opened";
    std::ofstream(other) << "swapped in";
    int fd = ::open(named.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fs::rename(other, named);
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"/bin/cat"}, {"/bin/cat", "/proc/self/fd/0"}}) {
        const auto r = run(argv, {.input_fd = fd});
        EXPECT_EQ(r.out, "opened") << argv.back();
        EXPECT_EQ(r.returncode, 0);
    }
    // The caller's descriptor stays open and its own.
    char c = 0;
    EXPECT_EQ(::pread(fd, &c, 1, 0), 1);
    EXPECT_EQ(c, 'o');
    ::close(fd);
}

TEST(Run, DrainsBothStreamsAndFeedsInputTogether) {
    // Each of these blocks for good if the parent reads one stream at a time or writes all input first.
    std::string big(1 << 20, 'x');
    auto echoed = run({"/bin/cat"}, {.input = big});
    EXPECT_EQ(echoed.out, big);

    auto r = run({"/bin/sh", "-c", "head -c 1048576 /dev/zero >&2; echo done"});
    EXPECT_EQ(r.err.size(), 1u << 20);
    EXPECT_EQ(r.out, "done\n");
}

TEST(Run, InputRefusedByTheChildIsNoFailure) {
    auto r = run({"/bin/sh", "-c", "exec 0<&-; echo closed"}, {.input = std::string(1 << 20, 'x')});
    EXPECT_EQ(r.out, "closed\n");
    EXPECT_EQ(r.returncode, 0);
}

TEST(Run, DeadlineKillsTheWholeGroupWhileAGrandchildHoldsThePipes) {
    struct Case {
        const char* script;
        int returncode;
    };
    const Case cases[] = {
        // The child outlives the deadline itself.
        {"sleep 300 & echo $!; exec sleep 300", -9},
        // The child is gone already; only its grandchild keeps the pipes open.
        {"sleep 300 & echo $!", 0},
    };
    for (const auto& c : cases) {
        // Long enough for the shell to report its background pid even on a loaded machine.
        auto r = run({"/bin/sh", "-c", c.script}, {.timeout = 2s});
        EXPECT_TRUE(r.timed_out) << c.script;
        EXPECT_EQ(r.returncode, c.returncode) << c.script;
        ASSERT_FALSE(r.out.empty());
        EXPECT_TRUE(ends(std::stoi(r.out))) << c.script;
    }
}

TEST(Run, ProgramThatCannotStartThrows) {
    TempDir tmp;
    write_file(tmp.path() / "plain", "text", fs::perms::owner_read);
    EXPECT_THROW(run({(tmp.path() / "plain").string()}), kelvo::process::SpawnError);
    EXPECT_THROW(run({"/bin/true"}, {.cwd = tmp.path() / "missing"}), kelvo::process::SpawnError);
    EXPECT_THROW(run({"true"}), std::invalid_argument);
    EXPECT_THROW(run({}), std::invalid_argument);
}

TEST(Child, NeverInheritsAListeningSocket) {
    // Made inheritable on purpose: the layer itself must keep it from the child.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    auto child = Child::spawn({"/bin/sleep", "300"});
    EXPECT_EQ(open_sockets(child.pid()), std::set<std::string>{});
    ::close(listener);

    int again = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::bind(again, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port still held by the child";
    EXPECT_EQ(::listen(again, 4), 0);
    ::close(again);
    EXPECT_EQ(child.try_wait(), std::nullopt);
    child.kill_group();
    EXPECT_EQ(child.wait(), -9);
}

TEST(Child, StdinPipeIsALifeLineNoOtherChildHolds) {
    auto engine = Child::spawn({"/bin/sh", "-c", "cat >/dev/null; echo parent gone"},
                               {.stdin_pipe = true, .stdout_sink = kelvo::process::Sink::pipe()});
    auto bystander = Child::spawn({"/bin/sleep", "300"});
    engine.close_stdin();
    // Without close-on-exec the bystander would keep the write end, and the engine would never see its end.
    EXPECT_EQ(engine.wait_for(60s), 0);
    char buf[64];
    auto n = ::read(engine.stdout_fd(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "parent gone\n");
    EXPECT_EQ(bystander.try_wait(), std::nullopt);
}

TEST(Child, OutputsGoToAGivenDescriptor) {
    TempDir tmp;
    auto log = tmp.path() / "engine.log";
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto child = Child::spawn({"/bin/sh", "-c", "echo out; echo err >&2"},
                              {.stdout_sink = kelvo::process::Sink::to_fd(fd),
                               .stderr_sink = kelvo::process::Sink::to_fd(fd)});
    EXPECT_EQ(child.wait(), 0);
    ::close(fd);
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "out\nerr\n");
}

TEST(Child, RunsInItsOwnProcessGroup) {
    auto child = Child::spawn({"/bin/sleep", "300"});
    EXPECT_EQ(::getpgid(child.pid()), child.pid());
    EXPECT_NE(::getpgid(child.pid()), ::getpgrp());
}

TEST(Child, DiesWithItsParentButNotWithTheSpawningThread) {
    auto orphaner = Child::spawn({ORPHANER}, {.stdin_pipe = true, .stdout_sink = kelvo::process::Sink::pipe()});
    std::string line;
    char c;
    while (::read(orphaner.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    ASSERT_FALSE(line.empty());
    pid_t sleeper = std::stoi(line);
    int pidfd = open_pidfd(sleeper);
    ASSERT_GE(pidfd, 0);
    pollfd p{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the sleeper died with the thread that started it";

    orphaner.close_stdin();
    EXPECT_EQ(orphaner.wait(), 0);
    EXPECT_EQ(::poll(&p, 1, 60000), 1) << "the sleeper outlived its parent";
    ::close(pidfd);
}
