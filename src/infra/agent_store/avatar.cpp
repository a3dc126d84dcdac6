#include "common/fs/read_file.hpp"
#include "infra/agent_store/avatar.hpp"

#include "common/error.hpp"
#include "common/fs/atomic_file.hpp"
#include "common/util/os_error.hpp"
#include "common/util/digest.hpp"
#include "domain/net/web_url.hpp"
#include "infra/agent_store/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vq::agent_store {

namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& path, const fs::path& root) {
  auto rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// The canonical form of a path below `root` when it exists there; none when it does not
// exist. Throws when it exists but resolves outside the root.
std::optional<fs::path> find_inside(const fs::path& root, const std::string& relative) {
  std::error_code ec;
  fs::path candidate = root / relative;
  if (!fs::exists(candidate, ec)) return std::nullopt;
  fs::path canonical = fs::canonical(candidate, ec);
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec || !inside(canonical, canonical_root)) fail("PERMISSION_DENIED", "avatar is outside authorized workspace");
  return canonical;
}

std::string image_extension(std::string_view bytes) {
  if (bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "png";
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF)
    return "jpg";
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "webp";
  fail("INVALID_ARGUMENT", "avatar must contain PNG, JPEG or WebP image bytes");
}

std::string publish(const fs::path& own_workspace, const std::string& bytes, const std::string& ext) {
  std::error_code ec;
  fs::create_directories(own_workspace, ec);
  const fs::path dir = own_workspace / ".avatars";
  if (fs::is_symlink(fs::symlink_status(dir, ec)))
    fail("PERMISSION_DENIED", "avatar publication directory must not be a symlink");
  fs::create_directories(dir, ec);
  if (ec) throw Error(os_error_text(ec));
  const std::string name = sha256_hex(bytes) + "." + ext;
  const fs::path target = fs::canonical(dir, ec) / name;
  const fs::path root = fs::canonical(own_workspace, ec);
  if (ec || !inside(target, root)) fail("PERMISSION_DENIED", "avatar publication outside own workspace");
  if (fs::exists(fs::symlink_status(target, ec))) {
    std::error_code rec;
    if (fs::is_symlink(fs::symlink_status(target, rec)) || read_whole_file(target, rec, bytes.size()) != bytes || rec)
      fail("PERMISSION_DENIED", "published avatar content does not match its immutable identity");
  } else {
    // A unique hidden temporary: two agents may publish at the same time.
    atomic_write_file(target, bytes, AtomicWriteOptions{TempNaming::hidden_txn, std::nullopt, std::nullopt, false});
  }
  return ".avatars/" + name;
}

std::string read_limited(const fs::path& path) {
  std::error_code ec;
  auto out = read_file(path, ec, kAvatarMaxBytes, Links::refuse_last);
  if (!out && ec == std::errc::file_too_large) fail("INVALID_ARGUMENT", "avatar exceeds 20MiB");
  if (!out) fail("INVALID_ARGUMENT", "avatar must be an image file no larger than 20MiB");
  return std::move(*out);
}

}  // namespace

std::string resolve_avatar(const AvatarRequest& req) {
  const std::string& avatar = req.avatar;
  if (avatar.rfind("https://", 0) == 0) {
    // Read as a browser reads it, like every other address the daemon judges.
    const auto url = net::parse_web_url(avatar);
    if (!url) fail("INVALID_ARGUMENT", "invalid HTTPS avatar URL");
    if (url->host.empty() || !url->username.empty() || !url->password.empty())
      fail("INVALID_ARGUMENT", "avatar requires an HTTPS image URL without credentials");
    return avatar;
  }
  if (avatar.empty() || avatar.front() == '/')
    fail("INVALID_ARGUMENT", "avatar must be HTTPS or a workspace-relative image path");
  if (!req.tool_workspace) fail("PERMISSION_DENIED", "no trusted tool workspace");

  std::optional<fs::path> source = find_inside(*req.tool_workspace, avatar);
  if (!source) {
    if (req.shared_asset_dirs.empty())
      fail("IO_ERROR", "avatar source was not found in the tool workspace");
    std::vector<fs::path> found;
    for (const auto& dir : req.shared_asset_dirs)
      if (auto p = find_inside(dir, avatar)) found.push_back(*p);
    if (found.size() > 1)
      fail("INVALID_ARGUMENT", "avatar relative path matches more than one shared asset directory");
    if (found.empty())
      fail("IO_ERROR", "avatar source was not found in the tool workspace or shared asset directories");
    source = found.front();
  }
  std::error_code ec;
  auto status = fs::status(*source, ec);
  if (ec || !fs::is_regular_file(status) || fs::file_size(*source, ec) > kAvatarMaxBytes || ec)
    fail("INVALID_ARGUMENT", "avatar must be an image file no larger than 20MiB");
  std::string bytes = read_limited(*source);
  std::string ext = image_extension(bytes);
  return publish(req.own_workspace, bytes, ext);
}

}  // namespace vq::agent_store
