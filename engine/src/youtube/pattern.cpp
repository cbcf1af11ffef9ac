#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>

#include "youtube/detail.hpp"

namespace kelvo::youtube::detail {

Pattern::Pattern(const char* pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &error,
                          &offset, nullptr);
    if (!code_) throw std::logic_error("A built-in pattern does not compile.");
}

Pattern::~Pattern() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

std::vector<std::pair<std::size_t, std::size_t>> Pattern::find(std::string_view subject, std::size_t from) const {
    auto* code = static_cast<pcre2_code*>(code_);
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, 0, data.get(),
                         nullptr);
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    if (rc <= 0) return spans;
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    for (int i = 0; i < rc; ++i) spans.emplace_back(ovector[2 * i], ovector[2 * i + 1]);
    return spans;
}

}  // namespace kelvo::youtube::detail
