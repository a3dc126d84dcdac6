#include "domain/extension/source_bundles.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "common/fs/read_file.hpp"
#include "common/json/read.hpp"
#include "common/log/log.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"
#include "domain/extension/extension_storage.hpp"
#include "domain/extension/extension_summary.hpp"
#include "domain/extension/manifest.hpp"
#include "domain/extension/package_id.hpp"
#include "common/util/unique_list.hpp"

namespace vq::extension {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<PackageFolderEntry> package_entry(const fs::path& dir, const std::string& folder_name) {
  fs::path manifest = dir / "manifest.json";
  if (!is_file(manifest)) {
    manifest = dir / "bundle.json";
    if (!is_file(manifest)) return std::nullopt;
  }
  std::error_code ec;
  const auto text = read_file(manifest, ec, kConfigReadBound, Links::follow);
  if (!text) return std::nullopt;
  const nlohmann::json doc = vq::json::parse_value_or_discarded(*text);
  if (!doc.is_object()) return std::nullopt;
  const auto id_it = doc.find("id");
  const auto version_it = doc.find("version");
  if (id_it == doc.end() || !id_it->is_string() || version_it == doc.end() || !version_it->is_string()) {
    return std::nullopt;
  }
  std::string id(trim(id_it->get_ref<const std::string&>()));
  std::string version(trim(version_it->get_ref<const std::string&>()));
  if (!is_valid_package_name(id) || canonical_package_id(id) != folder_name || !is_valid_version(version)) {
    return std::nullopt;
  }
  std::string coordinate = id + "@" + version;
  return PackageFolderEntry{std::move(id), std::move(version), std::move(coordinate), dir};
}

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string_view> pre;
};

