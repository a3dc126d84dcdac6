#include "biz/chat/tool_images.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "biz/chat/vision.hpp"
#include "biz/tool/files/sandbox_paths.hpp"
#include "common/error.hpp"
#include "common/fs/open_without_links.hpp"
#include "common/fs/regular_file.hpp"
#include "common/log/log.hpp"
#include "common/util/base64.hpp"
#include "common/util/digest.hpp"
#include "common/util/os_error.hpp"

namespace vq::chat {

namespace {

using njson = nlohmann::json;
constexpr std::string_view kTarget = "velquined_biz::chat_runtime::turn";
// The attachment limit: a larger picture is not read at all.
constexpr std::size_t kMaxImageFileBytes = 50u * 1024 * 1024;

bool is_file_read(std::string_view id) {
  for (std::string_view name : {"@velquine.core:file.hash_read", "@velquine/core/file.hash_read", "file.hash_read",
                                "@velquine.core:file.read", "@velquine/core/file.read", "file.read"})
    if (id == name) return true;
  return false;
}

const njson* string_member(const njson& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

struct ImageFdCloser {
  int fd;
  ~ImageFdCloser() { ::close(fd); }
};

// Size and modification time: a write between two looks changes one of them.
bool same_contents_stamp(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// True when `path`, opened again without following a link, is the file `opened` describes.
bool still_named(const std::filesystem::path& path, const struct stat& opened) {
  const int fd = open_without_links(path, O_PATH);
  if (fd < 0) return false;
  const ImageFdCloser closer{fd};
  struct stat now {};
  return ::fstat(fd, &now) == 0 && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino;
}

bool is_image(const njson& value) {
  const njson* kind = string_member(value, "kind");
  return kind && *kind == "image";
}

}  // namespace

std::optional<ToolImageSource> tool_result_image(std::string_view tool_id, const ToolOutput& output) {
  if (!output.ok || !is_file_read(tool_id)) return std::nullopt;
  const njson* image = nullptr;
  if (is_image(output.value)) {
    image = &output.value;
  } else if (output.value.is_object() && output.value.contains("data") && is_image(output.value["data"])) {
    image = &output.value["data"];
  }
  if (!image) return std::nullopt;
  const njson attachment = image->value("attachment", njson::object());
  const njson* absolute = string_member(attachment, "absolutePath");
  const bool rooted = absolute && absolute->get_ref<const std::string&>().starts_with("/");
  std::string path;
  if (const njson* p = string_member(attachment, "path")) {
    path = p->get<std::string>();
  } else if (const njson* own = string_member(*image, "path")) {
    path = own->get<std::string>();
  } else if (rooted) {
    path = absolute->get<std::string>();
  } else {
    return std::nullopt;
  }
  return ToolImageSource{path, rooted ? absolute->get<std::string>() : path};
}

TurnImageFile check_turn_image_file(const std::string& path, const TurnImageRoots& roots) {
  const tool::files::PathResolution resolved = tool::files::resolve_read_path(roots.workspace, {}, roots.shared, path);
  if (!resolved) throw Error(resolved.message);
  return read_resolved_turn_image(*resolved.path);
}

TurnImageFile read_resolved_turn_image(const std::filesystem::path& resolved) {
  // The resolver gave the real path: a link anywhere on it now, a folder swapped since, means
  // it no longer leads to the file that was resolved.
  std::error_code ec;
  const int fd = open_regular_file(resolved, O_RDONLY, ec, Links::refuse_any);
  if (fd < 0) {
    if (ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::not_a_directory)
      throw Error("image path changed after it was resolved");
    if (is_not_regular_file_error(ec)) throw Error("image is no longer a regular file");
    throw Error("cannot read image: " + os_error_text(ec));
  }
  const ImageFdCloser closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) throw Error("cannot read image: " + os_error_text(errno));
  if (static_cast<std::uint64_t>(opened.st_size) > kMaxImageFileBytes) throw Error("image file exceeds 50MiB");

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(opened.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("cannot read image: " + os_error_text(errno));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxImageFileBytes) throw Error("image changed after it was read");
  }
  TurnImageFile image{std::move(bytes), {}, ImageKind::png};
  image.sha256 = sha256_hex(image.bytes);

