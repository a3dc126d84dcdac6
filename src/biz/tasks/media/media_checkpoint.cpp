#include "biz/tasks/media/media_checkpoint.hpp"

#include "common/json/strict.hpp"

#include <array>
#include <map>
#include <set>
#include <stdexcept>

namespace vq::media {

namespace {

using nlohmann::json;

// A reading failure; the text only matters for the arguments' message.
struct Unreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The fields of a record, by name from an object or by position from an array.
class Fields {
 public:
  Fields(const json& value, std::initializer_list<const char*> names, const char* record) {
    if (value.is_array()) {
      if (value.size() < names.size())
        throw Unreadable("invalid length " + std::to_string(value.size()) + ", expected struct " + record + " with " +
                         std::to_string(names.size()) + " elements");
      // As a record read from text: elements past the last field are no record of this kind.
      if (value.size() > names.size())
        throw Unreadable("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
      std::size_t i = 0;
      for (const char* n : names) by_name_[n] = &value[i++];
    } else if (value.is_object()) {
      for (const auto& [k, v] : value.items()) by_name_[k] = &v;
    } else {
      throw Unreadable(std::string("invalid type, expected struct ") + record);
    }
  }
  // The value, or none when missing or null: for the fields that are left out when absent.
  const json* get(const char* name) const {
    const json* v = present(name);
    return v && v->is_null() ? nullptr : v;
  }
  // The value, null included, or none when missing: for the fields that are always written,
  // where null is a value of the wrong type and only a missing key takes the default.
  const json* present(const char* name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
  }
  std::optional<std::string> text(const char* name) const {
    const json* v = get(name);
    if (!v) return std::nullopt;
    if (!v->is_string()) throw Unreadable(std::string("invalid type for ") + name + ", expected a string");
    return v->get<std::string>();
  }
  std::string required_text(const char* name) const {
    auto t = text(name);
    if (!t) throw Unreadable(std::string("missing field `") + name + "`");
    return *t;
  }
  std::optional<std::uint64_t> count(const char* name) const {
    const json* v = present(name);
    if (!v) return std::nullopt;
    const std::optional<std::uint64_t> n = vq::json::unsigned_value(*v);
    if (!n) throw Unreadable(std::string("invalid type for ") + name + ", expected an unsigned integer");
    return n;
  }
  bool flag(const char* name) const {
    const json* v = present(name);
    if (!v) return false;
    if (!v->is_boolean()) throw Unreadable(std::string("invalid type for ") + name + ", expected a boolean");
    return v->get<bool>();
  }

 private:
  std::map<std::string, const json*> by_name_;
};

PendingArtifact read_pending(const json& value) {
  Fields f(value, {"url", "mimeType"}, "PendingArtifact");
  return PendingArtifact{f.text("url"), f.required_text("mimeType")};
}

DownloadCheckpoint read_download(const json& value) {
  Fields f(value, {"index", "url", "bytesStored"}, "DownloadCheckpoint");
  auto index = f.count("index");
  if (!index) throw Unreadable("missing field `index`");
  return DownloadCheckpoint{*index, f.text("url"), f.flag("bytesStored")};
}

MediaCheckpoint read_checkpoint(const json& value) {
  Fields f(value,
           {"providerInstanceId", "modelId", "wireProtocol", "driverKey", "driverSubmitTool", "accountId", "baseUrl",
            "credentialRef", "upstreamId", "upstreamTaskId", "pollContext", "pendingArtifacts", "outputPath",
            "workspaceRoot", "sharedRoot", "candidateIndex", "download"},
           "MediaCheckpoint");
  MediaCheckpoint c;
  c.provider_instance_id = f.text("providerInstanceId");
  c.model_id = f.text("modelId");
  c.wire_protocol = f.text("wireProtocol");
  c.driver_key = f.text("driverKey");
  c.driver_submit_tool = f.text("driverSubmitTool");
  c.account_id = f.text("accountId");
  c.base_url = f.text("baseUrl");
  c.credential_ref = f.text("credentialRef");
  c.upstream_id = f.text("upstreamId");
  c.upstream_task_id = f.text("upstreamTaskId");
  if (const json* p = f.get("pollContext")) c.poll_context = *p;
  if (const json* list = f.present("pendingArtifacts")) {
    if (!list->is_array()) throw Unreadable("invalid type for pendingArtifacts");
    for (const json& e : *list) c.pending_artifacts.push_back(read_pending(e));
  }
  c.output_path = f.text("outputPath");
  c.workspace_root = f.required_text("workspaceRoot");
  c.shared_root = f.text("sharedRoot");
  c.candidate_index = f.count("candidateIndex").value_or(0);
  if (const json* d = f.get("download")) c.download = read_download(*d);
  return c;
}

void put(json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

// The parameter keys a model may write at the top level of a media task's arguments.
constexpr std::array<std::string_view, 68> kParameterKeys = {"prompt",
                                                             "negativePrompt",
                                                             "negative_prompt",
                                                             "size",
                                                             "aspectRatio",
                                                             "aspect_ratio",
                                                             "quality",
                                                             "style",
                                                             "background",
                                                             "outputFormat",
                                                             "outputCompression",
                                                             "n",
                                                             "seed",
                                                             "referenceImages",
                                                             "reference_images",
                                                             "reference_videos",
                                                             "reference_audios",
                                                             "referenceVideos",
                                                             "referenceAudios",
                                                             "references",
                                                             "images",
                                                             "image",
                                                             "mask",
                                                             "strength",
                                                             "guidanceScale",
                                                             "moderation",
                                                             "firstFrame",
                                                             "first_frame",
                                                             "lastFrame",
                                                             "last_frame",
                                                             "imageUrl",
                                                             "endImageUrl",
                                                             "duration",
                                                             "durationSeconds",
                                                             "seconds",
                                                             "resolution",
                                                             "mode",
                                                             "cameraControl",
                                                             "enableAudio",
                                                             "promptOptimizer",
                                                             "text",
                                                             "voice",
                                                             "voiceId",
                                                             "speed",
                                                             "pitch",
                                                             "volume",
                                                             "emotion",
                                                             "stability",
                                                             "similarityBoost",
                                                             "speakerBoost",
                                                             "language",
                                                             "responseFormat",
                                                             "sampleRate",
                                                             "idea",
                                                             "lyrics",
                                                             "title",
                                                             "tags",
                                                             "negativeTags",
                                                             "instrumental",
                                                             "customMode",
                                                             "vocalGender",
                                                             "musicModel",
                                                             "styleWeight",
                                                             "weirdnessConstraint",
                                                             "audioWeight",
                                                             "personaId",
                                                             "prompt_references",
                                                             "clean_prompt"};

}  // namespace

json write_media_checkpoint(const MediaCheckpoint& c) {
  json out = json::object();
  put(out, "providerInstanceId", c.provider_instance_id);
  put(out, "modelId", c.model_id);
  put(out, "wireProtocol", c.wire_protocol);
  put(out, "driverKey", c.driver_key);
  put(out, "driverSubmitTool", c.driver_submit_tool);
  put(out, "accountId", c.account_id);
  put(out, "baseUrl", c.base_url);
  put(out, "credentialRef", c.credential_ref);
  put(out, "upstreamId", c.upstream_id);
  put(out, "upstreamTaskId", c.upstream_task_id);
  if (!c.poll_context.is_null()) out["pollContext"] = c.poll_context;
  if (!c.pending_artifacts.empty()) {
    json list = json::array();
    for (const auto& a : c.pending_artifacts) {
      json e = json::object();
      put(e, "url", a.url);
      e["mimeType"] = a.mime_type;
      list.push_back(std::move(e));
    }
    out["pendingArtifacts"] = std::move(list);
  }
  put(out, "outputPath", c.output_path);
  out["workspaceRoot"] = c.workspace_root;
  put(out, "sharedRoot", c.shared_root);
  out["candidateIndex"] = c.candidate_index;
  if (c.download) {
    json d{{"index", c.download->index}, {"bytesStored", c.download->bytes_stored}};
    put(d, "url", c.download->url);
    out["download"] = std::move(d);
  }
  return out;
}

std::optional<MediaCheckpoint> read_media_checkpoint(const std::optional<json>& value) {
  if (!value || value->is_null()) return std::nullopt;
  try {
    return read_checkpoint(*value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::variant<GenerateArgs, tasks::TaskError> read_generate_args(json args) {
  if (args.is_object()) {
    json moved = json::object();
    std::vector<std::string> order;
    for (std::string_view key : kParameterKeys)
      if (auto it = args.find(key); it != args.end()) {
        order.emplace_back(key);
        moved[std::string(key)] = std::move(*it);
        args.erase(it);
      }
    if (!args.contains("input") || !args["input"].is_object()) args["input"] = json::object();
    for (const auto& key : order)
      if (!args["input"].contains(key)) args["input"][key] = std::move(moved[key]);
  }
  try {
    Fields f(args, {"model", "input", "outputPath"}, "GenerateArgs");
    const json* input = f.get("input");
    if (!input) throw Unreadable("missing field `input`");
    return GenerateArgs{f.text("model"), *input, f.text("outputPath")};
  } catch (const std::exception& e) {
    return tasks::TaskError{"INVALID_ARGUMENT", std::string("invalid media arguments: ") + e.what()};
  }
}

}  // namespace vq::media
