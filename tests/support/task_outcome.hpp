#pragma once
// The outcome of a task run to its end on a runtime: "<ok>" or the text of what it threw.
#include "common/runtime/runtime.hpp"

#include <exception>
#include <memory>
#include <string>

namespace vq::test {

template <class T>
std::string task_outcome(rt::Runtime& runtime, rt::Task<T> task) {
  auto go = [](rt::Task<T> t) -> rt::Task<std::string> {
    try {
      co_await std::move(t);
      co_return "<ok>";
    } catch (const std::exception& e) {
      co_return std::string(e.what());
    }
  };
  return runtime.block_on(go(std::move(task)));
}

}  // namespace vq::test
