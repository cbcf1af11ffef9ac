// Unpacks an archive into a host's server folder with the size of any file it writes limited, as a full disk
// would stop it. Prints "unpacked" or the failure, and exits 0 or 1.

#include <sys/resource.h>

#include <csignal>
#include <iostream>
#include <string>

#include "suwayomi_host/suwayomi_host.hpp"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    // A write past the limit then fails with EFBIG instead of ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = std::stoull(argv[4]);
    const rlimit bound{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) return 2;
    try {
        kelvo::suwayomi_host::Host host(argv[1]);
        host.unpack(argv[2], argv[3]);
        std::cout << "unpacked" << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cout << e.what() << std::endl;
        return 1;
    }
}