bool is_numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc{}) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const auto pos = s.find(sep);
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<SemVer> parse_semver(std::string_view text) {
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    for (std::string_view part : split(text.substr(plus + 1), '.')) {
      if (!is_identifier(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  std::string_view pre;
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  SemVer v;
  const auto major = parse_number(core[0]), minor = parse_number(core[1]), patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (dash != std::string_view::npos) {
    v.pre = split(pre, '.');
    for (std::string_view part : v.pre) {
      if (!is_identifier(part) || (is_numeric(part) && !parse_number(part))) return std::nullopt;
    }
  }
  return v;
}

std::strong_ordering compare_pre_release(const std::vector<std::string_view>& a,
                                         const std::vector<std::string_view>& b) {
  if (a.empty() || b.empty()) return b.size() <=> a.size();  // none is greater
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = is_numeric(a[i]), bn = is_numeric(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (an && bn) {
      c = *parse_number(a[i]) <=> *parse_number(b[i]);
    } else if (an != bn) {
      c = an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = a[i].compare(b[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::vector<PackageFolderEntry> scan_installed_packages(const fs::path& folder) {
  std::vector<PackageFolderEntry> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || name.starts_with(".") || !name.starts_with("@")) continue;
    if (auto entry = package_entry(it->path(), name)) out.push_back(std::move(*entry));
  }
  std::sort(out.begin(), out.end(), [](const PackageFolderEntry& a, const PackageFolderEntry& b) {
    return std::tie(a.id, a.version) < std::tie(b.id, b.version);
  });
  return out;
}

fs::path find_installed_extension(const fs::path& extensions_dir, std::string_view package_id) {
  for (PackageFolderEntry& entry : scan_installed_packages(extensions_dir)) {
    if (entry.id == package_id) return std::move(entry.path);
  }
  throw Error("[NOT_FOUND] installed plugin '" + std::string(package_id) + "' not found");
}

std::vector<std::pair<std::string, fs::path>> list_installed_extensions(const fs::path& extensions_dir) {
  std::vector<std::string> ids;
  for (PackageFolderEntry& entry : scan_installed_packages(extensions_dir)) ids.push_back(std::move(entry.id));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::pair<std::string, fs::path>> out;
  for (std::string& id : ids) {
    try {
      fs::path dir = find_installed_extension(extensions_dir, id);
      out.emplace_back(std::move(id), std::move(dir));
    } catch (const Error&) {
      // Gone between the two scans: left out.
    }
  }
  return out;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto va = parse_semver(a), vb = parse_semver(b);
  if (va && vb) {
    if (auto c = std::tie(va->major, va->minor, va->patch) <=> std::tie(vb->major, vb->minor, vb->patch); c != 0) {
      return c;
    }
    return compare_pre_release(va->pre, vb->pre);
  }
  if (va || vb) return va ? std::strong_ordering::greater : std::strong_ordering::less;
  return a.compare(b) <=> 0;
}

namespace {

constexpr std::string_view kLogTarget = "velquined_domain::extension::source_bundles";

std::optional<fs::path> canonical_or_none(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool inside(const fs::path& path, const fs::path& root) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

std::vector<fs::path> extension_source_roots(const fs::path& extensions_dir) {
  UniqueList<fs::path, PathHash> roots;
  auto add = [&roots](const fs::path& candidate) {
    if (candidate.empty() || !is_dir(candidate)) return;
    if (auto c = canonical_or_none(candidate)) roots.add(std::move(*c));
  };
  if (const char* env = std::getenv("VELQUINE_EXTENSION_ROOTS")) {
    for (std::string_view entry : split(env, ':')) {
      if (!entry.empty()) add(fs::path(std::string(entry)));
    }
  }
  // The executable's folder and every folder above it, up to the root. The working directory is
  // not searched: started from /tmp/x, a /tmp/extensions any local user can create would be seeded
  // and loaded.
  if (auto exe_dir = executable_dir()) {
    for (fs::path base = *exe_dir;; base = base.parent_path()) {
      add(base / "plugin" / "files");
      add(base / "resources" / "plugin" / "files");
      add(base / "Resources" / "plugin" / "files");
      add(base / "extensions");
      add(base / "resources" / "extensions");
      add(base / "Resources" / "extensions");
      if (base == base.parent_path()) break;
    }
  }
  add(extensions_dir);
  return roots;
}

json read_source_manifest(const fs::path& package_dir) {
  fs::path manifest = package_dir / "manifest.json";
  if (!is_file(manifest)) {
    manifest = package_dir / "bundle.json";
    if (!is_file(manifest)) throw Error("[NOT_FOUND] source manifest not found");
  }
  std::error_code ec;
  const auto text = read_file(manifest, ec, kConfigReadBound, Links::follow);
  if (!text) throw Error("[INVALID_ARGUMENT] unreadable manifest: " + os_error_text(ec));
  return parse_manifest_document(*text);
}

ExtensionManifest load_source_manifest(const fs::path& package_dir) {
  return manifest_from_value(read_source_manifest(package_dir));
}

BundleRef parse_bundle_source(std::string_view text) {
  const std::string_view trimmed = trim(text);
  try {
    const auto [name, version] = parse_package_coordinate(trimmed);
    return BundleRef{canonical_package_id(name), std::string(version)};
  } catch (const Error&) {
  }
  if (is_valid_package_name(trimmed)) return BundleRef{canonical_package_id(trimmed), std::nullopt};
  throw Error("plugin id '" + std::string(text) + "' must match @org/name or @org.name");
}

std::optional<fs::path> resolve_bundle_source(const fs::path& extensions_dir, const BundleRef& ref) {
  std::optional<fs::path> best;
  std::string best_version;
  for (const fs::path& root : extension_source_roots(extensions_dir)) {
    const fs::path candidate = root / ref.package_id;
    if (!is_dir(candidate)) continue;
    std::error_code ec;
    const fs::path canonical = fs::canonical(candidate, ec);
    if (ec) throw Error("[NOT_FOUND] source: " + os_error_text(ec));
    if (!inside(canonical, root)) throw Error("[INVALID_ARGUMENT] bundle coordinate escapes source root");
    const ExtensionManifest manifest = load_source_manifest(canonical);
    const std::string id = manifest.id;
    if (!is_valid_package_name(id)) {
      throw Error("plugin id '" + id + "' must match @org/name or @org.name");
    }
    if (canonical_package_id(id) != ref.package_id) {
      throw Error("[INVALID_ARGUMENT] source manifest coordinate mismatch");
    }
    if (ref.version) {
      if (manifest.version == *ref.version) return canonical;
      continue;
    }
    if (!best || compare_versions(manifest.version, best_version) > 0) {
      best = canonical;
      best_version = manifest.version;
    }
  }
  return best;
}

std::vector<json> scan_bundle_catalog(const fs::path& extensions_dir) {
  std::map<std::string, json> catalog;
  for (const PackageFolderEntry& entry : scan_installed_packages(extensions_dir)) {
    json doc = read_source_manifest(entry.path);
    const ExtensionManifest manifest = manifest_from_value(doc);
    if (manifest.id != entry.id || manifest.version != entry.version) {
      throw Error("[INVALID_ARGUMENT] installed manifest coordinate mismatch");
    }
    json summary = summarize_manifest(manifest, std::move(doc), entry.path.string(), true, true);
    summary["installed"] = true;
    summary["installedVersion"] = manifest.version;
    summary["availableVersion"] = manifest.version;
    summary["updateAvailable"] = false;
    catalog[canonical_package_id(manifest.id)] = std::move(summary);
  }
  const auto own = canonical_or_none(extensions_dir);
  for (const fs::path& root : extension_source_roots(extensions_dir)) {
    if (root == extensions_dir || (own && root == *own)) continue;
    for (const PackageFolderEntry& entry : scan_installed_packages(root)) {
      const std::string path = entry.path.string();
      json doc;
      try {
        doc = read_source_manifest(entry.path);
      } catch (const std::exception& e) {
        log::warn(kLogTarget, "skipping unreadable source bundle manifest", {{"path", path}, {"error", e.what()}});
        continue;
      }
      std::optional<ExtensionManifest> manifest;
      try {
        manifest = manifest_from_value(doc);
      } catch (const std::exception& e) {
        log::warn(kLogTarget, "skipping invalid source bundle manifest", {{"path", path}, {"error", e.what()}});
        continue;
      }
      if (manifest->id != entry.id || manifest->version != entry.version) {
        log::warn(kLogTarget, "skipping source bundle with coordinate mismatch", {{"path", path}});
        continue;
      }
      const std::string key = canonical_package_id(manifest->id);
      auto source_summary = [&] {
        json summary = summarize_manifest(*manifest, doc, path, false, false);
        summary["installed"] = false;
        summary["availableVersion"] = manifest->version;
        summary["updateAvailable"] = false;
        return summary;
      };
      auto it = catalog.find(key);
      if (it == catalog.end()) {
        catalog.emplace(key, source_summary());
        continue;
      }
      json& existing = it->second;
      const std::string available = existing.value("availableVersion", "");
      if (compare_versions(manifest->version, available) <= 0) continue;
      if (existing.value("installed", false)) {
        existing["availableVersion"] = manifest->version;
        existing["updateAvailable"] =
            compare_versions(manifest->version, existing.value("installedVersion", "")) > 0;
      } else {
        existing = source_summary();
      }
    }
  }
  std::vector<json> out;
  out.reserve(catalog.size());
  for (auto& [key, summary] : catalog) out.push_back(std::move(summary));
  return out;
}

}  // namespace vq::extension
