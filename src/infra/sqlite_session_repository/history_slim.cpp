#include "infra/sqlite_session_repository/history_slim.hpp"


#include "common/json/read.hpp"
#include <algorithm>
#include <array>

namespace vq::session {

using nlohmann::json;

namespace {

constexpr std::size_t kFullLimit = 16384;
constexpr std::size_t kArgLimit = 8192;
constexpr std::size_t kArrayBudget = 260096;
constexpr std::size_t kMetadataBudget = 262144;
constexpr std::size_t kSharedBudget = 129024;
constexpr std::array<std::string_view, 4> kImagePayloadKeys{"dataBase64", "imageData", "data_base64", "image_data"};

bool is_boundary(std::string_view text, std::size_t pos) {
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

std::size_t back_to_boundary(std::string_view text, std::size_t pos) {
  while (pos > 0 && !is_boundary(text, pos)) --pos;
  return pos;
}

std::size_t forward_to_boundary(std::string_view text, std::size_t pos) {
  while (pos < text.size() && !is_boundary(text, pos)) ++pos;
  return pos;
}

std::string with_marker(std::string_view text, std::size_t head_end, std::size_t tail_start) {
  std::string out;
  out.reserve(head_end + (text.size() - tail_start) + 64);
  out.append(text.substr(0, head_end));
  out += "\n… [历史展示已省略 ";
  out += std::to_string(tail_start - head_end);
  out += " 字节] …\n";
  out.append(text.substr(tail_start));
  return out;
}

std::string prefix_cut(std::string_view text, std::size_t limit) {
  return std::string(text.substr(0, back_to_boundary(text, std::min(limit, text.size()))));
}

std::size_t size_of(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace).size(); }

json parse_container(const std::string& text) {
  auto parsed = vq::json::parse_value_or_discarded(text);
  if (parsed.is_array() || parsed.is_object()) return parsed;
  return json();  // null: not a container
}

void empty_image_payloads(json& image) {
  if (!image.is_object()) return;
  for (auto key : kImagePayloadKeys) {
    auto it = image.find(std::string(key));
    if (it != image.end()) *it = "";
  }
}

bool shorten_text_in_value(json& value, std::size_t limit) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() <= limit) return false;
    std::string shortened;
    if (limit < kArgLimit)
      shortened = truncate_to_fit(text, limit);
    else if (limit < kFullLimit)
      shortened = truncate_middle(text, limit, 6144, 2048);
    else
      shortened = truncate_middle(text, kFullLimit, 12288, 4096);
    if (shortened.size() == text.size()) return false;
    value = std::move(shortened);
    return true;
  }
  bool changed = false;
  if (value.is_array() || value.is_object())
    for (auto& element : value) changed = shorten_text_in_value(element, limit) || changed;
  return changed;
}

void shorten_arguments(json& value, std::size_t limit) {
  if (value.is_array() || value.is_object()) {
    shorten_text_in_value(value, limit);
    return;
  }
  if (!value.is_string()) return;
  const auto& text = value.get_ref<const std::string&>();
  bool considered = limit < kArgLimit ? text.size() > limit : text.size() > kFullLimit;
  if (!considered) return;
  json parsed = parse_container(text);
  if (parsed.is_null()) return;
  if (shorten_text_in_value(parsed, limit)) value = parsed.dump(-1, ' ', false, json::error_handler_t::replace);
}

void shorten_json_value(json& value, std::size_t limit) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() <= limit) return;
    json parsed = parse_container(text);
    if (!parsed.is_null()) {
      shorten_json_value(parsed, limit);
      std::string compact = parsed.dump(-1, ' ', false, json::error_handler_t::replace);
      if (compact.size() < text.size()) {
        value = std::move(compact);
        return;
      }
    }
    value = truncate_to_fit(text, limit);
    return;
  }
  if (value.is_array() || value.is_object())
    for (auto& element : value) shorten_json_value(element, limit);
}

