#include "domain/tool/builtin_tool.hpp"

namespace vq {

rt::Task<ToolStream> BuiltinTool::stream(nlohmann::json arguments) const {
  std::unique_ptr<ToolTextStream> texts = co_await call(std::move(arguments));
  auto [tx, rx] = rt::mpsc::unbounded_channel<ToolStreamItem>();
  // A text stream holds its texts already; the sender goes with this frame, which ends the
  // stream after the last text.
  while (auto text = texts->next()) {
    if (!tx.send(ToolStreamItem::frame(std::move(*text)))) break;
  }
  co_return std::move(rx);
}

}  // namespace vq
