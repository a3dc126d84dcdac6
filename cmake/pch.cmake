# Precompiled headers: the standard library, nlohmann::json, fmt and the Asio core that nearly every
# source includes are parsed once per build instead of once per source. One header is built for the
# libraries (velquined_common) and one for the tests (vq_test_support, adds GoogleTest); every other
# target reuses one of them, which needs the same compile flags and definitions (they all get theirs
# from velquined_common). Sources still include what they use: a build with
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON must compile too.
#
# cmake/pch/json_extern.hpp also declares the common nlohmann::json instantiations extern; they are
# compiled once, into velquined_common (cmake/pch/json_instances.cpp).
set(VQ_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <filesystem> <fstream> <functional>
  <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view> <system_error>
  <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp>
  "${CMAKE_CURRENT_LIST_DIR}/pch/json_extern.hpp")
set(VQ_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)

# vq_precompile_headers(<target> [TESTS] [REUSE_FROM <target>])
function(vq_precompile_headers target)
  cmake_parse_arguments(ARG "TESTS" "REUSE_FROM" "" ${ARGN})
  if(CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  if(ARG_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${ARG_REUSE_FROM})
  else()
    set(headers ${VQ_PCH_HEADERS})
    if(ARG_TESTS)
      list(APPEND headers ${VQ_PCH_TEST_HEADERS})
    endif()
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
  # ccache: a direct-mode miss falls back to the preprocessor, which must keep the precompiled
  # header's #include for ccache to accept it (cmake/ccache_launcher.sh sets the sloppiness it needs).
  target_compile_options(${target} PRIVATE -fpch-preprocess)
endfunction()
