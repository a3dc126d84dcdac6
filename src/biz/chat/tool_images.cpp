#include "biz/chat/tool_images.hpp"

#include <nlohmann/json.hpp>

#include "biz/chat/vision.hpp"
#include "common/fs/read_file.hpp"
#include "common/log/log.hpp"
#include "common/util/base64.hpp"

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

std::optional<ModelMessage> tool_image_message(const std::vector<ToolImageSource>& sources) {
  ModelMessage message;
  message.role = "user";
  std::string list;
  for (const auto& source : sources) {
    std::string failure;
    std::error_code ec;
    auto bytes = read_file(source.file, ec, kMaxImageFileBytes + 1);
    if (!bytes) {
      failure = ec.message();
    } else if (bytes->size() > kMaxImageFileBytes) {
      failure = "image file exceeds 50MiB";
    } else if (auto prepared = prepare_image_for_model(std::move(*bytes))) {
      message.images.push_back(ModelImage{prepared->media_type, base64_encode(prepared->bytes)});
      list += (list.empty() ? "" : ", ") + njson(source.path).dump();
      continue;
    } else {
      failure = "invalid or unsupported image";
    }
    log::warn(kTarget, "could not prepare file read image for model", {{"path", source.path}, {"failure", failure}});
  }
  if (message.images.empty()) return std::nullopt;
  message.content = "[Tool Image Attachment(s) from file.hash_read: [" + list + "]]";
  return message;
}

}  // namespace vq::chat
