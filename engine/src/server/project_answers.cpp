#include "server/project_answers.hpp"

#include <exception>
#include <optional>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/pools.hpp"
#include "httpd/json.hpp"
#include "models/models.hpp"

namespace kelvo::server {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

namespace {

ProjectText make_text(const Json& doc) {
    ProjectText out;
    try {
        out.text = std::make_shared<const std::string>(
            httpd::json_text(models::model_dump(models::model_validate<models::Project>(doc))));
    } catch (const std::exception& e) {
        out.problem = e.what();
    }
    return out;
}

using Made = std::vector<std::pair<std::uint64_t, ProjectText>>;

}  // namespace

std::string id_for_log(const Json& doc) {
    const Json id = doc.is_object() && doc.contains("id") ? doc["id"] : Json();
    return id.is_string() ? id.get<std::string>() : id.is_null() ? "None" : id.dump();
}

ProjectAnswers::ProjectAnswers(store::Store& store) : store_(store) {}

// One making of a list, which later requests for the same list wait for.
struct ProjectAnswers::Making {
    std::vector<std::uint64_t> key;
    std::shared_ptr<const ListText> result;
    std::exception_ptr error;
    asio::steady_timer finished;  // cancelled once `result` or `error` is set

    Making(std::vector<std::uint64_t> k, const asio::any_io_executor& ex)
        : key(std::move(k)), finished(ex, asio::steady_timer::time_point::max()) {}
};

httpd::Task<ProjectText> ProjectAnswers::project(store::SharedProject project) {
    if (auto kept = texts_.find(project.version); kept != texts_.end()) co_return kept->second;
    const std::uint64_t version = project.version;
    // The document is dropped on the pool: it may be the last share of a large one the store has replaced.
    auto make = [project = std::move(project)]() mutable {
        ProjectText text = make_text(*project.doc);
        project = {};
        return text;
    };
    ProjectText text = co_await async::run_on(async::cpu_pool(), std::move(make));
    ++texts_made_;
    texts_[version] = text;
    prune();
    co_return text;
}

httpd::Task<ListText> ProjectAnswers::list(std::vector<store::SharedProject> projects) {
    std::vector<std::uint64_t> key;
    key.reserve(projects.size());
    for (const auto& p : projects) key.push_back(p.version);
    if (list_ && key == list_key_) co_return *list_;
    if (making_ && making_->key == key) {
        auto making = making_;
        projects.clear();
        co_await making->finished.async_wait(asio::as_tuple(asio::use_awaitable));
        if (making->error) std::rethrow_exception(making->error);
        co_return *making->result;
    }

    auto making = std::make_shared<Making>(key, co_await asio::this_coro::executor);
    making_ = making;
    std::vector<std::optional<ProjectText>> kept(projects.size());
    for (std::size_t i = 0; i < projects.size(); ++i) {
        if (auto found = texts_.find(projects[i].version); found != texts_.end()) kept[i] = found->second;
    }
    auto make = [projects = std::move(projects), kept = std::move(kept)]() mutable {
        Made made;
        auto list = std::make_shared<ListText>();
        std::string text = "[";
        for (std::size_t i = 0; i < projects.size(); ++i) {
            if (!kept[i]) {
                kept[i] = make_text(*projects[i].doc);
                made.emplace_back(projects[i].version, *kept[i]);
            }
            if (!kept[i]->text) {
                list->skipped.emplace_back(id_for_log(*projects[i].doc), kept[i]->problem);
                continue;
            }
            if (text.size() > 1) text += ',';
            text += *kept[i]->text;
        }
        text += ']';
        list->text = std::make_shared<const std::string>(std::move(text));
        projects.clear();
        return std::make_pair(std::move(made), std::shared_ptr<const ListText>(std::move(list)));
    };
    try {
        auto [made, list] = co_await async::run_on(async::cpu_pool(), std::move(make));
        texts_made_ += made.size();
        for (auto& [version, text] : made) texts_[version] = std::move(text);
        list_key_ = key;
        list_ = list;
        making->result = std::move(list);
        prune();
    } catch (...) {
        making->error = std::current_exception();
    }
    making->finished.cancel();
    if (making_ == making) making_.reset();
    if (making->error) std::rethrow_exception(making->error);
    co_return *making->result;
}

void ProjectAnswers::prune() {
    // Texts of replaced versions are never asked for again.
    const auto stored = store_.list_shared_projects();
    if (texts_.size() <= stored.size()) return;
    std::unordered_set<std::uint64_t> current;
    for (const auto& p : stored) current.insert(p.version);
    std::erase_if(texts_, [&](const auto& kept) { return !current.contains(kept.first); });
}

}  // namespace kelvo::server
