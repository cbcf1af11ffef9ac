/*
 * Finds where each panel image lies in a strip built from the pages, and rewrites the hits in a
 * chapter's own units. `locate` takes the panels through candidate search, one joint selection,
 * refinement with verification, and a rescue that receives what passed; the stages hand results on
 * by panel index. The strip is returned with the matches because `to_strip_units` still needs it
 * to find pages.
 */
#include "panel_match/locate.hpp"

#include <nlohmann/json.hpp>

#include "panel_match/buffers.hpp"
#include "panel_match/constants.hpp"
#include "panel_match/panel.hpp"
#include "panel_match/rescue.hpp"
#include "panel_match/search.hpp"
#include "panel_match/verify.hpp"
#include "text/numbers.hpp"

namespace kelvo::panel_match {

Located locate(const std::vector<PageInfo>& pages, const std::vector<std::string>& panel_paths,
               const std::function<void(double)>& on_progress, const Threads& threads) {
    // The stages share one scale: the strip takes it to 0.15, the search to 0.7, verification to
    // 0.8 and the rescue to 1.
    const auto report = [&](double value) {
        if (on_progress) on_progress(value);
    };
    const int P = static_cast<int>(pages.size());
    const int N = static_cast<int>(panel_paths.size());
    const BufferScope kept_buffers;
    Located out;
    out.strip = std::make_unique<Strip>(pages, [&](int i) { report(0.15 * i / P); }, threads);
    Strip& strip = *out.strip;
    // Without panels or rows nothing can be searched. `matches` still gets one empty entry per
    // panel, but `before_rescue` stays empty here and must not be indexed by panel.
    if (N == 0 || strip.rows() == 0) {
        out.matches.assign(static_cast<std::size_t>(N), std::nullopt);
        return out;
    }
    // Each panel is loaded and searched on its own; progress still rises panel by panel in panel order.
    std::vector<Panel> panels(static_cast<std::size_t>(N));
    // Sized up front so that each worker writes only its own index, with no lock and no
    // reallocation under another thread.
    std::vector<std::vector<Candidate>> options(static_cast<std::size_t>(N));
    ordered_for(
        threads, N,
        [&](int k) {
            const auto i = static_cast<std::size_t>(k);
            panels[i] = load_panel(panel_paths[i], strip.native_width());
            options[i] = candidates(panels[i], strip);
        },
        [&](int k) {
            const int n = k + 1;
            report(0.15 + 0.55 * n / N);
        });
    // Neighbouring panels verify against neighbouring pages at the same time, so the cache holds a page
    // per thread beyond the few one thread keeps.
    PageCache cache(4 + (threads.count > 1 ? threads.count : 0));
    // The selection weighs every panel's candidates against the others', so it runs once over all of them.
    const std::vector<Choice> chosen = in_order(options);
    // An entry stays empty when the selection chose no candidate, when refinement gives nothing,
    // or when the check falls short.
    std::vector<std::optional<Match>> matches(static_cast<std::size_t>(N));
    ordered_for(
        threads, N,
        [&](int k) {
            const auto i = static_cast<std::size_t>(k);
            const Choice& choice = chosen[i];
            if (!choice.candidate) return;
            auto match = refine(panels[i], strip, *choice.candidate);
            if (!match) return;
            // `distribute` relies on this flag: a match set aside cannot settle its panel's
            // chapter without a neighbour that agrees.
            match->aside = choice.aside;
            const Check check = verify(panels[i], strip, *match, cache);
            // The bar depends on the refined score, not on the candidate's, so this has to follow
            // `refine`.
            const double need = match->score >= ANCHOR_SCORE ? ANCHOR_VERIFY_MIN : VERIFY_MIN;
            if (holds(check, need)) {
                match->checked = check.ncc;
                matches[i] = *match;
            }
        },
        [&](int k) {
            const int n = k + 1;
            report(0.7 + 0.1 * n / N);
        });
    // Copied before the rescue so that callers can compare its input with its result.
    out.before_rescue = matches;
    out.matches = rescue(panels, strip, matches, cache, [&](double f) { report(0.8 + 0.2 * f); }, threads);
    return out;
}

StripMatch to_strip_units(const Strip& strip, const Match& match, int first_row, int width,
                          const std::vector<std::string>& page_ids) {
    const double scale = static_cast<double>(width) / FINE_WIDTH;
    // The middle row names the page, so a match across a page break goes to the page holding its
    // centre. The lookup uses whole-strip rows, before `first_row` is taken off.
    const int page = strip.page_at((match.top + match.bottom) / 2);
    StripMatch out;
    out.page_id = page_ids.at(static_cast<std::size_t>(page));
    // At a scale of 2, fine row 950 in a chapter starting at row 900 becomes 100. Columns below
    // are only scaled, as chapters are stacked vertically.
    out.top = text::py_round_n((match.top - first_row) * scale, 1);
    out.bottom = text::py_round_n((match.bottom - first_row) * scale, 1);
    out.left = text::py_round_n(match.left * scale, 1);
    out.right = text::py_round_n(match.right * scale, 1);
    out.score = text::py_round_n(match.score, 3);
    return out;
}

ChapterMatch match_chapter(const std::vector<PageInfo>& pages, const std::vector<std::string>& panel_paths,
                           const std::function<void(double)>& on_progress, const Threads& threads) {
    Located located = locate(pages, panel_paths, on_progress, threads);
    ChapterMatch out;
    out.strip_width = located.strip->native_width();
    std::vector<std::string> ids;
    for (const auto& p : pages) ids.push_back(p.id);
    // Unplaced panels keep an empty entry, so positions still correspond to `panel_paths`. The
    // first row is 0 because the chapter is the whole strip.
    for (const auto& m : located.matches) {
        if (m) out.matches.push_back(to_strip_units(*located.strip, *m, 0, out.strip_width, ids));
        else out.matches.push_back(std::nullopt);
    }
    return out;
}

nlohmann::ordered_json to_json(const StripMatch& m) {
    // An ordered object keeps insertion order, so the order of these assignments is the order of
    // the keys in the output.
    nlohmann::ordered_json j;
    j["page_id"] = m.page_id;
    j["top"] = m.top;
    j["bottom"] = m.bottom;
    j["left"] = m.left;
    j["right"] = m.right;
    j["score"] = m.score;
    return j;
}

nlohmann::ordered_json to_json(const ChapterMatch& result) {
    nlohmann::ordered_json j;
    j["strip_width"] = result.strip_width;
    j["matches"] = nlohmann::ordered_json::array();
    for (const auto& m : result.matches) j["matches"].push_back(m ? to_json(*m) : nlohmann::ordered_json(nullptr));
    return j;
}

}  // namespace kelvo::panel_match
