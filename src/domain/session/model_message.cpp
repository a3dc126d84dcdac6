#include "domain/session/model_message.hpp"

namespace vq {

ModelMessage new_model_message_with_text(std::string text) {
  ModelMessage m;
  m.role = "user";
  m.content = std::move(text);
  return m;
}

ModelMessage read_model_message(const nlohmann::json& value) { return json::from_value<ModelMessage>(value); }

ModelMessage read_model_message(const json::Node& node) { return json::read<ModelMessage>(node); }

std::vector<ModelMessage> read_model_messages(std::string_view text) {
  return json::from_text<std::vector<ModelMessage>>(text);
}

std::string model_messages_text(const std::vector<ModelMessage>& messages) { return json::to_text(messages); }

}  // namespace vq
