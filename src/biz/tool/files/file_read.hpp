#pragma once
// Reading a file for a model: text as hash-anchored lines (whole, by offset and limit, or by
// line ranges); images as attachments with their dimensions; SQLite databases and other binary
// files as short descriptions with size and digest; large single-line JSON as a summary.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "domain/tool/tool_output.hpp"

namespace vq::tool::files {

// Files up to this size are read whole. A larger one is never held: it is read block by block
// for its digest and class; a text read of it without offset, limit or ranges answers its size,
// line count and digest with a hint to read it in parts, and a read in parts keeps only the lines
// it returns, at most this many bytes of them.
inline constexpr std::uint64_t kWholeReadBytes = std::uint64_t{8} << 20;

// `resolved` is the path as the read resolver gave it; `requested` the `path` argument as the
// model wrote it (quoted in messages, its lower-case form decides extension tests). Blocking.
ToolOutput read_file_for_model(const std::filesystem::path& resolved, const std::filesystem::path& workspace,
                               const std::optional<std::filesystem::path>& shared, std::string_view requested,
                               const nlohmann::json& arguments);

}  // namespace vq::tool::files
