#pragma once
// The trailing-counter rule written as the regular-expression search it describes, "\s*[\(\[]\d+[\)\]]\s*$"
// found anywhere in the name and removed, then lower-cased and cut to a-z and 0-9: the reference the
// engine's hand-written fold is held against on short names. The search tries every place in the name and
// runs through the white space after each, so it is quadratic in a long run of white space; keep names short.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <string>
#include <string_view>

#include "text/text.hpp"

namespace kelvo::youtube::testing {

inline std::string fold_by_pattern(std::string_view name) {
    static pcre2_code* const code = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"(\s*[\(\[]\d+[\)\]]\s*$)"), PCRE2_ZERO_TERMINATED,
                             PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    }();
    std::string s = text::is_valid_utf8(name) ? std::string(name) : text::decode_lossy(name);
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
    if (pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, data.get(), nullptr) > 0) {
        const PCRE2_SIZE* span = pcre2_get_ovector_pointer(data.get());
        s.erase(span[0], span[1] - span[0]);
    }
    std::string folded;
    for (char c : text::lower(s))
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) folded += c;
    return folded;
}

}  // namespace kelvo::youtube::testing
