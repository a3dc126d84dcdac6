#pragma once
// Helpers shared by the clean-up's modules.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vq::session_gc::detail {

inline constexpr std::string_view kLogTarget = "velquined_biz::session_gc";

// now − then, 0 when `then` is not in the past.
inline std::uint64_t age_ms(std::int64_t now, std::int64_t then) noexcept {
  return then >= now ? 0 : static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(then);
}

// A regular file, links followed; false when it cannot be looked at.
inline bool regular_file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && !ec;
}

}  // namespace vq::session_gc::detail
