/*
 * Serves decoded pages from a short list kept in order of use, plus a set of paths being decoded
 * that makes other threads wait for the same page. One mutex guards both and is released during
 * the decode, so different pages can load at the same time.
 */
#include "panel_match/page_cache.hpp"

#include "imaging/codec.hpp"

namespace kelvo::panel_match {

std::shared_ptr<const imaging::Image> PageCache::get(const std::string& path) {
    std::unique_lock lock(m_);
    for (;;) {
        for (auto it = items_.begin(); it != items_.end(); ++it) {
            if (it->first == path) {
                items_.splice(items_.end(), items_, it);
                return items_.back().second;
            }
        }
        // A waiter woken after a failed decode finds neither the page nor the mark, so it leaves
        // the loop and decodes the page itself.
        if (!loading_.count(path)) break;
        loaded_.wait(lock);
    }
    loading_.insert(path);
    lock.unlock();
    std::shared_ptr<const imaging::Image> image;
    try {
        image = std::make_shared<const imaging::Image>(imaging::load_rgb(path));
    } catch (...) {
        lock.lock();
        loading_.erase(path);
        loaded_.notify_all();
        throw;
    }
    lock.lock();
    loading_.erase(path);
    items_.emplace_back(path, image);
    while (items_.size() > size_) items_.pop_front();
    loaded_.notify_all();
    return image;
}

std::list<std::string> PageCache::keys() const {
    std::lock_guard lock(m_);
    std::list<std::string> out;
    for (const auto& item : items_) out.push_back(item.first);
    return out;
}

}  // namespace kelvo::panel_match
