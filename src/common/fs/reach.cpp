#include "common/fs/reach.hpp"

#include <string>

#include "common/fs/path_within.hpp"

namespace vq {

namespace fs = std::filesystem;

namespace {

fs::path real_data_dir(const fs::path& data_dir) {
  std::error_code ec;
  auto data = fs::canonical(data_dir, ec);
  return ec ? data_dir : data;
}

}  // namespace

std::optional<fs::path> reachable_folder(const fs::path& folder, const fs::path& data_dir, InsideDataDir inside) {
  if (folder.empty()) return std::nullopt;
  std::error_code ec;
  auto real = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(real, ec)) return std::nullopt;
  const fs::path data = real_data_dir(data_dir);
  if (path_within(real, data)) return std::nullopt;
  if (inside == InsideDataDir::refused && path_within(data, real)) return std::nullopt;
  return real;
}

bool holds_data_dir(const fs::path& folder, const fs::path& data_dir) {
  std::error_code ec;
  const auto real = fs::canonical(folder, ec);
  return !ec && path_within(real, real_data_dir(data_dir));
}

std::optional<fs::path> outside_asset_folder(std::string_view absolute, const fs::path& data_dir) {
  if (absolute.empty() || absolute.front() != '/') return std::nullopt;
  auto real = reachable_folder(fs::path(std::string(absolute)), data_dir, InsideDataDir::refused);
  if (!real || real->native() != absolute) return std::nullopt;
  return real;
}

}  // namespace vq
