#pragma once
// Images that file reads of a tool round show the model: the picture a file.read result names
// is read from disk, prepared like every model image and given to the next step as one user
// message after the round's tool messages.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/session/model_message.hpp"
#include "domain/tool/tool_output.hpp"

namespace vq::chat {

struct ToolImageSource {
  std::string path;  // as shown to the model
  std::string file;  // what is read
};

// The image an ok file.read result offers, if any.
std::optional<ToolImageSource> tool_result_image(std::string_view tool_id, const ToolOutput& output);
// The user message with the images that could be prepared (a failure is logged and skipped);
// none when no image remains. Blocking.
std::optional<ModelMessage> tool_image_message(const std::vector<ToolImageSource>& sources);

}  // namespace vq::chat