  // The same file, unchanged, still under the same name (looked up again without links).
  struct stat after {};
  const bool same = ::fstat(fd, &after) == 0 && same_contents_stamp(opened, after) &&
                    still_named(resolved, opened) && image.bytes.size() == static_cast<std::uint64_t>(opened.st_size);
  if (!same) throw Error("image changed after it was read");
  const auto kind = sniff_image_format(image.bytes);
  if (!kind) throw Error("unsupported or invalid image");
  image.kind = *kind;
  return image;
}

namespace {

// Replaces, in structured content, the copies of pictures already taken out of the content
// (some servers repeat their content there), as far down as `depth` allows.
void replace_image_copies(njson& node, const std::map<std::string, std::string, std::less<>>& notes, int depth) {
  if (depth <= 0) return;
  if (node.is_array()) {
    for (auto& item : node) replace_image_copies(item, notes, depth - 1);
    return;
  }
  if (!node.is_object()) return;
  const njson* type = string_member(node, "type");
  const njson* data = string_member(node, "data");
  if (type && *type == "image" && data) {
    if (const auto it = notes.find(data->get_ref<const std::string&>()); it != notes.end()) {
      node["data"] = it->second;
      return;
    }
  }
  for (auto& [key, value] : node.items()) replace_image_copies(value, notes, depth - 1);
}

}  // namespace

std::vector<InlineToolImage> take_mcp_tool_images(std::string_view tool_id, ToolOutput& output) {
  std::vector<InlineToolImage> out;
  if (!output.ok || !tool_id.starts_with("mcp__") || !output.value.is_object()) return out;
  const auto content = output.value.find("content");
  if (content == output.value.end() || !content->is_array()) return out;
  std::map<std::string, std::string, std::less<>> notes;  // the base64 taken, and its note
  for (auto& item : *content) {
    if (!item.is_object()) continue;
    const njson* type = string_member(item, "type");
    const njson* data = string_member(item, "data");
    if (!type || *type != "image" || !data) continue;
    auto bytes = base64_decode(data->get_ref<const std::string&>());
    if (!bytes || bytes->empty()) continue;
    const njson* mime = string_member(item, "mimeType");
    const std::string kind = mime ? mime->get<std::string>() : std::string("image");
    const std::size_t size = bytes->size();
    out.push_back(InlineToolImage{std::string(tool_id), std::move(*bytes)});
    std::string note = "[" + kind + ", " + std::to_string(size) + " bytes: attached as an image]";
    notes.emplace(data->get<std::string>(), note);
    item["data"] = std::move(note);
  }
  if (const auto structured = output.value.find("structuredContent");
      !notes.empty() && structured != output.value.end())
    replace_image_copies(*structured, notes, 32);
  return out;
}

std::optional<ModelMessage> inline_tool_image_message(const std::vector<InlineToolImage>& images) {
  ModelMessage message;
  message.role = "user";
  std::string list;
  for (const auto& image : images) {
    if (auto prepared = prepare_image_for_model(image.bytes)) {
      message.images.push_back(ModelImage{prepared->media_type, base64_encode(prepared->bytes)});
      list += (list.empty() ? "" : ", ") + njson(image.tool_id).dump();
      continue;
    }
    log::warn(kTarget, "could not prepare tool image for model", {{"tool", image.tool_id}});
  }
  if (message.images.empty()) return std::nullopt;
  message.content = "[Tool Image Attachment(s) from " + list + "]";
  return message;
}

std::optional<ModelMessage> tool_image_message(const std::vector<ToolImageSource>& sources,
                                               const std::optional<TurnImageRoots>& roots) {
  ModelMessage message;
  message.role = "user";
  std::string list;
  for (const auto& source : sources) {
    std::string failure;
    try {
      if (!roots) throw Error("the turn has no workspace to read images from");
      TurnImageFile image = check_turn_image_file(source.file, *roots);
      if (auto prepared = prepare_image_for_model(std::move(image.bytes))) {
        message.images.push_back(ModelImage{prepared->media_type, base64_encode(prepared->bytes)});
        list += (list.empty() ? "" : ", ") + njson(source.path).dump();
        continue;
      }
      failure = "invalid or unsupported image";
    } catch (const std::exception& e) {
      failure = e.what();
    }
    log::warn(kTarget, "could not prepare file read image for model", {{"path", source.path}, {"failure", failure}});
  }
  if (message.images.empty()) return std::nullopt;
  message.content = "[Tool Image Attachment(s) from file.hash_read: [" + list + "]]";
  return message;
}

}  // namespace vq::chat
