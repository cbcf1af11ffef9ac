#pragma once
// A private temporary folder for one test, removed with everything in it when the test ends.

#include <filesystem>
#include <string>

#include "sys/work_folder.hpp"

namespace kelvo::testing {

class TempDir : public sys::WorkFolder {
public:
    explicit TempDir(const std::string& prefix = "kelvo-test")
        : WorkFolder(std::filesystem::temp_directory_path(), prefix + "-") {}
};

}  // namespace kelvo::testing
