#include "match_jobs/progress.hpp"

#include "async/pools.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace kelvo::match_jobs {

int progress_percent(double fraction) {
    if (std::isnan(fraction)) return 0;
    // Bounded before the conversion, so that a huge fraction cannot overflow the integer; a fraction below
    // zero means nothing done yet.
    return static_cast<int>(std::clamp(std::trunc(fraction * 100.0), 0.0, 99.0));
}

std::function<void(double)> _progress_reporter(boost::asio::any_io_executor loop, std::function<void(int)> patch) {
    auto last = std::make_shared<int>(-1);
    return [loop = std::move(loop), patch = std::move(patch), last](double fraction) {
        const int value = progress_percent(fraction);
        if (value == *last) return;
        *last = value;
        async::call_on_loop(loop, [&] { patch(value); });
    };
}

}  // namespace kelvo::match_jobs
