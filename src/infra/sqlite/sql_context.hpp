#pragma once
// Puts a store's "failed to ..." text in front of a SQLite failure:
//
//   auto n = sqlite::with_context([&] { return conn->execute(sql, id); }, "failed to rename session {}", id);
//   // throws vq::Error("failed to rename session ses-1: database is locked")
//
// Only SqliteError is wrapped; other failures (pool texts, already wrapped texts) pass through.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "common/error.hpp"
#include "infra/sqlite/sqlite.hpp"

namespace vq::sqlite {

template <class F, class... A>
auto with_context(F&& body, fmt::format_string<A...> prefix, A&&... args) -> decltype(body()) {
  try {
    return std::forward<F>(body)();
  } catch (const SqliteError& e) {
    std::string text = fmt::format(prefix, std::forward<A>(args)...);
    text += ": ";
    text += e.what();
    throw vq::Error(std::move(text));
  }
}

// SqliteError becomes a plain vq::Error with the same text (so outer wrappers leave it alone).
template <class F>
auto bare(F&& body) -> decltype(body()) {
  try {
    return std::forward<F>(body)();
  } catch (const SqliteError& e) {
    throw vq::Error(e.what());
  }
}

}  // namespace vq::sqlite
