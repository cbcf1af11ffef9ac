#pragma once
// Runs the client's coroutines on a loop of their own, against a fake Google named by KELVO_GOOGLE_URL.

#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace kelvo::youtube::testing {

/// Runs `make()` (a coroutine) to its end; its result, or the exception it raised, rethrown.
template <class Make>
auto run(Make make) {
    boost::asio::io_context loop;
    using T = typename decltype(make())::value_type;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(loop, make(), [&](std::exception_ptr e) { failure = e; });
        loop.run();
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<T> result;
        boost::asio::co_spawn(loop, make(), [&](std::exception_ptr e, T value) {
            failure = e;
            if (!e) result = std::move(value);
        });
        loop.run();
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
}

/// Points the client at `base` for the life of the object.
class GoogleAt {
public:
    explicit GoogleAt(const std::string& base) { ::setenv("KELVO_GOOGLE_URL", base.c_str(), 1); }
    ~GoogleAt() { ::unsetenv("KELVO_GOOGLE_URL"); }
};

/// The sentence of the exception `f` throws, or "" when it throws none.
template <class F>
std::string error_of(F f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace kelvo::youtube::testing
