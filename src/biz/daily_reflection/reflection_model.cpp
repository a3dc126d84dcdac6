#include "biz/daily_reflection/reflection_model.hpp"

#include "biz/chat/turn_message.hpp"
#include "biz/model/model_factory.hpp"
#include "biz/model/prompts.hpp"
#include "common/error.hpp"
#include "common/util/unicode.hpp"

namespace vq::reflection {
namespace {

rt::Task<std::string> run_summary(std::shared_ptr<model::ModelFactory> factory, std::optional<std::string> instructions,
                                  std::string text, std::uint32_t max_tokens) {
  auto resolved = co_await factory->resolve_text_model(std::nullopt, std::string());
  if (!resolved.ok()) throw Error("[MODEL_CONFIG] " + chat::model_error_text(resolved.error()));
  ModelRequest request;
  request.system_prompt = std::move(instructions);
  request.messages.push_back(new_model_message_with_text(std::move(text)));
  request.max_tokens = max_tokens;
  auto started = co_await resolved.value()->start(std::move(request));
  if (!started.ok()) throw Error("[MODEL] " + chat::model_error_text(started.error()));
  std::string buffer;
  ModelStream stream = std::move(started.value());
  while (auto item = co_await stream.next()) {
    if (const auto* error = std::get_if<ModelError>(&*item)) throw Error("[MODEL] " + chat::model_error_text(*error));
    const auto& event = std::get<ModelEvent>(*item);
    if (const auto* content = std::get_if<ModelEvent::Content>(&event.value)) buffer += content->text;
  }
  if (trim(buffer).empty()) throw Error("[MODEL] reflection model returned empty summary");
  co_return buffer;
}

std::string default_instructions() {
  return model::load_prompt_override(model::resolve_prompts_dir(), model::PromptKind::ReflectionDailySummary).text;
}

}  // namespace

ReflectionModel::ReflectionModel(std::shared_ptr<model::ModelFactory> factory, std::function<std::string()> instructions)
    : factory_(std::move(factory)), instructions_(instructions ? std::move(instructions) : default_instructions) {}

rt::Task<std::string> ReflectionModel::summarize(std::string text) {
  co_return co_await run_summary(factory_, instructions_(), std::move(text), 2000);
}

rt::Task<std::string> ReflectionModel::summarize_with(std::optional<std::string> instructions, std::string text) {
  if (instructions && trim(*instructions).empty()) instructions.reset();
  co_return co_await run_summary(factory_, std::move(instructions), std::move(text), 4000);
}

}  // namespace vq::reflection
