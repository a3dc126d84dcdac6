#include "biz/extension/renderer_assets.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "biz/extension/dynamic_loader.hpp"
#include "common/error.hpp"
#include "common/fs/read_file.hpp"
#include "common/util/ascii.hpp"
#include "common/util/os_error.hpp"
#include "common/util/unicode.hpp"

namespace vq::extension {
namespace {

namespace fs = std::filesystem;

bool has_drive_prefix(std::string_view p) {
  return p.size() >= 2 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':';
}

bool inside(const fs::path& path, const fs::path& root) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

std::string lowered_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return ascii_lower(ext);
}

std::optional<std::string> content_type_for(std::string_view path) {
  const std::string ext = lowered_extension(fs::path(std::string(path)));
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "application/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "json") return "application/json; charset=utf-8";
  return std::nullopt;
}

struct Dirs {
  fs::path extension;
  fs::path renderer;
  std::optional<fs::path> shared;
};

bool is_allowed_asset_path(const fs::path& file, const Dirs& d) {
  std::error_code ec;
  return inside(file, d.extension) && fs::is_regular_file(file, ec) &&
         (inside(file, d.renderer) || (d.shared && inside(file, *d.shared)));
}

std::string read_file_limited(const fs::path& path, std::uint64_t limit) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) throw Error("[NOT_FOUND] renderer asset is not readable: " + os_error_text(ec));
  const std::string too_big = "[INVALID_ARGUMENT] renderer asset exceeds " + std::to_string(limit) + " bytes";
  if (size > limit) throw Error(too_big);
  // Read as it comes rather than into a buffer of the limit: a small page costs its own size.
  std::optional<std::string> out = read_file(path, ec, static_cast<std::size_t>(limit), Links::follow);
  if (!out && ec == std::errc::file_too_large) throw Error(too_big);
  if (!out) throw Error("[NOT_FOUND] renderer asset is not readable: " + os_error_text(ec));
  return std::move(*out);
}

bool is_remote_reference(std::string_view ref) {
  const std::string r = ascii_lower(trim(ref));
  return r.starts_with("http://") || r.starts_with("https://") || r.starts_with("//") || r.starts_with("data:") ||
         r.starts_with("blob:");
}

fs::path resolve_local_asset(const std::string& raw, std::initializer_list<std::string_view> allowed,
                             const fs::path& base, const Dirs& d) {
  std::string_view ref = trim(raw);
  ref = ref.substr(0, std::min(ref.find('?'), ref.find('#')));
  ref = trim(ref);
  if (ref.empty() || ref.find('\0') != std::string_view::npos || ref.starts_with("/") || ref.starts_with("\\") ||
      ref.find('\\') != std::string_view::npos || has_drive_prefix(ref)) {
    throw Error("[PERMISSION_DENIED] invalid local asset reference '" + raw + "'");
  }
  const std::string ext = lowered_extension(fs::path(std::string(ref)));
  if (std::find(allowed.begin(), allowed.end(), ext) == allowed.end()) {
    throw Error("[PERMISSION_DENIED] disallowed local asset extension for '" + raw + "'");
  }
  std::error_code ec;
  const fs::path file = fs::canonical(base / std::string(ref), ec);
  if (ec) throw Error("[NOT_FOUND] inlined renderer asset '" + raw + "' not found: " + os_error_text(ec));
  if (!is_allowed_asset_path(file, d)) {
    throw Error("[PERMISSION_DENIED] inlined renderer asset '" + raw + "' escapes renderer boundary");
  }
  return file;
}

const RE2& pattern(const char* text, const char* what) {
  static std::mutex mu;
  static std::vector<std::pair<const char*, std::unique_ptr<RE2>>> compiled;
  std::lock_guard lock(mu);
  for (auto& [t, re] : compiled) {
    if (t == text) return *re;
  }
  auto re = std::make_unique<RE2>(text);
  if (!re->ok()) throw Error(what);
  compiled.emplace_back(text, std::move(re));
  return *compiled.back().second;
}

constexpr const char* kScript = R"re((?is)<script\b([^>]*?)\bsrc\s*=\s*(?:"([^"]+)"|'([^']+)')([^>]*)>\s*</script>)re";
constexpr const char* kLink =
    R"re((?is)<link\b([^>]*?\brel\s*=\s*(?:"stylesheet"|'stylesheet')[^>]*?)\bhref\s*=\s*(?:"([^"]+)"|'([^']+)')([^>]*)/?>)re";
constexpr const char* kCloseScript = R"((?i)</script)";
constexpr const char* kCloseStyle = R"((?i)</style)";

// One inlining pass: each match with a local reference is replaced by `make(content, groups)`.
template <typename Make>
std::string inline_pass(const std::string& page, const RE2& re, std::initializer_list<std::string_view> allowed,
                        const fs::path& base, const Dirs& d, std::uint64_t& total, const char* kind,
                        const RE2& closer, const char* escaped_closer, Make make) {
  std::string out;
  re2::StringPiece groups[5];
  std::size_t copied = 0;
  while (re.Match(page, copied, page.size(), RE2::UNANCHORED, groups, 5)) {
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - page.data());
    const std::size_t end = start + groups[0].size();
    out.append(page, copied, start - copied);
    copied = end;
    const std::string ref(groups[2].data() ? groups[2] : groups[3]);
    if (is_remote_reference(ref)) {
      out.append(groups[0].data(), groups[0].size());
      continue;
    }
    const fs::path file = resolve_local_asset(ref, allowed, base, d);
    std::string content = read_file_limited(file, total > kMaxRendererAssetBytes ? 0 : kMaxRendererAssetBytes - total);
    if (!is_valid_utf8(content)) {
      throw Error(std::string("[INVALID_ARGUMENT] inlined ") + kind + " '" + ref + "' is not valid UTF-8");
    }
    RE2::GlobalReplace(&content, closer, escaped_closer);
    total += content.size();
    if (total > kMaxRendererAssetBytes) {
      throw Error("[INVALID_ARGUMENT] inlined renderer HTML exceeds " + std::to_string(kMaxRendererAssetBytes) + " bytes");
    }
    out += make(content, std::string(groups[1]) + " " + std::string(groups[4]));
  }
  out.append(page, copied, std::string::npos);
  return out;
}

