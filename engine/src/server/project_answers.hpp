#pragma once
// The answers of GET /api/projects and GET /api/projects/{pid}, which grow with the series and which every
// open page asks for again and again: each stored project validated into its record and written as compact
// JSON on the CPU pool, once per stored version, and the list's bytes kept until the project map changes.
// Between changes the loop only looks the bytes up.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "httpd/http.hpp"
#include "store/store.hpp"

namespace kelvo::server {

/// A project's answer, or why its stored document is not a valid project.
struct ProjectText {
    /// httpd::json_text of the record's model_dump; empty when the document does not validate.
    std::shared_ptr<const std::string> text;
    std::string problem;  ///< the validation's message when `text` is empty
};

/// The list's answer and the projects it leaves out.
struct ListText {
    std::shared_ptr<const std::string> text;  ///< a JSON array of the valid projects' texts, in the order given
    std::vector<std::pair<std::string, std::string>> skipped;  ///< the id as a log names it, and the problem
};

/// The kept answers. Loop only; the documents are read on the CPU pool, which is why they come shared.
class ProjectAnswers {
public:
    /// Texts of versions no longer stored are dropped as the store moves on.
    explicit ProjectAnswers(store::Store& store);

    /// The answer of `project` as it is stored: kept, or made on the CPU pool.
    httpd::Task<ProjectText> project(store::SharedProject project);

    /// The answer of a list of `projects` in the given order: kept while the list holds the same versions,
    /// else made on the CPU pool from the kept texts and those of the versions not seen before. Requests for
    /// the same list while it is made wait for that one making.
    httpd::Task<ListText> list(std::vector<store::SharedProject> projects);

    /// Project texts made so far: one per stored version while it is kept.
    std::uint64_t texts_made() const { return texts_made_; }

private:
    struct Making;

    void prune();

    store::Store& store_;
    std::unordered_map<std::uint64_t, ProjectText> texts_;  // by stored version
    std::vector<std::uint64_t> list_key_;                   // the versions of the kept list, in its order
    std::shared_ptr<const ListText> list_;
    std::shared_ptr<Making> making_;
    std::uint64_t texts_made_ = 0;
};

/// The id of a stored document as the list's warning names it: its text, "None" when absent or null, else
/// its JSON.
std::string id_for_log(const nlohmann::ordered_json& doc);

}  // namespace kelvo::server
