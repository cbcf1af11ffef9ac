// Starts `sleep` so that it dies with this process, from a thread that ends at once; prints the sleeper's
// pid once that thread is fully gone, then waits for the end of its input and exits.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "process/process.hpp"

int main() {
    pid_t pid = -1;
    pid_t spawning_thread = -1;
    std::thread([&] {
        spawning_thread = ::gettid();
        auto child = kelvo::process::Child::spawn({"/bin/sleep", "300"}, {.die_with_parent = true});
        pid = child.pid();
        // Leaked on purpose: the child must outlive this thread without its owner killing it.
        new kelvo::process::Child(std::move(child));
    }).join();
    // A death signal tied to the spawning thread would be sent when the kernel lets that thread go.
    auto task = std::filesystem::path("/proc/self/task") / std::to_string(spawning_thread);
    while (std::filesystem::exists(task)) std::this_thread::yield();
    std::cout << pid << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {}
    return 0;
}
