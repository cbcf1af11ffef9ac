#pragma once
// A chapter's raw pages read top to bottom as one strip: laid out in strip units (`page_spans`), and
// stacked into the fine strip of FINE_WIDTH columns in which every matching position is measured.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "async/parallel.hpp"
#include "errors/errors.hpp"
#include "imaging/image.hpp"
#include "panel_match/ncc.hpp"
#include "panel_match/page_cache.hpp"
#include "panel_match/records.hpp"

namespace kelvo::panel_match {

// A run spreads its pages, panels and rescue targets over these.
using async::ordered_for;
using async::Threads;

/// A page whose recorded size cannot be laid out (width 0 or less, or a negative height). The message
/// names the page.
class PageSizeError : public kelvo::UserError {
public:
    using kelvo::UserError::UserError;
};

/// The strip's native width: the median of the recorded widths above 0 (the upper middle one for an even
/// count), 0 when there is none.
int strip_width_of(const std::vector<PageInfo>& pages);

/// (top, height) per page in strip units of `strip_width`, unrounded, stacked without gaps. Throws
/// PageSizeError for a page of unusable recorded size.
std::vector<std::pair<double, double>> page_spans(const std::vector<PageInfo>& pages, double strip_width);

/// The page file at `path` as an 8-bit grey image (first frame, luma, alpha dropped, no EXIF rotation).
imaging::Image open_gray(const std::string& path);

/// Nearest integer, an exact half to the even one.
inline int round_half_even(double v) { return static_cast<int>(std::nearbyint(v)); }

class Strip {
public:
    /// Decodes every page once and stacks them; `on_page(i)` after page i (from 1) is added, called in page
    /// order on the calling thread whatever `threads` decode the pages. Throws PageSizeError before any
    /// decoding for a page of unusable recorded size; decoding errors pass on (the first failing page's).
    explicit Strip(std::vector<PageInfo> pages, const std::function<void(int)>& on_page = {},
                   const Threads& threads = {});

    Strip(const Strip&) = delete;
    Strip& operator=(const Strip&) = delete;

    /// The strip resampled to `width` columns and max(1, round(rows × width / 128)) rows, made once per
    /// width and kept for the strip's life. Safe to call from several threads.
    Resolution& search(int width);

    /// Index of the page holding fine row `row`: the last page whose top is at most `row`, at least 0.
    int page_at(double row) const;

    /// The region top..bottom × left..right (fine units, may reach past the strip) cut from the
    /// full-resolution pages at `scale` output pixels per fine unit: RGB, white where no page covers it,
    /// black beyond the page edges.
    imaging::Image picture(double top, double bottom, double left, double right, double scale, PageCache& cache) const;

    const std::vector<PageInfo>& pages() const noexcept { return pages_; }
    int native_width() const noexcept { return native_width_; }
    const std::vector<int>& tops() const noexcept { return tops_; }
    /// The fine strip: grey, FINE_WIDTH wide, `rows()` tall.
    const imaging::Image& fine() const noexcept { return fine_; }
    int rows() const noexcept { return rows_; }
    /// (top, fine rows) per page.
    const std::vector<std::pair<int, int>>& page_rows() const noexcept { return page_rows_; }

private:
    std::vector<PageInfo> pages_;
    int native_width_ = 0;
    std::vector<int> tops_;
    imaging::Image fine_;
    int rows_ = 0;
    std::vector<std::pair<int, int>> page_rows_;
    std::mutex search_mutex_;
    std::map<int, std::unique_ptr<Resolution>> search_;
};

}  // namespace kelvo::panel_match
