#pragma once
// One async mutex per key (per project, per thumbnail, ...), created on first use and dropped as soon as
// nobody holds or waits for it, so the table never grows with the number of keys ever seen.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/mutex.hpp"

namespace kelvo::async {

/// A map of FIFO mutexes keyed by `Key` (ordered by `Compare`). Same threading rules as Mutex: loop only.
template <class Key, class Compare = std::less<Key>>
class KeyedMutex {
    struct Entry {
        Mutex mutex;
        std::size_t users = 0;  // holders and waiters
    };
    using Map = std::map<Key, Entry, Compare>;

    // Counts one holder or waiter of an entry and drops the entry with the last one. Being a plain object, it
    // also runs when a waiting coroutine is destroyed rather than resumed.
    class Use {
    public:
        Use() noexcept = default;
        Use(std::shared_ptr<Map> map, typename Map::iterator it) noexcept : map_(std::move(map)), it_(it) {
            ++it_->second.users;
        }
        Use(Use&& o) noexcept : map_(std::move(o.map_)), it_(o.it_) {}
        Use& operator=(Use&& o) noexcept {
            if (this != &o) {
                reset();
                map_ = std::move(o.map_);
                it_ = o.it_;
            }
            return *this;
        }
        ~Use() { reset(); }
        void reset() noexcept {
            if (map_ && --it_->second.users == 0) map_->erase(it_);
            map_.reset();
        }

    private:
        std::shared_ptr<Map> map_;
        typename Map::iterator it_{};
    };

public:
    /// Ownership of one key's mutex. Move-only; releasing it wakes that key's next waiter.
    class Lock {
    public:
        Lock() noexcept = default;
        Lock(Lock&&) noexcept = default;
        Lock& operator=(Lock&& o) noexcept {
            if (this != &o) {
                unlock();
                use_ = std::move(o.use_);
                lock_ = std::move(o.lock_);
            }
            return *this;
        }
        ~Lock() { unlock(); }

        void unlock() noexcept {
            lock_.unlock();  // before the entry may be dropped
            use_.reset();
        }
        bool owns_lock() const noexcept { return lock_.owns_lock(); }
        explicit operator bool() const noexcept { return owns_lock(); }

    private:
        friend class KeyedMutex;
        Lock(Use use, Mutex::Lock lock) noexcept : use_(std::move(use)), lock_(std::move(lock)) {}
        Use use_;  // declared first so that it is destroyed after the mutex lock
        Mutex::Lock lock_;
    };

    KeyedMutex() : map_(std::make_shared<Map>()) {}
    KeyedMutex(const KeyedMutex&) = delete;
    KeyedMutex& operator=(const KeyedMutex&) = delete;

    /// Waits for `key`'s mutex in arrival order. Throws boost::system::system_error (operation_aborted)
    /// when the wait is cancelled.
    boost::asio::awaitable<Lock> lock(Key key) {
        auto it = map_->try_emplace(std::move(key)).first;
        Use use(map_, it);
        auto held = co_await it->second.mutex.lock();
        co_return Lock(std::move(use), std::move(held));
    }

    /// `key`'s mutex at once when it is free and nobody waits for it, else nothing.
    std::optional<Lock> try_lock(const Key& key) {
        auto it = map_->try_emplace(key).first;
        Use use(map_, it);
        if (auto held = it->second.mutex.try_lock()) return Lock(std::move(use), std::move(*held));
        return std::nullopt;
    }

    /// True while someone holds `key`.
    bool is_locked(const Key& key) const {
        auto it = map_->find(key);
        return it != map_->end() && it->second.mutex.is_locked();
    }

    /// Keys currently held or waited for.
    std::size_t size() const noexcept { return map_->size(); }

private:
    std::shared_ptr<Map> map_;
};

}  // namespace kelvo::async
