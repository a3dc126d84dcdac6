#include "biz/tool/files/sandbox_paths.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "common/util/unique_list.hpp"

namespace vq::tool::files {

namespace {

// The components of a path as compared: repeated separators, trailing separators and "."
// do not count.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const fs::path& part : p) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

// `path` without the leading components of `base`; none when `base` is not a prefix.
std::optional<fs::path> strip_prefix(const fs::path& path, const fs::path& base) {
  const auto parts = components(path);
  const auto prefix = components(base);
  if (prefix.size() > parts.size() || !std::equal(prefix.begin(), prefix.end(), parts.begin())) return std::nullopt;
  fs::path rest;
  for (auto it = parts.begin() + static_cast<std::ptrdiff_t>(prefix.size()); it != parts.end(); ++it) rest /= *it;
  return rest;
}

std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

bool exists_followed(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::string quoted_message(std::string_view head, std::string_view p, std::string_view tail) {
  std::string m(head);
  m += p;
  m += tail;
  return m;
}

std::string escape_message(std::string_view p) { return quoted_message("Error: path '", p, "' escapes the sandbox."); }

std::string absolute_rejected(std::string_view p) {
  return quoted_message("Error: absolute path '", p, "' is rejected.");
}

std::string with_os_error(std::string_view head, std::string_view p, const std::error_code& ec) {
  return quoted_message(head, p, "' (" + os_error_text(ec) + ").");
}

// Walks up from a path that does not exist to its nearest existing ancestor, collecting the
// missing names outermost first. Refuses a dangling link met on the way and "..": the names
// are appended to a canonical ancestor, where ".." would climb out of it unchecked.
struct MissingTail {
  fs::path ancestor;
  std::vector<fs::path> names;
  bool escapes = false;
};

MissingTail split_missing_tail(const fs::path& p) {
  MissingTail tail;
  fs::path cur = p;
  while (!exists_followed(cur)) {
    if (is_dangling_symlink(cur)) {
      tail.escapes = true;
      return tail;
    }
    const fs::path name = cur.filename();
    const fs::path parent = cur.parent_path();
    if (parent == cur || parent.empty()) break;  // no parent: stop here
    if (name == "..") {
      tail.escapes = true;
      return tail;
    }
    if (!name.empty() && name != ".") tail.names.push_back(name);
    cur = parent;
  }
  std::reverse(tail.names.begin(), tail.names.end());
  tail.ancestor = cur;
  return tail;
}

fs::path join_names(fs::path base, const std::vector<fs::path>& names) {
  for (const fs::path& n : names) base /= n;
  return base;
}

std::optional<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || trim(home).empty()) return std::nullopt;
  return std::string(home);
}

// The relative text with the root's own folder names stripped, or as given.
std::string stripped_or_same(const fs::path& root, std::string_view p) {
  if (auto s = strip_root_suffix(root, p)) return *std::move(s);
  return std::string(p);
}

// Step of the absolute rule: resolve inside `root` when the path lies below it.
std::optional<PathResolution> resolve_below(const fs::path& root, const std::string& p) {
  auto rel = relative_to_root(fs::path(p), root);
  if (!rel) return std::nullopt;
  std::string text = rel->string();
  if (text.empty()) text = ".";
  if (!is_valid_utf8(text)) text = p;
  return resolve_sandbox_path(root, text);
}

PathResolution outside_allowed_roots(const fs::path& workspace, const std::optional<fs::path>& shared,
                                     std::string_view p) {
  std::string joined;
  for (const std::string& label : allowed_roots_list(workspace, shared)) {
    if (!joined.empty()) joined += ", ";
    joined += label;
  }
  return PathResolution::refused(quoted_message("Error: absolute path '", p,
                                                "' is rejected. allowed roots: [" + joined +
                                                    "]. Use a path relative to the workspace root, or a path inside "
                                                    "the shared asset directory."));
}

// A NUL would cut the text short in every system call: refuse it before any lookup.
std::optional<PathResolution> blank_or_nul(std::string_view p) {
  if (p.empty()) return PathResolution::refused("Error: path is required.");
  if (p.find('\0') != std::string_view::npos) return PathResolution::refused("Error: path contains a NUL byte.");
  return std::nullopt;
}

std::string slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

bool path_is_under(const fs::path& path, const fs::path& root) { return strip_prefix(path, root).has_value(); }

bool is_dangling_symlink(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return false;
  return !fs::exists(fs::status(path, ec));
}

PathResolution resolve_sandbox_path(const fs::path& root, std::string_view requested) {
  const std::string p(trim(requested));
  if (auto refused = blank_or_nul(p)) return *std::move(refused);
  std::error_code ec;
  const fs::path r = fs::canonical(root, ec);
  if (ec) return PathResolution::refused("Error: sandbox root is unavailable (" + os_error_text(ec) + ").");

  if (p.front() != '/') {
    fs::path cur = r;
    for (const fs::path& part : fs::path(p)) {
      if (part.empty() || part == ".") continue;
      if (part.has_root_directory() || part.has_root_name()) return PathResolution::refused(absolute_rejected(p));
      if (part == "..") {
        const fs::path parent = cur.parent_path();
        if (cur == r || parent == cur || parent.empty() || !path_is_under(parent, r))
          return PathResolution::refused(escape_message(p));
        cur = parent;
        continue;
      }
      cur /= part;
      if (is_dangling_symlink(cur)) return PathResolution::refused(escape_message(p));
      if (exists_followed(cur)) {
        fs::path canon = fs::canonical(cur, ec);
        if (ec) return PathResolution::refused(with_os_error("Error: failed to resolve '", p, ec));
        if (!path_is_under(canon, r)) return PathResolution::refused(escape_message(p));
        cur = std::move(canon);
      }
    }
    if (!path_is_under(cur, r)) return PathResolution::refused(escape_message(p));
    return PathResolution::resolved(std::move(cur));
  }

  const fs::path abs(p);
  if (exists_followed(abs)) {
    fs::path canon = fs::canonical(abs, ec);
    if (ec) return PathResolution::refused(with_os_error("Error: failed to resolve '", p, ec));
    if (!path_is_under(canon, r)) return PathResolution::refused(escape_message(p));
    return PathResolution::resolved(std::move(canon));
  }
  const MissingTail tail = split_missing_tail(abs);
  if (tail.escapes) return PathResolution::refused(escape_message(p));
  fs::path ancestor = fs::canonical(tail.ancestor, ec);
  if (ec) return PathResolution::refused(with_os_error("Error: failed to resolve ancestor of '", p, ec));
  if (!path_is_under(ancestor, r)) return PathResolution::refused(escape_message(p));
  return PathResolution::resolved(join_names(std::move(ancestor), tail.names));
}

std::optional<std::string> strip_root_suffix(const fs::path& root, std::string_view relative) {
  std::vector<std::string> names;
  for (const fs::path& part : root) {
    if (part.empty() || part == ".") continue;
    if (part.has_root_directory() && !part.has_filename()) {
      names.push_back("/");
      continue;
    }
    std::string text = part.string();
    if (!is_valid_utf8(text)) continue;
    names.push_back(std::move(text));
  }
  std::string_view r = relative;
  while (!r.empty() && r.front() == '/') r.remove_prefix(1);
  while (!r.empty() && r.back() == '/') r.remove_suffix(1);
  for (std::size_t k = 2; k >= 1; --k) {
    if (k > names.size()) continue;
    std::string s;
    for (std::size_t i = names.size() - k; i < names.size(); ++i) {
      if (!s.empty()) s += '/';
      s += names[i];
    }
    if (r == s) return std::string(".");
    if (r.size() > s.size() && r.substr(0, s.size()) == s && r[s.size()] == '/') {
      std::string rest(r.substr(s.size() + 1));
      return rest.empty() ? std::string(".") : rest;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> relative_to_root(const fs::path& path, const fs::path& root) {
  if (auto rel = strip_prefix(path, root)) return rel;
  const auto canon_root = canonical_of(root);
  if (!canon_root) return std::nullopt;
  if (auto rel = strip_prefix(path, *canon_root)) return rel;
  const auto strip_either = [&](const fs::path& p) {
    if (auto rel = strip_prefix(p, *canon_root)) return rel;
    return strip_prefix(p, root);
  };
  if (exists_followed(path)) {
    if (auto canon = canonical_of(path)) {
      if (auto rel = strip_either(*canon)) return rel;
    }
  }
  fs::path ancestor = path;
  std::vector<fs::path> missing;
  while (!exists_followed(ancestor)) {
    const fs::path parent = ancestor.parent_path();
    if (parent == ancestor || parent.empty()) break;
    if (const fs::path name = ancestor.filename(); !name.empty()) missing.push_back(name);
    ancestor = parent;
  }
  std::reverse(missing.begin(), missing.end());
  const auto canon_ancestor = canonical_of(ancestor);
  if (!canon_ancestor) return std::nullopt;
  auto rel = strip_either(*canon_ancestor);
  if (!rel) return std::nullopt;
  return join_names(*std::move(rel), missing);
}

std::vector<std::string> allowed_roots_list(const fs::path& workspace, const std::optional<fs::path>& shared) {
  UniqueList<std::string> labels;
  const auto add = [&](std::string_view label, const fs::path& dir) {
    std::string text(label);
    text += '=';
    text += canonical_of(dir).value_or(dir).string();
    labels.add(std::move(text));
  };
  add("workspace", workspace);
  if (shared) add("shared_asset_dir", *shared);
  return labels.take();
}

PathResolution resolve_read_path(const fs::path& workspace, const std::vector<fs::path>& read_roots,
                                 const std::optional<fs::path>& shared, std::string_view requested) {
  std::string p(trim(requested));
  if (auto refused = blank_or_nul(p)) return *std::move(refused);
  if (p.starts_with("~/")) {
    if (auto home = home_dir()) p = (fs::path(*home) / p.substr(2)).string();
  }
  if (p.front() != '/') {
    PathResolution w = resolve_sandbox_path(workspace, stripped_or_same(workspace, p));
    if (!w || exists_followed(*w.path)) return w;
    const auto existing_in = [&](const fs::path& root) {
      PathResolution alt = resolve_sandbox_path(root, stripped_or_same(root, p));
      return alt && exists_followed(*alt.path) ? std::optional<PathResolution>(std::move(alt)) : std::nullopt;
    };
    if (shared) {
      if (auto alt = existing_in(*shared)) return *std::move(alt);
    }
    for (const fs::path& root : read_roots) {
      if (auto alt = existing_in(root)) return *std::move(alt);
    }
    return w;
  }
  if (auto in_workspace = resolve_below(workspace, p)) return *std::move(in_workspace);
  if (shared) {
    if (auto in_shared = resolve_below(*shared, p)) return *std::move(in_shared);
  }
  if (exists_followed(fs::path(p))) {
    if (const auto canon = canonical_of(fs::path(p))) {
      for (const fs::path& root : read_roots) {
        const auto canon_root = canonical_of(root);
        if (canon_root && path_is_under(*canon, *canon_root)) return PathResolution::resolved(*canon);
      }
    }
  }
  return outside_allowed_roots(workspace, shared, p);
}

PathResolution resolve_write_path(const fs::path& workspace, const std::optional<fs::path>& shared,
                                  std::string_view requested) {
  const std::string p(trim(requested));
  if (auto refused = blank_or_nul(p)) return *std::move(refused);
  if (p.front() != '/') return resolve_sandbox_path(workspace, stripped_or_same(workspace, p));
  if (auto in_workspace = resolve_below(workspace, p)) return *std::move(in_workspace);
  if (shared) {
    if (auto in_shared = resolve_below(*shared, p)) return *std::move(in_shared);
  }
  return outside_allowed_roots(workspace, shared, p);
}

std::string display_relative_path(const fs::path& root, const fs::path& resolved) {
  const auto rel = strip_prefix(resolved, root);
  if (!rel) return slashes(resolved.string());
  if (rel->empty()) return ".";
  return slashes(rel->string());
}

std::string display_tool_path(const fs::path& workspace, const std::optional<fs::path>& shared,
                              const fs::path& resolved) {
  const fs::path w = canonical_of(workspace).value_or(workspace);
  if (shared) {
    const auto canon_shared = canonical_of(*shared);
    if (canon_shared && path_is_under(resolved, *canon_shared) && !path_is_under(resolved, w))
      return slashes(canonical_of(resolved).value_or(resolved).string());
  }
  return display_relative_path(w, resolved);
}

}  // namespace vq::tool::files
