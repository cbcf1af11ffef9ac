#pragma once
// How many bytes this process has read so far through read() and its kin, whatever from (the kernel's own
// count, "rchar" in /proc/self/io, across all threads). Comparing it before and after a step shows that the
// step did not read a file, without timing anything.

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

namespace kelvo::testing {

inline std::uint64_t bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    throw std::runtime_error("/proc/self/io has no rchar line.");
}

}  // namespace kelvo::testing
