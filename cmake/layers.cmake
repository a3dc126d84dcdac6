# One static library per layer, built from every source under src/<layer>/.
# New files are picked up without editing any CMakeLists (CONFIGURE_DEPENDS).
function(vq_layer name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER sources EXCLUDE REGEX ".*/main\\.cpp$")
  if(NOT sources)
    set(sources "${PROJECT_SOURCE_DIR}/cmake/empty.cpp")
  endif()
  add_library(velquined_${name} STATIC ${sources})
  target_include_directories(velquined_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(velquined_${name} PUBLIC ${ARG_DEPS})
endfunction()