void shorten_arguments_to(json& value, std::size_t limit) {
  if (!value.is_string()) {
    shorten_json_value(value, limit);
    return;
  }
  const auto& text = value.get_ref<const std::string&>();
  json parsed = parse_container(text);
  if (!parsed.is_null()) {
    shorten_json_value(parsed, limit);
    value = parsed.dump(-1, ' ', false, json::error_handler_t::replace);
  } else if (text.size() > limit) {
    value = truncate_to_fit(text, limit);
  }
}

// The first of "taskId" / "execId" with its value.
const json::object_t::value_type* task_reference(const json& output) {
  if (!output.is_object()) return nullptr;
  const auto& obj = output.get_ref<const json::object_t&>();
  for (const char* key : {"taskId", "execId"}) {
    auto it = obj.find(key);
    if (it != obj.end()) return &*it;
  }
  return nullptr;
}

json member_or_null(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? json() : *it;
}

void mark_output_truncated(json& output) {
  if (!task_reference(output) || !output.contains("preview")) return;
  if (size_of(output) <= kFullLimit) return;
  output["data"] = nullptr;
  output["truncated"] = true;
}

void compact_task_output(json& output, std::size_t limit) {
  const auto* ref = task_reference(output);
  if (!ref || !output.contains("preview")) {
    shorten_json_value(output, limit);
    return;
  }
  json out = json::object();
  out[ref->first] = ref->second;
  out["status"] = member_or_null(output, "status");
  out["error"] = member_or_null(output, "error");
  json preview = output["preview"];
  shorten_json_value(preview, limit);
  out["preview"] = std::move(preview);
  out["data"] = nullptr;
  out["truncated"] = true;
  json artifacts = output.contains("artifacts") ? output["artifacts"] : json::array();
  shorten_json_value(artifacts, limit);
  if (size_of(artifacts) > 4 * limit) artifacts = json::array();
  out["artifacts"] = std::move(artifacts);
  output = std::move(out);
}

void shorten_long_string(json& value, std::size_t a) {
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() <= a) return;
  value = a < kFullLimit ? truncate_to_fit(text, a) : truncate_middle(text, kFullLimit, 12288, 4096);
}

void slim_tool_entry(json& entry, std::size_t a, std::size_t b) {
  if (!entry.is_object()) return;
  if (auto it = entry.find("arguments"); it != entry.end())
    shorten_arguments(*it, (a >= kFullLimit && b >= kArgLimit) ? kArgLimit : b);
  for (const char* key : {"output", "result", "preview"}) {
    auto it = entry.find(key);
    if (it == entry.end()) continue;
    if (it->is_array() || it->is_object()) {
      shorten_text_in_value(*it, b);
      if (std::string_view(key) == "output") mark_output_truncated(*it);
    } else if (it->is_string()) {
      shorten_long_string(*it, a);
    }
  }
}

void slim_tool_entry_to(json& entry, std::size_t k) {
  if (!entry.is_object()) return;
  if (auto it = entry.find("arguments"); it != entry.end()) {
    shorten_arguments(*it, k);
    shorten_json_value(*it, k);
  }
  for (const char* key : {"output", "result", "preview"}) {
    auto it = entry.find(key);
    if (it == entry.end()) continue;
    shorten_json_value(*it, k);
    if (std::string_view(key) == "output") mark_output_truncated(*it);
  }
}

void summarize_tool_entry(json& entry) {
  if (!entry.is_object()) return;
  if (auto it = entry.find("output"); it != entry.end()) {
    if (const auto* ref = task_reference(*it)) {
      json out = json::object();
      out[ref->first] = ref->second;
      out["status"] = member_or_null(*it, "status");
      out["error"] = member_or_null(*it, "error");
      json preview = member_or_null(*it, "preview");
      shorten_json_value(preview, 128);
      out["preview"] = std::move(preview);
      out["data"] = nullptr;
      out["truncated"] = true;
      out["artifacts"] = json::array();
      *it = std::move(out);
    }
  }
  if (auto it = entry.find("arguments"); it != entry.end() && size_of(*it) > 256) *it = json::object();
  for (const char* key : {"result", "preview"})
    if (auto it = entry.find(key); it != entry.end()) shorten_json_value(*it, 128);
}

