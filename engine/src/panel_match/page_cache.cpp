#include "panel_match/page_cache.hpp"

#include "imaging/codec.hpp"

namespace kelvo::panel_match {

std::shared_ptr<const imaging::Image> PageCache::get(const std::string& path) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->first == path) {
            items_.splice(items_.end(), items_, it);
            return items_.back().second;
        }
    }
    auto image = std::make_shared<const imaging::Image>(imaging::load_rgb(path));
    items_.emplace_back(path, image);
    while (items_.size() > size_) items_.pop_front();
    return image;
}

std::list<std::string> PageCache::keys() const {
    std::list<std::string> out;
    for (const auto& item : items_) out.push_back(item.first);
    return out;
}

}  // namespace kelvo::panel_match
