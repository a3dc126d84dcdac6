#include "client/media/media_protocols.hpp"

#include "common/json/read.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"

namespace vq::media {

namespace {

using nlohmann::json;

bool has(const json& o, std::string_view key) { return o.is_object() && o.contains(key); }

const json* member(const json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<std::string> string_at(const json& o, std::string_view key) {
  const json* v = member(o, key);
  return v && v->is_string() ? std::optional<std::string>(v->get<std::string>()) : std::nullopt;
}

json http_details(std::uint16_t status, const std::string& excerpt, std::string_view phase = "submit") {
  return json{{"phase", phase}, {"httpStatus", status}, {"body", excerpt}};
}

std::string speech_mime_type(const std::string& content_type, const json& body) {
  if (trim(content_type).starts_with("audio/")) return std::string(trim(content_type));
  std::string format = string_at(body, "response_format").value_or("");
  if (format.empty() && body.contains(json::json_pointer("/output_format/codec")) &&
      body.at(json::json_pointer("/output_format/codec")).is_string())
    format = body.at(json::json_pointer("/output_format/codec")).get<std::string>();
  if (format.empty()) format = "mp3";
  if (format == "mp3") return "audio/mpeg";
  if (format == "wav") return "audio/wav";
  if (format == "opus") return "audio/opus";
  if (format == "aac") return "audio/aac";
  if (format == "flac") return "audio/flac";
  if (format == "pcm") return "audio/pcm";
  return "application/octet-stream";
}

rt::Task<MediaResult<MediaAcceptance>> image_request(MediaEndpoint endpoint, json input, MediaHttpSettings settings) {
  const json body = image_request_body(input, endpoint.model);
  const auto key = endpoint.key;
  std::string url = join_endpoint_url(endpoint.base_url, "images/generations");
  std::string method = "POST";
  json payload = body;
  std::vector<std::pair<std::string, std::string>> headers;
  auto sent = co_await send_media_request(std::move(endpoint), std::move(method), std::move(url), std::move(payload),
                                          std::move(settings), std::move(headers), true);
  if (auto* e = std::get_if<MediaError>(&sent)) co_return std::move(*e);
  const auto& [status, answer] = std::get<MediaJsonAnswer>(sent);
  const std::string excerpt = body_excerpt(answer, key);
  const json* data = member(answer, "data");
  if (!data || !data->is_array())
    co_return media_error("ARTIFACT_MISSING", "图片响应没有 data；HTTP " + std::to_string(status) + " body=" + excerpt,
                          false, http_details(status, excerpt));
  MediaAcceptance acceptance;
  acceptance.poll_context = nullptr;
  for (const json& element : *data) {
    if (auto b64 = string_at(element, "b64_json")) {
      auto bytes = decode_image_base64(*b64);
      if (auto* e = std::get_if<MediaError>(&bytes)) co_return std::move(*e);
      acceptance.artifacts.push_back({image_mime_type(element, body), std::nullopt, std::get<std::string>(bytes)});
    } else if (auto url_text = nonempty_text(element, "url")) {
      acceptance.artifacts.push_back({image_mime_type(element, body), *url_text, std::nullopt});
    }
  }
  if (acceptance.artifacts.empty())
    co_return media_error("ARTIFACT_DECODE_FAILED",
                          "图片响应没有可解码产物；HTTP " + std::to_string(status) + " body=" + excerpt, false,
                          http_details(status, excerpt));
  co_return acceptance;
}

rt::Task<MediaResult<MediaAcceptance>> speech_request(MediaEndpoint endpoint, json input, MediaHttpSettings settings) {
  auto built = speech_request_body(input, endpoint.protocol, endpoint.model);
  if (auto* e = std::get_if<MediaError>(&built)) co_return std::move(*e);
  const json body = std::get<json>(built);
  const auto key = endpoint.key;
  std::string url = join_endpoint_url(endpoint.base_url, endpoint.protocol == "xai-tts" ? "tts" : "audio/speech");
  std::string method = "POST";
  json payload = body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The audio itself is the answer: bounded as an artifact is.
  const std::uint64_t bound = settings.max_artifact_bytes;
  auto sent = co_await send_media_request_raw(std::move(endpoint), std::move(method), std::move(url),
                                              std::move(payload), std::move(settings), std::move(headers), true,
                                              bound);
  if (auto* e = std::get_if<MediaError>(&sent)) co_return std::move(*e);
  auto& answer = std::get<MediaRawAnswer>(sent);
  const bool success = answer.status >= 200 && answer.status <= 299;
  if (ascii_lower(answer.content_type).starts_with("application/json") ||
      (!answer.body.empty() && answer.body.front() == '{')) {
    json value = vq::json::parse_value_or_discarded(answer.body);
    if (value.is_discarded()) value = std::string(trim(utf8_lossy(answer.body)));
    if (!success) co_return upstream_http_failure(answer.status, value, key);
    const std::string excerpt = body_excerpt(value, key);
    co_return media_error("ARTIFACT_DECODE_FAILED", "语音接口返回了 JSON 而不是音频（body=" + excerpt + "）", false,
                          http_details(answer.status, excerpt, "http"));
  }
  if (!success) co_return upstream_http_failure(answer.status, std::string(trim(utf8_lossy(answer.body))), key);
  if (answer.body.empty()) co_return media_error("ARTIFACT_EMPTY", "上游返回了空音频", false);
  MediaAcceptance acceptance;
  acceptance.poll_context = nullptr;
  acceptance.artifacts.push_back({speech_mime_type(answer.content_type, body), std::nullopt, std::move(answer.body)});
  co_return acceptance;
}

rt::Task<MediaResult<MediaAcceptance>> video_request(MediaEndpoint endpoint, json input, MediaHttpSettings settings) {
  json body = video_request_body(input);
  body["model"] = endpoint.model;
  auto prompt = required_input_text(input, {"prompt"});
  if (auto* e = std::get_if<MediaError>(&prompt)) co_return std::move(*e);
  const bool xai = endpoint.protocol == "xai-videos";
  const auto key = endpoint.key;
  std::string url = join_endpoint_url(endpoint.base_url, xai ? "videos/generations" : "videos");
  std::string method = "POST";
  json payload = body;
  std::vector<std::pair<std::string, std::string>> headers;
  auto sent = co_await send_media_request(std::move(endpoint), std::move(method), std::move(url), std::move(payload),
                                          std::move(settings), std::move(headers), true);
  if (auto* e = std::get_if<MediaError>(&sent)) co_return std::move(*e);
  const auto& [status, answer] = std::get<MediaJsonAnswer>(sent);
  auto id = video_upstream_id(answer);
  if (!id)
    co_return upstream_incomplete_error(
        status, answer, xai ? "xAI 视频响应没有可用上游 id，提交状态未知" : "兼容视频响应没有可用上游 id，提交状态未知",
        key);
  MediaAcceptance acceptance;
  acceptance.upstream_id = std::move(id);
  acceptance.upstream_task_id = upstream_task_id(answer);
  acceptance.poll_context = json{{"provider", xai ? "xai" : "openai-compatible"}};
  co_return acceptance;
}

rt::Task<MediaResult<MediaAcceptance>> gemini_image_request(MediaEndpoint endpoint, json input,
                                                            MediaHttpSettings settings) {
  if (!endpoint.key) co_return media_error("CREDENTIAL_MISSING", "Gemini 图片需要供应商密钥", true);
  auto built = gemini_request_body(input);
  if (auto* e = std::get_if<MediaError>(&built)) co_return std::move(*e);
  const auto key = endpoint.key;
  const std::string url =
      join_endpoint_url(endpoint.base_url, "models/" + percent_encode(endpoint.model) + ":generateContent");
  std::vector<std::pair<std::string, std::string>> headers{{"x-goog-api-key", *key}};
  std::string method = "POST";
  json payload = std::get<json>(std::move(built));
  const std::uint64_t bound = settings.max_json_answer_bytes;
  auto sent = co_await send_media_request_raw(std::move(endpoint), std::move(method), std::move(url),
                                              std::move(payload), std::move(settings), std::move(headers), false,
                                              bound);
  if (auto* e = std::get_if<MediaError>(&sent)) co_return std::move(*e);
  auto& answer = std::get<MediaRawAnswer>(sent);
  const bool success = answer.status >= 200 && answer.status <= 299;
  json value = vq::json::parse_value_or_discarded(answer.body);
  if (value.is_discarded()) {
    const json text = std::string(trim(utf8_lossy(answer.body)));
    if (!success) co_return upstream_http_failure(answer.status, text, key);
    const std::string excerpt = body_excerpt(text, key);
    co_return media_error(
        "RESPONSE_DECODE_FAILED",
        "Gemini 返回 HTTP " + std::to_string(answer.status) + ": 响应不是 JSON（body=" + excerpt + "）", false,
        http_details(answer.status, excerpt, "http"));
  }
  if (!success) co_return upstream_http_failure(answer.status, value, key);
  MediaAcceptance acceptance;
  acceptance.poll_context = nullptr;
  if (const json* candidates = member(value, "candidates"); candidates && candidates->is_array())
    for (const json& candidate : *candidates) {
      if (!candidate.contains(json::json_pointer("/content/parts"))) continue;
      const json& parts = candidate.at(json::json_pointer("/content/parts"));
      if (!parts.is_array()) continue;
      for (const json& part : parts) {
        const json* inline_data = member(part, "inlineData");
        if (!inline_data) inline_data = member(part, "inline_data");
        if (!inline_data) continue;
        auto data = nonempty_text(*inline_data, "data");
        if (!data) continue;
        auto bytes = decode_image_base64(*data);
        if (auto* e = std::get_if<MediaError>(&bytes)) co_return std::move(*e);
        std::string mime =
            string_at(*inline_data, "mimeType").value_or(string_at(*inline_data, "mime_type").value_or("image/png"));
        acceptance.artifacts.push_back({std::move(mime), std::nullopt, std::get<std::string>(bytes)});
      }
    }
  if (acceptance.artifacts.empty()) co_return media_error("ARTIFACT_MISSING", "Gemini 响应没有 inlineData 图片", false);
  co_return acceptance;
}

}  // namespace

json image_request_body(const json& input, std::string_view model_id) {
  json body = base_request_body(input);
  if (!body.contains("size")) {
    std::optional<std::string> ratio = string_at(input, "aspectRatio");
    if (!ratio && !has(input, "aspectRatio")) ratio = string_at(input, "aspect_ratio");
    if (ratio) {
      const std::string& r = *ratio;
      if (r == "16:9" || r == "3:2" || r == "4:3")
        body["size"] = "1536x1024";
      else if (r == "9:16" || r == "2:3" || r == "3:4")
        body["size"] = "1024x1536";
      else
        body["size"] = "1024x1024";
    }
  }
  for (const auto& [from, to] :
       {std::pair{"outputFormat", "output_format"}, std::pair{"outputCompression", "output_compression"},
        std::pair{"guidanceScale", "guidance_scale"}})
    if (has(input, from) && !body.contains(to)) body[to] = input.at(from);
  auto negative = string_at(input, "negativePrompt");
  if (negative && body.contains("prompt") && body["prompt"].is_string())
    body["prompt"] = body["prompt"].get<std::string>() + "\n\n[Avoid: " + *negative + "]";
  body["model"] = std::string(model_id);
  return body;
}

MediaResult<json> speech_request_body(const json& input, std::string_view protocol, std::string_view model_id) {
  json body = base_request_body(input);
  if (protocol == "xai-tts") {
    auto text = required_input_text(input, {"text", "input", "prompt"});
    if (auto* e = std::get_if<MediaError>(&text)) return std::move(*e);
    body["text"] = std::get<std::string>(text);
    body["language"] = has(input, "language") ? input.at("language") : json("auto");
    body["voice_id"] = has(input, "voice_id") ? input.at("voice_id") : json(choose_speech_voice(input, model_id));
    return body;
  }
  auto text = required_input_text(input, {"input", "text", "prompt"});
  if (auto* e = std::get_if<MediaError>(&text)) return std::move(*e);
  body["model"] = std::string(model_id);
  body["input"] = std::get<std::string>(text);
  body["voice"] = has(input, "voice") ? input.at("voice") : json(choose_speech_voice(input, model_id));
  if (has(input, "response_format"))
    body["response_format"] = input.at("response_format");
  else {
    body.erase("response_format");
    copy_response_format(input, body);
    if (!body.contains("response_format")) body["response_format"] = "mp3";
  }
  const std::string lower = ascii_lower(model_id);
  const auto settings_of = [&](std::initializer_list<std::pair<const char*, const char*>> keys) {
    json out = json::object();
    for (const auto& [from, to] : keys)
      if (has(input, from)) out[to] = input.at(from);
    return out;
  };
  if (lower.find("eleven") != std::string::npos) {
    json s = settings_of({{"stability", "stability"},
                          {"similarityBoost", "similarity_boost"},
                          {"style", "style"},
                          {"speakerBoost", "use_speaker_boost"}});
    if (!s.empty()) body["voice_settings"] = std::move(s);
  } else if (lower.find("speech") != std::string::npos || lower.find("minimax") != std::string::npos) {
    json s = settings_of({{"speed", "speed"}, {"pitch", "pitch"}, {"emotion", "emotion"}, {"volume", "vol"}});
    if (!s.empty()) body["voice_setting"] = std::move(s);
  }
  return body;
}

MediaResult<json> gemini_request_body(const json& original) {
  json input = original.is_object() ? original : json::object();
  if (!input.contains("aspectRatio"))
    if (auto size = string_at(input, "size")) {
      if (*size == "1536x1024" || *size == "1792x1024")
        input["aspectRatio"] = "3:2";
      else if (*size == "1024x1536" || *size == "1024x1792")
        input["aspectRatio"] = "2:3";
      else
        input["aspectRatio"] = "1:1";
    }
  json config = input.contains("generationConfig") && input["generationConfig"].is_object() ? input["generationConfig"]
                                                                                            : json::object();
  for (std::string_view key :
       {"aspectRatio", "imageSize", "imageConfig", "responseMimeType", "candidateCount", "seed", "temperature"}) {
    if (!input.contains(key)) continue;
    const std::string k(key);
    if (key == "aspectRatio" || key == "imageSize") {
      if (config.contains("imageConfig") && !config["imageConfig"].is_object()) continue;
      json& image_config = config["imageConfig"];
      if (image_config.is_null()) image_config = json::object();
      if (!image_config.contains(k)) image_config[k] = input[k];
    } else if (!config.contains(k)) {
      config[k] = input[k];
    }
  }
  if (!config.contains("responseModalities")) config["responseModalities"] = json::array({"image", "text"});
  json parts;
  if (input.contains("parts") && input["parts"].is_array())
    parts = input["parts"];
  else if (input.contains("parts") && input["parts"].is_object())
    parts = json::array({input["parts"]});
  else {
    auto text = required_input_text(input, {"prompt", "text"});
    if (auto* e = std::get_if<MediaError>(&text)) return std::move(*e);
    parts = json::array({json{{"text", std::get<std::string>(text)}}});
    if (input.contains("images") && input["images"].is_array())
      for (const json& image : input["images"]) {
        auto data = nonempty_text(image, "data");
        if (!data) data = nonempty_text(image, "data_base64");
        if (!data) continue;
        std::string mime = string_at(image, "mime_type").value_or(string_at(image, "mimeType").value_or("image/png"));
        parts.push_back(json{{"inlineData", {{"mimeType", mime}, {"data", *data}}}});
      }
  }
  return json{{"contents", json::array({json{{"role", "user"}, {"parts", parts}}})}, {"generationConfig", config}};
}

rt::Task<MediaResult<MediaAcceptance>> request_media_generation(MediaAttempt attempt, MediaHttpSettings settings) {
  const std::string protocol = attempt.provider_context.is_object() &&
                                       attempt.provider_context.contains("selectedWireProtocol") &&
                                       attempt.provider_context["selectedWireProtocol"].is_string()
                                   ? attempt.provider_context["selectedWireProtocol"].get<std::string>()
                                   : std::string();
  const std::string& category = attempt.category;
  enum class Kind { image, speech, video, gemini } kind;
  if (protocol == "openai-images" || protocol == "xai-images")
    kind = Kind::image;
  else if (protocol == "openai-audio" || protocol == "xai-tts")
    kind = Kind::speech;
  else if (protocol == "xai-videos")
    kind = Kind::video;
  else if (protocol == "openai-compatible") {
    if (category == "image")
      kind = Kind::image;
    else if (category == "audio")
      kind = Kind::speech;
    else if (category == "video")
      kind = Kind::video;
    else
      co_return media_error("CATEGORY_UNSUPPORTED", "OpenAI-compatible 媒体没有已证实的音乐端点", true);
  } else if (protocol == "gemini") {
    if (category != "image") co_return media_error("CATEGORY_UNSUPPORTED", "gemini 协议本轮只接通图片", true);
    kind = Kind::gemini;
  } else {
    co_return media_error("PROTOCOL_NOT_INTEGRATED", "协议 " + protocol + " 未接通", true);
  }
  auto endpoint = resolve_builtin_endpoint(attempt.provider_context, category, attempt.model_id);
  if (auto* e = std::get_if<MediaError>(&endpoint)) co_return std::move(*e);
  auto proxy = proxy_choice(std::get<MediaEndpoint>(endpoint).base_url, std::get<MediaEndpoint>(endpoint).proxy);
  if (auto* e = std::get_if<MediaError>(&proxy)) co_return std::move(*e);
  MediaEndpoint ep = std::get<MediaEndpoint>(std::move(endpoint));
  switch (kind) {
    case Kind::image: co_return co_await image_request(std::move(ep), std::move(attempt.input), std::move(settings));
    case Kind::speech: co_return co_await speech_request(std::move(ep), std::move(attempt.input), std::move(settings));
    case Kind::video: co_return co_await video_request(std::move(ep), std::move(attempt.input), std::move(settings));
    case Kind::gemini:
      co_return co_await gemini_image_request(std::move(ep), std::move(attempt.input), std::move(settings));
  }
  co_return media_error("PROTOCOL_NOT_INTEGRATED", "协议 " + protocol + " 未接通", true);
}

}  // namespace vq::media
