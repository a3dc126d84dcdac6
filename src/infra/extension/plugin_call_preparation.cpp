#include "infra/extension/plugin_call_preparation.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/util/ascii.hpp"
#include "common/util/base64.hpp"
#include "common/json/writer.hpp"
#include "common/util/unicode.hpp"
#include "infra/extension/plugin_tool_command.hpp"
#include "infra/extension/plugin_tool_runtime.hpp"

namespace vq::extension {

namespace fs = std::filesystem;
using nlohmann::json;
using MediaFiles = PluginToolRuntime::MediaFiles;

namespace {

constexpr std::array<std::string_view, 12> kMediaReferenceKeys = {
    "references",     "reference_images", "referenceImages", "reference_videos",
    "referenceVideos", "reference_audios", "referenceAudios", "first_frame",
    "firstFrame",     "last_frame",       "lastFrame",       "images"};

std::string media_type_for_extension(std::string_view extension) {
  const std::string ext = ascii_lower(extension);
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "gif") return "image/gif";
  if (ext == "mp4") return "video/mp4";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "wav") return "audio/wav";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

std::string_view extension_for_media_type(std::string_view type) {
  if (type == "image/png") return "png";
  if (type == "image/jpeg") return "jpg";
  if (type == "image/webp") return "webp";
  if (type == "image/gif") return "gif";
  if (type == "video/mp4") return "mp4";
  if (type == "audio/mpeg") return "mp3";
  if (type == "audio/wav") return "wav";
  if (type == "text/plain") return "txt";
  return "bin";
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Standard alphabet; white space skipped, missing padding supplied, "=" only closing a group.
std::optional<std::string> decode_base64_lenient(std::string_view payload) {
  std::string compact;
  for (char c : payload) {
    if (!is_ascii_space(c)) compact.push_back(c);
  }
  if (compact.size() % 4 == 1) return std::nullopt;
  while (compact.size() % 4 != 0) compact.push_back('=');
  std::string bytes;
  for (std::size_t at = 0; at < compact.size(); at += 4) {
    auto group = base64_decode(std::string_view(compact).substr(at, 4));
    if (!group) return std::nullopt;
    bytes += *group;
  }
  return bytes;
}

struct Medium {
  std::variant<std::string, fs::path> content;
  std::string media_type;
  std::string file_name;
};

std::optional<Medium> data_url_medium(std::string_view text, std::size_t index) {
  if (!text.starts_with("data:")) return std::nullopt;
  const std::string_view rest = text.substr(5);
  const std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view header = rest.substr(0, comma);
  if (ascii_lower(header).find("base64") == std::string::npos) return std::nullopt;
  auto bytes = decode_base64_lenient(trim(rest.substr(comma + 1)));
  if (!bytes) return std::nullopt;
  std::string media_type(trim(header.substr(0, header.find(';'))));
  if (media_type.empty()) media_type = "application/octet-stream";
  std::string file_name = "media-" + std::to_string(index) + "." + std::string(extension_for_media_type(media_type));
  return Medium{std::move(*bytes), std::move(media_type), std::move(file_name)};
}

// The host reads the file for the guest, which could not read it itself: only a file inside the
// folders the call may read counts, as the resolver finds it (links followed there, and a link
// leading out refused).
std::optional<Medium> file_medium(std::string_view text, const MediaFiles& files) {
  if (!files) return std::nullopt;
  const std::optional<fs::path> resolved = files(text);
  if (!resolved) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*resolved, ec)) return std::nullopt;
  // Named as the call wrote it; read where it resolved.
  const fs::path named{std::string(text)};
  std::string ext = named.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::string file_name = named.filename().string();
  if (file_name.empty() || !is_valid_utf8(file_name)) file_name = "file";
  return Medium{*resolved, media_type_for_extension(ext), std::move(file_name)};
}

}  // namespace

