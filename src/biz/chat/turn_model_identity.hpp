#pragma once
// Which provider instance and model a turn runs on, and how large that model's context window
// is: a loose reference (a model id, "group:<id>", or nothing for the default text model) made
// definite through the usage-analytics name catalogue (its group targets and default text
// target), the window read from the model settings. Blocking file reads; the worker runs it on
// the blocking pool. Never fails: what cannot be known stays empty or absent.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vq::chat {

struct TurnModelIdentity {
  std::string provider_instance_id;  // empty when nothing is known
  std::string model_id;              // empty when nothing is known
  std::optional<std::uint64_t> context_window;
  // The output reserve the model's settings imply; absent with the window.
  std::optional<std::uint64_t> reserved_output;
};

TurnModelIdentity resolve_turn_model_identity(const std::filesystem::path& data_dir,
                                              const std::optional<std::string>& provider_instance_id,
                                              const std::optional<std::string>& model_reference);

}  // namespace vq::chat
