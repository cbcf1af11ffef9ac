#include "autopilot/record.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "autopilot/plan.hpp"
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

std::string _step_summary(std::string_view stage, const models::Chapter& chapter, const models::Settings& settings) {
    if (stage == "analyze") {
        if (!chapter.analysis) return "Story analyzed";
        return "Story analyzed: " + text::plural(static_cast<std::int64_t>(chapter.analysis->beats.size()), "beat") +
               ", " + text::plural(static_cast<std::int64_t>(chapter.analysis->characters.size()), "character");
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

std::int64_t total_of(const Json& plan, std::string_view stage) {
    auto totals = plan.find("totals");
    if (totals == plan.end() || !totals->is_object()) return 0;
    auto it = totals->find(std::string(stage));
    return it != totals->end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::string opening_text(const Json& plan, const std::vector<std::int64_t>& shared) {
    std::string counts;
    for (auto stage : STAGES) {
        const std::int64_t n = total_of(plan, stage);
        if (n == 0) continue;
        counts += (counts.empty() ? "" : ", ") + std::to_string(n) + " to " + std::string(stage);
    }
    const bool build = plan.value("build", false);
    std::string summary = !counts.empty() ? counts + (build ? ", then the timeline." : ".")
                          : build         ? "only the timeline to build."
                                          : "nothing to do, every chapter is finished.";
    if (!shared.empty()) {
        std::string numbers;
        for (auto n : shared) numbers += (numbers.empty() ? "" : ", ") + std::to_string(n);
        summary += " Chapter(s) " + numbers + " got their lines from the series script.";
    }
    const auto chapters = static_cast<std::int64_t>(plan.value("chapters", Json::array()).size());
    return "Started on " + text::plural(chapters, "chapter") + ": " + summary;
}

Json start_fields(const Json& previous, const Json& plan, const std::vector<std::string>& steps, bool redo,
                  const std::string& mode, const std::vector<std::int64_t>& shared) {
    Json ids = Json::array(), chapter_plans = Json::object();
    for (const auto& row : plan["chapters"]) {
        ids.push_back(row["id"]);
        chapter_plans[row["id"].get<std::string>()] = row["stages"];
    }
    // The opening entry's time is taken before the start time, as the log reads in order.
    Json opening{{"at", models::_now()}, {"chapter", nullptr}, {"stage", "run"}, {"level", "info"},
                 {"text", opening_text(plan, shared)}};
    Json old_log = Json::array();
    if (previous.is_object()) {
        if (auto log = previous.find("log"); log != previous.end() && log->is_array()) old_log = *log;
    }
    Json record{{"state", "running"},
                {"started_at", models::_now()},
                {"finished_at", ""},
                {"chapter_ids", ids},
                {"steps", steps},
                {"plan", chapter_plans},
                {"build", plan.value("build", false)},
                {"redo", redo},
                {"lanes", Json::object()},
                {"mode", mode},
                {"waiting", Json::object()},
                {"done", 0},
                {"total", std::max<std::int64_t>(1, plan.value("work", std::int64_t{0}))},
                {"error", ""},
                {"log", std::move(old_log)}};
    append_log(record, std::move(opening));
    Json fields{{"production_status", "running"},
                {"production_progress", 0},
                {"production_error", ""},
                {"autopilot", std::move(record)}};
    if (total_of(plan, "analyze") != 0 || total_of(plan, "script") != 0 || total_of(plan, "voice") != 0 ||
        plan.value("build", false))
        fields["export_path"] = "";
    return fields;
}

void start_record(Json& doc, const Json& plan, const std::vector<std::string>& steps, bool redo,
                  const std::string& mode, const std::vector<std::int64_t>& shared) {
    auto previous = doc.find("autopilot");
    Json fields = start_fields(previous != doc.end() ? *previous : Json(), plan, steps, redo, mode, shared);
    for (auto it = fields.begin(); it != fields.end(); ++it) doc[it.key()] = std::move(it.value());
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
    co_await store_.write_chapter(pid_, cid, fields, store::Stamp::keep).durable();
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
