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
  # velquined_common builds the precompiled header that every other layer reuses (cmake/pch.cmake).
  if(name STREQUAL "common")
    target_sources(velquined_common PRIVATE "${PROJECT_SOURCE_DIR}/cmake/pch/json_instances.cpp")
    set_source_files_properties("${PROJECT_SOURCE_DIR}/cmake/pch/json_instances.cpp"
      PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    vq_precompile_headers(velquined_common)
  else()
    vq_precompile_headers(velquined_${name} REUSE_FROM velquined_common)
  endif()
endfunction()