bool is_tool_part(const json& part) {
  if (!part.is_object()) return false;
  auto it = part.find("type");
  return it != part.end() && it->is_string() && it->get_ref<const std::string&>() == "tool";
}

std::size_t count_tool_parts(const json& parts) {
  return static_cast<std::size_t>(std::count_if(parts.begin(), parts.end(), is_tool_part));
}

template <class Pred>
void shrink_rounds(json& array, std::size_t budget, Pred is_entry) {
  std::size_t k = 2048;
  for (int round = 0; round < 8; ++round) {
    if (size_of(array) <= budget) return;
    for (auto& element : array)
      if (is_entry(element)) slim_tool_entry_to(element, k);
    k = k > 129 ? k / 2 : 64;
  }
}

std::size_t fallback_limit(std::size_t share) { return std::min<std::size_t>(share > 259 ? share / 4 : 64, 2048); }

void shrink_entry_fields(json& entry, std::size_t share, std::size_t f) {
  if (auto it = entry.find("output"); it != entry.end()) {
    mark_output_truncated(*it);
    if (size_of(*it) > share / 2) compact_task_output(*it, f);
  }
  if (auto it = entry.find("arguments"); it != entry.end() && size_of(*it) > share / 2) shorten_arguments_to(*it, f);
}

void shrink_tool_diagnostics(json& diagnostics, std::size_t budget) {
  shrink_rounds(diagnostics, budget, [](const json&) { return true; });
  const std::size_t n = std::max<std::size_t>(1, diagnostics.size());
  const std::size_t share = budget / n;
  const std::size_t f = fallback_limit(share);
  if (size_of(diagnostics) > budget) {
    for (auto& entry : diagnostics) {
      if (!entry.is_object()) continue;
      shrink_entry_fields(entry, share, f);
      for (const char* key : {"result", "preview"})
        if (auto it = entry.find(key); it != entry.end()) shorten_json_value(*it, f);
    }
  }
  if (size_of(diagnostics) > budget)
    for (auto& entry : diagnostics) summarize_tool_entry(entry);
}

void shrink_ordered_parts(json& parts, std::size_t budget) {
  shrink_rounds(parts, budget, is_tool_part);
  const std::size_t size = size_of(parts);
  if (size <= budget) return;
  std::size_t tool_bytes = 0;
  for (const auto& part : parts)
    if (is_tool_part(part)) tool_bytes += size_of(part);
  const std::size_t rest = size > tool_bytes ? size - tool_bytes : 0;
  const std::size_t t = std::max<std::size_t>(1, count_tool_parts(parts));
  const std::size_t share = (budget > rest ? budget - rest : 0) / t;
  const std::size_t f = fallback_limit(share);
  for (auto& part : parts) {
    if (!is_tool_part(part)) continue;
    shrink_entry_fields(part, share, f);
    if (size_of(part) > share) summarize_tool_entry(part);
  }
}

}  // namespace

std::string truncate_middle(std::string_view text, std::size_t limit, std::size_t head, std::size_t tail) {
  if (text.size() <= limit) return std::string(text);
  std::size_t head_end = back_to_boundary(text, std::min(head, text.size()));
  std::size_t tail_start = text.size() >= tail ? text.size() - tail : 0;
  tail_start = forward_to_boundary(text, std::max(tail_start, head_end));
  if (tail_start <= head_end) return std::string(text);
  return with_marker(text, head_end, tail_start);
}

std::string truncate_to_fit(std::string_view text, std::size_t limit) {
  if (limit == 0) return {};
  if (text.size() <= limit) return std::string(text);
  if (limit <= 53) return prefix_cut(text, limit);
  const std::size_t r = limit - 53;
  std::size_t head_end = back_to_boundary(text, std::min(3 * r / 4, text.size()));
  const std::size_t tail_len = r - 3 * r / 4;
  std::size_t tail_start = text.size() >= tail_len ? text.size() - tail_len : 0;
  tail_start = std::max(forward_to_boundary(text, tail_start), head_end);
  std::string out = with_marker(text, head_end, tail_start);
  while (out.size() > limit && head_end > 0) {
    head_end = back_to_boundary(text, head_end - 1);
    out = with_marker(text, head_end, tail_start);
  }
  if (out.size() > limit) return prefix_cut(text, limit);
  return out;
}

