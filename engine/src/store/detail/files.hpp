#pragma once
// File-level pieces of the store: the exact document text, atomic replacement, reading and moving aside.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kelvo::store::detail {

using Json = nlohmann::ordered_json;

/// The document text of `value`: two-space indentation, members in stored order, non-ASCII written as it is,
/// no final line break; `indent` is the depth in spaces at which the value itself stands, so that the text
/// of a member can be cut into its parent's text. Throws std::runtime_error with a reason ("it holds text
/// that is not valid UTF-8", "it holds a number that is not finite").
std::string dump_text(const Json& value, unsigned indent = 0);

/// The one temporary of the document `target`, "<name>.tmp": a single engine writes the folder, and it
/// removes what an interrupted write left when it starts.
std::filesystem::path temporary_of(const std::filesystem::path& target);

/// Replaces `target` with the concatenation of `pieces` through `sys::replace_file`, by way of
/// `temporary_of(target)` (mode 0600). Throws DiskFullError, or std::runtime_error naming the file.
void write_atomic(const std::filesystem::path& target, std::span<const std::string_view> pieces);

struct ReadResult {
    enum class Status { missing, ok, unreadable };
    Status status = Status::missing;
    Json value;          ///< the parsed document when ok
    std::string reason;  ///< why it is unreadable
};

/// Reads and parses a JSON file; a leading UTF-8 byte-order mark is skipped.
ReadResult read_json(const std::filesystem::path& file);

/// Renames `file` to "<name>.unreadable-<UTC stamp>" in its folder (never over an existing file) and returns
/// the new path. Throws std::runtime_error naming the file.
std::filesystem::path move_aside(const std::filesystem::path& file);

}  // namespace kelvo::store::detail
