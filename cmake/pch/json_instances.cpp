// The nlohmann::json instantiations that cmake/pch/json_extern.hpp declares extern.
#include <nlohmann/json.hpp>

template class nlohmann::basic_json<>;

// The precompiled header leaves the json string-literal operators declared only; taking their
// addresses here emits the one copy a source using them links to.
[[gnu::used]] static auto* const vq_json_literal = &nlohmann::literals::json_literals::operator""_json;
[[gnu::used]] static auto* const vq_json_pointer_literal =
    &nlohmann::literals::json_literals::operator""_json_pointer;