std::size_t slim_entry_limit(std::size_t n) noexcept {
  std::size_t q = 512 * n >= 246272 ? 0 : (245760 - 512 * n) / (6 * n);
  return std::min<std::size_t>(2048, std::max<std::size_t>(256, q));
}

void slim_tool_diagnostics(json& diagnostics) {
  if (!diagnostics.is_array()) return;
  const std::size_t n = diagnostics.size();
  const std::size_t a = n <= 16 ? kFullLimit : slim_entry_limit(n);
  const std::size_t b = n <= 16 ? kArgLimit : slim_entry_limit(n);
  for (auto& entry : diagnostics) slim_tool_entry(entry, a, b);
  shrink_tool_diagnostics(diagnostics, kArrayBudget);
}

void slim_ordered_parts(json& parts) {
  if (!parts.is_array()) return;
  const std::size_t t = count_tool_parts(parts);
  const std::size_t a = t <= 16 ? kFullLimit : slim_entry_limit(t);
  const std::size_t b = t <= 16 ? kArgLimit : slim_entry_limit(t);
  for (auto& part : parts) {
    if (is_tool_part(part)) {
      slim_tool_entry(part, a, b);
    } else if (part.is_object()) {
      auto type = part.find("type");
      if (type != part.end() && type->is_string() && type->get_ref<const std::string&>() == "image")
        empty_image_payloads(part);
    }
  }
  if (t >= 17) shrink_ordered_parts(parts, kArrayBudget);
}

void slim_replay_messages(json& replay_messages) {
  if (!replay_messages.is_array()) return;
  for (auto& message : replay_messages) {
    if (!message.is_object()) continue;
    if (auto images = message.find("images"); images != message.end() && images->is_array())
      for (auto& image : *images) empty_image_payloads(image);
    auto role = message.find("role");
    if (role != message.end() && role->is_string() && role->get_ref<const std::string&>() == "tool") {
      for (const char* key : {"content", "output"}) {
        auto it = message.find(key);
        if (it != message.end() && it->is_string() && it->get_ref<const std::string&>().size() > kFullLimit)
          *it = truncate_middle(it->get_ref<const std::string&>(), kFullLimit, 12288, 4096);
      }
    }
    for (const char* key : {"toolCalls", "tool_calls"}) {
      auto calls = message.find(key);
      if (calls == message.end() || !calls->is_array()) continue;
      for (auto& call : *calls) {
        if (!call.is_object()) continue;
        if (auto args = call.find("arguments"); args != call.end()) shorten_arguments(*args, kArgLimit);
        if (auto fn = call.find("function"); fn != call.end() && fn->is_object())
          if (auto args = fn->find("arguments"); args != fn->end()) shorten_arguments(*args, kArgLimit);
      }
    }
  }
}

std::string shrink_oversized_metadata(std::string text) {
  if (text.size() < kMetadataBudget) return text;
  json meta = vq::json::parse_value_or_discarded(text);
  if (!meta.is_object()) return text;
  auto diags = meta.find("toolDiagnostics");
  auto parts = meta.find("orderedParts");
  const bool many_diags = diags != meta.end() && diags->is_array() && diags->size() > 16;
  const bool many_parts = parts != meta.end() && parts->is_array() && count_tool_parts(*parts) > 16;
  if (!many_diags && !many_parts) return text;
  auto own_budget = [&](const json& array) {
    std::size_t others = text.size() - std::min(text.size(), size_of(array));
    return kMetadataBudget > others + 32 ? kMetadataBudget - others - 32 : 0;
  };
  if (many_diags && many_parts) {
    shrink_tool_diagnostics(*diags, kSharedBudget);
    shrink_ordered_parts(*parts, kSharedBudget);
  } else if (many_diags) {
    shrink_tool_diagnostics(*diags, own_budget(*diags));
  } else {
    shrink_ordered_parts(*parts, own_budget(*parts));
  }
  return meta.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace vq::session
