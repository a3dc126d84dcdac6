#pragma once
// The plain "text in, summary out" call that the daily reflection makes of the configured
// default text model, without knowing about targets, drivers or streams.
//
// Failures are thrown as vq::Error: "[MODEL_CONFIG] <error>" when no text model resolves,
// "[MODEL] <error>" when the model or its stream fails or the answer is blank.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/runtime/runtime.hpp"

namespace vq::model {
class ModelFactory;
}

namespace vq::reflection {

// What the reflection job asks of a model.
class ReflectionSummarizer {
 public:
  virtual ~ReflectionSummarizer() = default;
  virtual rt::Task<std::string> summarize(std::string prompt) = 0;
};

class ReflectionModel final : public ReflectionSummarizer {
 public:
  // `instructions` gives the reflection prompt; by default the prompt document
  // "reflection/daily_summary.md" (its override in the prompts folder, else the built-in text).
  explicit ReflectionModel(std::shared_ptr<model::ModelFactory> factory,
                           std::function<std::string()> instructions = nullptr);

  // The reflection prompt as instructions, at most 2000 output tokens.
  rt::Task<std::string> summarize(std::string text) override;
  // The given instructions unless blank (then none), at most 4000 output tokens.
  rt::Task<std::string> summarize_with(std::optional<std::string> instructions, std::string text);

 private:
  std::shared_ptr<model::ModelFactory> factory_;
  std::function<std::string()> instructions_;
};

}  // namespace vq::reflection
