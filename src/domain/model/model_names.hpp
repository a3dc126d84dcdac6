#pragma once
// How model ids, names and aliases are compared, and how a capability filter picks entries.
#include <string>
#include <string_view>

namespace vq {

// The key under which model ids, names and aliases compare equal: ASCII digits kept, ASCII
// letters lower-cased, everything else below U+00AA dropped; from U+00AA up a character stays
// unchanged when alphabetic (or, from U+00B2 up, numeric) and is dropped otherwise. So
// "GPT-4o Mini" and "gpt4omini" share the key "gpt4omini".
std::string match_key(std::string_view text);

// True when the filter is empty or "*", or equals the entry ignoring ASCII case.
bool capability_filter_matches(std::string_view filter, std::string_view entry) noexcept;

}  // namespace vq
