#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "imaging/image.hpp"

namespace kelvo::panel_match {

/// The few page images decoded last, keyed by the path text exactly as given, least recently used dropped
/// first. One cache belongs to one call; the threads of that call may share it: a page that one thread is
/// decoding is waited for by the others, not decoded twice. Images are shared, so a page a caller still
/// holds stays valid after it is evicted.
class PageCache {
public:
    explicit PageCache(std::size_t size = 3) : size_(size) {}

    /// The page at `path` as 8-bit RGB (first frame, no EXIF rotation, alpha dropped). A hit returns the
    /// same image and touches no file. A decoding error (imaging::ImageError) leaves the cache unchanged.
    std::shared_ptr<const imaging::Image> get(const std::string& path);

    std::size_t size() const noexcept { return size_; }
    /// Cached paths, least recently used first.
    std::list<std::string> keys() const;

private:
    std::size_t size_;
    mutable std::mutex m_;
    std::condition_variable loaded_;
    std::set<std::string> loading_;  // paths some thread is decoding now
    std::list<std::pair<std::string, std::shared_ptr<const imaging::Image>>> items_;  // front: least recent
};

}  // namespace kelvo::panel_match
