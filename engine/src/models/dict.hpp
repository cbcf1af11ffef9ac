#pragma once
// A map from text to values that keeps its keys in insertion order, as the stored documents do: a map read
// from a document is written back with its keys where they were.

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::models {

/// An insertion-ordered map of text to `T`. Lookups are linear, which suits the small maps of the records
/// (a few engines, chapters or scenes). Two maps are equal when they hold the same keys with equal values,
/// in any order.
template <class T>
class Dict {
public:
    using mapped_type = T;
    using value_type = std::pair<std::string, T>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    Dict() = default;
    Dict(std::initializer_list<value_type> items) {
        for (const auto& [key, value] : items) insert_or_assign(key, value);
    }

    std::size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    void clear() noexcept { items_.clear(); }

    iterator begin() noexcept { return items_.begin(); }
    iterator end() noexcept { return items_.end(); }
    const_iterator begin() const noexcept { return items_.begin(); }
    const_iterator end() const noexcept { return items_.end(); }

    iterator find(std::string_view key) {
        return std::find_if(items_.begin(), items_.end(), [&](const value_type& item) { return item.first == key; });
    }
    const_iterator find(std::string_view key) const {
        return std::find_if(items_.begin(), items_.end(), [&](const value_type& item) { return item.first == key; });
    }
    bool contains(std::string_view key) const { return find(key) != end(); }

    /// The value under `key`; throws std::out_of_range when there is none.
    T& at(std::string_view key) {
        auto it = find(key);
        if (it == end()) throw std::out_of_range("no entry " + std::string(key));
        return it->second;
    }
    const T& at(std::string_view key) const { return const_cast<Dict&>(*this).at(key); }

    /// The value under `key`, added at the end with a default value when missing.
    T& operator[](std::string_view key) {
        auto it = find(key);
        if (it != end()) return it->second;
        return items_.emplace_back(std::string(key), T{}).second;
    }

    /// Sets the value under `key`; a new key goes to the end, an existing one keeps its place.
    T& insert_or_assign(std::string_view key, T value) {
        T& slot = (*this)[key];
        slot = std::move(value);
        return slot;
    }

    /// Removes `key`; returns how many entries were removed (0 or 1).
    std::size_t erase(std::string_view key) {
        auto it = find(key);
        if (it == end()) return 0;
        items_.erase(it);
        return 1;
    }

    friend bool operator==(const Dict& a, const Dict& b) {
        if (a.size() != b.size()) return false;
        return std::all_of(a.begin(), a.end(), [&](const value_type& item) {
            auto other = b.find(item.first);
            return other != b.end() && other->second == item.second;
        });
    }

private:
    std::vector<value_type> items_;
};

}  // namespace kelvo::models
