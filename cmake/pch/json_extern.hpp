// Part of the precompiled header (cmake/pch.cmake): the nlohmann::json members every source would
// otherwise compile again are compiled once, in cmake/pch/json_instances.cpp.
#pragma once
#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
