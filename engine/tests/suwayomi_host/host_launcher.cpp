// Starts the library server of an installed host and then waits on standard input, so a test can kill this
// process and see whether the server dies with it. Prints the server's port once it answers.

#include <unistd.h>

#include <iostream>

#include "fixtures.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    using namespace kelvo::suwayomi_host;
    Host host(argv[1]);
    test::install(host, "v1");
    int port = test::run(host.start(test::free_port()));
    std::cout << port << std::endl;
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}
