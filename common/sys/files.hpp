#pragma once
// Whole-file writes that readers never see half done.

#include <cstdint>
#include <filesystem>
#include <span>

namespace kelvo::sys {

/// Writes all of `bytes` to `fd`, retrying short writes. Throws std::runtime_error with a sentence naming
/// `path` when the system refuses.
void write_all(int fd, std::span<const std::uint8_t> bytes, const std::filesystem::path& path);

/// Replaces `target` with `bytes`: written to a sibling "<stem>.<random>.part<ext>" (mode 0600) that only this
/// writer uses, flushed, renamed over `target`, then the folder flushed. Two writers never share a temporary
/// and readers see the old file or the new one. On failure the temporary is removed and std::runtime_error
/// names the file.
void replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

/// True when `path` is a regular file holding at least one byte: an empty file counts as absent.
bool holds_file(const std::filesystem::path& path);

}  // namespace kelvo::sys
