#include "app/stale_temporaries.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "common/log/log.hpp"
#include "domain/fs/layout.hpp"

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

bool is_stale_upload_name(std::string_view name) noexcept {
  constexpr std::string_view kPrefix = ".upload-";
  if (name.size() != kPrefix.size() + 6 || !name.starts_with(kPrefix)) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

namespace {

// Sweeps one folder; `before`, when given, spares files modified at or after it.
std::size_t sweep(const std::filesystem::path& folder, bool uploads,
                  std::optional<std::chrono::system_clock::time_point> before) {
  std::size_t removed = 0;
  // Read with readdir: the attachment store can hold many thousands of files, and the names
  // alone, with the type the listing gives, decide without a path or a status per file.
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (!is_stale_temporary_name(name) && !(uploads && is_stale_upload_name(name))) continue;
    const auto path = folder / entry->d_name;
    bool regular = entry->d_type == DT_REG;
    struct stat st {};
    const bool need_status = entry->d_type == DT_UNKNOWN || (regular && before);
    if (need_status) {
      if (::lstat(path.c_str(), &st) != 0) continue;
      regular = S_ISREG(st.st_mode);
    }
    if (!regular) continue;  // links are never followed, folders never touched
    if (before) {
      const auto modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (modified >= *before) continue;
    }
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

void report(std::size_t removed) {
  if (removed > 0) log::info("velquined_app::runtime_open", "removed stale temporary files", {{"count", removed}});
}

}  // namespace

std::size_t remove_stale_temporaries(const std::filesystem::path& data_dir) {
  std::size_t removed = 0;
  for (const auto& folder : {data_dir, data_dir / "core"}) removed += sweep(folder, false, std::nullopt);
  report(removed);
  return removed;
}

std::size_t remove_stale_attachment_temporaries(const std::filesystem::path& data_dir,
                                                std::chrono::system_clock::time_point started) {
  const std::size_t removed = sweep(layout::attachments_dir(data_dir), true, started - kStaleTemporaryMargin);
  report(removed);
  return removed;
}

}  // namespace vq::app
