// JSON bodies from outside and the 422 answers they lead to.
#include <gtest/gtest.h>

#include "errors/errors.hpp"
#include "httpd/app.hpp"
#include "httpd/json.hpp"

namespace kelvo::httpd {
namespace {

using json = nlohmann::ordered_json;

// Builds `depth` openers followed by as many closers, so deep(2) is "[[]]". With '{' and '}' the
// text is not valid JSON beyond depth 1, which the third case below relies on.
std::string deep(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

// Returns the single problem that parsing `text` raises. If the text is accepted, it records a
// failure and returns an empty Problem, so the caller's comparisons still run.
Problem only_problem(std::string_view text) {
    try {
        parse_json_document(text);
    } catch (const ValidationError& e) {
        EXPECT_EQ(e.problems().size(), 1u);
        return e.problems().front();
    }
    ADD_FAILURE() << "accepted: " << text.substr(0, 80);
    return {};
}

TEST(JsonBody, RefusesWhatNoRouteCanTake) {
    // The number in `loc` is the zero-based offset of the first bracket past the limit. In the
    // second case the prefix is 5 characters and its brace uses one level, so with a limit of 3
    // the offending bracket would be at 5 + 3 - 1 = 7. The run of '{' must report depth although
    // its second character already breaks the grammar.
    const struct {
        std::string text;
        std::string type;
        std::vector<LocPart> loc;
    } cases[] = {
        {deep(kMaxJsonDepth + 1), "json_too_deep", {std::string("body"), static_cast<long long>(kMaxJsonDepth)}},
        {"{\"a\":" + deep(60000) + "}", "json_too_deep", {std::string("body"), 5 + static_cast<long long>(kMaxJsonDepth) - 1}},
        {deep(300, '{', '}'), "json_too_deep", {std::string("body"), static_cast<long long>(kMaxJsonDepth)}},
        {"[1e999]", "finite_number", {std::string("body")}},
        {R"({"n":-1E400})", "finite_number", {std::string("body")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        const Problem p = only_problem(c.text);
        EXPECT_EQ(p.type, c.type);
        EXPECT_EQ(p.loc, c.loc);
    }
}

TEST(JsonBody, AcceptsDepthUpToTheLimitAndBracketsInsideText) {
    EXPECT_NO_THROW(parse_json_document(deep(kMaxJsonDepth)));
    // The escaped quote in the middle keeps the string open. A depth scan that took it for the end
    // would count the 1000 braces after it.
    const std::string brackets = "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]";
    EXPECT_EQ(parse_json_document(brackets).size(), 1u);
    // 1e308 still fits a double, and the quoted 1e999 is text, so the finite-number rule does not
    // apply.
    EXPECT_EQ(parse_json_document("[1e308, \"1e999\"]")[1], "1e999");
}

// However many problems a body has, the answer lists a fixed number and counts the rest.
TEST(ValidationAnswer, ListsAtMostAHundredProblemsAndCountsTheRest) {
    std::vector<Problem> many;
    for (long long i = 0; i < 5000; ++i) many.push_back({{std::string("body"), i}, "Input should be a valid string", "string_type"});
    const Response r = error_response(std::make_exception_ptr(ValidationError(many)));
    EXPECT_EQ(r.status, 422);
    const json detail = json::parse(r.body_text())["detail"];
    ASSERT_EQ(detail.size(), kMaxListedProblems + 1);
    EXPECT_EQ(detail[kMaxListedProblems - 1]["loc"], json::array({"body", 99}));
    EXPECT_EQ(detail[kMaxListedProblems],
              json({{"loc", json::array()}, {"msg", "4900 more problem(s) were found but not listed"}, {"type", "too_many_problems"}}));

    // A list cut once keeps its count when it is thrown again, as routes do to prefix locations.
    ValidationError first(many);
    // The first list now holds 101 entries, the last being the summary. Cutting it afresh would
    // report 1 more problem instead of 4900.
    ValidationError again(first.problems());
    EXPECT_EQ(again.problems().back().msg, "4900 more problem(s) were found but not listed");
    EXPECT_EQ(ValidationError(std::vector<Problem>(3, many[0])).problems().size(), 3u);
}

}  // namespace
}  // namespace kelvo::httpd
