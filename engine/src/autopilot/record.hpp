#pragma once
// The run record inside the project document and the sentences of its log. Every change goes through the
// store as a change function on the current document, with clock and counters read before the store is
// asked, and is awaited until it is on disk, so a failed write reaches the lane that made it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "autopilot/run_registry.hpp"
#include "autopilot/services.hpp"
#include "models/dict.hpp"
#include "models/project_records.hpp"
#include "models/settings_records.hpp"
#include "store/store.hpp"

namespace kelvo::autopilot {

inline constexpr std::size_t LOG_LIMIT = 200;

/// The whole seconds of `seconds` (halves to even) as "59s" or "2m 05s".
std::string _took(double seconds);
/// The sentence logged when a chapter step succeeds (without its elapsed time).
std::string _step_summary(std::string_view stage, const models::Chapter& chapter, const models::Settings& settings);
/// min(99, done / total in whole percent, halves to even).
std::int64_t progress_pct(std::int64_t done, std::int64_t total);

/// `log` appends `entry` keeping at most LOG_LIMIT entries.
void append_log(Json& record, Json entry);

/// The plan's total for `stage` (0 when it has none).
std::int64_t total_of(const Json& plan, std::string_view stage);

/// The opening sentence: "Started on 3 chapters: 3 to match, …, then the timeline." and, when the series
/// script gave lines to chapters, " Chapter(s) 4, 5 got their lines from the series script."
std::string opening_text(const Json& plan, const std::vector<std::int64_t>& shared);

/// Writes the fresh record of a starting run (the old log carried over, cut to leave room for the opening
/// entry) and the project's production fields into `doc`; empties `export_path` when the run will write,
/// voice or build.
void start_record(Json& doc, const Json& plan, const std::vector<std::string>& steps, bool redo,
                  const std::string& mode, const std::vector<std::int64_t>& shared = {});
/// The members `start_record` writes, in the order it writes them, given the project's current autopilot
/// record `previous` (null when there is none).
Json start_fields(const Json& previous, const Json& plan, const std::vector<std::string>& steps, bool redo,
                  const std::string& mode, const std::vector<std::int64_t>& shared = {});

/// The run's writes to its record. Loop thread only.
class RunRecord {
public:
    RunRecord(store::Store& store, std::string pid, models::Dict<std::int64_t> numbers, std::int64_t total);

    const std::string& pid() const { return pid_; }
    std::int64_t done() const { return done_; }
    std::int64_t total() const { return total_; }
    void grow_total(std::int64_t by) { total_ += by; }
    const std::vector<std::string>& failures() const { return failures_; }
    /// The chapter's number when it is one of the run's chapters.
    std::optional<std::int64_t> number(std::optional<std::string_view> cid) const;

    boost::asio::awaitable<void> log(std::optional<std::string> cid, std::string stage, std::string text,
                                     std::string level = "info");
    boost::asio::awaitable<void> enter(std::string lane, std::optional<std::string> cid, std::string stage);
    boost::asio::awaitable<void> leave(std::string lane);
    boost::asio::awaitable<void> build_progress(std::int64_t pct);
    boost::asio::awaitable<void> advance();
    boost::asio::awaitable<void> fail(std::optional<std::string> cid, std::string stage, std::string message);

    /// Applies `change` to the run record (through `run_state`) and waits until it is on disk. A project
    /// deleted meanwhile drops the change; returns whether the project was there.
    boost::asio::awaitable<bool> change(std::function<void(Json& doc, Json& record)> change);
    /// Replaces top-level fields of one of the project's chapters and waits until it is on disk.
    boost::asio::awaitable<void> patch_chapter(const std::string& cid, const Json& fields);
    /// Store writes made through this record so far.
    std::size_t writes() const { return writes_; }

private:
    store::Store& store_;
    std::string pid_;
    models::Dict<std::int64_t> numbers_;
    std::int64_t done_ = 0;
    std::int64_t total_ = 1;
    std::vector<std::string> failures_;
    std::size_t writes_ = 0;
};

}  // namespace kelvo::autopilot