std::optional<std::string> first_string_argument(const json& arguments, std::initializer_list<std::string_view> keys) {
  if (!arguments.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    const auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string()) continue;
    const std::string_view value = trim(it->get_ref<const std::string&>());
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

void collect_media_reference(json& value, std::vector<MediaHandleEntry>& entries, const MediaFiles& files) {
  if (value.is_array()) {
    for (json& element : value) collect_media_reference(element, entries, files);
    return;
  }
  if (value.is_object()) {
    for (std::string_view key : {"uri", "url", "path", "file"}) {
      const auto it = value.find(key);
      if (it != value.end()) collect_media_reference(*it, entries, files);
    }
    return;
  }
  if (!value.is_string()) return;
  const std::string_view text = trim(value.get_ref<const std::string&>());
  if (text.empty()) return;
  std::optional<Medium> medium = data_url_medium(text, entries.size());
  if (!medium) medium = file_medium(text, files);
  if (!medium) return;
  for (const MediaHandleEntry& entry : entries) {
    if (entry.content == medium->content && entry.media_type == medium->media_type) {
      value = entry.handle;
      return;
    }
  }
  std::string handle = "media://" + std::to_string(entries.size());
  entries.push_back(MediaHandleEntry{std::move(medium->content), handle, std::move(medium->media_type),
                                     std::move(medium->file_name)});
  value = std::move(handle);
}

PluginInvocation build_plugin_invocation(const PluginToolRuntime& tool, json arguments) {
  const PluginToolRuntime::Fields& f = tool.fields();
  PluginInvocation invocation;
  json args = std::move(arguments);
  if (args.is_object()) {
    invocation.credential = first_string_argument(args, {"_velquineCredential", "apiKey", "api_key"});
    invocation.allowed_base_url = first_string_argument(args, {"_velquineAllowedBaseUrl", "baseUrl"});
    invocation.provider_proxy = first_string_argument(args, {"_velquineProxy", "proxy"});
    const bool had_has_credential = args.contains("hasCredential");
    for (auto it = args.begin(); it != args.end();) {
      const std::string& key = it.key();
      if (key.starts_with("_velquine") || key == "apiKey" || key == "api_key") {
        it = args.erase(it);
      } else {
        ++it;
      }
    }
    if (!had_has_credential) args["hasCredential"] = invocation.credential.has_value();

    const auto input = args.find("input");
    if (input != args.end() && input->is_object()) {
      for (std::string_view key : kMediaReferenceKeys) {
        const auto reference = input->find(key);
        if (reference != input->end())
          collect_media_reference(*reference, invocation.media_handles, tool.media_files());
      }
    }
    if (!invocation.media_handles.empty()) {
      json handles = json::array();
      for (const MediaHandleEntry& m : invocation.media_handles) {
        handles.push_back(json{{"handle", m.handle}, {"mimeType", m.media_type}, {"fileName", m.file_name}});
      }
      args["mediaHandles"] = std::move(handles);
    }
    if (f.entry_function) {
      const std::string_view entry = trim(*f.entry_function);
      if (!entry.empty()) args["_entry_func"] = std::string(entry);
    }
  }

  std::optional<fs::path> config_dir = extension_config_dir(f.data_root, f.extension_id);
  std::error_code ec;
  if (!fs::is_directory(*config_dir, ec)) {
    fs::create_directories(*config_dir, ec);
    if (ec) config_dir.reset();
  }

  invocation.env["VELQUINE_PLUGIN_ID"] = f.extension_id;
  invocation.env["VELQUINE_EXTENSION_DIR"] = utf8_lossy(f.extension_dir.string());
  if (config_dir) invocation.env["VELQUINE_EXTENSION_CONFIG_DIR"] = ".";

  const std::string_view id = trim(f.extension_id);
  if (id == "@velquine.core" || id == "@velquine/core") {
    const char* home = std::getenv("HOME");
    if (home == nullptr) home = std::getenv("USERPROFILE");
    if (home != nullptr) {
      const fs::path codex = fs::path(home) / ".codex";
      if (fs::is_directory(codex, ec)) invocation.read_only_dirs.push_back(ReadOnlyDir{"codex", codex});
    }
  }

  // Parts the caller wrote already (a turn's tool definitions) are copied in, not written again.
  invocation.input = vq::json::dump_compact(args);
  invocation.wasm_path = f.component_file;
  invocation.writable_dir = std::move(config_dir);
  // The entry is named in the input already: named here too, the runtime would parse the whole
  // input (a model call's tens of KB) only to name it again.
  if (!f.network_permission.is_null()) invocation.permissions = f.network_permission;
  return invocation;
}

}  // namespace vq::extension
