#include "server/data_folders.hpp"

#include "datadir/data_dir.hpp"

namespace kelvo::server {

std::filesystem::path create_data_folders(const std::filesystem::path& data_dir) {
    datadir::create_private_dir(data_dir);
    auto storage = data_dir / "storage";
    datadir::create_private_dir(storage);
    return storage;
}

}  // namespace kelvo::server
