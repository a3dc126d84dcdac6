#pragma once
// Where a turn meets compaction: before a model call, once the request's estimated size reaches
// the hard watermark, the stored session is compacted when its own calibrated size calls for it
// (the turn's unstored outputs alone are only shaken in memory), and after a context-overflow
// error the turn compacts on the spot (at most the strategy's retry count per turn) and calls
// again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/runtime/runtime.hpp"
#include "domain/session/context_strategy.hpp"
#include "domain/session/model_message.hpp"
#include "domain/tool/tool_definition.hpp"

namespace vq::compaction {
class CompactionService;
}

namespace vq::chat {

// What the turn lends to a compaction; `history` and `own_start` are updated in place.
struct TurnCompactionInput {
  std::string session_id;
  std::string turn_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> provider;
  std::string model_id;
  // The turn's prompt and tools, which outlive the call; not copied for every step.
  const std::string* system_prompt = nullptr;
  const std::vector<ToolDefinition>* tools = nullptr;
  // Their token estimate, made once per turn: the tools are the larger part of a small context.
  std::uint64_t prompt_and_tools_tokens = 0;
  std::optional<std::uint64_t> reported_prompt_tokens;
  // The prompt size a call of this turn reported and the history length it covered: the check
  // before a call adds the estimate of what the turn added since to it.
  std::optional<std::uint64_t> turn_prompt_tokens;
  std::size_t turn_prompt_history = 0;
  std::vector<ModelMessage>* history = nullptr;
  std::size_t* own_start = nullptr;
  // The context settings read ahead for this call (the turn's first); none: read here.
  std::optional<std::pair<ContextStrategy, std::optional<std::uint32_t>>> settings;
  // The turn's history was shaken in memory already (once per turn at most).
  bool shaken_in_memory = false;
};

// What the check before a model call did to the turn's history. Either way the prompt size a
// provider reported earlier no longer describes it.
struct PreCallCompaction {
  bool compacted = false;               // the history was rebuilt from the compacted session
  std::optional<std::uint32_t> shaken;  // it was shaken in memory: the number of changed messages
};

// True when the check before a call would compact; reads the context settings into `input`
// when it has none. Throws what reading them throws.
rt::Task<bool> compaction_due_before_call(std::shared_ptr<compaction::CompactionService> service,
                                          TurnCompactionInput& input);
// Before a model call: at the hard watermark the session is compacted when the trigger rule says
// so (the completion event tells either way), and when the history is still at it afterwards
// (the turn's own unstored outputs) it is shaken in memory, unless the turn was shaken already.
// Compaction failures are logged (and told, unless a newer turn or a cancellation caused them) and
// the call goes on unchanged.
rt::Task<PreCallCompaction> compact_turn_before_call(std::shared_ptr<compaction::CompactionService> service,
                                                     TurnCompactionInput input);
// After a failed call that produced no output: true when the error was a context overflow,
// `overflow_retries` was below the strategy's limit and the history was compacted (retry).
// Before compacting it logs `log_message` with the retry count and the error.
rt::Task<bool> compact_turn_on_overflow(std::shared_ptr<compaction::CompactionService> service,
                                        TurnCompactionInput input, std::string error,
                                        std::shared_ptr<std::uint64_t> overflow_retries, std::string log_message);

}  // namespace vq::chat
