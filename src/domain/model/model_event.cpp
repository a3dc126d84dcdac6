#include "domain/model/model_event.hpp"

#include <array>
#include <exception>

namespace vq {

namespace {

constexpr std::array<std::string_view, 6> kTags{"content", "thought", "replay_state", "tool_call", "usage", "finish"};

ModelEvent read_payload(std::size_t index, const json::Node& data) {
  switch (static_cast<ModelEvent::Kind>(index)) {
    case ModelEvent::Kind::content: return ModelEvent::content(json::read<std::string>(data));
    case ModelEvent::Kind::thought: return ModelEvent::thought(json::read<std::string>(data));
    case ModelEvent::Kind::replay_state: return {json::read<ModelReplayState>(data)};
    case ModelEvent::Kind::tool_call: return {json::read<ModelToolCall>(data)};
    case ModelEvent::Kind::usage: return {json::read<ModelUsage>(data)};
    case ModelEvent::Kind::finish: break;
  }
  return ModelEvent::finish(json::read<std::string>(data));
}

// A member of `data` that is a non-empty string, else nothing.
const std::string* non_empty_string(const nlohmann::json& data, std::string_view key) {
  const std::string* text = data.is_object() ? json::string_member(data, key) : nullptr;
  return text && !text->empty() ? text : nullptr;
}

DriverRejection read_rejection(const nlohmann::json& data) {
  DriverRejection out;
  const std::string* code = non_empty_string(data, "code");
  const std::string* message = non_empty_string(data, "message");
  out.code = code ? *code : std::string(model_error_code::kUpstreamRejected);
  out.message = message ? *message : std::string("provider driver reported an error");
  if (data.is_object()) {
    // The snake_case spelling counts only when the camelCase key is absent altogether.
    auto flag = data.find("definitelyNotSubmitted");
    if (flag == data.end()) flag = data.find("definitely_not_submitted");
    out.definitely_not_submitted = flag != data.end() && flag->is_boolean() && flag->get<bool>();
  }
  return out;
}

ModelError protocol_error(std::string message) {
  return ModelError{std::move(message), std::string(model_error_code::kDriverProtocolError)};
}

}  // namespace

std::string_view model_event_tag(ModelEvent::Kind kind) noexcept { return kTags[static_cast<std::size_t>(kind)]; }

ModelEvent json::Codec<ModelEvent>::read(const Node& n) {
  return read_adjacently_tagged<ModelEvent>(n, "adjacently tagged enum ModelEvent", "type", "data", kTags, &read_payload);
}

nlohmann::json json::Codec<ModelEvent>::value(const ModelEvent& e) {
  nlohmann::json data = std::visit(
      [](const auto& v) -> nlohmann::json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ModelEvent::Content> || std::is_same_v<V, ModelEvent::Thought>) return v.text;
        else if constexpr (std::is_same_v<V, ModelEvent::Finish>) return v.reason;
        else return json::to_value(v);
      },
      e.value);
  return {{"type", std::string(model_event_tag(e.kind()))}, {"data", std::move(data)}};
}

std::string model_event_frame(const ModelEvent& event) { return json::to_value(event).dump(); }

ModelError driver_not_integrated_error(std::string_view wire_protocol) {
  std::string message = "[";
  message.append(model_error_code::kDriverNotIntegrated).append("] 没有已安装驱动声明协议 '");
  message.append(wire_protocol).append("'");
  return ModelError{std::move(message), std::string(model_error_code::kDriverNotIntegrated)};
}

DecodedFrame decode_driver_frame(std::string_view frame) {
  nlohmann::json document;
  try {
    document = json::parse_value(frame);
  } catch (const std::exception& e) {
    return protocol_error(std::string("驱动帧不是合法 JSON：") + e.what());
  }
  if (document.is_object()) {
    const std::string* type = json::string_member(document, "type");
    if (type && *type == "error") {
      auto data = document.find("data");
      return read_rejection(data == document.end() ? nlohmann::json() : *data);
    }
  }
  try {
    return json::from_value<ModelEvent>(document);
  } catch (const std::exception& e) {
    return protocol_error(std::string("驱动帧不符合 maas::ModelEvent：") + e.what());
  }
}

}  // namespace vq
