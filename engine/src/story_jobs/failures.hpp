#pragma once
// How the story jobs word a failure: the prefix of each job, and the secrets taken out of every text that is
// logged or stored.

#include <string>

namespace kelvo::story_jobs {

inline constexpr const char* analysis_prefix = "Analysis failed: ";
inline constexpr const char* script_prefix = "Script generation failed: ";

/// The secrets one job holds: the caller's Authorization value and the chosen provider's key.
struct Secrets {
    std::string token;
    std::string key;

    /// `text` with the key, the whole Authorization value and the token after "Bearer " each replaced by
    /// "[redacted]". Secrets shorter than 4 characters are left alone, so a one-letter test value cannot
    /// garble every sentence.
    std::string redact(std::string text) const;
};

}  // namespace kelvo::story_jobs
