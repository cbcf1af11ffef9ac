#include "errors/errors.hpp"

#include <cerrno>

namespace kelvo {

namespace {
std::string summarise(const std::vector<Problem>& problems) {
    std::string text = std::to_string(problems.size()) + " validation problem(s)";
    for (const auto& p : problems) {
        text += "; ";
        for (const auto& part : p.loc) {
            text += std::holds_alternative<std::string>(part) ? std::get<std::string>(part)
                                                              : std::to_string(std::get<long long>(part));
            text += '.';
        }
        if (!p.loc.empty()) text.back() = ':';
        text += ' ' + p.msg;
    }
    return text;
}

// A list already cut to size carries its count problem as one more entry, so it is never cut twice.
std::vector<Problem> capped(std::vector<Problem> problems, std::size_t unlisted) {
    if (problems.size() > kMaxListedProblems + 1) {
        unlisted += problems.size() - kMaxListedProblems;
        problems.resize(kMaxListedProblems);
    }
    if (unlisted > 0)
        problems.push_back({{}, std::to_string(unlisted) + " more problem(s) were found but not listed", "too_many_problems"});
    return problems;
}

}  // namespace

ValidationError::ValidationError(std::vector<Problem> problems, std::size_t unlisted)
    : ValidationError(Capped{}, capped(std::move(problems), unlisted)) {}

ValidationError::ValidationError(Capped, std::vector<Problem> problems)
    : std::runtime_error(summarise(problems)), problems_(std::move(problems)) {}

DiskFullError::DiskFullError()
    : HttpError(507, "The disk is full, so nothing was saved. Free some space and try again.") {}

void throw_if_disk_full(int err) {
    if (err == ENOSPC || err == EDQUOT) throw DiskFullError();
}

void rethrow_if_disk_full(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const DiskFullError&) {
        throw;
    } catch (...) {
    }
}

}  // namespace kelvo
