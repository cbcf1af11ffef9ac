// A stand-in engine for the shell's tests: reports what it was given into its output, tells the test its
// pid through the FIFO named by KELVO_TEST_FIFO, then reads its standard input to the end and exits, as the
// real engine's parent watch does.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main() {
    // KELVO_TEST_ON_TERM: "stop" ends in order on SIGTERM (as the engine does), "ignore" does not end.
    if (const char* on_term = std::getenv("KELVO_TEST_ON_TERM"); on_term && std::strcmp(on_term, "stop") == 0) {
        std::signal(SIGTERM, +[](int) {
            static const char line[] = "fake engine stopping\n";
            (void)!write(1, line, sizeof line - 1);
            _exit(0);
        });
    } else if (on_term && std::strcmp(on_term, "ignore") == 0) {
        std::signal(SIGTERM, SIG_IGN);
    }
    auto env = [](const char* name) { const char* v = std::getenv(name); return std::string(v ? v : "<unset>"); };
    char cwd[PATH_MAX] = {};
    if (!getcwd(cwd, sizeof cwd)) std::strcpy(cwd, "?");
    const char* token = std::getenv("KELVO_ENGINE_TOKEN");
    // Only its length: the token itself must never reach the log.
    std::printf("fake engine PORT=%s WATCH=%s DATA=%s CWD=%s own-group=%s token-length=%s\n", env("PORT").c_str(),
                env("KRS_PARENT_WATCH").c_str(), env("APP_DATA_DIR").c_str(), cwd,
                getpgrp() == getpid() ? "yes" : "no", token ? std::to_string(std::strlen(token)).c_str() : "unset");
    DIR* fds = opendir("/proc/self/fd");
    std::string listing;
    while (dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(fds)) continue;
        char target[PATH_MAX] = {};
        readlink((std::string("/proc/self/fd/") + entry->d_name).c_str(), target, sizeof target - 1);
        std::string shown = std::strncmp(target, "pipe:", 5) == 0 ? "pipe" : target;
        listing += std::string(" ") + entry->d_name + "=" + shown;
    }
    closedir(fds);
    std::printf("descriptors:%s\n", listing.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "fake engine error stream\n");

    int fifo = open(env("KELVO_TEST_FIFO").c_str(), O_WRONLY | O_CLOEXEC);
    std::string pid = std::to_string(getpid()) + "\n";
    if (fifo >= 0) {
        (void)!write(fifo, pid.data(), pid.size());
        close(fifo);
    }
    char buffer[256];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
