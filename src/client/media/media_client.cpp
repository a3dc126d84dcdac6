#include "client/media/media_client.hpp"

#include "common/util/ascii.hpp"
#include "common/util/base64.hpp"
#include "common/util/unicode.hpp"
#include "domain/extension/network_url.hpp"
#include "domain/model/upstream_error.hpp"
#include "domain/provider/provider_instance.hpp"

#include <array>

namespace vq::media {

namespace {

using nlohmann::json;

// Hosts that serve subscription (OAuth) text chat, never a media API: the Grok command-line
// chat proxy, the ChatGPT web backend and Google's Cloud AI companion API.
constexpr std::array<std::string_view, 3> kRefusedHosts = {"cli-chat-proxy.grok.com", "chatgpt.com",
                                                           "cloudcode-pa.googleapis.com"};

constexpr std::array<std::string_view, 10> kReservedKeys = {"model",
                                                            "category",
                                                            "model_id",
                                                            "selectedWireProtocol",
                                                            "references",
                                                            "reference_images",
                                                            "reference_videos",
                                                            "reference_audios",
                                                            "prompt_references",
                                                            "clean_prompt"};

std::optional<std::string> string_member(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void trim_trailing_slashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

std::string normalise_base_url(std::string base, std::string_view protocol) {
  trim_trailing_slashes(base);
  if (protocol == "gemini") {
    for (bool changed = true; changed;) {
      changed = false;
      for (std::string_view suffix : {"/v1beta", "/v1"})
        while (ends_with(base, suffix)) {
          base.resize(base.size() - suffix.size());
          changed = true;
        }
    }
    trim_trailing_slashes(base);
    return base + "/v1beta";
  }
  if (!ends_with(base, "/v1")) base += "/v1";
  return base;
}

}  // namespace

MediaError media_error(std::string code, std::string message, bool pre_request, json details) {
  return MediaError{std::move(code), std::move(message), std::move(details), pre_request};
}

bool is_builtin_media_protocol(std::string_view category, std::string_view protocol) {
  if (protocol == "openai-compatible") return category == "image" || category == "video" || category == "audio";
  if (protocol == "openai-images" || protocol == "xai-images" || protocol == "gemini") return category == "image";
  if (protocol == "xai-videos") return category == "video";
  if (protocol == "openai-audio" || protocol == "xai-tts") return category == "audio";
  return false;
}

MediaResult<MediaEndpoint> resolve_builtin_endpoint(const json& context, std::string_view category,
                                                    std::string_view model_id) {
  const auto protocol = string_member(context, "selectedWireProtocol");
  if (!protocol || protocol->empty()) return media_error("PROTOCOL_MISSING", "供应商没有 selectedWireProtocol", true);
  if (!is_builtin_media_protocol(category, *protocol))
    return media_error("PROTOCOL_NOT_INTEGRATED", "该类别与协议未接通", true);
  if (trim(model_id).empty() && *protocol != "xai-tts") return media_error("MODEL_MISSING", "模型标识为空", true);
  // The first enabled account (the provider-account object carries exactly the chosen one);
  // its base URL, key and proxy fall back to the instance's.
  std::optional<provider::ProviderAccount> account;
  for (auto& a : provider::provider_accounts(context))
    if (a.enabled) {
      account = std::move(a);
      break;
    }
  std::optional<std::string> base = account ? account->base_url : provider::alias_text(context, provider::kBaseUrlKeys);
  if (!base || trim(*base).empty()) return media_error("BASE_URL_MISSING", "供应商没有 baseUrl", true);
  if (auto refused = check_media_endpoint(*base)) return *refused;
  std::optional<std::string> key = account ? account->key : provider::alias_text(context, provider::kKeyKeys);
  if (key && (trim(*key).empty() || provider::is_placeholder_key(*key))) key.reset();
  if (!key && *protocol != "openai-compatible") return media_error("CREDENTIAL_MISSING", "该协议需要供应商密钥", true);
  std::optional<std::string> proxy = account ? account->proxy : string_member(context, "proxy");
  if (proxy && trim(*proxy).empty()) proxy.reset();
  return MediaEndpoint{*protocol, normalise_base_url(std::string(trim(*base)), *protocol), std::string(model_id),
                       std::move(key), std::move(proxy)};
}

std::optional<MediaError> check_media_endpoint(std::string_view base_url) {
  const auto url = extension::parse_url(trim(base_url));
  if (!url || url->host.empty()) return std::nullopt;
  for (std::string_view host : kRefusedHosts)
    if (ascii_iequals(url->host, host))
      return media_error("ENDPOINT_REJECTED", "Antigravity 文本 OAuth 地址不能用于媒体", true);
  return std::nullopt;
}

std::optional<MediaError> check_artifact_url(std::string_view text) {
  const auto url = extension::parse_url(trim(text));
  if (!url) return media_error("ARTIFACT_URL_INVALID", "产物地址无法解析", false);
  if (url->scheme != "http" && url->scheme != "https")
    return media_error("ARTIFACT_URL_REJECTED", "产物只接受 http 或 https 地址", false);
  if (auto refused = check_media_endpoint(url->text)) {
    refused->pre_request = false;
    return refused;
  }
  return std::nullopt;
}

std::string join_endpoint_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string body_excerpt(const json& body, const std::optional<std::string>& key) {
  return render_body_text(body, key.value_or(""));
}

std::string redact_key(std::string_view text, const std::optional<std::string>& key) {
  return redact_credential(text, key.value_or(""));
}

MediaError upstream_http_failure(std::uint16_t status, const json& body, const std::optional<std::string>& key) {
  MediaClientError e = upstream_status_error(status, body, key.value_or(""));
  return media_error(std::move(e.code), std::move(e.message), e.client_error, std::move(e.details));
}

MediaError upstream_incomplete_error(std::uint16_t status, const json& body, std::string_view hint,
                                     const std::optional<std::string>& key) {
  const std::string excerpt = body_excerpt(body, key);
  return media_error(
      "UPSTREAM_INCOMPLETE",
      "UPSTREAM_INCOMPLETE: HTTP " + std::to_string(status) + " body=" + excerpt + "；" + std::string(hint), false,
      json{{"phase", "submit"}, {"httpStatus", status}, {"body", excerpt}});
}

json base_request_body(const json& input) {
  json body = input.is_object() ? input : json::object();
  for (std::string_view key : kReservedKeys) body.erase(std::string(key));
  return body;
}

MediaResult<std::string> required_input_text(const json& input, std::initializer_list<std::string_view> keys) {
  std::string joined;
  for (std::string_view key : keys) {
    if (auto text = nonempty_text(input, key)) return *text;
    if (!joined.empty()) joined += " 或 ";
    joined += key;
  }
  return media_error("INPUT_INVALID", "缺少 " + joined, true);
}

std::string choose_speech_voice(const json& input, std::string_view model_id) {
  for (std::string_view key : {"voice", "voiceId", "voice_id", "defaultVoice"}) {
    if (!input.is_object() || !input.contains(key)) continue;
    const json& v = input.at(std::string(key));
    if (v.is_string() && !trim(v.get_ref<const std::string&>()).empty())
      return std::string(trim(v.get_ref<const std::string&>()));
    break;
  }
  const std::string lower = to_lower(model_id);
  if (lower.find("grok") != std::string::npos) return "eve";
  if (lower.find("eleven") != std::string::npos) return "Rachel";
  if (lower.find("speech") != std::string::npos) return "female-shaonv";
  return "alloy";
}

void copy_response_format(const json& input, json& body) {
  for (std::string_view key : {"outputFormat", "responseFormat"})
    if (input.is_object() && input.contains(key) && !body.contains("response_format"))
      body["response_format"] = input.at(std::string(key));
}

std::string image_mime_type(const json& element, const json& request) {
  std::optional<std::string> declared = string_member(element, "mime_type");
  if (!declared) declared = string_member(element, "mimeType");
  if (declared) return *declared;
  std::string format =
      string_member(request, "output_format").value_or(string_member(request, "response_format").value_or(""));
  if (format == "png" || format == "image/png") return "image/png";
  if (format == "jpeg" || format == "jpg" || format == "image/jpeg") return "image/jpeg";
  if (format == "webp" || format == "image/webp") return "image/webp";
  return "application/octet-stream";
}

MediaResult<std::string> decode_image_base64(std::string_view text) {
  const std::string_view trimmed = trim(text);
  auto bytes = base64_decode(trimmed, Base64::standard);
  if (!bytes) bytes = base64_decode(trimmed, Base64::standard_no_pad);
  if (!bytes) return media_error("ARTIFACT_DECODE_FAILED", "图片 base64 无法解码", false);
  if (bytes->empty()) return media_error("ARTIFACT_DECODE_FAILED", "图片 base64 解码为空", false);
  return std::move(*bytes);
}

json video_request_body(const json& input) {
  json body = base_request_body(input);
  static const std::array<std::pair<std::string_view, std::string_view>, 15> kAliases = {{
      {"first_frame", "image_url"},
      {"firstFrame", "image_url"},
      {"imageUrl", "image_url"},
      {"last_frame", "end_image_url"},
      {"lastFrame", "end_image_url"},
      {"endImageUrl", "end_image_url"},
      {"reference_images", "image_urls"},
      {"referenceImages", "image_urls"},
      {"aspect_ratio", "aspect_ratio"},
      {"aspectRatio", "aspect_ratio"},
      {"durationSeconds", "duration"},
      {"promptOptimizer", "prompt_optimizer"},
      {"nsfwChecker", "nsfw_checker"},
      {"negative_prompt", "negative_prompt"},
      {"negativePrompt", "negative_prompt"},
  }};
  if (input.is_object())
    for (const auto& [from, to] : kAliases)
      if (input.contains(from) && !body.contains(to)) body[std::string(to)] = input.at(std::string(from));
  for (std::string_view key : {"firstFrame", "imageUrl", "lastFrame", "endImageUrl", "aspectRatio", "durationSeconds",
                               "promptOptimizer", "nsfwChecker", "negativePrompt", "seconds"})
    body.erase(std::string(key));
  if (auto size = body.find("size");
      size != body.end() && size->is_string() && size->get_ref<const std::string&>().find(':') != std::string::npos)
    body.erase(size);
  if (!body.contains("size"))
    if (auto resolution = string_member(body, "resolution")) {
      const std::string_view r = trim(*resolution);
      if (r == "480p")
        body["size"] = "848x480";
      else if (r == "720p" || r == "768p")
        body["size"] = "1280x720";
      else if (r == "1080p" || r == "4k")
        body["size"] = "1920x1080";
    }
  return body;
}

std::optional<std::string> nonempty_text(const json& object, std::string_view key) {
  auto text = string_member(object, key);
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> video_upstream_id(const json& answer) {
  for (std::string_view key : {"execId", "exec_id", "jobId", "job_id", "request_id", "id", "taskId", "task_id"})
    if (auto id = nonempty_text(answer, key)) return id;
  return std::nullopt;
}

std::optional<std::string> upstream_task_id(const json& answer) {
  for (std::string_view key : {"taskId", "task_id"})
    if (auto id = nonempty_text(answer, key)) return id;
  return std::nullopt;
}

}  // namespace vq::media
