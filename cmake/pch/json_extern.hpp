// Part of the precompiled header (cmake/pch.cmake): the nlohmann::json members every source would
// otherwise compile again are compiled once, in cmake/pch/json_instances.cpp.
#pragma once

// json.hpp ends with two inline string-literal operators (`"…"_json`, `"…"_json_pointer`). Their
// bodies call json::parse and json_pointer's constructor, so every source that includes the header
// instantiates the whole parser for `const char*` at its end (about 0.6 s of each compile under the
// sanitizers) although nothing here uses those literals. The two macros turn each body into an
// uninstantiated function template and leave the operators declared only; json_instances.cpp
// compiles the one copy a use of either literal links to. Global using-declarations of the literals
// would not parse with the macros in place.
#ifndef JSON_USE_GLOBAL_UDLS
#define JSON_USE_GLOBAL_UDLS 0
#endif
#define _json _json(const char*, std::size_t); template <class VqUnused = void> nlohmann::json vq_unused_json_literal
#define _json_pointer \
  _json_pointer(const char*, std::size_t); \
  template <class VqUnused = void> nlohmann::json::json_pointer vq_unused_json_pointer_literal
#include <nlohmann/json.hpp>
#undef _json
#undef _json_pointer

extern template class nlohmann::basic_json<>;
