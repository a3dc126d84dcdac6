#include "biz/tool/media/media_routing.hpp"
#include "biz/tool/media/media_tools.hpp"

namespace vq::media {

namespace {

using nlohmann::json;

json str(const char* description = nullptr) {
  json s{{"type", "string"}};
  if (description) s["description"] = description;
  return s;
}
json str_enum(std::initializer_list<const char*> values, const char* description = nullptr) {
  json s = str(description);
  s["enum"] = json::array();
  for (const char* v : values) s["enum"].push_back(v);
  return s;
}
json int_enum(std::initializer_list<int> values, const char* description = nullptr) {
  json s{{"type", "integer"}, {"enum", values}};
  if (description) s["description"] = description;
  return s;
}
json strings(const char* description = nullptr) {
  json s{{"type", "array"}, {"items", {{"type", "string"}}}};
  if (description) s["description"] = description;
  return s;
}
template <class N>
json number(const char* type, N minimum, N maximum, const char* description = nullptr) {
  json s{{"type", type}, {"minimum", minimum}, {"maximum", maximum}};
  if (description) s["description"] = description;
  return s;
}
json typed(const char* type, const char* description = nullptr) {
  json s{{"type", type}};
  if (description) s["description"] = description;
  return s;
}

json input_object(json properties, json required_rule) {
  json s{{"type", "object"}, {"additionalProperties", true}, {"properties", std::move(properties)}};
  for (auto& [k, v] : required_rule.items()) s[k] = v;
  return s;
}

json image_input() {
  return input_object(
      {{"prompt", str()},
       {"negativePrompt", str()},
       {"size", str()},
       {"aspectRatio", str_enum({"1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3", "21:9"})},
       {"quality", str_enum({"auto", "low", "medium", "high", "hd", "standard"})},
       {"style", str_enum({"vivid", "natural", "photorealistic", "cinematic", "anime", "illustration", "3d-render"})},
       {"background", str_enum({"auto", "transparent", "opaque"})},
       {"outputFormat", str_enum({"png", "jpeg", "webp"})},
       {"outputCompression", number("integer", 0, 100)},
       {"n", number("integer", 1, 4)},
       {"seed", typed("integer")},
       {"referenceImages", strings()},
       {"mask", str()},
       {"strength", number("number", 0, 1)},
       {"guidanceScale", typed("number")},
       {"moderation", str_enum({"auto", "low"})}},
      {{"required", {"prompt"}}});
}

json video_input() {
  const auto ratios = {"16:9", "9:16", "1:1", "4:3", "3:4", "21:9"};
  json reference_object{
      {"type", "object"},
      {"additionalProperties", false},
      {"properties", {{"id", str()}, {"type", str("image、video 或 audio。")}, {"uri", str()}, {"role", str()}}}};
  return input_object({{"prompt", str("镜头运动、主体动作、场景光影与氛围描述。")},
                       {"negative_prompt", str("反向提示词。")},
                       {"references",
                        {{"type", "array"},
                         {"description", "按顺序排列的参考素材；每项为字符串，或带 id/type/uri/role 的对象。"},
                         {"items", {{"oneOf", json::array({json{{"type", "string"}}, reference_object})}}}}},
                       {"reference_images", strings("多主体或角色一致性参考图。")},
                       {"reference_videos", strings("动作、镜头或风格参考视频。")},
                       {"reference_audios", strings("节奏、配乐或音色参考音频。")},
                       {"duration", int_enum({4, 5, 6, 8, 10, 12, 15}, "视频时长，秒。")},
                       {"resolution", str_enum({"480p", "720p", "768p", "1080p", "2k", "4k"})},
                       {"aspect_ratio", str_enum(ratios)},
                       {"first_frame", str("首帧参考图。支持工作区本地路径、file://、URL 或 base64。")},
                       {"last_frame", str("尾帧参考图。支持工作区本地路径、file://、URL 或 base64。")},
                       {"negativePrompt", str("negative_prompt 的旧别名。")},
                       {"referenceImages", strings("reference_images 的旧别名。")},
                       {"referenceVideos", strings("reference_videos 的旧别名。")},
                       {"referenceAudios", strings("reference_audios 的旧别名。")},
                       {"firstFrame", str("first_frame 的旧别名。")},
                       {"imageUrl", str("first_frame 的旧别名。")},
                       {"lastFrame", str("last_frame 的旧别名。")},
                       {"endImageUrl", str("last_frame 的旧别名。")},
                       {"aspectRatio", str_enum(ratios, "aspect_ratio 的旧别名。")},
                       {"durationSeconds", typed("integer", "duration 的旧别名。")},
                       {"mode", str_enum({"normal", "std", "pro", "master", "fun", "spicy"})},
                       {"cameraControl", str("运镜方式，如 pan_left、zoom_in、static、tracking。")},
                       {"enableAudio", typed("boolean", "是否开启原生音画同生。")},
                       {"promptOptimizer", typed("boolean")},
                       {"seed", typed("integer")}},
                      {{"required", {"prompt"}}});
}

json speech_input() {
  const auto formats = {"mp3", "wav", "opus", "aac", "flac", "pcm"};
  return input_object({{"text", str("待合成的台词文本。")},
                       {"prompt", str("台词文本别名。未传 text 时使用。")},
                       {"voice", str("音色标识。省略时使用当前模型配置的默认音色。")},
                       {"voiceId", str("音色标识别名。")},
                       {"speed", number("number", 0.5, 2.0, "语速倍率，默认 1.0。")},
                       {"pitch", number("number", -12, 12)},
                       {"volume", number("number", 0.1, 10.0)},
                       {"emotion", str_enum({"neutral", "happy", "sad", "angry", "fearful", "disgusted", "surprised",
                                             "calm", "whisper"})},
                       {"stability", number("number", 0.0, 1.0)},
                       {"similarityBoost", number("number", 0.0, 1.0)},
                       {"style", number("number", 0.0, 1.0)},
                       {"speakerBoost", typed("boolean")},
                       {"language", str("语种代码，如 zh、en、ja、auto。")},
                       {"outputFormat", str_enum(formats)},
                       {"responseFormat", str_enum(formats)},
                       {"sampleRate", int_enum({16000, 22050, 24000, 32000, 44100, 48000})}},
                      {{"anyOf", json::array({json{{"required", {"text"}}}, json{{"required", {"prompt"}}}})}});
}

json music_input() {
  return input_object({{"prompt", str("音乐创作提示词。自定义模式下未传歌词时也作为歌词。")},
                       {"idea", str("音乐创作提示词别名。")},
                       {"lyrics", str("完整结构化歌词，可含 [Verse]、[Chorus]。")},
                       {"title", str()},
                       {"style", str("曲风、流派与配器标签。")},
                       {"tags", str("曲风标签别名。")},
                       {"negativeTags", str()},
                       {"instrumental", typed("boolean")},
                       {"customMode", typed("boolean")},
                       {"vocalGender", str_enum({"m", "f"})},
                       {"musicModel", str_enum({"V3_5", "V4", "V4_5", "V4_5PLUS", "V6", "V6_MINI", "V6_WILD"})},
                       {"duration", typed("number")},
                       {"styleWeight", number("number", 0.0, 1.0)},
                       {"weirdnessConstraint", number("number", 0.0, 1.0)},
                       {"audioWeight", number("number", 0.0, 1.0)},
                       {"personaId", str()}},
                      {{"anyOf", json::array({json{{"required", {"prompt"}}}, json{{"required", {"idea"}}}})}});
}

constexpr const char* kVideoModelHint =
    "可选，视频模型 selector：优先使用 @velquine.core:video.model_list 返回的 selector（如 "
    "my-provider/vendor/model-name），也可传模型 id 或 group:<id>。不同模型的参考素材数量、时长、分辨率与画幅限制不同，"
    "请先调用列表查询。";

}  // namespace

const std::vector<std::pair<std::string_view, std::string_view>>& media_generation_tools() {
  static const std::vector<std::pair<std::string_view, std::string_view>> kTools = {
      {kImageGenerateTool, "提交一张图片生成任务，立即返回 taskId，结果稍后作为事件回到当前会话。"},
      {kVideoGenerateTool,
       "提交一条视频生成任务，立即返回 taskId，结果稍后作为事件回到当前会话。调用前请先用 "
       "@velquine.core:video.model_list 查看可选模型及每个模型对参考素材、时长、分辨率与画幅的限制。"},
      {kAudioGenerateTool, "提交一条语音合成任务，立即返回 taskId，结果稍后作为事件回到当前会话。"},
      {kMusicGenerateTool, "提交一条音乐生成任务，立即返回 taskId，结果稍后作为事件回到当前会话。"},
  };
  return kTools;
}

json media_input_schema(std::string_view tool_id) {
  if (tool_id == kImageGenerateTool) return image_input();
  if (tool_id == kVideoGenerateTool) return video_input();
  if (tool_id == kAudioGenerateTool) return speech_input();
  if (tool_id == kMusicGenerateTool) return music_input();
  return json{{"type", "object"}, {"description", "该模型要求的生成参数。"}, {"additionalProperties", true}};
}

std::vector<ToolDefinition> media_tool_definitions() {
  std::vector<ToolDefinition> out;
  for (const auto& [id, description] : media_generation_tools()) {
    json properties{{"model", str(id == kVideoGenerateTool ? kVideoModelHint : "可选，provider/model 或 group:<id>。")},
                    {"outputPath", str()},
                    {"input", media_input_schema(id)}};
    out.push_back({std::string(id), std::string(description),
                   json{{"type", "object"},
                        {"additionalProperties", false},
                        {"required", {"input"}},
                        {"properties", std::move(properties)}}});
  }
  out.push_back(
      {std::string(kVideoModelListTool),
       "列出当前真正可调用的视频生成模型及其约束（参考音频、图片、视频的最大数量，首尾帧，时长，分辨率与画幅取值）；选"
       "定后把 "
       "selector 传给 @velquine.core:video.generate。只读查询，不提交任务。",
       json{{"type", "object"},
            {"additionalProperties", false},
            {"properties",
             {{"query", str("按模型 id、名称、别名或描述关键词搜索，如 seedance、kling、veo。")},
              {"model",
               str("精确或模糊指定一个模型（如完整 selector、provider/model 或模型名）以查看其分模式的详细参数约束。")},
              {"provider", str("按供应商实例名过滤，如 volcengine、kling、runninghub、fal。")},
              {"includeUnconfigured",
               {{"type", "boolean"},
                {"default", false},
                {"description",
                 "同时列出未配置 API Key 的供应商实例的模型（标记 credentialReady=false），仅用于诊断。"}}},
              {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}, {"default", 30}}}}}}});
  return out;
}

bool is_media_generation_tool(std::string_view tool_id) {
  for (const auto& [id, _] : media_generation_tools())
    if (id == tool_id) return true;
  return false;
}

}  // namespace vq::media
