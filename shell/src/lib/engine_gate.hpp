#pragma once
// Whether what answers on the engine's address is the engine this shell started. The page, which sends the
// launch's token with every call, is shown only then; anything else gets the failure screen instead.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::shell {

/// What the check of the engine's address found.
enum class EngineVerdict {
    own,      ///< the engine this shell started: it proved it holds the launch's token
    foreign,  ///< something else answers there
    silent,   ///< nothing answered in time
};

/// Judges one answer to GET /api/ sent with the challenge `nonce`: own when it is 200 and carries the proof
/// of `token`, foreign otherwise.
EngineVerdict judge_engine_answer(int status, std::optional<std::string_view> proof, std::string_view token,
                                  std::string_view nonce);

/// The failure screen for a verdict other than own: what went wrong and where the engine log is. A page of
/// its own with no script.
std::string engine_failure_page(EngineVerdict verdict, std::string_view engine_origin,
                                const std::filesystem::path& log_path);

}  // namespace kelvo::shell
