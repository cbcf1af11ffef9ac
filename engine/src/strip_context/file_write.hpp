#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace kelvo::strip_context::detail {

/// Writes `bytes` to `target` through a sibling named "<stem>.<random>.part<ext>" that only this writer
/// uses, flushed to disk and then renamed over `target` in one step, so readers of `target` never see a
/// partial file and two writers never share a temporary. On failure the temporary is removed and a
/// std::system_error passes on.
void write_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

/// True when `path` is a regular file holding at least one byte; an empty file counts as absent.
bool holds_file(const std::filesystem::path& path);

}  // namespace kelvo::strip_context::detail
