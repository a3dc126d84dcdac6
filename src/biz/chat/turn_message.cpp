#include "biz/chat/turn_message.hpp"
#include "biz/compaction/context_model.hpp"

#include <algorithm>
#include <initializer_list>

#include "common/json/writer.hpp"
#include "common/util/ascii.hpp"
#include "common/util/unicode.hpp"
#include "domain/session/draft_message.hpp"

namespace vq::chat {

namespace {

using nlohmann::json;

json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

bool contains_any_of(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// "canceled" for stops, "fail" for failures: what a still running tool part shows at the end.
std::string_view running_tool_label(std::string_view status) {
  if (status == "error" || status == "failed" || status == "fail") return "fail";
  return "canceled";
}

// Copies what the part lacks from the first tool result of the same call.
void fill_from_result(json& part, const std::vector<json>& results) {
  const auto call = part.find("callId");
  if (call == part.end() || !call->is_string()) return;
  for (const auto& r : results) {
    if (!r.is_object()) continue;
    auto id = r.find("toolCallId");
    if (id == r.end()) id = r.find("callId");
    if (id == r.end() || !id->is_string() || *id != *call) continue;
    for (const char* key : {"durationMs", "path", "output", "error"}) {
      auto have = part.find(key);
      auto from = r.find(key);
      if ((have == part.end() || have->is_null()) && from != r.end() && !from->is_null()) part[key] = *from;
    }
    return;
  }
}

std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::uint64_t estimate_text_tokens(std::string_view text) { return compaction::estimate_text_tokens(text); }

std::string build_usage_metadata(json& metadata, UsageRecord u) {
  if (!metadata.is_object()) metadata = json::object();
  if (!u.tool_diagnostics.empty()) metadata["toolDiagnostics"] = std::move(u.tool_diagnostics);
  if (u.provider_name) metadata["providerName"] = *u.provider_name;
  if (u.model_id) metadata["modelId"] = *u.model_id;
  if (u.agent_id) metadata["agentId"] = *u.agent_id;
  if (u.reported_prompt_tokens != 0 || u.reported_completion_tokens != 0) {
    metadata["promptTokens"] = u.reported_prompt_tokens;
    metadata["completionTokens"] = u.reported_completion_tokens;
  } else {
    metadata["promptTokens"] = std::max<std::uint64_t>(12, u.prompt_chars / 3);
    metadata["completionTokens"] = std::max<std::uint64_t>(8, u.completion_chars / 3);
  }
  metadata["thinkingTokens"] = u.thinking_chars / 3;
  json cache = json::object();
  cache["requestCount"] = u.request_count;
  cache["reportedRequestCount"] = u.reported_request_count;
  cache["inputTokens"] = u.input_tokens;
  cache["cacheReadTokens"] = u.cache_read_tokens;
  cache["cacheCreationTokens"] =
      (u.reported_request_count != 0 && u.cache_creation_tokens) ? json(*u.cache_creation_tokens) : json(nullptr);
  metadata["cacheUsage"] = std::move(cache);
  metadata["durationMs"] = std::max<std::int64_t>(0, u.end_ms - u.start_ms);
  metadata["systemTokens"] = u.system_tokens;
  metadata["historyTokens"] = u.history_tokens;
  metadata["toolTokens"] = u.tool_tokens;
  metadata["referenceTokens"] = u.reference_tokens;
  metadata["currentUserTokens"] = u.current_user_tokens;
  metadata["lastPromptTokens"] = u.last_prompt_tokens ? json(*u.last_prompt_tokens) : json(nullptr);
  metadata["capacityTokens"] = u.capacity_tokens;
  metadata["reservedOutputTokens"] = u.reserved_output_tokens;
  return vq::json::dump_compact_replacing(metadata);  // a long reply's metadata is written into one buffer
}

std::vector<json> build_ordered_parts(const std::optional<SessionDraft>& draft, const std::vector<json>& tool_results,
                                      const std::optional<std::string>& stop_status,
                                      const std::optional<std::string>& error_text, const std::string& thinking_text,
                                      const std::string& reply_text) {
  const auto status = trimmed_nonempty(stop_status);
  const auto error = trimmed_nonempty(error_text);
  std::vector<json> out;
  if (draft && !draft->parts.empty()) {
    // Read from the draft as it is (a long reply's draft is large): a tool still running is
    // relabelled in its ordered part, which carries the tool's status as it is.
    std::optional<std::string> label;
    if (status) label = std::string(running_tool_label(*status));
    const std::size_t part_count = draft->parts.size();
    for (auto& p : draft_ordered_parts(*draft)) {
      if (label && p.type == OrderedMessagePart::Type::Tool && p.status == kDraftToolRunning) p.status = *label;
      json o = ordered_part_value(std::move(p));
      if (o.value("type", "") == "tool") fill_from_result(o, tool_results);
      out.push_back(std::move(o));
    }
    if (status) {
      json s = json::object();
      s["type"] = "status";
      s["status"] = *status;
      s["text"] = opt_json(error);
      s["errorCode"] = nullptr;
      s["partIndex"] = part_count;
      out.push_back(std::move(s));
    }
    if (!out.empty()) return out;
  }
  auto index = [&out] { return out.size(); };
  if (!thinking_text.empty()) out.push_back({{"type", "reasoning"}, {"text", thinking_text}, {"partIndex", index()}});
  for (const auto& r : tool_results) {
    if (!r.is_object()) continue;
    json part = json::object();
    part["type"] = "tool";
    part["callId"] = r.contains("toolCallId") ? r["toolCallId"] : r.value("callId", json(nullptr));
    part["name"] = r.contains("toolName") ? r["toolName"] : r.value("name", json(nullptr));
    part["arguments"] = r.value("arguments", json(nullptr));
    part["status"] = r.contains("status") && r["status"].is_string() ? r["status"] : json("success");
    part["partIndex"] = index();
    fill_from_result(part, tool_results);
    out.push_back(std::move(part));
  }
  if (!reply_text.empty()) out.push_back({{"type", "text"}, {"text", reply_text}, {"partIndex", index()}});
  if (status) {
    json s = {{"type", "status"}, {"status", *status}, {"partIndex", index()}};
    if (error) s["text"] = *error;
    out.push_back(std::move(s));
  }
  return out;
}

json content_parts_to_json(const std::vector<ChatContentPart>& parts) {
  json out = json::array();
  for (const auto& p : parts) {
    switch (p.kind) {
      case ChatContentPart::Kind::text:
        out.push_back({{"type", "text"}, {"text", p.text}});
        break;
      case ChatContentPart::Kind::image:
      case ChatContentPart::Kind::file:
        out.push_back({{"type", p.kind == ChatContentPart::Kind::image ? "image" : "file"},
                       {"attachmentId", p.attachment_id},
                       {"name", opt_json(p.name)},
                       {"mimeType", opt_json(p.mime_type)}});
        break;
    }
  }
  return out;
}

bool is_transient_model_error(std::string_view text) {
  const std::string lower = to_lower(text);
  if (contains_any_of(lower, {"unexpected eof", "internal_server_error", "server_error", "connection reset",
                              "connection closed", "connection aborted", "broken pipe", "timed out", "timeout",
                              " 500", " 502", " 503", " 504", "transport error", "error decoding response body",
                              "error sending request", "incomplete message", "unexpected end of file",
                              "premature end"})) {
    return true;
  }
  const std::string ascii = ascii_lower(text);
  if (contains_any_of(ascii, {"sse idle timeout", "sse_idle_timeout", "connection reset", "broken pipe",
                              "incomplete", "eof"})) {
    return true;
  }
  std::string piece;
  auto is_gateway = [](const std::string& p) { return p == "502" || p == "503" || p == "504"; };
  for (char c : ascii) {
    if (c >= '0' && c <= '9') {
      piece.push_back(c);
      continue;
    }
    if (is_gateway(piece)) return true;
    piece.clear();
  }
  return is_gateway(piece);
}

std::string humanize_model_error(std::string_view text) {
  const std::string lower = to_lower(text);
  std::string_view explanation;
  if (contains_any_of(lower, {"does not support image", "image input is not supported", "images are not supported",
                              "does not support vision", "vision is not supported"})) {
    explanation = "上游说明该模型不支持图片输入，请移除图片或改用支持视觉的模型";
  } else if (lower.find("image_generation") != std::string::npos && lower.find("not support") != std::string::npos) {
    explanation = "上游说明该模型不支持图片生成，请改用图像模型";
  } else if (contains_any_of(lower, {"invalid base64 image_url", "does not contain a valid jpg",
                                     "does not contain a valid png", "not a valid image", "invalid image data",
                                     "unsupported image format", "image format is not supported"})) {
    explanation = "上游判定请求里的图片不是有效图片（常见原因：历史图片已被上下文压缩移除，或图片格式不受支持），移除该图片后重试即可";
  }
  if (explanation.empty()) return std::string(text);
  std::string out(explanation);
  out.append("（").append(text).append("）");
  return out;
}

std::string model_error_text(const ModelError& error) {
  if (error.code.empty()) return error.message;
  if (error.message.find("[" + error.code + "]") != std::string::npos) return error.message;
  return "[" + error.code + "] " + error.message;
}

}  // namespace vq::chat
