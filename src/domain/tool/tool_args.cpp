#include "domain/tool/tool_args.hpp"

namespace vq {

SearchArgs read_search_args(const nlohmann::json& args) { return json::from_value<SearchArgs>(args); }

InvokeArgs read_invoke_args(const nlohmann::json& args) { return json::from_value<InvokeArgs>(args); }

RecruitDto read_recruit_args(const nlohmann::json& args) { return json::from_value<RecruitDto>(args); }

AskDto read_ask_args(const nlohmann::json& args) { return json::from_value<AskDto>(args); }

EventEmitDto read_event_emit_args(const nlohmann::json& args) { return json::from_value<EventEmitDto>(args); }

nlohmann::json write_ask_options(const std::vector<AskOption>& options) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& o : options) {
    out.push_back(nlohmann::json{{"label", o.label},
                                 {"description", o.description ? nlohmann::json(*o.description) : nlohmann::json()}});
  }
  return out;
}

}  // namespace vq
