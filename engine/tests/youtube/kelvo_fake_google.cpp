// kelvo-fake-google PORT DIR: the fake Google sign-in and YouTube API on 127.0.0.1 (PORT 0 takes a free one),
// for trying the client and the tool by hand and for the upload benchmark. Prints its base address, then
// serves until SIGINT or SIGTERM.

#include <csignal>
#include <iostream>

#include "fake_google.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: kelvo-fake-google PORT DIR\n";
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server thread starts, so it inherits the mask
    try {
        std::filesystem::create_directories(argv[2]);
        kelvo::youtube::testing::FakeGoogle google(argv[2], static_cast<std::uint16_t>(std::stoi(argv[1])));
        std::cout << google.base_url() << std::endl;
        int signal = 0;
        sigwait(&stop, &signal);
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    return 0;
}
