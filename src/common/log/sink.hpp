#pragma once
// Internal: hands formatted events to the installed outputs.
#include <string>

#include "common/log/filter.hpp"

namespace vq::log::detail {

// `payload` is "target: message fields"; the outputs add time and level.
void write_to_outputs(Level level, std::string payload);

}  // namespace vq::log::detail
