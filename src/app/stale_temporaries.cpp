#include "app/stale_temporaries.hpp"

#include <algorithm>
#include <system_error>

#include "common/log/log.hpp"

namespace vq::app {
namespace {

bool all_digits(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_stale_temporary_name(std::string_view name) noexcept {
  if (name.size() > 9 && name.ends_with(".json.tmp")) return true;
  // "." + target name + ".txn." + pid + "." + nanoseconds
  if (!name.starts_with('.')) return false;
  const auto txn = name.rfind(".txn.");
  if (txn == std::string_view::npos || txn < 2) return false;
  const auto rest = name.substr(txn + 5);
  const auto dot = rest.find('.');
  return dot != std::string_view::npos && all_digits(rest.substr(0, dot)) && all_digits(rest.substr(dot + 1));
}

std::size_t remove_stale_temporaries(const std::filesystem::path& data_dir) {
  std::size_t removed = 0;
  for (const auto& dir : {data_dir, data_dir / "core"}) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
      if (!is_stale_temporary_name(it->path().filename().string())) continue;
      std::error_code rm_ec;
      if (std::filesystem::remove(it->path(), rm_ec)) ++removed;
    }
  }
  if (removed > 0) log::info("velquined_app::runtime_open", "removed stale temporary files", {{"count", removed}});
  return removed;
}

}  // namespace vq::app
