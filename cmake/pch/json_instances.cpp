// The nlohmann::json instantiations that cmake/pch/json_extern.hpp declares extern.
#include <nlohmann/json.hpp>

template class nlohmann::basic_json<>;
