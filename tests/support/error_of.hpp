#pragma once
// The message of the failure a call throws, for comparing error texts in tables.
#include <exception>
#include <functional>
#include <string>

#include "common/error.hpp"

namespace vq::test {

// The text of the E thrown by fn, or "<no error>"; any other exception escapes and fails
// the test.
template <class E = vq::Error>
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

// As error_of, for calls that may fail with any standard exception (SQLite errors too).
inline std::string any_error_of(const std::function<void()>& fn) { return error_of<std::exception>(fn); }

}  // namespace vq::test
