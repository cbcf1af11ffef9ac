/*
 * Matches one folder of panels against the pages of several chapters joined into a single strip,
 * then splits the outcome by chapter. `distribute` flattens the chapters, runs `locate` once,
 * turns page counts into start rows, assigns each match by its middle row and settles an owner for
 * every panel. Conversion comes last, because row origin and scale both depend on the owner.
 */
#include "panel_match/distribution.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kelvo::panel_match {

std::vector<int> chapter_starts(const std::vector<std::size_t>& page_counts, const std::vector<int>& tops, int rows) {
    std::vector<int> starts;
    starts.reserve(page_counts.size());
    std::size_t first_page = 0;
    for (std::size_t count : page_counts) {
        // Page counts {2, 0, 1} with page tops {0, 500, 900} give starts {0, 900, 900}: the empty
        // chapter does not advance `first_page`, so it reads the same top as its successor.
        starts.push_back(first_page < tops.size() ? tops[first_page] : rows);
        first_page += count;
    }
    return starts;
}

std::size_t chapter_at(const std::vector<int>& starts, const std::vector<std::size_t>& page_counts, double middle) {
    // `upper_bound` finds the first start beyond `middle`, so the chapter sought is one before it.
    // A row exactly on a start belongs to the chapter that begins there.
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
    // `k` only moves forward, so after the inner loop `known[k]` is the first entry at or after
    // panel i and `known[k - 1]` the last one before it.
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
        // With neighbours in chapters 1 and 2, a match set aside in chapter 2 stays there, while
        // one in chapter 4 goes to chapter 1.
        if (own && (own == before || own == after))
            owner[i] = *own;
        else
            owner[i] = before.value_or(after.value_or(0));
    }
    return owner;
}

Distribution distribute(const std::vector<std::vector<PageInfo>>& chapters, const std::vector<std::string>& panel_paths,
                        const std::function<void(double)>& on_progress, const Threads& threads) {
    std::vector<PageInfo> flat;
    std::vector<std::size_t> page_counts;
    for (const auto& chapter : chapters) {
        flat.insert(flat.end(), chapter.begin(), chapter.end());
        page_counts.push_back(chapter.size());
    }
    const Located located = locate(flat, panel_paths, on_progress, threads);
    const Strip& strip = *located.strip;
    const std::vector<int> starts = chapter_starts(page_counts, strip.tops(), strip.rows());

    Distribution out;
    for (const auto& chapter : chapters) out.strip_widths.push_back(strip_width_of(chapter));

    std::vector<PanelPlace> places;
    for (const auto& match : located.matches) {
        PanelPlace place;
        if (match) {
            place.chapter = chapter_at(starts, page_counts, (match->top + match->bottom) / 2);
            place.aside = match->aside;
        }
        places.push_back(place);
    }
    out.chapter_of = panel_owners(places);

    std::vector<std::string> ids;
    for (const auto& page : flat) ids.push_back(page.id);
    for (std::size_t i = 0; i < located.matches.size(); ++i) {
        const std::size_t owner = out.chapter_of[i];
        // An in-order match passes this test because it decided its own owner; a match set aside
        // fails when its neighbours outvoted it. The empty entry keeps `matches` parallel to the
        // panels.
        if (!located.matches[i] || places[i].chapter != owner) {
            out.matches.emplace_back();
            continue;
        }
        // The ids cover all chapters because pages are looked up in the joined strip, whereas the
        // start row and width are the owner's.
        out.matches.emplace_back(
            to_strip_units(strip, *located.matches[i], starts[owner], out.strip_widths[owner], ids));
    }
    return out;
}

nlohmann::ordered_json to_json(const Distribution& result) {
    nlohmann::ordered_json matches = nlohmann::ordered_json::array();
    // A default-constructed json value is null, which holds the place of an unplaced panel.
    for (const auto& m : result.matches) matches.push_back(m ? to_json(*m) : nlohmann::ordered_json());
    return nlohmann::ordered_json{
        {"strip_widths", result.strip_widths}, {"chapter_of", result.chapter_of}, {"matches", std::move(matches)}};
}

}  // namespace kelvo::panel_match
