#include "domain/tool/tool_executor.hpp"

#include "common/error.hpp"

namespace vq {

namespace {
constexpr std::string_view kNoRuntime = "extension tool runtime is not running";
}

rt::Task<ToolOutput> UnavailableToolExecutor::execute_once(std::string, nlohmann::json) {
  fail("UNAVAILABLE", kNoRuntime);
  co_return ToolOutput{};
}

rt::Task<ToolStream> UnavailableToolExecutor::execute_streaming(std::string, nlohmann::json) {
  fail("UNAVAILABLE", kNoRuntime);
  co_return ToolStream{};
}

}  // namespace vq
