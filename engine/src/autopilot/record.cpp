#include "autopilot/record.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "models/ids.hpp"
#include "text/text.hpp"

namespace kelvo::autopilot {

std::string _took(double seconds) {
    const auto s = static_cast<std::int64_t>(std::nearbyint(seconds));  // the default rounding is to even
    if (s < 60) return std::to_string(s) + "s";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lldm %02llds", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
    return buf;
}

std::string plural(std::int64_t n, std::string_view one, std::string_view many) {
    std::string noun = n == 1 ? std::string(one) : !many.empty() ? std::string(many) : std::string(one) + "s";
    return std::to_string(n) + " " + noun;
}

std::string _step_summary(std::string_view stage, const models::Chapter& chapter, const models::Settings& settings) {
    if (stage == "analyze") {
        if (!chapter.analysis) return "Story analyzed";
        return "Story analyzed: " + plural(static_cast<std::int64_t>(chapter.analysis->beats.size()), "beat") + ", " +
               plural(static_cast<std::int64_t>(chapter.analysis->characters.size()), "character");
    }
    std::int64_t lines = 0, imported = 0;
    double seconds = 0;
    for (const auto& s : chapter.segments) {
        if (text::is_blank(s.text)) continue;
        ++lines;
        seconds += s.duration;
        // Only non-blank imported lines count, so "retold" never goes below zero.
        if (s.origin == "imported") ++imported;
    }
    if (stage == "script") {
        if (chapter.script_mode == "editorial")
            return "Editorial cut ready: " + std::to_string(chapter.panels.size()) + " source images into " +
                   std::to_string(lines) + " scenes";
        if (settings.narration_mode == "rewrite") {
            std::string out = "Script rewritten: " + std::to_string(lines - imported) + " of " + std::to_string(lines) +
                              " lines retold";
            if (imported != 0) out += ", " + std::to_string(imported) + " kept as imported";
            return out;
        }
        return "Script written: " + std::to_string(lines) + " lines";
    }
    return "Narration recorded: " + std::to_string(lines) + " lines, " + _took(seconds) + " of audio";
}

std::int64_t progress_pct(std::int64_t done, std::int64_t total) {
    const double pct = std::nearbyint(static_cast<double>(done) / static_cast<double>(std::max<std::int64_t>(total, 1)) * 100.0);
    return std::min<std::int64_t>(99, static_cast<std::int64_t>(pct));
}

void append_log(Json& record, Json entry) {
    Json log = Json::array();
    if (auto it = record.find("log"); it != record.end() && it->is_array()) {
        const std::size_t n = it->size();
        const std::size_t from = n > LOG_LIMIT - 1 ? n - (LOG_LIMIT - 1) : 0;
        for (std::size_t i = from; i < n; ++i) log.push_back(std::move((*it)[i]));
    }
    log.push_back(std::move(entry));
    record["log"] = std::move(log);
}

RunRecord::RunRecord(store::Store& store, std::string pid, models::Dict<std::int64_t> numbers, std::int64_t total)
    : store_(store), pid_(std::move(pid)), numbers_(std::move(numbers)), total_(std::max<std::int64_t>(total, 1)) {}

std::optional<std::int64_t> RunRecord::number(std::optional<std::string_view> cid) const {
    if (!cid) return std::nullopt;
    auto it = numbers_.find(*cid);
    if (it == numbers_.end()) return std::nullopt;
    return it->second;
}

boost::asio::awaitable<bool> RunRecord::change(std::function<void(Json& doc, Json& record)> change) {
    auto updated = store_.update_project(pid_, [&](Json& doc) { change(doc, run_state(doc)); });
    if (!updated.doc) co_return false;
    ++writes_;
    co_await updated.commit.durable();
    co_return true;
}

boost::asio::awaitable<void> RunRecord::patch_chapter(const std::string& cid, const Json& fields) {
    ++writes_;
    co_await store_.patch_project(pid_, fields, cid).durable();
}

namespace {

Json number_json(std::optional<std::int64_t> n) { return n ? Json(*n) : Json(nullptr); }

}  // namespace

boost::asio::awaitable<void> RunRecord::log(std::optional<std::string> cid, std::string stage, std::string text,
                                            std::string level) {
    Json entry{{"at", models::_now()},
               {"chapter", number_json(number(cid))},
               {"stage", std::move(stage)},
               {"level", std::move(level)},
               {"text", std::move(text)}};
    co_await change([&](Json&, Json& record) { append_log(record, std::move(entry)); });
}

boost::asio::awaitable<void> RunRecord::enter(std::string lane, std::optional<std::string> cid, std::string stage) {
    Json spot{{"chapter_id", cid ? Json(*cid) : Json(nullptr)},
              {"number", number_json(number(cid))},
              {"stage", std::move(stage)},
              {"since", models::_now()}};
    co_await change([&](Json&, Json& record) { record["lanes"][lane] = std::move(spot); });
}

boost::asio::awaitable<void> RunRecord::leave(std::string lane) {
    co_await change([&](Json&, Json& record) {
        if (record["lanes"].is_object()) record["lanes"].erase(lane);
    });
}

boost::asio::awaitable<void> RunRecord::build_progress(std::int64_t pct) {
    co_await change([&](Json&, Json& record) {
        auto& lanes = record["lanes"];
        if (!lanes.is_object()) return;
        auto it = lanes.find("build");
        if (it != lanes.end() && it->is_object()) (*it)["progress"] = pct;
    });
}

boost::asio::awaitable<void> RunRecord::advance() {
    // Counted and computed before any suspension, so two lanes finishing together write distinct counts.
    const std::int64_t done = ++done_;
    const std::int64_t pct = progress_pct(done, total_);
    co_await change([&](Json& doc, Json& record) {
        doc["production_progress"] = pct;
        record["done"] = done;
    });
}

boost::asio::awaitable<void> RunRecord::fail(std::optional<std::string> cid, std::string stage, std::string message) {
    auto n = number(cid);
    failures_.push_back(n ? "Chapter " + std::to_string(*n) + ": " + message : message);
    co_await log(std::move(cid), std::move(stage), std::move(message), "error");
}

}  // namespace kelvo::autopilot
