#include "errors/errors.hpp"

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
}  // namespace

ValidationError::ValidationError(std::vector<Problem> problems)
    : std::runtime_error(summarise(problems)), problems_(std::move(problems)) {}

}  // namespace kelvo
