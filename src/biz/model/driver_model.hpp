#pragma once
// The chat model of one resolved target: one provider instance, one model, one wire protocol
// and the installed driver that speaks it. Starting it runs the driver's inference tool with
// the credentials of one account of the instance and decodes the frames it streams. Before
// the first event it moves on to the next account only when the driver says the rejected
// request never reached the service; after the first event the call stays with that account.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "biz/provider/provider_driver_executor.hpp"
#include "domain/model/chat_model.hpp"
#include "domain/provider/model_target.hpp"
#include "domain/provider/provider_instance.hpp"
#include "domain/settings/settings_repository.hpp"

namespace vq::model {

// The driver document's "messages": each message with its images, tool calls, tool call id,
// name and replay state only when it has them.
nlohmann::json driver_messages(const std::vector<ModelMessage>& messages);

// The driver document's "options". The request's reasoning effort and service tier win; the
// target's (trimmed, when not blank) stand in for them.
nlohmann::json driver_options(const ModelRequest& request, const provider::ResolvedTarget& target);

// The options' "tools" as compact JSON text, for `ModelRequest::tools_text`: a list that does
// not change between the calls of a turn is written once. Throws for text that is not UTF-8.
std::string driver_tools_text(const std::vector<ToolDefinition>& tools);

// The inference tool's arguments for one attempt through `account`.
nlohmann::json driver_arguments(const provider::ResolvedTarget& target, const extension::ProviderDriverSpec& spec,
                                nlohmann::json messages, nlohmann::json options,
                                const provider::ProviderAccount& account);

// What one answer of a model may take. Its text, reasoning and tool calls (ids, names and
// arguments) together may hold `max_bytes`; a driver streaming on past it fails the call with
// "[MODEL_ANSWER_TOO_LARGE] …", so a service that never ends its answer cannot fill memory or the
// stored history. The answer ends `time_limit` after its request started, whatever the service
// sends or withholds: "[MODEL_ANSWER_TOO_SLOW] …". Neither text reads as a transient failure, so
// the turn ends instead of asking again.
inline constexpr std::size_t kModelAnswerBound = std::size_t{16} << 20;
inline constexpr std::chrono::milliseconds kModelAnswerTimeLimit{120000};
struct ModelAnswerLimits {
  std::size_t max_bytes = kModelAnswerBound;
  std::chrono::milliseconds time_limit = kModelAnswerTimeLimit;
};

struct DriverModelSetup {
  std::string provider_name;  // the instance's "name": where account use is recorded
  nlohmann::json instance;    // copy of the instance object, accounts included
  provider::ResolvedTarget target;
  extension::ProviderDriverSpec spec;
  std::shared_ptr<provider::ProviderDriverExecutor> executor;
  std::shared_ptr<ProviderSettingsRepository> provider_settings;  // may be empty: no use recorded
  ModelAnswerLimits limits{};
};

class DriverModel final : public ChatModel {
 public:
  explicit DriverModel(DriverModelSetup setup);

  // Fails with INVALID_ARGUMENT (request not writable as JSON), MODEL_TARGET_UNAVAILABLE (no
  // account), DEFINITELY_NOT_SUBMITTED (every account rejected unsubmitted),
  // DRIVER_STREAM_INTERRUPTED, DRIVER_PROTOCOL_ERROR or the code of the driver's rejection.
  rt::Task<ModelResult<ModelStream>> start(ModelRequest request) override;

  const provider::ResolvedTarget& target() const noexcept { return setup_->target; }
  const std::string& provider_name() const noexcept { return setup_->provider_name; }

 private:
  std::shared_ptr<const DriverModelSetup> setup_;
};

}  // namespace vq::model
