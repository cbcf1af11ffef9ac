#include "panel_match/distribution.hpp"

#include <algorithm>

namespace kelvo::panel_match {

std::vector<int> chapter_starts(const std::vector<std::size_t>& page_counts, const std::vector<int>& tops,
                                int rows) {
  std::vector<int> starts;
  starts.reserve(page_counts.size());
  std::size_t first_page = 0;
  for (std::size_t count : page_counts) {
    starts.push_back(first_page < tops.size() ? tops[first_page] : rows);
    first_page += count;
  }
  return starts;
}

std::size_t chapter_at(const std::vector<int>& starts, const std::vector<std::size_t>& page_counts,
                       double middle) {
  auto at = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), middle) - starts.begin());
  if (at == 0) return 0;
  --at;
  // Chapters without pages share their start with the next chapter that has some; never hand them rows.
  while (at > 0 && page_counts[at] == 0) --at;
  return at;
}

std::vector<std::size_t> panel_owners(const std::vector<PanelPlace>& places) {
  std::vector<std::pair<std::size_t, std::size_t>> known;  // (panel, chapter) of in-order matches
  for (std::size_t i = 0; i < places.size(); ++i)
    if (places[i].chapter && !places[i].aside) known.emplace_back(i, *places[i].chapter);

  std::vector<std::size_t> owner(places.size(), 0);
  std::size_t k = 0;  // entries of `known` before panel i
  for (std::size_t i = 0; i < places.size(); ++i) {
    while (k < known.size() && known[k].first < i) ++k;
    if (k < known.size() && known[k].first == i) {
      owner[i] = known[k].second;
      continue;
    }
    const std::optional<std::size_t> before = k > 0 ? std::optional(known[k - 1].second) : std::nullopt;
    const std::optional<std::size_t> after = k < known.size() ? std::optional(known[k].second) : std::nullopt;
    const std::optional<std::size_t>& own = places[i].chapter;
    if (own && (own == before || own == after))
      owner[i] = *own;
    else
      owner[i] = before.value_or(after.value_or(0));
  }
  return owner;
}

}  // namespace kelvo::panel_match