std::string inline_renderer_html(const std::string& page, const fs::path& page_path, const std::string& shown,
                                 const Dirs& d) {
  if (!is_valid_utf8(page)) throw Error("[INVALID_ARGUMENT] renderer HTML '" + shown + "' is not valid UTF-8");
  const fs::path base = page_path.has_parent_path() ? page_path.parent_path() : d.renderer;
  std::uint64_t total = page.size();
  const std::string scripted = inline_pass(
      page, pattern(kScript, "valid inline script regex"), {"js", "mjs"}, base, d, total, "script",
      pattern(kCloseScript, "valid close script regex"), R"(<\\/script)",
      [](const std::string& content, const std::string& attributes) {
        const std::string attrs = ascii_lower(attributes);
        const bool module = attrs.find("type=\"module\"") != std::string::npos ||
                            attrs.find("type='module'") != std::string::npos;
        return std::string(module ? "<script type=\"module\">\n" : "<script>\n") + content + "\n</script>";
      });
  return inline_pass(scripted, pattern(kLink, "valid inline style regex"), {"css"}, base, d, total, "stylesheet",
                     pattern(kCloseStyle, "valid close style regex"), R"(<\\/style)",
                     [](const std::string& content, const std::string&) {
                       return "<style>\n" + content + "\n</style>";
                     });
}

}  // namespace

std::string validate_asset_path(std::string_view raw) {
  const std::string path(trim(raw));
  if (path.empty()) throw Error("[INVALID_ARGUMENT] asset path must not be empty");
  if (path.find('\0') != std::string::npos || path.starts_with("/") || path.starts_with("\\") ||
      path.find('\\') != std::string::npos || has_drive_prefix(path)) {
    throw Error("[INVALID_ARGUMENT] invalid renderer asset path '" + path + "'");
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view seg = std::string_view(path).substr(start, slash - start);
    if (seg.empty() || seg == "." || seg == "..") {
      throw Error("[INVALID_ARGUMENT] invalid renderer asset path segment in '" + path + "'");
    }
    start = slash + 1;
  }
  return path;
}

RendererAsset serve_renderer_asset(const DynamicLoader& loader, std::string_view plugin_id, std::string_view renderer_id,
                                   std::string_view asset_path, bool inline_page) {
  const auto found = loader.find_renderer_registration(plugin_id, renderer_id);
  if (!found) {
    throw Error("[NOT_FOUND] renderer '" + std::string(renderer_id) + "' not found in plugin '" + std::string(plugin_id) +
                "'");
  }
  const RendererSpec& spec = found->renderer;
  if (spec.surface != RendererSurface::SandboxFrame) {
    throw Error("[INVALID_ARGUMENT] renderer '" + spec.id + "' has surface 'NativeWebview', not sandbox-frame");
  }
  if (!spec.entry) throw Error("[INVALID_ARGUMENT] renderer '" + spec.id + "' declares no entry asset");
  const std::string path = validate_asset_path(asset_path);
  const auto type = content_type_for(path);
  if (!type) throw Error("[INVALID_ARGUMENT] unsupported renderer asset extension for '" + path + "'");
  std::error_code ec;
  Dirs d;
  d.extension = fs::canonical(found->extension_dir, ec);
  if (ec) {
    throw Error("[UNAVAILABLE] cannot resolve extension dir for '" + std::string(plugin_id) + "': " + os_error_text(ec));
  }
  const fs::path entry(validate_asset_path(*spec.entry));
  const fs::path parent = entry.parent_path();
  d.renderer = fs::canonical(d.extension / parent, ec);
  if (ec) {
    throw Error("[NOT_FOUND] renderer entry directory not readable for '" + spec.id + "': " + os_error_text(ec));
  }
  if (!inside(d.renderer, d.extension)) {
    throw Error("[PERMISSION_DENIED] renderer entry directory escapes extension '" + std::string(plugin_id) + "'");
  }
  if (const fs::path shared = fs::canonical(d.extension / "renderers" / "shared", ec);
      !ec && inside(shared, d.extension) && fs::is_directory(shared, ec)) {
    d.shared = shared;
  }
  // A link that leads nowhere is nothing there: the renderer folder's file is taken instead.
  fs::path candidate = d.extension / path;
  if (!fs::exists(candidate, ec)) {
    if (fs::exists(d.renderer / path, ec)) candidate = d.renderer / path;
  }
  const fs::path file = fs::canonical(candidate, ec);
  if (ec) throw Error("[NOT_FOUND] renderer asset '" + path + "' not found: " + os_error_text(ec));
  if (!is_allowed_asset_path(file, d)) {
    throw Error("[PERMISSION_DENIED] renderer asset '" + path + "' is outside renderer directory");
  }
  std::string body = read_file_limited(file, kMaxRendererAssetBytes);
  const std::string ext = lowered_extension(file);
  if (inline_page && (ext == "html" || ext == "htm")) {
    return RendererAsset{"text/plain; charset=utf-8", inline_renderer_html(body, file, path, d)};
  }
  return RendererAsset{*type, std::move(body)};
}

}  // namespace vq::extension
