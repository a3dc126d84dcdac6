#pragma once
// The frames of a streaming tool run as they come, on a channel the reader owns.
#include <string>

#include "common/runtime/channel.hpp"

namespace vq {

// One item of a streaming run: a frame, or an error text of a tool that failed while running.
struct ToolStreamItem {
  std::string text;
  bool error = false;
  static ToolStreamItem frame(std::string text) { return {std::move(text), false}; }
  static ToolStreamItem failure(std::string text) { return {std::move(text), true}; }
  friend bool operator==(const ToolStreamItem&, const ToolStreamItem&) = default;
};

// Ends when the tool ends; dropping it stops the tool (the producer's sends fail).
using ToolStream = rt::mpsc::Receiver<ToolStreamItem>;

}  // namespace vq
