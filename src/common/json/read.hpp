#pragma once
// The daemon's one reader of JSON text from outside the process: request bodies and the texts
// inside them, files (its own stored ones too), rows, model, tool, plugin, MCP and driver
// output, frames and remote answers. Its forms are `parse` and `parse_value` (node.hpp) and the
// two below; nothing else in src/ calls the JSON library's parser (a test checks it).
//
// Depth limit: at most kMaxDepth - 1 = 127 nested arrays and objects; a deeper text is refused
// with "recursion limit exceeded" before any value is built. The library copies, dumps and
// compares a value by recursing once per level, so a value this reader hands back is safe for
// all three whatever the text was.
//
// Size limit: at most kMaxValues values per text, each object key counting as one too; a text
// with more is refused with "too many values" at the first byte of the one past the budget,
// before more is built. What a value costs once read (a node or a generic value, about 16 to
// 160 bytes) is many times the two bytes it can take in the text, so without this bound a text
// within any byte bound could take a thousand times its bytes in memory; the bytes of a text are
// each door's own bound. Values are built straight into the result, with no second tree beside
// it.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string_view>

#include "common/json/node.hpp"

namespace vq::json {

inline constexpr int kMaxDepth = 128;
inline constexpr std::size_t kMaxValues = 500'000;

// As parse_value, keeping the members of each object in document order (a repeated key keeps
// its first place and its last value).
nlohmann::ordered_json parse_ordered_value(std::string_view text);

// The reader for places that only need to know whether a text is JSON: a text that does not
// read (bad syntax, too deep) gives a discarded value (is_discarded()), as the library's
// non-throwing parse does.
nlohmann::json parse_value_or_discarded(std::string_view text);

}  // namespace vq::json
