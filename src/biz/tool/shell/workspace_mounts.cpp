#include "biz/tool/shell/workspace_mounts.hpp"

#include "biz/tool/files/sandbox_paths.hpp"
#include "common/util/os_error.hpp"
#include "domain/fs/layout.hpp"

namespace vq::tool::shell {

namespace fs = std::filesystem;
using files::path_is_under;

std::variant<fs::path, std::string> canonicalize_sandbox_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (!ec) return canonical;
  if (ec == std::errc::no_such_file_or_directory && path.has_parent_path() && path.parent_path() != path &&
      !path.filename().empty()) {
    auto parent = canonicalize_sandbox_path(path.parent_path());
    if (auto* p = std::get_if<fs::path>(&parent)) return *p / path.filename();
    return parent;
  }
  return "Cannot resolve sandbox path " + path.string() + ": " + os_error_text(ec);
}

std::variant<fs::path, std::string> canonical_mount_dir(const fs::path& path) {
  auto c = canonicalize_sandbox_path(path);
  if (auto* p = std::get_if<fs::path>(&c)) {
    std::error_code ec;
    if (!fs::is_directory(*p, ec)) return "Sandbox mount is not a directory: " + path.string();
  }
  return c;
}

std::variant<WorkspaceMounts, std::string> build_workspace_mounts(const fs::path& workspace,
                                                                  const std::optional<fs::path>& shared) {
  return build_workspace_mounts(workspace, shared, layout::resolve_data_dir());
}

std::variant<WorkspaceMounts, std::string> build_workspace_mounts(const fs::path& w,
                                                                  const std::optional<fs::path>& shared,
                                                                  const fs::path& pinned_data_dir) {
  // 1. The data directory from the workspace's shape.
  std::optional<fs::path> shaped;
  const fs::path parent = w.parent_path();
  if (parent.filename() == "workspaces") {
    shaped = parent.parent_path();
  } else if (w.filename() == "workspace" &&
             (parent.parent_path().filename() == "agents" || parent.parent_path().filename() == "teams")) {
    shaped = parent.parent_path().parent_path();
  }
  auto data_c = canonicalize_sandbox_path(shaped.value_or(pinned_data_dir));
  if (auto* e = std::get_if<std::string>(&data_c)) return *e;
  const fs::path data = std::get<fs::path>(data_c);
  const bool shaped_team = shaped && path_is_under(w, *shaped / "teams");

  WorkspaceMounts m;
  // 2. The primary.
  auto primary_c = canonical_mount_dir(w);
  if (auto* e = std::get_if<std::string>(&primary_c)) return *e;
  const fs::path primary = std::get<fs::path>(primary_c);
  m.primary_rw = primary.string();
  std::vector<fs::path> extra_rw, extra_ro;
  // 3. The shared asset directory: read-only when it lies in the data directory.
  if (shared) {
    auto s_c = canonical_mount_dir(*shared);
    if (auto* e = std::get_if<std::string>(&s_c)) return *e;
    const fs::path s = std::get<fs::path>(s_c);
    if (s != primary) {
      if ((shaped && path_is_under(*shared, *shaped)) || path_is_under(s, data)) extra_ro.push_back(s);
      else extra_rw.push_back(s);
    }
  }
  // 4. Team workspaces are readable, not writable.
  if (shaped_team || path_is_under(primary, data / "teams")) extra_ro.push_back(primary);
  // 5. Once more through the directory rule.
  for (auto* list : {&extra_rw, &extra_ro}) {
    for (auto& p : *list) {
      auto c = canonical_mount_dir(p);
      if (auto* e = std::get_if<std::string>(&c)) return *e;
      p = std::get<fs::path>(c);
    }
  }
  for (const auto& p : extra_rw) m.extra_rw.push_back(p.string());
  for (const auto& p : extra_ro) m.extra_ro.push_back(p.string());
  // 6. Hidden: settings, plugin data, runtime.
  for (const fs::path& p : {data / "core", data / "plugin" / "datas", data / "runtime"}) {
    auto c = canonicalize_sandbox_path(p);
    if (auto* e = std::get_if<std::string>(&c)) return *e;
    m.deny_read.push_back(std::get<fs::path>(c).string());
  }
  // 7-8. The data directory, never inside or containing a writable mount.
  m.data_dir = data.string();
  if (path_is_under(data, primary)) return std::string("Sandbox workspace mount overlaps daemon storage");
  for (const auto& p : extra_rw)
    if (path_is_under(p, data) || path_is_under(data, p))
      return std::string("Sandbox workspace mount overlaps daemon storage");
  return m;
}

}  // namespace vq::tool::shell
