#pragma once
// Tool ids as function names that model interfaces accept, and the way back from whatever
// name a model writes in a tool call to one of the turn's tool ids.
//
//   auto codec = build_tool_name_codec(definitions);
//   std::string id = decode_tool_name("functions._at_velquine_dot_core_colon_shell_dot_run", codec);
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/tool/tool_definition.hpp"

namespace vq::model {

// The tables of one step: read by the step's concurrent calls without a lock.
struct ToolNameCodec {
  std::unordered_map<std::string, std::string> forward;  // tool id -> encoded name
  std::unordered_map<std::string, std::string> reverse;  // encoded name -> tool id
  std::vector<std::string> tool_ids;                     // definition order, duplicates kept
};

// "." "/" ":" "@" "_" spelled as markers; a result over 64 bytes becomes a 63-character name
// with a hashed suffix, remembered process-wide so that it decodes in any later turn.
std::string encode_tool_name(std::string_view tool_id);
ToolNameCodec build_tool_name_codec(const std::vector<ToolDefinition>& definitions);
// Never fails: a name that matches nothing comes back in its decoded form.
std::string decode_tool_name(std::string_view name, const ToolNameCodec& codec);

}  // namespace vq::model
