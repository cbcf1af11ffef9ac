#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace kelvo::shell::testing {

/// A fresh private folder, removed at the end of the test.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-shell-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace kelvo::shell::testing
