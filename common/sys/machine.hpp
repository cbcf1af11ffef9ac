#pragma once
// What this process may use of the computer and of the user's account.

#include <filesystem>

namespace kelvo::sys {

/// The user's home folder: HOME when set and not empty, else the account's home in the user database.
/// Throws std::runtime_error "The home folder could not be determined." when neither names one.
std::filesystem::path home_folder();

/// The cores this process may run on: its CPU affinity, which `taskset`, cgroups' cpusets and containers make
/// fewer than the machine's; the machine's count when the affinity cannot be read. At least 1.
unsigned usable_cores() noexcept;

}  // namespace kelvo::sys
