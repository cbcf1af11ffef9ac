#include <pwd.h>
#include <sched.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sys/machine.hpp"
#include "testing/scoped_env.hpp"

namespace kelvo::sys {
namespace {

// What `usable_cores` answers on a thread that may run only on `cpus`.
unsigned cores_on(const std::vector<int>& cpus) {
    unsigned seen = 0;
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus) CPU_SET(cpu, &set);
        if (::sched_setaffinity(0, sizeof set, &set) == 0) seen = usable_cores();
    }).join();
    return seen;
}

TEST(UsableCores, FollowTheAffinityTasksetSets) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);  // the last ones first: the low cores stay free
    }
    EXPECT_EQ(usable_cores(), cpus.size());
    EXPECT_EQ(cores_on({cpus[0]}), 1u);
    if (cpus.size() >= 2) {
        EXPECT_EQ(cores_on({cpus[0], cpus[1]}), 2u);
    }
}

TEST(HomeFolder, HomeVariableElseTheAccount) {
    const passwd* pw = ::getpwuid(::getuid());
    const std::optional<std::string> account =
        pw && pw->pw_dir && *pw->pw_dir ? std::optional<std::string>(pw->pw_dir) : std::nullopt;
    const std::optional<std::string> cases[][2] = {
        {"/h", "/h"},
        {"", account},
        {std::nullopt, account},
    };
    for (const auto& [home, expected] : cases) {
        testing::ScopedEnv env;
        env.set("HOME", home);
        if (expected) {
            EXPECT_EQ(home_folder(), *expected) << home.value_or("(unset)");
        } else {
            EXPECT_THROW(home_folder(), std::runtime_error);
        }
    }
}

}  // namespace
}  // namespace kelvo::sys
